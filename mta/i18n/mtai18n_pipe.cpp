// Data pipes: sequential reading and writing of a data descriptor, in memory or in a file.
// An output memory pipe grows its buffer in steps of 1024 bytes, keeps it NUL-terminated and
// keeps the descriptor's data and length current.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mta/i18n/mtai18n.h"

// The pipe holds a pointer to the caller's descriptor, which must therefore outlive it: memory
// calls go through it for data and length, and MTAi18nDPWClose takes the path to remove from it.
// The struct is placed in raw memory and freed without a destructor, so its members must stay
// plain data.
struct MTAI18NPIPE {
  u16 kind;               // MTAI18N_DATA_MEMORY or a file
  // Offset of the next read. Writes do not use it; they append at the descriptor's length.
  u32 position;          // memory pipes
  u32 capacity;          // output memory pipes: bytes allocated
  MTAI18NDATADESC* desc;
  std::FILE* file;
};

namespace {

constexpr u16 kPipeTag = 1;
constexpr std::size_t kChunk = 512;

bool is_memory(const MTAI18NPIPE* p) { return p->kind == MTAI18N_DATA_MEMORY; }

const char* memory_data(const MTAI18NPIPE* p) { return static_cast<const char*>(p->desc->data); }

// Once pipe itself is known to be non-null, *pipe is null on every failure and set only when the
// pipe is complete. The caller keeps ownership of desc in both directions.
int open_pipe(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe, bool output) {
  if (pipe == nullptr) return MTAi18nE_InvArgument;
  *pipe = nullptr;
  if (desc == nullptr) return MTAi18nE_InvArgument;
  std::FILE* file = nullptr;
  if (desc->kind != MTAI18N_DATA_MEMORY) {
    const char* path = static_cast<const char*>(desc->data);
    if (path == nullptr || path[0] == 0) return MTAi18nE_FileOpen;
    // Mode "wb" empties an existing file here, at open, even if nothing is written later.
    file = std::fopen(path, output ? "wb" : "rb");
    if (file == nullptr) return MTAi18nE_FileOpen;
  } else if (output) {
    // Whatever data pointed to is dropped from the descriptor without being freed, so a caller
    // that still has to release it must hold its own pointer.
    desc->data = nullptr;
    desc->length = 0;
  } else if (desc->data == nullptr && desc->length > 0) {
    return MTAi18nE_InvArgument;
  }
  auto* p = static_cast<MTAI18NPIPE*>(MTAi18nMalloc(kPipeTag, sizeof(MTAI18NPIPE)));
  if (p == nullptr) {
    // The file was opened before the allocation, so this path has to close it again.
    if (file != nullptr) std::fclose(file);
    return MTAi18nE_NoMemory;
  }
  *p = MTAI18NPIPE{desc->kind, 0, 0, desc, file};
  *pipe = p;
  return MTAi18nE_Success;
}

// A new NUL-terminated copy of bytes, or null.
char* new_text(const char* bytes, std::size_t n) {
  auto* t = static_cast<char*>(MTAi18nMalloc(kPipeTag, n + 1));
  if (t == nullptr) return nullptr;
  if (n > 0) std::memcpy(t, bytes, n);
  t[n] = 0;
  return t;
}

// Reads up to and including the first occurrence of delim (of dlen bytes, dlen 0: a NUL), or
// to the end; the pipe is left after it. Returns the bytes read in *out.
void read_through(MTAI18NPIPE* p, const char* delim, std::size_t dlen, std::string* out) {
  const char nul = 0;
  if (dlen == 0) {
    delim = &nul;
    dlen = 1;
  }
  if (is_memory(p)) {
    const u32 len = p->desc->length;
    const char* data = memory_data(p);
    if (p->position >= len) return;
    // With "ab\r\ncd" at position 0 and the delimiter "\r\n", at is 2 and n is 4: "ab\r\n" is
    // returned and the next read starts at "cd". Without a match the whole rest is taken.
    const std::string_view rest(data + p->position, len - p->position);
    const std::size_t at = rest.find(std::string_view(delim, dlen));
    const std::size_t n = at == std::string_view::npos ? rest.size() : at + dlen;
    out->assign(rest.data(), n);
    p->position += static_cast<u32>(n);
    return;
  }
  char chunk[kChunk];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, p->file);
    if (got == 0) return;
    const std::size_t before = out->size();
    out->append(chunk, got);
    // A delimiter may straddle two chunks, so the search backs up dlen - 1 bytes into the text
    // already searched. With 512 bytes before and a 2-byte delimiter it starts at 511.
    const std::size_t from = before >= dlen - 1 ? before - (dlen - 1) : 0;
    const std::size_t at = out->find(std::string_view(delim, dlen), from);
    if (at != std::string::npos) {
      const std::size_t keep = at + dlen;
      // The chunk usually runs past the delimiter. The surplus is cut from the result and the file
      // is moved back by the same amount: 512 bytes read and 4 kept means 508 back. This needs a
      // file that can seek.
      const long back = static_cast<long>(out->size() - keep);
      out->resize(keep);
      if (back > 0) std::fseek(p->file, -back, SEEK_CUR);
      return;
    }
  }
}

