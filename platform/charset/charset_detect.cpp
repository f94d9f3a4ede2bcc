// Charset detection: structure first (ASCII, ISO-2022-JP and HZ escapes, UTF-8), then the
// caller's country and language hints, then ICU's detector.
//
// A hint narrows the candidates to the sets of its language; each candidate decodes the bytes
// and the one with the fewest errors wins. Private-use characters count as errors: Big5
// decoders map the user-defined rows to them, which would otherwise let any EUC-TW text
// pass as Big5.
#include <unicode/ucsdet.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/charset/charset.h"
#include "platform/charset/charset_icu.h"
#include "platform/charset/unicode_text.h"

namespace {

// DEL passes, but ESC and the other controls fail, which leaves ISO-2022-JP text for the escape
// test in CSDetect. Empty input runs no round of the loop and is accepted.
bool IsPlainAscii(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (!(b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b < 0x80))) return false;
  }
  return true;
}

bool IsSevenBit(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x80) return false;
  }
  return true;
}

bool Contains(const unsigned char* p, std::size_t n, const char* what) {
  const std::size_t m = std::strlen(what);
  for (std::size_t i = 0; i + m <= n; ++i) {
    if (std::memcmp(p + i, what, m) == 0) return true;
  }
  return false;
}

bool HasJisEscape(const unsigned char* p, std::size_t n) {
  return Contains(p, n, "\x1B$B") || Contains(p, n, "\x1B$@") || Contains(p, n, "\x1B(J") ||
         Contains(p, n, "\x1B(I");
}

// Well-formed UTF-8 with at least one multi-byte character.
bool IsUtf8(const unsigned char* p, std::size_t n) {
  bool multibyte = false;
  // NextUTF8 moves i on, so the loop has no step of its own. Pure ASCII ends with multibyte still
  // false.
  for (std::size_t i = 0; i < n;) {
    bool bad = false;
    if (charset::NextUTF8(p, n, &i, &bad) >= 0x80) multibyte = true;
    if (bad) return false;
  }
  return multibyte;
}

bool StartsWith(const char* text, const char* prefix) {
  return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Finds part at any position and in any case, so "zh-Hant-HK" and "zh_tw" both match. strncasecmp
// stops at the terminating NUL, which keeps the last comparisons inside text.
bool Mentions(const char* text, const char* part) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != 0; ++p) {
    if (strncasecmp(p, part, std::strlen(part)) == 0) return true;
  }
  return false;
}

// The order of the tests settles hints that disagree: country 81 with "zh-TW" gives the
// Traditional Chinese sets, and country 86 with "ja" the Japanese ones. The order inside a list
// matters too, since DetectBytes gives a tie to the earlier set. An empty result means no usable
// hint.
std::vector<u16> HintedCandidates(u16 country, const char* language) {
  const bool zh = StartsWith(language, "zh");
  const bool traditional =
      zh && (Mentions(language, "TW") || Mentions(language, "HK") || Mentions(language, "MO") ||
             Mentions(language, "Hant"));
  if (country == 886 || country == 852 || country == 853 || traditional) {
    return {CS_BIG5, CS_EUC_TW};
  }
  if (country == 81 || StartsWith(language, "ja")) return {CS_SHIFT_JIS, CS_EUC_JP, CS_ISO_2022_JP};
  if (country == 86 || zh) return {CS_GB18030};
  if (country == 66 || StartsWith(language, "th")) return {CS_WINDOWS_874};
  return {};
}

// Errors of decoding the bytes in the set; private-use characters count too.
u32 DecodeErrors(u16 set, const char* data, std::size_t n) {
  const CSSETINFO* info = CSFindSet(set);
  std::u16string text;
  u32 errors = 0;
  if (info == nullptr || charset::IcuDecode(info->converter, data, n, &text, &errors) != NOERROR) {
    // The largest u32 marks a set that could not be tried; DetectBytes starts from the same value
    // and wants strictly fewer, so such a set cannot win.
    return static_cast<u32>(-1);
  }
  for (char16_t unit : text) {
    if (unit >= 0xE000 && unit <= 0xF8FF) ++errors;
  }
  return errors;
}

