// The typed allocator, the per-message pools and the leak dump.
#include "mta/ich/ich_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env/env.h"

namespace {

// Indexed by ICMEMKIND value, so the order here must follow the enum. A name left out shifts those
// after it and leaves a null at the end, which ICMemKindName would hand to its caller.
const char* const kKindNames[NMEM_TYPES] = {
    "BP_DESC", "UUD_FILENAME", "ENV_PARSE_RECIP", "ENV_STRIP_RECIP", "ADD_DOMAIN",
    "ENV_FROM_ORG", "MIMESTATE", "I18N_NEWFROM", "MIMEINFO", "IO_REALLOC_LINE", "IO_ALLOC_BUF",
    "IO_ALLOC_LINE", "MSGSPT_HMSGNODE", "STRING_ALLOC", "RECIP_ALLOC", "DECODE_BUF", "CSCVT_BUF",
    "ICHSTATE", "ENV_ADDR", "ENV_ORGADDR", "DUMMY_ORG_CT", "ENV_FROM_STRIP", "HDR_FROM",
    "HDR_AFROM", "HDR_RFROM", "SUBJECT", "MSGID", "WQID", "MIMESTATE_PUSH", "AP_NONAME",
    "AP_7TO8", "AP_NODE", "AP_FLLNODE", "AP_PFILL", "MP_PARAM", "MP_FILENAME", "MP_OTHER",
    "MP_QSTRING", "MP_ORG_VERSION", "MP_ORG_CT", "MP_ORG_CTE", "MP_ORG_CID", "MP_ORG_CDESC",
    "MP_ORG_CDISP", "MP_OTHER_FIELDNAME", "MP_OTHER_FIELDVALUE", "MP_TOKEN", "MP_QSTRING_NB",
    "FP_PARSE_NODE", "FP_PARSE_ADDR", "NON_RESPRECIPTEMP", "I18N_LANGUAGE", "MSG822_HDR",
    "CLONE_MIMEINFO", "CLONE_MIMEPARAM", "CLONE_MOTHER", "NEW_FILENAME", "POOL_LIST",
    "POOL_TEXT", "POOL_SCRATCH", "POOL_MIME"};

// A tracked block: this header, then the caller's bytes.
struct TRACKED {
  TRACKED* next;  // newer to older
  TRACKED* prev;
  char* tag;
  u32 size;
  u32 kind;
  // The offset of this member is where the caller's bytes begin. Its alignment makes that offset a
  // multiple of 16 (32 with 8-byte pointers), so the caller's bytes keep the alignment calloc gave
  // up to that size.
  alignas(16) unsigned char pad[1];
};
constexpr std::size_t kHead = offsetof(TRACKED, pad);

struct LEAKSTATE {
  bool on = false;
  TRACKED* newest = nullptr;
  std::size_t count = 0;
  char* tag = nullptr;  // current message id (heap, untracked)
};
LEAKSTATE g_leaks;

// Takes the block out of the list without freeing it. Callers that walk the list must read the
// neighbour they need before they free the block.
void Unlink(TRACKED* t) {
  if (t->prev != nullptr) t->prev->next = t->next; else g_leaks.newest = t->next;
  if (t->next != nullptr) t->next->prev = t->prev;
  --g_leaks.count;
}

void DumpBlock(std::FILE* f, const TRACKED* t) {
  std::fprintf(f, "*%5ld %2d %-20.20s %-20.20s\n", static_cast<long>(t->size),
               static_cast<int>(t->kind), ICMemKindName(t->kind),
               t->tag != nullptr ? t->tag : "NULL");
  // Kind 56 and the pool kinds 57 to 60 get the head line only.
  if (t->kind > 55) return;
  const u8* bytes = reinterpret_cast<const u8*>(t) + kHead;
  switch (t->kind) {
    // These kinds are shown as raw bytes, NULs included, instead of as text that ends at the first
    // NUL.
    case 6: case 10: case 12: case 15: case 16: case 17: case 28: case 31: case 35: case 48: {
      char text[4 * 100 + 1];
      ICEscapeDump(bytes, t->size < 100 ? t->size : 100, text, sizeof text);
      // The limit counts escaped characters, not bytes: 100 unprintable bytes become 300
      // characters, of which the first 33 bytes and a lone '=' are printed.
      std::fprintf(f, " %-.100s\n", text);
      return;
    }
    default: {
      // A text kind: its bytes up to the first NUL, at most 70, shown escaped too.
      std::size_t n = strnlen(reinterpret_cast<const char*>(bytes), t->size);
      char text[4 * 70 + 1];
      ICEscapeDump(bytes, n < 70 ? n : 70, text, sizeof text);
      std::fprintf(f, " %s:%-.70s\n", ICMemKindName(t->kind), text);
    }
  }
}

}  // namespace

