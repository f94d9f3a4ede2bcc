// A tiny language plug-in for the loader tests, built as libxlangzt.so (and, without its init
// entry, as libxlangzn.so). Its one charset "x-zt" has no platform table: the plug-in converts
// it itself, writing every QMCS byte as "<XX> " (five bytes, more than the first buffer the
// library offers, so the library must grow it). Its body scanner claims runs of bytes that are
// not plain ASCII, so bodies of mixed text divide into alternating fragments.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/i18n/mtai18n.h"

#ifndef ZT_NO_INIT

namespace {

const MTAI18NCHARSET kZt = {"x-zt", 0, 0, 1, MTAI18N_BODY_BASE64, MTAI18N_HEADER_B, 27, 1,
                            "US", "en", 0};

struct ZtContext {
  MTAI18NCHARSET charset;
  i32 slot;
};

ZtContext* zt(void* ctx) { return static_cast<ZtContext*>(ctx); }

bool plain(unsigned char b) { return b == '\t' || b == '\r' || b == '\n' || (b >= 32 && b < 128); }

int set_property(void*, const char*, const void*) { return MTAi18nE_UnsupportedItem; }

int get_property(void* ctx, const char* name, void* out) {
  if (std::strcmp(name, "defaultCharset") == 0) {
    std::memcpy(out, &zt(ctx)->charset, sizeof(MTAI18NCHARSET));
  } else if (strcasecmp(name, "CountryID") == 0) {
    std::memcpy(out, "US", 3);
  } else if (strcasecmp(name, "LanguageID") == 0) {
    std::memcpy(out, "en", 3);
  } else {
    return MTAi18nE_UnsupportedItem;
  }
  return MTAi18nE_Success;
}

int destroy(void* ctx) {
  std::free(ctx);
  return MTAi18nE_Success;
}

int default_charset(void* ctx, MTAI18NCHARSET* out) {
  *out = zt(ctx)->charset;
  return MTAi18nE_Success;
}

int find_charset(void* ctx, const char* name, MTAI18NCHARSET* out) {
  if (strcasecmp(name, "x-zt") != 0) return MTAi18nE_UnsupportedCharset;
  *out = zt(ctx)->charset;
  return MTAi18nE_Success;
}

int detect_text(void* ctx, const MTAI18NDATADESC* body, i32 offset, MTAI18NFRAGMENT* out) {
  const auto* data = static_cast<const unsigned char*>(body->data);
  u32 i = static_cast<u32>(offset);
  while (i < body->length && !plain(data[i])) ++i;
  if (i == static_cast<u32>(offset)) return MTAi18nE_Undetermined;
  *out = MTAI18NFRAGMENT{};
  out->charset = zt(ctx)->charset;
  out->offset = offset;
  out->length = static_cast<i32>(i) - offset;
  return MTAi18nE_Success;
}

int to_zt(void*, const MTAI18NCHARSET*, const char* text, i32 length, char* out, i32 size,
          i32* out_length) {
  if (5 * length >= size - 1) return MTAi18nE_BufferTooSmall;
  for (i32 i = 0; i < length; ++i) {
    std::snprintf(out + 5 * i, 6, "<%02X> ", static_cast<unsigned char>(text[i]));
  }
  out[5 * length] = 0;
  *out_length = 5 * length;
  return MTAi18nE_Success;
}

int from_zt(void*, const MTAI18NCHARSET*, const char* text, i32 length, char* out, i32 size,
            i32* out_length) {
  i32 n = 0;
  for (i32 i = 0; i + 5 <= length; i += 5) {
    if (n + 1 >= size) return MTAi18nE_BufferTooSmall;
    unsigned v = 0;
    if (std::sscanf(text + i, "<%2X>", &v) != 1) return MTAi18nE_InvChar;
    out[n++] = static_cast<char>(v);
  }
  out[n] = 0;
  *out_length = n;
  return MTAi18nE_Success;
}

}  // namespace

extern "C" int MTAi18nInit_zt(MTAI18NSESSION*, i32 slot_index, MTAI18NLANGDESC* desc,
                              MTAI18NSERVICES*, const char* version) {
  if (std::strcmp(version, MTAI18N_VERSION) != 0) return MTAi18nE_DLLVersion;
  auto* ctx = static_cast<ZtContext*>(std::malloc(sizeof(ZtContext)));
  if (ctx == nullptr) return MTAi18nE_NoMemory;
  ctx->charset = kZt;
  ctx->slot = slot_index;
  std::snprintf(desc->code, sizeof desc->code, "zt");
  desc->kind = MTAI18N_KIND_LIBRARY;
  desc->libraryHandle = nullptr;
  desc->context = ctx;
  desc->setProperty = set_property;
  desc->getProperty = get_property;
  desc->destroyLanguage = destroy;
  desc->getDefaultCharset = default_charset;
  desc->findCharsetByName = find_charset;
  desc->detectTextCharset = detect_text;
  desc->extraConverter1 = to_zt;
  desc->extraConverter2 = from_zt;
  return MTAi18nE_Success;
}

#else

extern "C" int ZtNotAnInitEntry() { return 0; }

#endif