// HZ is printable ASCII: it counts only when its "~{" shifts hold Chinese that decodes cleanly.
bool IsHz(const char* data, std::size_t n) {
  std::u16string text;
  u32 errors = 0;
  if (charset::IcuDecode(CSFindSet(CS_HZ_GB_2312)->converter, data, n, &text, &errors) != NOERROR ||
      errors != 0) {
    return false;
  }
  for (char16_t unit : text) {
    // Decoding without error is not enough, as ordinary ASCII can do that too; one character
    // beyond ASCII shows that a shift held something.
    if (unit >= 0x80) return true;
  }
  return false;
}

struct DetectorCloser {
  void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

QSTATUS DetectWithIcu(const char* data, std::size_t n, u16* retset) {
  UErrorCode error = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&error));
  if (U_FAILURE(error)) return ERR_CHARSET_CONVERTER;
  const int32_t length = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n);
  ucsdet_setText(detector.get(), data, length, &error);
  int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &error);
  if (U_FAILURE(error)) return ERR_CHARSET_UNDETECTED;
  // ICU lists its matches by falling confidence, so the first with a name the platform knows is
  // the best usable guess. name_error starts afresh for each match so that one failure does not
  // spoil the next.
  for (int32_t i = 0; i < count; ++i) {
    UErrorCode name_error = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[i], &name_error);
    u16 set = 0;
    if (U_SUCCESS(name_error) && ucsdet_getConfidence(matches[i], &name_error) > 0 &&
        CSSetByName(name, &set) == NOERROR) {
      *retset = set;
      return NOERROR;
    }
  }
  return ERR_CHARSET_UNDETECTED;
}

QSTATUS DetectBytes(const char* text, std::size_t len, u16 country_code, const char* language,
                   u16* retset) {
  const std::vector<u16> candidates = HintedCandidates(country_code, language);
  if (!candidates.empty()) {
    u16 best = 0;
    u32 fewest = static_cast<u32>(-1);
    for (u16 set : candidates) {
      const u32 errors = DecodeErrors(set, text, len);
      if (errors < fewest) {
        fewest = errors;
        best = set;
      }
    }
    // With several candidates the best is taken even if it has errors: 2 for Big5 against 5 for
    // EUC-TW gives Big5. A lone candidate has no rival to be measured against, so it must decode
    // without error; GB18030 with 1 error goes on to ICU.
    if (best != 0 && (candidates.size() > 1 || fewest == 0)) {
      *retset = best;
      return NOERROR;
    }
  }
  return DetectWithIcu(text, len, retset);
}

}  // namespace

QSTATUS CSDetect(const void* data, u32 len, u16 country_code, const char* language,
                u16* retset) {
  if (retset == nullptr || (data == nullptr && len != 0)) return ERR_BAD_ARGUMENT;
  const auto* p = static_cast<const unsigned char*>(data);
  const char* text = static_cast<const char*>(data);
  try {
    // HZ text consists of plain ASCII bytes, so after the ASCII test it would be reported as
    // CS_US_ASCII. The two byte scans spare other text the converter run in IsHz.
    if (IsSevenBit(p, len) && Contains(p, len, "~{") && IsHz(text, len)) {
      *retset = CS_HZ_GB_2312;
      return NOERROR;
    }
    if (IsPlainAscii(p, len)) {
      *retset = CS_US_ASCII;
      return NOERROR;
    }
    if (IsSevenBit(p, len) && HasJisEscape(p, len)) {
      *retset = CS_ISO_2022_JP;
      return NOERROR;
    }
    // Comes before the hints: well-formed multi-byte UTF-8 is reported as such even with country
    // 81 or "ja".
    if (IsUtf8(p, len)) {
      *retset = CS_UTF8;
      return NOERROR;
    }
    return DetectBytes(text, len, country_code, language, retset);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
}