const char* ICMemKindName(u32 kind) { return kind < NMEM_TYPES ? kKindNames[kind] : "?"; }

void* ICMalloc(u32 kind, std::size_t size) {
  // Size 0 still asks for one byte, so that null can only mean out of memory.
  if (!g_leaks.on) return std::calloc(1, size == 0 ? 1 : size);
  auto* t = static_cast<TRACKED*>(std::calloc(1, kHead + size));
  if (t == nullptr) return nullptr;
  t->size = static_cast<u32>(size);
  t->kind = kind;
  // Each block owns a copy, because ICLeakSetTag frees the current tag while blocks made under it
  // may live on. If the copy fails, the dump shows "NULL".
  if (g_leaks.tag != nullptr) t->tag = strdup(g_leaks.tag);
  t->next = g_leaks.newest;
  if (t->next != nullptr) t->next->prev = t;
  g_leaks.newest = t;
  ++g_leaks.count;
  return reinterpret_cast<u8*>(t) + kHead;
}

int ICFree(void* block) {
  if (block == nullptr) return 0;
  if (g_leaks.on) {
    // The search compares addresses and reads nothing in front of the caller's pointer. Its cost
    // grows with the number of live blocks made after this one.
    for (TRACKED* t = g_leaks.newest; t != nullptr; t = t->next) {
      if (reinterpret_cast<u8*>(t) + kHead != block) continue;
      Unlink(t);
      std::free(t->tag);
      std::free(t);
      return 1;
    }
    return 0;  // not a tracked block: refused rather than freed wrongly
  }
  std::free(block);
  return 1;
}

// Appends a block and makes it the current one. What was free in the previous block is given up
// until a reset. The pool changes only after both allocations succeed, so a failure leaves it
// usable as it was.
ICPOOLNODE* ICPoolAddBlock(ICPOOL* pool) {
  auto* node = static_cast<ICPOOLNODE*>(ICMalloc(pool->kind, sizeof(ICPOOLNODE)));
  if (node == nullptr) return nullptr;
  node->data = static_cast<u8*>(ICMalloc(pool->kind, IC_POOL_BLOCK));
  if (node->data == nullptr) {
    ICFree(node);
    return nullptr;
  }
  node->next = nullptr;
  if (pool->last != nullptr) pool->last->next = node; else pool->first = node;
  pool->last = node;
  pool->next_free = node->data;
  pool->free_bytes = IC_POOL_BLOCK;
  pool->count += 2;
  return node;
}

// Overwrites the pool without freeing anything: one that still holds blocks must go through
// ICPoolDestroy first.
bool ICPoolStart(ICPOOL* pool, u32 kind) {
  *pool = ICPOOL{};
  pool->kind = kind;
  return ICPoolAddBlock(pool) != nullptr;
}

void* ICPoolAlloc(ICPOOL* pool, u32 size) {
  if (pool == nullptr || pool->first == nullptr || size == 0 || size > IC_POOL_BLOCK)
    return nullptr;
  if (pool->free_bytes < size && ICPoolAddBlock(pool) == nullptr) return nullptr;
  u8* p = pool->next_free;
  // Pieces advance in steps of 8 so that the next one stays aligned: size 13 takes 16 bytes, and
  // 32765 takes the whole block.
  const u32 rounded = (size + 7u) & ~7u;
  if (rounded >= pool->free_bytes) {
    // next_free stays where it is here; free_bytes of 0 is what makes the next request add a
    // block.
    pool->free_bytes = 0;
  } else {
    pool->free_bytes -= rounded;
    pool->next_free += rounded;
  }
  // calloc's zeroes are not enough, since after ICPoolReset the first block still holds bytes of
  // earlier use.
  std::memset(p, 0, size);
  return p;
}

