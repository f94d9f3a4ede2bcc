// The small services handed to languages: case-insensitive compare, environment lookup and
// platform charset detection. The memory calls are mtai18n_alloc.cpp.
#include <cstring>

#include "mta/i18n/mtai18n.h"
#include "platform/env/env.h"

namespace {

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

// Null counts as an empty string. Bytes compare as unsigned and just A to Z are folded, so the
// result does not depend on the C locale: "LT" against "lt" gives 0, "lt" against "ltx" gives 0 -
// 120 = -120.
int MTAi18nStrCmpi(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
  const auto* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
  for (;; ++x, ++y) {
    const int d = lower(*x) - lower(*y);
    if (d != 0 || *x == 0) return d;
  }
}

// On success the caller owns the buffer, which was allocated with tag 0. A null name and a failed
// lookup both give MTAi18nE_InvVarName and leave *value null.
int MTAi18nGetEnv(const char* name, char** value) {
  if (value == nullptr) return MTAi18nE_InvArgument;
  *value = nullptr;
  if (name == nullptr) return MTAi18nE_InvVarName;
  auto* buffer = static_cast<char*>(MTAi18nMalloc(0, MTAI18N_GETENV_SIZE));
  if (buffer == nullptr) return MTAi18nE_NoMemory;
  std::memset(buffer, 0, MTAI18N_GETENV_SIZE);
  if (!EnvGetString(name, buffer, MTAI18N_GETENV_SIZE)) {
    MTAi18nFree(0, buffer);
    return MTAi18nE_InvVarName;
  }
  *value = buffer;
  return MTAi18nE_Success;
}

int MTAi18nDetectPlatformCS(const char* text, i32 length, i32 country_code,
                            const char* language_id, i32* platform_id) {
  if (platform_id == nullptr || (text == nullptr && length > 0) || length < 0) {
    return MTAi18nE_InvArgument;
  }
  bool plain = true;
  // Stops at the first byte that is neither a tab nor in 32 to 127. Empty text stays plain and
  // gives US-ASCII, while a line break already sends the text to CSDetect.
  for (i32 i = 0; i < length && plain; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c == '\t' || (c >= 32 && c <= 127);
  }
  if (plain) {
    *platform_id = MTAI18N_CS_US_ASCII;
    return MTAi18nE_Success;
  }
  u16 set = 0;
  // The range test comes before the cast, which would otherwise turn 65537 into country 1.
  // Anything outside 1 to 65535 is passed as 0.
  const u16 country =
      country_code > 0 && country_code < 65536 ? static_cast<u16>(country_code) : 0;
  const char* language = language_id != nullptr && language_id[0] != 0 ? language_id : nullptr;
  if (CSDetect(text, static_cast<u32>(length), country, language, &set) != NOERROR) {
    return MTAi18nE_Undetermined;
  }
  *platform_id = set;
  return MTAi18nE_Success;
}
