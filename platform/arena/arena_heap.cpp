// The arena heap: boundary-tagged chunks with free lists by size class, under the allocator
// lock. Chunks are the truth: if a process dies inside the lock, the free lists are rebuilt
// from a walk over the chunks.
#include <cstring>

#include "platform/arena/arena_heap.h"

namespace arena {

namespace {

// Serves allocations as offsets from the arena base, so they hold wherever a process has mapped
// the arena. An allocation unlinks a free chunk from its bin and splits off what it does not need;
// a free merges the chunk with free neighbours on both sides and links the result again. Sizes
// lead forward from chunk to chunk and prev_size leads back, so a change of a chunk's size must
// also reach its successor. Chunk headers, bins and heap_free change under alloc_lock.
constexpr std::uint64_t kInUse = 1;
constexpr std::uint64_t kChunkHeader = 16;
// Room for the header and the two list links, which lie in the payload area while a chunk is free.
constexpr std::uint64_t kMinChunk = 32;

struct Chunk {
  std::uint64_t size_flags;  // chunk bytes incl. header, multiple of 16; bit 0 = in use
  std::uint64_t prev_size;   // bytes of the chunk before, 0 for the first
  // Free chunks only:
  std::uint64_t next_free;
  std::uint64_t prev_free;
};

Chunk* chunk(std::uint64_t off) { return at<Chunk>(off); }
std::uint64_t csize(const Chunk* c) { return c->size_flags & ~std::uint64_t{15}; }
bool in_use(const Chunk* c) { return (c->size_flags & kInUse) != 0; }

// Takes the base-2 logarithm of the size in 16-byte units, so a bin spans a factor of two: 64 to
// 112 bytes go to bin 2, 128 to 240 to bin 3. The last bin takes everything larger.
unsigned bin_of(std::uint64_t size) {
  unsigned b = 0;
  std::uint64_t units = size >> 4;
  while (units > 1 && b < kBins - 1) {
    units >>= 1;
    ++b;
  }
  return b;
}

std::uint64_t heap_end(const Header* h) { return h->heap_offset + h->heap_size - kChunkHeader; }

// The chunk must still have the size it was inserted with, because for a list head that size
// selects the bin to update.
void unlink_free(Header* h, std::uint64_t off) {
  Chunk* c = chunk(off);
  if (c->prev_free != 0) {
    chunk(c->prev_free)->next_free = c->next_free;
  } else {
    h->bins[bin_of(csize(c))] = c->next_free;
  }
  if (c->next_free != 0) chunk(c->next_free)->prev_free = c->prev_free;
}

void insert_free(Header* h, std::uint64_t off, std::uint64_t size) {
  Chunk* c = chunk(off);
  c->size_flags = size;
  unsigned b = bin_of(size);
  c->prev_free = 0;
  c->next_free = h->bins[b];
  if (c->next_free != 0) chunk(c->next_free)->prev_free = off;
  h->bins[b] = off;
  chunk(off + size)->prev_size = size;
}

}  // namespace

void heap_init_locked(Header* h) {
  std::memset(h->bins, 0, sizeof h->bins);
  std::uint64_t first = h->heap_offset;
  std::uint64_t size = h->heap_size - kChunkHeader;
  // A permanent in-use sentinel ends the heap, so the last chunk always has a successor.
  Chunk* sentinel = chunk(heap_end(h));
  sentinel->size_flags = kChunkHeader | kInUse;
  chunk(first)->prev_size = 0;
  insert_free(h, first, size);
  h->heap_free = size;
}

void heap_rebuild_locked(Header* h) {
  std::memset(h->bins, 0, sizeof h->bins);
  std::uint64_t end = heap_end(h);
  std::uint64_t off = h->heap_offset;
  std::uint64_t prev = 0;
  std::uint64_t free_bytes = 0;
  while (off < end) {
    Chunk* c = chunk(off);
    std::uint64_t size = csize(c);
    if (size < kMinChunk || off + size > end) {
      // A torn header: give up the rest of the heap rather than hand out overlapping memory.
      c->size_flags = (end - off) | kInUse;
      c->prev_size = prev;
      chunk(end)->prev_size = end - off;
      break;
    }
    c->prev_size = prev;
    if (!in_use(c)) {
      // Merge runs of free chunks.
      std::uint64_t next = off + size;
      // The absorbed chunks need no unlinking: the bins were emptied above and hold only chunks
      // already passed.
      while (next < end && !in_use(chunk(next)) && csize(chunk(next)) >= kMinChunk &&
             next + csize(chunk(next)) <= end) {
        size += csize(chunk(next));
        next = off + size;
      }
      insert_free(h, off, size);
      free_bytes += size;
    } else {
      chunk(off + size)->prev_size = size;
    }
    prev = size;
    off += size;
  }
  h->heap_free = free_bytes;
}

std::uint64_t heap_alloc_locked(Header* h, std::uint64_t size) {
  if (size > h->heap_size) return 0;
  // Rounds up to 16 and adds the header: 100 bytes become 112 + 16 = 128, while 0 bytes give 16
  // and are raised to the 32-byte minimum.
  std::uint64_t need = ((size + 15) & ~std::uint64_t{15}) + kChunkHeader;
  if (need < kMinChunk) need = kMinChunk;
  std::uint64_t found = 0;
  // Only the first bin searched can hold chunks that are too small; in the bins after it the first
  // chunk fits.
  for (unsigned b = bin_of(need); b < kBins && found == 0; ++b) {
    for (std::uint64_t off = h->bins[b]; off != 0; off = chunk(off)->next_free) {
      if (csize(chunk(off)) >= need) {
        found = off;
        break;
      }
    }
  }
  if (found == 0) return 0;
  unlink_free(h, found);
  Chunk* c = chunk(found);
  std::uint64_t have = csize(c);
  // A remainder under 32 bytes could not hold the free links, so it stays with the block: a
  // 144-byte chunk serves a need of 128 whole.
  if (have - need >= kMinChunk) {
    insert_free(h, found + need, have - need);
    chunk(found + need)->prev_size = need;
    have = need;
  }
  // Until this store a walk still finds one free chunk of the old size, so a death during the
  // split leaves the chunks readable for heap_rebuild_locked.
  c->size_flags = have | kInUse;
  chunk(found + have)->prev_size = have;
  h->heap_free -= have;
  return found + kChunkHeader;
}

void heap_free_locked(Header* h, std::uint64_t payload) {
  std::uint64_t off = payload - kChunkHeader;
  Chunk* c = chunk(off);
  std::uint64_t size = csize(c);
  // Only this chunk's bytes are added, since free neighbours are counted already.
  h->heap_free += size;
  std::uint64_t next = off + size;
  if (next < heap_end(h) && !in_use(chunk(next))) {
    unlink_free(h, next);
    size += csize(chunk(next));
  }
  if (c->prev_size != 0) {
    std::uint64_t prev = off - c->prev_size;
    if (!in_use(chunk(prev))) {
      unlink_free(h, prev);
      size += csize(chunk(prev));
      off = prev;
    }
  }
  insert_free(h, off, size);
}

std::uint64_t heap_usable_locked(std::uint64_t payload) {
  return csize(chunk(payload - kChunkHeader)) - kChunkHeader;
}

// Moves no data, and answers true without giving bytes back when the chunk is already large
// enough. Gained bytes keep their old contents, which is why OSMemResize clears them.
bool heap_grow_in_place_locked(Header* h, std::uint64_t payload, std::uint64_t new_size) {
  std::uint64_t off = payload - kChunkHeader;
  Chunk* c = chunk(off);
  std::uint64_t have = csize(c);
  std::uint64_t need = ((new_size + 15) & ~std::uint64_t{15}) + kChunkHeader;
  if (need < kMinChunk) need = kMinChunk;
  if (need <= have) return true;
  std::uint64_t next = off + have;
  if (next >= heap_end(h) || in_use(chunk(next))) return false;
  std::uint64_t total = have + csize(chunk(next));
  if (total < need) return false;
  unlink_free(h, next);
  // The whole neighbour leaves the free count here; the split below returns the part that is not
  // needed.
  h->heap_free -= total - have;
  if (total - need >= kMinChunk) {
    insert_free(h, off + need, total - need);
    chunk(off + need)->prev_size = need;
    h->heap_free += total - need;
    total = need;
  }
  c->size_flags = total | kInUse;
  chunk(off + total)->prev_size = total;
  return true;
}

std::uint64_t heap_alloc(std::uint64_t size) {
  Header* h = header();
  if (h == nullptr) return 0;
  bool died = false;
  lock(&h->alloc_lock, &died);
  if (died) heap_rebuild_locked(h);
  std::uint64_t off = heap_alloc_locked(h, size);
  unlock(&h->alloc_lock);
  return off;
}

void heap_free(std::uint64_t offset) {
  Header* h = header();
  if (h == nullptr || offset == 0) return;
  bool died = false;
  lock(&h->alloc_lock, &died);
  if (died) heap_rebuild_locked(h);
  heap_free_locked(h, offset);
  unlock(&h->alloc_lock);
}

}  // namespace arena