char* ICPoolDupN(ICPOOL* pool, const char* text, std::size_t length) {
  // The longest text that fits is 32,767 bytes plus its NUL. Null therefore also means too long,
  // not only out of memory.
  if (text == nullptr || length + 1 > IC_POOL_BLOCK) return nullptr;
  auto* copy = static_cast<char*>(ICPoolAlloc(pool, static_cast<u32>(length + 1)));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

char* ICPoolDup(ICPOOL* pool, const char* text) {
  return text == nullptr ? nullptr : ICPoolDupN(pool, text, std::strlen(text));
}

// Every pointer the pool has handed out is stale afterwards, those into the kept first block too,
// as it is filled again from its start.
void ICPoolReset(ICPOOL* pool) {
  if (pool->first == nullptr) return;
  ICPOOLNODE* node = pool->first->next;
  while (node != nullptr) {
    ICPOOLNODE* next = node->next;
    ICFree(node->data);
    ICFree(node);
    node = next;
  }
  pool->first->next = nullptr;
  pool->last = pool->first;
  pool->next_free = pool->first->data;
  pool->free_bytes = IC_POOL_BLOCK;
  pool->count = 2;
}

// The kind survives, but ICPoolAlloc returns null until ICPoolStart is called again. A second
// destroy does nothing.
void ICPoolDestroy(ICPOOL* pool) {
  ICPOOLNODE* node = pool->first;
  while (node != nullptr) {
    ICPOOLNODE* next = node->next;
    ICFree(node->data);
    ICFree(node);
    node = next;
  }
  const u32 kind = pool->kind;
  *pool = ICPOOL{};
  pool->kind = kind;
}

// ICFree picks its path by the current switch, not by how a block was made, so change this only
// while no block is live.
void ICLeakTrackingSet(bool on) { g_leaks.on = on; }
bool ICLeakTrackingOn() { return g_leaks.on; }
std::size_t ICLeakCount() { return g_leaks.count; }

void ICLeakSetTag(const char* message_id) {
  std::free(g_leaks.tag);
  g_leaks.tag = message_id != nullptr && message_id[0] != 0 ? strdup(message_id) : nullptr;
}

void ICEscapeDump(const u8* in, std::size_t length, char* out, std::size_t outsize) {
  std::size_t o = 0;
  // Each round needs room for three characters and the NUL; when that is lacking, the output ends
  // early without notice. Input "a=" followed by a line feed gives "a=3d=0a".
  for (std::size_t i = 0; i < length && o + 4 < outsize; ++i) {
    const u8 c = in[i];
    if (c >= 0x20 && c <= 0x7E && c != '=') {
      out[o++] = static_cast<char>(c);
    } else {
      std::snprintf(out + o, outsize - o, "=%2.2x", c);
      o += 3;
    }
  }
  if (outsize > 0) out[o < outsize ? o : outsize - 1] = 0;
}

// Blocks stay tracked when the file cannot be opened. Once writing starts they are freed whatever
// the result, so a failed dump cannot be repeated.
bool ICDumpLeaks(const char* path) {
  if (g_leaks.newest == nullptr) return true;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    // Without a stream the descriptor is still ours to close; otherwise fclose closes it.
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::fchmod(fd, 0600);  // an older dump of another mode is made private too
  TRACKED* oldest = g_leaks.newest;
  while (oldest->next != nullptr) oldest = oldest->next;
  for (TRACKED* t = oldest; t != nullptr;) {
    TRACKED* newer = t->prev;
    DumpBlock(f, t);
    Unlink(t);
    std::free(t->tag);
    std::free(t);
    t = newer;
  }
  // Buffered output may reach the file only here, so a full disk can show up as a failed close.
  return std::fclose(f) == 0;
}

void ICTrackLeaksSwitch(u32* flag) { *flag = EnvGetNumber("KESTREL_TRACK_IBLEAKS") != 0 ? 1 : 0; }

// Frees the live blocks themselves, so pointers callers still hold go stale, and leaves tracking
// off.
void ICLeakReset() {
  while (g_leaks.newest != nullptr) {
    TRACKED* t = g_leaks.newest;
    Unlink(t);
    std::free(t->tag);
    std::free(t);
  }
  std::free(g_leaks.tag);
  g_leaks = LEAKSTATE{};
}
