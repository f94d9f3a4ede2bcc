/*
 * Keeps named 32-bit numbers in a table of the arena, found by facility and name without regard to
 * case. Setting, reading and listing each scan the whole range of slots under the header's
 * stat_lock, and return ERR_NOT_ATTACHED when there is no arena header.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/arena/arena_internal.h"
#include "platform/log/log.h"

namespace {

arena::StatEntry* table() {
  arena::Header* h = arena::header();
  return h == nullptr ? nullptr : arena::at<arena::StatEntry>(h->stat_table_offset);
}

// The strict "<" leaves room for the NUL, so StatSet stores both names uncut. A shortened name
// would not match its own full spelling on the next search.
bool valid(const char* facility, const char* name) {
  return facility != nullptr && name != nullptr && *facility != 0 && *name != 0 &&
         std::strlen(facility) < sizeof(arena::StatEntry::facility) &&
         std::strlen(name) < sizeof(arena::StatEntry::name);
}

}  // namespace

QSTATUS StatSet(const char* facility, const char* name, u16 flags, u16 value_type,
                  const void* value) {
  if (!valid(facility, name) || value == nullptr || value_type != STAT_NUMBER) {
    return ERR_BAD_ARGUMENT;
  }
  arena::StatEntry* t = table();
  if (t == nullptr) return ERR_NOT_ATTACHED;
  std::int32_t v = 0;
  // The caller's value is read as four bytes through a void pointer, and memcpy asks for no
  // alignment.
  std::memcpy(&v, value, sizeof v);
  arena::Header* h = arena::header();
  QSTATUS result = ERR_ENV_FULL;
  arena::lock(&h->stat_lock);
  arena::StatEntry* slot = nullptr;
  for (std::uint32_t i = 0; i < arena::kStatEntries; ++i) {
    if (t[i].used && strcasecmp(t[i].facility, facility) == 0 && strcasecmp(t[i].name, name) == 0) {
      slot = &t[i];
      break;
    }
    // The first free slot is only remembered and the scan goes on, since a match further along
    // must win: with slot 3 free and the name in slot 7, slot 7 is updated and no second entry
    // appears.
    if (!t[i].used && slot == nullptr) slot = &t[i];
  }
  if (slot != nullptr) {
    // An update rewrites the names too, so the spelling of the last caller is the one StatList
    // shows.
    std::snprintf(slot->facility, sizeof slot->facility, "%s", facility);
    std::snprintf(slot->name, sizeof slot->name, "%s", name);
    slot->value = v;
    slot->flags = flags;
    slot->used = 1;
    result = NOERROR;
  }
  arena::unlock(&h->stat_lock);
  return result;
}

QSTATUS StatGet(const char* facility, const char* name, long long* value) {
  if (!valid(facility, name) || value == nullptr) return ERR_BAD_ARGUMENT;
  arena::StatEntry* t = table();
  if (t == nullptr) return ERR_NOT_ATTACHED;
  arena::Header* h = arena::header();
  QSTATUS result = ERR_FILE_MISSING;
  arena::lock(&h->stat_lock);
  for (std::uint32_t i = 0; i < arena::kStatEntries; ++i) {
    if (t[i].used && strcasecmp(t[i].facility, facility) == 0 && strcasecmp(t[i].name, name) == 0) {
      *value = t[i].value;
      result = NOERROR;
      break;
    }
  }
  arena::unlock(&h->stat_lock);
  return result;
}

QSTATUS StatList(const char* facility, std::vector<std::pair<std::string, long long>>* out) {
  if (out == nullptr) return ERR_BAD_ARGUMENT;
  // Emptied before the arena check, so old contents do not survive an ERR_NOT_ATTACHED.
  out->clear();
  arena::StatEntry* t = table();
  if (t == nullptr) return ERR_NOT_ATTACHED;
  arena::Header* h = arena::header();
  arena::lock(&h->stat_lock);
  for (std::uint32_t i = 0; i < arena::kStatEntries; ++i) {
    if (t[i].used && (facility == nullptr || *facility == 0 ||
                      strcasecmp(t[i].facility, facility) == 0)) {
      out->emplace_back(std::string(t[i].facility) + "." + t[i].name, t[i].value);
    }
  }
  arena::unlock(&h->stat_lock);
  return NOERROR;
}
