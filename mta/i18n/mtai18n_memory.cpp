// Library memory and the small services handed to languages: case-insensitive compare,
// environment lookup and platform charset detection.
//
// Blocks are process-private (no record of the library crosses a process), so they come from
// the process heap with a 16-byte header holding the block's type: the payload stays aligned
// for any data, and a body of many megabytes never drains the shared arena.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mta/i18n/mtai18n.h"
#include "platform/env/env.h"

namespace {

constexpr u16 kBlockTypeBase = 14209;
constexpr u32 kBlockMagic = 0x4E383149;  // "I18N"
constexpr int kAllocTries = 100;

struct BlockHeader {
  u32 magic;
  u16 type;
  u16 reserved;
  std::uint64_t size;
};
static_assert(sizeof(BlockHeader) == 16);

struct MemoryState {
  int failures = 0;        // allocations still to refuse (tests)
  int retry_wait_ms = 500;
};
MemoryState& memory_state() {
  static MemoryState s;
  return s;
}

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

}  // namespace

void MTAi18nSetAllocFailures(int count) { memory_state().failures = count < 0 ? 0 : count; }
void MTAi18nSetAllocRetryWait(int milliseconds) {
  memory_state().retry_wait_ms = milliseconds < 0 ? 500 : milliseconds;
}

void* MTAi18nMalloc(u16 tag, std::size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  MemoryState& st = memory_state();
  for (int attempt = 0; attempt < kAllocTries; ++attempt) {
    void* raw = nullptr;
    if (st.failures > 0) {
      --st.failures;
    } else {
      raw = std::malloc(sizeof(BlockHeader) + size);
    }
    if (raw != nullptr) {
      auto* h = static_cast<BlockHeader*>(raw);
      h->magic = kBlockMagic;
      h->type = static_cast<u16>(kBlockTypeBase + tag);
      h->reserved = 0;
      h->size = size;
      return h + 1;
    }
    if (attempt + 1 < kAllocTries && st.retry_wait_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(st.retry_wait_ms));
    }
  }
  return nullptr;
}

void MTAi18nFree(u16 /*tag*/, void* block) {
  if (block == nullptr) return;
  auto* h = static_cast<BlockHeader*>(block) - 1;
  h->magic = 0;
  std::free(h);
}

int MTAi18nStrCmpi(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
  const auto* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
  for (;; ++x, ++y) {
    const int d = lower(*x) - lower(*y);
    if (d != 0 || *x == 0) return d;
  }
}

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
  for (i32 i = 0; i < length && plain; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    plain = c == '\t' || (c >= 32 && c <= 127);
  }
  if (plain) {
    *platform_id = MTAI18N_CS_US_ASCII;
    return MTAi18nE_Success;
  }
  u16 set = 0;
  const u16 country =
      country_code > 0 && country_code < 65536 ? static_cast<u16>(country_code) : 0;
  const char* language = language_id != nullptr && language_id[0] != 0 ? language_id : nullptr;
  if (CSDetect(text, static_cast<u32>(length), country, language, &set) != NOERROR) {
    return MTAi18nE_Undetermined;
  }
  *platform_id = set;
  return MTAi18nE_Success;
}
