// Heap operations of the arena; the *_locked forms need the allocator lock held.
#pragma once

#include "platform/arena/arena_internal.h"

namespace arena {

void heap_init_locked(Header* h);
void heap_rebuild_locked(Header* h);
std::uint64_t heap_alloc_locked(Header* h, std::uint64_t size);  // payload offset or 0
void heap_free_locked(Header* h, std::uint64_t payload);
std::uint64_t heap_usable_locked(std::uint64_t payload);
// Grows (or keeps) a chunk in place when the chunk after it is free and large enough.
bool heap_grow_in_place_locked(Header* h, std::uint64_t payload, std::uint64_t new_size);

}  // namespace arena
