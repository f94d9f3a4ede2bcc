// The engine's character services: the platform's character sets (platform/charset) reached
// through tables, with the status words the engine maps (cvsMapNlsStatus), the per-session
// table cache, and the small text operations the streams, names and renderer share.
//
// Set 160 is UTF-16 in native (little-endian) units with a 2-byte terminator; 256 is QMCS;
// 31 US-ASCII; the file system's set is UTF-8 (171).
#pragma once

#include <cstdint>
#include <string>

#include "conversion/cvsobj.h"

using CVSTABLE = u32;  // a platform charset table (CSTableId)
inline constexpr CVSTABLE CVSTABLE_NONE = 0;

inline constexpr u16 CVS_SET_QMCS = 256;
inline constexpr u16 CVS_SET_UNICODE = 160;
inline constexpr u16 CVS_SET_ASCII = 31;
inline constexpr u16 CVS_SET_FILES = 171;

// Status words of the character services.
inline constexpr u16 NLS_OK = 0;
inline constexpr u16 NLS_NO_ROOM = 1537;       // memory, or the target is too small
inline constexpr u16 NLS_SUBSTITUTED = 1541;   // done, with characters the target lacks replaced
inline constexpr u16 NLS_FIXED_UNITS = 1544;   // advance: characters are 2 bytes each
inline constexpr u16 NLS_UNSUPPORTED = 1548;   // the set cannot be had under this key
inline constexpr u16 NLS_YES = 1550;           // answer of a class test
inline constexpr u16 NLS_FAILED = 1551;        // any other failure of the platform
inline constexpr u16 NLS_BAD_ARGUMENT = 1552;

// 0 and 1541 -> 0; 1537 -> 24; 1548 -> 14; others 1.
u32 cvsMapNlsStatus(u16 status);
// As cvsMapNlsStatus, with 1550 -> 0 and *retyes 1.
u32 cvsMapNlsStatusFlag(u16 status, QBOOL* retyes);

// The table loader, replaceable for tests (null restores the platform's). key is "CCLL".
using CVSNLSLOADER = u16 (*)(CVSTABLE* rettable, i32 selector, const char* key, u16 set);
void cvsNlsSetLoader(CVSNLSLOADER loader);

u16 cvsNlsLoad(CVSTABLE* rettable, const char* key, u16 set);
u16 cvsNlsUnload(CVSTABLE table);
u16 cvsNlsTableSet(CVSTABLE table, u16* retset);
u32 cvsNlsTerminatorSize(CVSTABLE table);
// Bytes of a terminated text, terminator included, looking at most at max_bytes.
u16 cvsNlsStringBytes(CVSTABLE table, const void* text, u32 max_bytes, u32* retbytes);
// Characters of bytes bytes of text.
u16 cvsNlsCharCount(CVSTABLE table, const void* text, u32 bytes, u32* retcount);
// Bytes of the character at pos (0 at the end).
u32 cvsNlsCharBytes(CVSTABLE table, const void* text, u32 bytes, u32 pos);
// NLS_YES when the character at pos is a blank (white space).
u16 cvsNlsIsBlank(CVSTABLE table, const void* text, u32 bytes, u32 pos);
// Compares n characters; *retresult 0 when equal.
u16 cvsNlsCompare(CVSTABLE table, const void* a, const void* b, u32 n, int* retresult);
// Translates a terminated text of from's set into to's set, terminated, into target
// (target_size bytes). NLS_NO_ROOM when it does not fit.
u16 cvsNlsTranslateText(CVSTABLE to, CVSTABLE from, void* target, u32 target_size,
                        const void* source);

// Translation of a buffer or a file. Flags: CVS_NLS_SOURCE_FILE, CVS_NLS_TARGET_FILE make
// source and target paths (terminated, in the file system's set); other bits are the
// caller's and kept. *inout_length: the source's length in (ignored for a file source), the
// bytes written out, or with NLS_NO_ROOM the bytes needed. *retstate: CVS_NLS_STATE_* bits.
inline constexpr u32 CVS_NLS_SOURCE_FILE = 0x0800;
inline constexpr u32 CVS_NLS_TARGET_FILE = 0x1000;
inline constexpr u8 CVS_NLS_STATE_READ_ERROR = 0x80;
inline constexpr u8 CVS_NLS_STATE_WRITE_ERROR = 0x40;
inline constexpr u8 CVS_NLS_STATE_TRUNCATED = 0x20;
u16 cvsNlsTranslate(CVSTABLE from, CVSTABLE to, void* target, u32 target_size,
                    const void* source, u32* inout_length, u32 flags, u8* retstate);

