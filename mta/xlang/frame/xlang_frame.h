// The frame every language plug-in (libxlang<code>.so) shares: the init steps, the language
// context with its charset table and aliases, properties, charset look-up and destroy.
//
// A plug-in describes itself once in an XLANGINFO and fills its own scanning slots; the frame
// does the rest. A plug-in takes its memory with MTAi18nMalloc / MTAi18nFree (linked in with
// this frame) and reaches everything else through the services the library hands it: this
// library calls nothing of the platform.
//
// Every slot returns an i18n code (MTAi18nE_*). A plug-in instance belongs to one session and so
// to one thread.
#pragma once

#include <cstddef>

#include "mta/i18n/mtai18n.h"

// The one symbol a plug-in exports.
#define XLANG_EXPORT extern "C" __attribute__((visibility("default")))

// Memory tag of every block a plug-in takes.
inline constexpr u16 XLANG_TAG = 15;

struct XLANGINFO {
  const char* code;                // "jp", "lt", ...
  i32 kind;                        // MTAI18N_KIND_LIBRARY or MTAI18N_KIND_RESIDENT
  const MTAI18NCHARSET* charsets;  // the plug-in's table, index order
  i32 charsetCount;
  const char* const* aliasVariables;  // one per table entry, in table order
  bool forceFoldLines;                // "forceFoldLines" answers 1 (else 15)
  // Default charset given by a platform id no entry has: true = add the name as a copy of
  // entry 0 but keep the defaults and answer 6 (traditional Chinese); false = make the copy of
  // entry 0 the default.
  bool unknownIdKeepsDefaults;
};

// The context of a plug-in instance: the library's language context first, so that the
// frame and the library agree on its head.
struct XLANGCTX {
  MTAI18NLANGCTX lang;
  const XLANGINFO* info;
};

inline XLANGCTX* XLangCtx(void* ctx) { return static_cast<XLANGCTX*>(ctx); }

// The US-ASCII entry each plug-in holds of its own for text that needs no other set.
extern const MTAI18NCHARSET XLANG_US_ASCII;

// The init steps of every plug-in: version check (2), context and charset table (11), the
// frame's slots in the descriptor, then the aliases of every entry. The caller fills its own
// scanning slots afterwards.
int XLangInit(const XLANGINFO* info, i32 slot_index, MTAI18NLANGDESC* desc,
              MTAI18NSERVICES* services, const char* version);

// The frame's slots.
int XLangSetProperty(void* ctx, const char* name, const void* value);
int XLangGetProperty(void* ctx, const char* name, void* out);
int XLangDestroyLanguage(void* ctx);
int XLangGetDefaultCharset(void* ctx, MTAI18NCHARSET* out);
int XLangFindCharsetByName(void* ctx, const char* name, MTAI18NCHARSET* out);

// Aliases: the names of the variable (commas or blanks between them) added as copies of entry
// base_index; a character that belongs to no name ends the list. Names of 32 characters or more are skipped; a name already
// present is not added again. An allocation failure ends the list with 11.
int XLangParseCharsetList(XLANGCTX* ctx, const char* variable, i32 base_index);
// Adds a copy of entry base_index under name (at most 31 characters). 5 for a bad index, 11.
int XLangAddCharset(XLANGCTX* ctx, const char* name, i32 base_index);
// Index of the first entry named name, ASCII case ignored, or -1.
i32 XLangFindEntry(const XLANGCTX* ctx, const char* name);

// The entries a slot answers with.
inline const MTAI18NCHARSET& XLangBodyDefault(const XLANGCTX* c) {
  return c->lang.charsets[c->lang.bodyDefault];
}
inline const MTAI18NCHARSET& XLangHeaderDefault(const XLANGCTX* c) {
  return c->lang.charsets[c->lang.headerDefault];
}

// A fragment cleared and filled with charset, offset and length (links null).
void XLangFillFragment(MTAI18NFRAGMENT* out, const MTAI18NCHARSET& charset, i32 offset, i32 length);

// Reads a whole body through the services' data pipe in blocks of 512 bytes and calls
// visit(bytes, n, state) on each block until it answers true. 0 (also when visit never
// answered true: *found false), or the pipe's open error.
int XLangScanBody(const XLANGCTX* ctx, MTAI18NDATADESC* body,
                  bool (*visit)(const unsigned char* bytes, i32 n, void* state), void* state,
                  bool* found);

// Bytes the "none" header encoding takes of text from column to fold (shared by the
// single-byte plug-ins): the whole text when it fits, else up to the last blank or punctuation
// byte within the room; with force room - 1 when there is none.
i32 XLangPlainLength(i32 room, const char* text, i32 force);

// --- Shared by the plug-ins whose script is one QMCS group (Chinese, Thai) ---

// The outbound body fragment at offset: characters of the group (group byte and char_bytes - 1
// bytes; 23 when they are cut off), printable ASCII, and NUL, TAB, LF and CR stepped over as
// part of it; any other byte ends it. 14 when nothing is taken. The entry is the body default
// when a character of the group was taken, else US-ASCII.
int XLangDetectGroupText(const XLANGCTX* ctx, const MTAI18NDATADESC* body, i32 offset,
                         unsigned char group, i32 char_bytes, MTAI18NFRAGMENT* out);
// The outbound header run at *cursor: characters of the group only; the header default, length
// 0 when the run reaches the end of the text. 14 when there is none.
int XLangScanGroupRun(const XLANGCTX* ctx, const char** cursor, unsigned char group, i32 char_bytes,
                      MTAI18NFRAGMENT* out);
// Chinese header lengths: w = fold - column rounded down to an even number gives w x 3 / 2
// bytes (3 bytes with force when w is not above 0); never more than the text.
i32 XLangCjkLength(i32 column, i32 fold_column, const char* text, i32 force);
// Copies the result of a converter when it leaves room (below out_size - 1 bytes), terminated.
// 26 otherwise.
int XLangDeliver(const unsigned char* bytes, i32 n, char* out, i32 out_size, i32* out_length);
