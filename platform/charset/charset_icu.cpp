// The ICU side of translation. ICU substitutes silently by default (0x1A for ASCII), so both
// callbacks are replaced here: unmappable characters become '?', undecodable bytes U+FFFD,
// and each one is counted.
#include "platform/charset/charset_icu.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <memory>

namespace charset {

namespace {

// Units or bytes converted per round, not a limit on the text. The buffers lie on the stack: 32 KB
// in IcuDecode, 16 KB plus 64 KB of offsets in IcuEncode.
constexpr int32_t kChunk = 16384;

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

void CountingToUnicode(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls back when the converter is closed; counting that would report a loss in text
  // that had none.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  // ICU enters with error set to the conversion failure. Unless it is cleared, the replacement is
  // not written and the conversion stops here.
  ++*static_cast<u32*>(const_cast<void*>(context));
  *error = U_ZERO_ERROR;
  static const UChar kReplacementUnit = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacementUnit, 1, 0, error);
}

void CountingFromUnicode(const void* context, UConverterFromUnicodeArgs* args,
                         const UChar* units, int32_t length, UChar32 code_point,
                         UConverterCallbackReason reason, UErrorCode* error) {
  if (reason <= UCNV_IRREGULAR) {
    auto* losses = static_cast<EncodeLosses*>(const_cast<void*>(context));
    ++losses->all;
    // A U+FFFD in the source may stand for a loss already counted while decoding; the separate
    // count lets a caller tell these apart.
    if (code_point == 0xFFFD) ++losses->replacement;
  }
  UCNV_FROM_U_CALLBACK_SUBSTITUTE(nullptr, args, units, length, code_point, reason, error);
}

QSTATUS Open(const char* name, Converter* converter) {
  UErrorCode error = U_ZERO_ERROR;
  converter->reset(ucnv_open(name, &error));
  if (U_FAILURE(error) || *converter == nullptr) return ERR_CHARSET_CONVERTER;
  // A fallback mapping would write a similar character without calling the callback, and the loss
  // would go uncounted.
  ucnv_setFallback(converter->get(), false);
  return NOERROR;
}

}  // namespace

QSTATUS CheckConverter(const char* converter) {
  Converter opened;
  return Open(converter, &opened);
}

QSTATUS IcuDecode(const char* name, const char* in, std::size_t len, std::u16string* out,
                 u32* losses) {
  Converter converter;
  if (QSTATUS status = Open(name, &converter); status != NOERROR) return status;
  UErrorCode error = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter.get(), CountingToUnicode, losses, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return ERR_CHARSET_CONVERTER;
  UChar buffer[kChunk];
  const char* source = in;
  const char* const limit = in + len;
  for (;;) {
    UChar* target = buffer;
    // The overflow of the round before must be cleared, or ICU returns without converting. source
    // keeps its place while target starts over: 40000 units come out as 16384, 16384 and 7232.
    error = U_ZERO_ERROR;
    // flush is true in each round because all input is at hand: a sequence cut off at its end is
    // then reported as undecodable instead of being held back.
    ucnv_toUnicode(converter.get(), &target, buffer + kChunk, &source, limit, nullptr, true,
                   &error);
    out->append(reinterpret_cast<const char16_t*>(buffer), target - buffer);
    if (error == U_BUFFER_OVERFLOW_ERROR) continue;
    return U_FAILURE(error) ? ERR_CHARSET_CONVERTER : NOERROR;
  }
}

QSTATUS IcuEncode(const char* name, const char16_t* in, std::size_t count, std::string* out,
                 EncodeLosses* losses, std::vector<long long>* offsets, std::size_t stop_after) {
  Converter converter;
  if (QSTATUS status = Open(name, &converter); status != NOERROR) return status;
  UErrorCode error = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter.get(), CountingFromUnicode, losses, nullptr, nullptr, &error);
  ucnv_setSubstChars(converter.get(), "?", 1, &error);
  if (U_FAILURE(error)) return ERR_CHARSET_CONVERTER;
  char buffer[kChunk];
  int32_t chunk_offsets[kChunk];
  const UChar* const begin = reinterpret_cast<const UChar*>(in);
  const UChar* source = begin;
  const UChar* const limit = begin + count;
  for (;;) {
    char* target = buffer;
    const UChar* const chunk_start = source;
    error = U_ZERO_ERROR;
    ucnv_fromUnicode(converter.get(), &target, buffer + kChunk, &source, limit,
                     offsets != nullptr ? chunk_offsets : nullptr, true, &error);
    out->append(buffer, target - buffer);
    if (offsets != nullptr) {
      for (int32_t i = 0; i < target - buffer; ++i) {
        const int32_t offset = chunk_offsets[i];
        // ICU counts offsets from where source stood at this call; adding the start of the chunk
        // makes them positions in the whole input, so offset 5 in a round begun at unit 16000
        // becomes 16005. Bytes tied to no source unit stay -1.
        offsets->push_back(offset < 0 ? -1 : (chunk_start - begin) + offset);
      }
      // Tested after a whole chunk and just when offsets are asked for, so out may pass stop_after
      // by up to 16384 bytes.
      if (out->size() > stop_after) return NOERROR;
    }
    if (error == U_BUFFER_OVERFLOW_ERROR) continue;
    return U_FAILURE(error) ? ERR_CHARSET_CONVERTER : NOERROR;
  }
}

}  // namespace charset
