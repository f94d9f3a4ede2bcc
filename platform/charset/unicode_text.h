// Small UTF-8 and UTF-16 helpers shared by the character-set services. Ill-formed input
// gives U+FFFD, one for each maximal ill-formed subpart (as Unicode recommends), so a bad
// byte never swallows the good text after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace charset {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Reads the character at s[*i] (*i < n) and moves *i past it; *bad is set for ill-formed
// input, which reads as U+FFFD.
char32_t NextUTF8(const unsigned char* s, std::size_t n, std::size_t* i, bool* bad);
char32_t NextUTF16(const char16_t* s, std::size_t n, std::size_t* i, bool* bad);

// Appends a scalar value (never a surrogate).
void AppendUTF8(std::string* out, char32_t c);
void AppendUTF16(std::u16string* out, char32_t c);

// Length of a NUL-terminated UTF-16 text in units.
std::size_t UTF16Length(const char16_t* s);

}  // namespace charset
