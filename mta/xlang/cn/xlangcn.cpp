// The simplified Chinese language plug-in (libxlangcn.so, code "cn"): GBK. QMCS writes a
// simplified Chinese character as the group byte 0x13 and its GBK pair, so the plug-in's own
// converters only add or drop the group byte. Its one export is MTAi18nInit_cn.
//
// Settings (quillon.ini, read once when the plug-in is loaded):
//    SMTP_CN_X-GBK=   charset names, ',' between them, added as aliases of X-GBK
#include <cstring>

#include "mta/xlang/frame/xlang_frame.h"

namespace {

constexpr unsigned char kGroup = 0x13;

const MTAI18NCHARSET kCharsets[] = {
    {"X-GBK", 0, 0, 1, MTAI18N_BODY_NONE, MTAI18N_HEADER_NONE, 27, 86, "CN", "zh", 27},
};
const char* const kAliasVariables[] = {"SMTP_CN_X-GBK"};
const XLANGINFO kInfo = {"cn", MTAI18N_KIND_RESIDENT, kCharsets, 1, kAliasVariables, true, false};

bool is_gbk_pair(unsigned char lead, unsigned char trail) {
  return lead >= 0x81 && lead <= 0xFE &&
         ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE));
}

// The body walk keeps the last byte of a block, so a pair across two blocks is seen.
struct PairSearch {
  int pending = -1;
};

bool find_pair(const unsigned char* p, i32 n, void* state) {
  auto* s = static_cast<PairSearch*>(state);
  for (i32 i = 0; i < n; ++i) {
    if (s->pending >= 0 && is_gbk_pair(static_cast<unsigned char>(s->pending), p[i])) return true;
    s->pending = p[i];
  }
  return false;
}

int detect_body(void* ctx, MTAI18NDATADESC* body, MTAI18NCHARSET* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  if (c->lang.slotIndex == 0) {
    *out = XLangBodyDefault(c);
    return MTAi18nE_Success;
  }
  PairSearch search;
  bool found = false;
  const int rc = XLangScanBody(c, body, find_pair, &search, &found);
  if (rc != MTAi18nE_Success) return rc;
  if (!found) return MTAi18nE_Undetermined;
  *out = XLangBodyDefault(c);
  return MTAi18nE_Success;
}

int detect_text(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  return XLangDetectGroupText(XLangCtx(ctx), body, offset, kGroup, 3, out);
}

int scan_fragment(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  return XLangScanGroupRun(XLangCtx(ctx), cursor, kGroup, 3, out);
}

int scan_run(void* ctx, const char** cursor, MTAI18NFRAGMENT* out) {
  const XLANGCTX* c = XLangCtx(ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(*cursor);
  const auto len = static_cast<i32>(std::strlen(*cursor));
  bool pair = false;
  for (i32 i = 0; i < len && !pair;) {
    pair = i + 1 < len && is_gbk_pair(p[i], p[i + 1]);
    i += pair ? 2 : 1;
  }
  if (!pair) return MTAi18nE_Undetermined;
  XLangFillFragment(out, c->lang.charsets[0], 0, 0);
  *cursor += len;
  return MTAi18nE_Success;
}

int encoded_length(void* ctx, i32 /*slot_index*/, const MTAI18NCHARSET* /*charset*/, i32 column,
                   i32 fold_column, const char* text, i32* count, i32 force) {
  *count = 0;
  if (XLangBodyDefault(XLangCtx(ctx)).index != 0) return MTAi18nE_UnderConstruction;
  *count = XLangCjkLength(column, fold_column, text, force);
  return MTAi18nE_Success;
}

// Both converters read exactly length bytes; out_bytes_per_byte sizes the working buffer.
template <typename Convert>
int convert(const MTAI18NCHARSET* charset, const char* text, i32 length, char* out, i32 out_size,
            i32* out_length, i32 out_bytes_per_byte, Convert step) {
  if (charset == nullptr || charset->index != 0) return MTAi18nE_UnsupportedCharset;
  if (length < 0 || (text == nullptr && length > 0)) return MTAi18nE_InvArgument;
  const std::size_t size = static_cast<std::size_t>(length) * out_bytes_per_byte + 1;
  auto* work = static_cast<unsigned char*>(MTAi18nMalloc(XLANG_TAG, size));
  if (work == nullptr) return MTAi18nE_NoMemory;
  const i32 n = step(reinterpret_cast<const unsigned char*>(text), length, work);
  const int rc = XLangDeliver(work, n, out, out_size, out_length);
  MTAi18nFree(XLANG_TAG, work);
  return rc;
}

// QMCS -> GBK: the group byte before each GBK pair is dropped.
int to_gbk(void* /*ctx*/, const MTAI18NCHARSET* charset, const char* text, i32 length, char* out,
           i32 out_size, i32* out_length) {
  return convert(charset, text, length, out, out_size, out_length, 1,
                 [](const unsigned char* p, i32 n, unsigned char* w) {
                   i32 k = 0;
                   for (i32 i = 0; i < n; ++i) {
                     if (p[i] == kGroup && i + 2 < n && is_gbk_pair(p[i + 1], p[i + 2])) continue;
                     w[k++] = p[i];
                   }
                   return k;
                 });
}

// GBK -> QMCS: the group byte goes before each GBK pair.
int from_gbk(void* /*ctx*/, const MTAI18NCHARSET* charset, const char* text, i32 length, char* out,
             i32 out_size, i32* out_length) {
  return convert(charset, text, length, out, out_size, out_length, 3,
                 [](const unsigned char* p, i32 n, unsigned char* w) {
                   i32 k = 0;
                   for (i32 i = 0; i < n; ++i) {
                     if (i + 1 < n && is_gbk_pair(p[i], p[i + 1])) {
                       w[k++] = kGroup;
                       w[k++] = p[i];
                       w[k++] = p[++i];
                     } else {
                       w[k++] = p[i];
                     }
                   }
                   return k;
                 });
}

}  // namespace

XLANG_EXPORT int MTAi18nInit_cn(MTAI18NSESSION* /*session*/, i32 slot_index, MTAI18NLANGDESC* desc,
                                MTAI18NSERVICES* services, const char* version) {
  const int rc = XLangInit(&kInfo, slot_index, desc, services, version);
  if (rc != MTAi18nE_Success) return rc;
  desc->detectBodyCharset = detect_body;
  desc->detectTextCharset = detect_text;
  desc->scanFragment = scan_fragment;
  desc->scanRun = scan_run;
  desc->encodedLength = encoded_length;
  desc->extraConverter1 = to_gbk;
  desc->extraConverter2 = from_gbk;
  return MTAi18nE_Success;
}