// The engine's shortcuts for the common text, each giving the bytes of the general path:
// plain ASCII (0x20-0x7E, TAB, CR, LF) between sets that keep it (CSKeepsAscii) and set 160
// is copied, widened or narrowed unit by unit, without the platform's strings and copies
// (cvsNlsTranslate and the appends below), and plain text in hard lines skips the analysis
// only reflowing needs. On by default; off, every text takes the general path (for tests
// that compare the two).
void cvsSetShortcuts(bool on);
bool cvsShortcuts();
// Appends length bytes of from's text to *out in to's set when the shortcut applies to all of
// it (with nul_breaks a NUL unit is kept too, as to's terminator); false, and nothing
// appended, when it does not.
bool cvsNlsAppendAscii(CVSTABLE to, CVSTABLE from, const void* text, u32 length, bool nul_breaks,
                       std::string* out);

// --- Per-session table cache ---
#pragma pack(push, 1)
struct CVSCacheSlot {
  i16 set;  // -1: empty
  CVSTABLE table;
  char key[5];
  u32 uses;   // how often handed out, never decremented
  u32 users;  // current holders
};
#pragma pack(pop)
static_assert(sizeof(CVSCacheSlot) == 19);

struct CVSCharCache {
  CVSObjectHeader header;
  CMHANDLE slots;
  u16 allocated;
  u16 used;
  char key[5];
  CVSTABLE base256;
  CVSTABLE base160;
};
inline constexpr u16 CVS_CACHE_FIRST_SLOTS = 5;
inline constexpr int CVS_TABLE_LOAD_ATTEMPTS = 10;

u32 cvsCharCacheCreate(CVSHANDLE* rethandle);
u32 cvsCharCacheDestroy(CVSHANDLE cache);
u32 cvsCharTableGet(CVSHANDLE session, u16 set, CVSTABLE* rettable);
u32 cvsCharTableRelease(CVSHANDLE session, CVSTABLE table);
u32 cvsCharTableSetLocale(CVSHANDLE session, const char* country, const char* language);
u32 cvsCharTableCheckSet(CVSHANDLE session, u16 set);
u32 cvsTableLoad(CVSTABLE* rettable, const char* key, u16 set);
// Releases *table when set and clears it; the first failure is kept in *first.
void cvsCharTableDrop(CVSHANDLE session, CVSTABLE* table, u32* first);

// Advances *pos (a byte offset) by n characters.
u32 cvsNlsAdvance(CVSTABLE table, const void* text, u32 bytes, u32* pos, u32 n);

// A converted run in a new memory block.
struct CVSConvertedRun {
  u32 bytesRead;
  u32 charsRead;
  u32 bytesWritten;
  u32 charsWritten;
  CMHANDLE block;
  void* address;  // locked while the result is held; cvsConvertRunFree unlocks and frees
};
u32 cvsConvertRun(CVSTABLE to, CVSTABLE from, const void* text, u32 length, u32 capacity,
                  u32 flags, CVSConvertedRun* retrun);
void cvsConvertRunFree(CVSConvertedRun* run);
// The same conversion (capacity computed, no flags) appended to *out, for writers that keep
// only the bytes: no block of its own and no character counts. *out is as it was on failure.
u32 cvsConvertAppend(CVSTABLE to, CVSTABLE from, const void* text, u32 length, std::string* out);

// Skips blanks (and, with style_codes, "^Cxy"/"^Bxy" codes) from *pos, then takes the word up
// to the next blank or NUL. Set-160 text of length units. *retlength is in units; *retchars
// counts characters, style codes not counted when style_codes is set.
u32 cvsNextWord(CVSTABLE table, const char16_t* text, u32 length, QBOOL style_codes, u32* pos,
                u32* retlength, u32* retchars);
