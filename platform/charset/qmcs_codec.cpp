// The public QMCS codec: QMCS to and from UTF-8 and UTF-16.
#include <cstring>
#include <new>

#include "platform/charset/qmcs_internal.h"
#include "platform/charset/unicode_text.h"

namespace {

// Both directions run the same way: a public function checks its arguments, settles how many input
// units to read, reserves room and then walks the text one character at a time. Single characters
// are the work of qmcs::DecodeChar and qmcs::Encoder. Losses are counted in a local and stored
// only on success, so a failed call leaves *retlosses alone. Exhausted memory is caught in each
// public path and leaves an empty result.
std::size_t QmcsLength(const char* text, u32 len) {
  if (len != QMCS_NUL_TERMINATED) {
    // A NUL inside an explicit length shortens it: five bytes "ab", NUL, "cd" give 2.
    const void* nul = std::memchr(text, 0, len);
    return nul != nullptr ? static_cast<const char*>(nul) - text : len;
  }
  return std::strlen(text);
}

// Calls put(c) for each character of the QMCS text and returns the number of losses.
template <typename Put>
u32 DecodeQmcs(const char* text, u32 len, Put put) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const std::size_t n = QmcsLength(text, len);
  u32 losses = 0;
  // DecodeChar returns 0 only at a NUL, and n leaves NULs out, so every turn advances by at least
  // one byte.
  for (std::size_t pos = 0; pos < n;) {
    char32_t c = 0;
    bool bad = false;
    pos += qmcs::DecodeChar(p + pos, n - pos, &c, &bad);
    if (bad) ++losses;
    put(c);
  }
  return losses;
}

// A null input passes only with length 0; null with QMCS_NUL_TERMINATED is refused, as that is a
// nonzero length.
bool ValidArguments(const void* in, u32 len, const void* out) {
  return out != nullptr && (in != nullptr || len == 0);
}

}  // namespace

QMCSScript QMCSScriptForLocale(const char* locale) {
  if (locale == nullptr || std::strlen(locale) != 4) return QMCSScript::Default;
  auto lower = [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); };
  const char country[] = {lower(locale[0]), lower(locale[1]), 0};
  const char language[] = {lower(locale[2]), lower(locale[3]), 0};
  if (std::strcmp(language, "ja") == 0) return QMCSScript::Japanese;
  if (std::strcmp(language, "zh") == 0) {
    // The country matters for Chinese only: "TWzh" folds to "tw" and "zh" and gives traditional,
    // while any country not compared here gives simplified.
    const bool traditional = std::strcmp(country, "tw") == 0 || std::strcmp(country, "hk") == 0 ||
                             std::strcmp(country, "mo") == 0;
    return traditional ? QMCSScript::TraditionalChinese : QMCSScript::SimplifiedChinese;
  }
  return QMCSScript::Default;
}

QSTATUS QMCSToUTF8(const char* qmcs, u32 len, std::string* retout, u32* retlosses) {
  if (!ValidArguments(qmcs, len, retout)) return ERR_BAD_ARGUMENT;
  try {
    // The result is cleared before the input is read, so qmcs must not point into *retout.
    retout->clear();
    if (qmcs == nullptr) {
      if (retlosses != nullptr) *retlosses = 0;
      return NOERROR;
    }
    const std::size_t n = QmcsLength(qmcs, len);
    retout->reserve(n + n / 4);
    // Runs of single-byte ASCII are the same bytes in UTF-8: copy them whole.
    const auto* p = reinterpret_cast<const unsigned char*>(qmcs);
    u32 losses = 0;
    for (std::size_t pos = 0; pos < n;) {
      std::size_t end = pos;
      // Trail bytes may have ASCII values, but the scan starts on a character boundary and stops
      // at the first lead byte. In 0x05 0x41 it stops at 0x05 and DecodeChar takes both bytes, so
      // 0x41 is not copied as a letter.
      while (end < n && (p[end] >= 0x20 ? p[end] < 0x80 : p[end] == 0x09 || p[end] == 0x0A ||
                                                             p[end] == 0x0D)) {
        ++end;
      }
      retout->append(qmcs + pos, end - pos);
      // Text may end with an ASCII run; DecodeChar reads its first byte unconditionally and must
      // not be called with nothing left.
      if (end == n) break;
      char32_t c = 0;
      bool bad = false;
      pos = end + qmcs::DecodeChar(p + end, n - end, &c, &bad);
      if (bad) ++losses;
      charset::AppendUTF8(retout, c);
    }
    if (retlosses != nullptr) *retlosses = losses;
    return NOERROR;
  } catch (const std::bad_alloc&) {
    retout->clear();
    return ERR_NO_MEMORY;
  }
}

