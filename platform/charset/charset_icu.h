// ICU converters with our callbacks: every converter is opened by its pinned name, without
// best-fit fallbacks, substituting and counting what it cannot carry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/common/status.h"

namespace charset {

// Characters a from-Unicode conversion had to substitute; `replacement` counts those that
// were U+FFFD themselves (already counted when the source was decoded).
struct EncodeLosses {
  u32 all = 0;
  u32 replacement = 0;
};

// Checks that ICU can open the converter.
QSTATUS CheckConverter(const char* converter);

// Appends the UTF-16 text of in[0..len) to *out; undecodable bytes become U+FFFD, counted in
// *losses. ERR_CHARSET_CONVERTER.
QSTATUS IcuDecode(const char* converter, const char* in, std::size_t len, std::u16string* out,
                 u32* losses);

// Appends in[0..count) encoded in the converter's set to *out, substituting '?'. With
// offsets, each output byte gets the index of the source unit it came from (-1 for bytes that
// close the text), and the conversion may stop once *out holds more than stop_after bytes.
QSTATUS IcuEncode(const char* converter, const char16_t* in, std::size_t count, std::string* out,
                 EncodeLosses* losses, std::vector<long long>* offsets = nullptr,
                 std::size_t stop_after = static_cast<std::size_t>(-1));

}  // namespace charset