// Empty input leaves *text untouched, so callers set it to null first. A failed copy also gives 0
// with a null text.
i32 hand_out(const std::string& bytes, char** text) {
  if (bytes.empty()) return 0;
  *text = new_text(bytes.data(), bytes.size());
  return *text == nullptr ? 0 : static_cast<i32>(bytes.size());
}

}  // namespace

int MTAi18nDPOpen(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe) {
  return open_pipe(desc, pipe, false);
}
int MTAi18nDPWOpen(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe) {
  return open_pipe(desc, pipe, true);
}

int MTAi18nDPClose(MTAI18NPIPE* pipe) {
  if (pipe == nullptr) return MTAi18nE_InvArgument;
  if (pipe->file != nullptr) std::fclose(pipe->file);
  MTAi18nFree(kPipeTag, pipe);
  return MTAi18nE_Success;
}

// The pipe itself is freed whatever the result, so it must not be used again even after an error.
// Without delete_output a memory buffer stays in the descriptor for the caller to free.
int MTAi18nDPWClose(MTAI18NPIPE* pipe, int delete_output) {
  if (pipe == nullptr) return MTAi18nE_InvArgument;
  int rc = MTAi18nE_Success;
  if (pipe->file != nullptr) {
    // Buffered bytes may reach the file only in fclose, so a write error can first show here. The
    // file is closed before it is removed.
    if (std::fclose(pipe->file) != 0) rc = MTAi18nE_FileRead;
    if (delete_output != 0) std::remove(static_cast<const char*>(pipe->desc->data));
  } else if (delete_output != 0) {
    // A deleted memory output leaves nothing for the caller to free.
    MTAi18nFree(kPipeTag, pipe->desc->data);
    pipe->desc->data = nullptr;
    pipe->desc->length = 0;
  }
  MTAi18nFree(kPipeTag, pipe);
  return rc;
}

// The size includes the closing NUL: size 5 delivers at most 4 bytes, and size 1 delivers an empty
// string and 0. A return of 0 is therefore not proof of the end; MTAi18nDPEof tells that.
i32 MTAi18nDPRead(char* buffer, i32 size, MTAI18NPIPE* pipe) {
  if (pipe == nullptr || buffer == nullptr || size <= 0) return 0;
  const auto want = static_cast<std::size_t>(size - 1);
  std::size_t got = 0;
  if (is_memory(pipe)) {
    const u32 len = pipe->desc->length;
    if (pipe->position < len) {
      got = len - pipe->position < want ? len - pipe->position : want;
      std::memcpy(buffer, memory_data(pipe) + pipe->position, got);
      pipe->position += static_cast<u32>(got);
    }
  } else {
    got = std::fread(buffer, 1, want, pipe->file);
  }
  buffer[got] = 0;
  return static_cast<i32>(got);
}

i32 MTAi18nDPReadUntil(MTAI18NPIPE* pipe, char** text, const char* delimiter,
                        i32 delimiter_length) {
  if (text == nullptr) return 0;
  *text = nullptr;
  if (pipe == nullptr || delimiter == nullptr || delimiter_length <= 0) return 0;
  std::string bytes;
  read_through(pipe, delimiter, static_cast<std::size_t>(delimiter_length), &bytes);
  return hand_out(bytes, text);
}

i32 MTAi18nDPReadString(MTAI18NPIPE* pipe, char** text) {
  if (text == nullptr) return 0;
  *text = nullptr;
  if (pipe == nullptr) return 0;
  std::string bytes;
  // Three outcomes follow: no bytes means the end, with *text null; a lone NUL is an empty string,
  // with *text set but 0 returned; anything else is returned without its NUL. Callers must look at
  // *text to tell the first two apart.
  read_through(pipe, nullptr, 0, &bytes);
  if (bytes.empty()) return 0;  // at the end
  if (bytes.back() == 0) bytes.pop_back();
  if (bytes.empty()) {
    // An empty string still consumes its NUL: an empty text, not the end.
    *text = new_text("", 0);
    return 0;
  }
  return hand_out(bytes, text);
}

