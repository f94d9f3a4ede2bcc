// RFC 822 address parser: one mailbox (optional phrase, angle brackets, source route,
// comments) into its local part and domain, and on request a rebuilt address text in which
// phrase and comments have passed the character-set hooks.
//
// The parser's state is process-wide, as its callers expect: one parse at a time per
// process, results readable until the next parse. Every task that parses has one thread.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"

struct MTAI18NSESSION;  // the language library's session; passed through to the hooks only

// ---- Limits and codes ---------------------------------------------------------------------

inline constexpr std::size_t AS_PARSE_INPUT_MAX = 1024;  // longer address texts are cut here
// A result text: at most AS_PARSE_INPUT_MAX characters and the terminator.
inline constexpr std::size_t AS_PARSE_TEXT_SIZE = AS_PARSE_INPUT_MAX + 1;
inline constexpr std::size_t AS_PARSE_MAX_COMMENTS = 100;  // further comments are not recorded
inline constexpr std::size_t AS_PARSE_MAX_ITEMS = 200;
// The grammar is left-recursive, so no mailbox needs more than a dozen entries.
inline constexpr std::size_t AS_PARSE_STACK_DEPTH = 32;

inline constexpr i32 AS_MODE_OUTBOUND = 2;  // encode phrase and comments; any other mode decodes

inline constexpr QSTATUS AS_PARSE_OK = 0;
inline constexpr QSTATUS AS_PARSE_STACK_OVERFLOW = 2;
inline constexpr QSTATUS AS_PARSE_SYNTAX_ERROR = 3;
// Further failures are platform codes: ERR_BAD_ARGUMENT, ERR_AS_TOO_MANY_ITEMS,
// ERR_AS_TEXT_TOO_LONG, ERR_AS_OUT_TOO_SMALL, ERR_AS_LINE_BREAK (platform/common/status.h).

// ---- Parsing --------------------------------------------------------------------------------

// Parses text (cut at AS_PARSE_INPUT_MAX characters). mode AS_MODE_OUTBOUND encodes phrase
// and comments, any other mode decodes them. When out is given (outsize bytes, at least 1)
// it is emptied first and receives the rebuilt address; it is empty again after any failure.
// 0 parsed; 3 syntax error; 2 stack overflow; else a platform code as above. Callers treat any
// nonzero status as 14140.
QSTATUS ParseRFC822Address(MTAI18NSESSION* session, i32 mode, const char* text, char* out,
                          std::size_t outsize);

struct ASPARSERESULT {
  char localPart[AS_PARSE_TEXT_SIZE];
  char domain[AS_PARSE_TEXT_SIZE];
  char phrase[AS_PARSE_TEXT_SIZE];  // empty without a phrase; the route is not kept
};
// Results of the last parse: empty or partial after a failure.
const ASPARSERESULT& ASParseResult();

struct ASCOMMENT {
  u16 offset;        // of the '(' in the (cut) input
  u16 length;        // parentheses included
  u8 freeStanding;  // 1: begins where a token begins; 0: attached to the end of a word
};
// The comments the last parse recorded, in input order (at most AS_PARSE_MAX_COMMENTS).
std::size_t ASParseCommentCount();
const ASCOMMENT* ASParseComments();

// Copies text (at most AS_PARSE_INPUT_MAX characters) into the input buffer and empties out.
void ASSetParseInput(const char* text, char* out, std::size_t outsize);
// Called after every parse; does nothing.
void ParseRFC822ExitHook();
// Clears all parser state (ParseRFC822Address does this itself at the start).
void ASResetParser();

// ---- Character-set hooks --------------------------------------------------------------------

// Converts a phrase or comment into out (outsize bytes, NUL-terminated): the language
// library's header conversion (outbound: column 0, encoding on, whole-header folding).
// Returns 0 or its i18n code.
using ASTEXTHOOK = int (*)(MTAI18NSESSION* session, const char* text, char* out,
                           std::size_t outsize);
// Bytes of the platform character that begins at text; available (at least 1) bytes lie
// before the terminator. A result of 0 or above available counts as 1.
using ASNEXTCHARHOOK = std::size_t (*)(const char* text, std::size_t available);

// The hooks of the language library and the platform charset module; null restores the
// default: text passes unchanged, and every character is one byte.
void ASSetEncodeTextHook(ASTEXTHOOK hook);
void ASSetDecodeTextHook(ASTEXTHOOK hook);
void ASSetNextCharHook(ASNEXTCHARHOOK hook);
void ASResetParseHooks();

// Runs the encode (decode) hook on text in place: the result replaces the text only when the
// hook succeeds and its result is shorter than size; otherwise the text stays as it was.
void ASi18nEncodeText(MTAI18NSESSION* session, char* text, std::size_t size);
void ASi18nDecodeText(MTAI18NSESSION* session, char* text, std::size_t size);
