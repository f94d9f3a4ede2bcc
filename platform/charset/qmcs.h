// QMCS, the platform's text set (set id 256): its character step and its codec to and from
// Unicode. The byte structure is defined in platform/charset/QMCS.md.
//
// Every call stops at the end of the given length or at a NUL byte, whichever comes first,
// and never emits a NUL inside its result. Text that cannot be decoded becomes U+FFFD and is
// counted as a loss; nothing is a failure except bad arguments and exhausted memory.
// All calls may be made from any thread.
#pragma once

#include <string>

#include "platform/common/status.h"

// Length value meaning "up to the terminator".
inline constexpr u32 QMCS_NUL_TERMINATED = 0xFFFFFFFF;

// Which double-byte group Han characters, kana and CJK punctuation prefer when several groups
// hold them. The default order is Japanese, simplified, then traditional Chinese.
enum class QMCSScript : u8 { Default, Japanese, SimplifiedChinese, TraditionalChinese };

// The script a 4-character locale (country then language, "JPja", "TWzh") prefers; Default
// for a null, short or other locale.
QMCSScript QMCSScriptForLocale(const char* locale);

// Length in bytes of the character at text[pos] (1, 2, 3, or 6 for a surrogate pair in the
// catch-all group); 0 at pos >= len or at a NUL. Never reaches past len or a NUL: a lead byte
// whose following bytes are missing or cannot follow it counts as 1, so the next step starts
// on the byte after it. len may be QMCS_NUL_TERMINATED.
u32 QMCSNextChar(const char* text, u32 len, u32 pos);

// Number of characters (steps of QMCSNextChar) in the text.
u32 QMCSCharCount(const char* text, u32 len);

// QMCS to UTF-8 / UTF-16 (native char16_t units). *retout is replaced; *retlosses (may be
// null) receives the number of characters that became U+FFFD. ERR_BAD_ARGUMENT for a null
// output or a null text with a nonzero length; ERR_NO_MEMORY.
QSTATUS QMCSToUTF8(const char* qmcs, u32 len, std::string* retout, u32* retlosses);
QSTATUS QMCSToUTF16(const char* qmcs, u32 len, std::u16string* retout, u32* retlosses);

// UTF-8 / UTF-16 to QMCS. Ill-formed input (and U+0000 inside an explicit length) becomes
// U+FFFD, counted in *retlosses. A UTF-16 count is in units; QMCS_NUL_TERMINATED stops at a
// 0 unit.
QSTATUS QMCSFromUTF8(const char* utf8, u32 len, QMCSScript script, std::string* retout,
                    u32* retlosses);
QSTATUS QMCSFromUTF16(const char16_t* units, u32 count, QMCSScript script,
                     std::string* retout, u32* retlosses);