int MTAi18nDPWriteBytes(MTAI18NPIPE* pipe, const void* bytes, i32 count) {
  if (pipe == nullptr || count < 0 || (bytes == nullptr && count > 0)) return MTAi18nE_InvArgument;
  if (count == 0) return MTAi18nE_Success;
  if (!is_memory(pipe)) {
    return std::fwrite(bytes, 1, static_cast<std::size_t>(count), pipe->file) ==
                   static_cast<std::size_t>(count)
               ? MTAi18nE_Success
               : MTAi18nE_FileRead;
  }
  MTAI18NDATADESC* d = pipe->desc;
  // The sum is made in 64 bits so that it cannot wrap, and the 1 is room for the closing NUL.
  const std::uint64_t needed = std::uint64_t{d->length} + static_cast<std::uint64_t>(count) + 1;
  if (needed > 0xFFFFFFFFu) return MTAi18nE_NoMemory;
  if (needed > pipe->capacity) {
    // Rounds up to a multiple of 1024 that is above needed: 101 gives 1024, and 1024 gives 2048.
    // Near the top of the range this can pass 32 bits although needed did not, hence the second
    // test.
    const std::uint64_t grown = (needed / 1024 + 1) * 1024;
    if (grown > 0xFFFFFFFFu) return MTAi18nE_NoMemory;
    // The old buffer is released only after the new one is filled, so a failed allocation leaves
    // the output written so far intact. Growth moves the data, and pointers taken from the
    // descriptor earlier become invalid.
    auto* buffer = static_cast<char*>(MTAi18nMalloc(kPipeTag, grown));
    if (buffer == nullptr) return MTAi18nE_NoMemory;
    if (d->length > 0) std::memcpy(buffer, d->data, d->length);
    MTAi18nFree(kPipeTag, d->data);
    d->data = buffer;
    pipe->capacity = static_cast<u32>(grown);
  }
  char* data = static_cast<char*>(d->data);
  std::memcpy(data + d->length, bytes, static_cast<std::size_t>(count));
  d->length += static_cast<u32>(count);
  data[d->length] = 0;
  return MTAi18nE_Success;
}

int MTAi18nDPWrite(MTAI18NPIPE* pipe, const void* bytes, i32 count) {
  return MTAi18nDPWriteBytes(pipe, bytes, count);
}

int MTAi18nDPSeek(MTAI18NPIPE* pipe, i32 offset, int whence) {
  if (pipe == nullptr || whence < 0 || whence > 2) return MTAi18nE_InvArgument;
  if (!is_memory(pipe)) {
    const int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
    return std::fseek(pipe->file, offset, w) == 0 ? MTAi18nE_Success : MTAi18nE_FileRead;
  }
  // A memory position is clamped to 0 through the length instead of failing: with length 10,
  // offset -20 from the end gives -10 and ends at 0. The 64-bit arithmetic keeps large offsets
  // from overflowing.
  const std::int64_t len = pipe->desc->length;
  const std::int64_t base = whence == 0 ? 0 : whence == 1 ? pipe->position : len;
  std::int64_t pos = base + offset;
  if (pos < 0) pos = 0;
  if (pos > len) pos = len;
  pipe->position = static_cast<u32>(pos);
  return MTAi18nE_Success;
}

i32 MTAi18nDPTell(MTAI18NPIPE* pipe) {
  if (pipe == nullptr) return -1;
  if (!is_memory(pipe)) return static_cast<i32>(std::ftell(pipe->file));
  return static_cast<i32>(pipe->position);
}

// At the end when nothing is left to read: position at or past the length (memory), or the
// file position at or past the file's size, so that the last byte is never lost.
int MTAi18nDPEof(MTAI18NPIPE* pipe) {
  if (pipe == nullptr) return 1;
  if (is_memory(pipe)) return pipe->position >= pipe->desc->length ? 1 : 0;
  struct stat st {};
  const long pos = std::ftell(pipe->file);
  // If the position or size cannot be had, the answer is "at the end", so that a loop reading
  // until the end still stops.
  if (pos < 0 || fstat(fileno(pipe->file), &st) != 0) return 1;
  return pos >= st.st_size ? 1 : 0;
}