QSTATUS QMCSToUTF16(const char* qmcs, u32 len, std::u16string* retout, u32* retlosses) {
  if (!ValidArguments(qmcs, len, retout)) return ERR_BAD_ARGUMENT;
  try {
    retout->clear();
    if (qmcs == nullptr) {
      if (retlosses != nullptr) *retlosses = 0;
      return NOERROR;
    }
    // The byte count is an upper bound in units: sequences of 1, 2 or 3 bytes give one unit, and
    // the 6-byte pair gives two.
    retout->reserve(QmcsLength(qmcs, len));
    const u32 losses =
        DecodeQmcs(qmcs, len, [retout](char32_t c) { charset::AppendUTF16(retout, c); });
    if (retlosses != nullptr) *retlosses = losses;
    return NOERROR;
  } catch (const std::bad_alloc&) {
    retout->clear();
    return ERR_NO_MEMORY;
  }
}

namespace {

// Encodes code points taken one by one with `next(&i, &bad)` from n units; a NUL or a bad
// sequence becomes the replacement character and counts as a loss.
template <typename Next>
QSTATUS EncodeUnits(std::size_t n, std::size_t reserve, QMCSScript script, Next next,
                   std::string* retout, u32* retlosses) {
  try {
    retout->clear();
    u32 losses = 0;
    retout->reserve(reserve);
    qmcs::Encoder encoder(script, retout);
    for (std::size_t i = 0; i < n;) {
      bool bad = false;
      char32_t c = next(&i, &bad);
      // Put would replace a zero as well, but it does not report losses, so the zero has to be
      // caught and counted here.
      if (c == 0) {
        bad = true;
        c = charset::kReplacement;
      }
      if (bad) ++losses;
      encoder.Put(c);
    }
    // A run of non-ASCII characters at the end of the text is still buffered in the encoder;
    // without this call it would be missing from the result.
    encoder.Finish();
    if (retlosses != nullptr) *retlosses = losses;
    return NOERROR;
  } catch (const std::bad_alloc&) {
    retout->clear();
    return ERR_NO_MEMORY;
  }
}

}  // namespace

QSTATUS QMCSFromUTF8(const char* utf8, u32 len, QMCSScript script, std::string* retout,
                    u32* retlosses) {
  if (!ValidArguments(utf8, len, retout)) return ERR_BAD_ARGUMENT;
  // Unlike QmcsLength, an explicit length is not cut at a NUL: "a", NUL, "b" with length 3 yields
  // three characters and one loss. The null test comes first, so strlen never sees a null pointer.
  const std::size_t n = utf8 == nullptr ? 0 : len == QMCS_NUL_TERMINATED ? std::strlen(utf8) : len;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  return EncodeUnits(
      n, n + n / 2, script,
      [p, n](std::size_t* i, bool* bad) { return charset::NextUTF8(p, n, i, bad); }, retout,
      retlosses);
}

QSTATUS QMCSFromUTF16(const char16_t* units, u32 count, QMCSScript script,
                     std::string* retout, u32* retlosses) {
  if (!ValidArguments(units, count, retout)) return ERR_BAD_ARGUMENT;
  const std::size_t n =
      units == nullptr ? 0 : count == QMCS_NUL_TERMINATED ? charset::UTF16Length(units) : count;
  // Two bytes per unit is only an estimate: a character in a double-byte group or the catch-all
  // takes three, and the string then grows.
  return EncodeUnits(
      n, n * 2, script,
      [units, n](std::size_t* i, bool* bad) { return charset::NextUTF16(units, n, i, bad); },
      retout, retlosses);
}
