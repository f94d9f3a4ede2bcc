// Snapshots of the items a search reads, kept per database file until the file changes, so
// that repeated searches over an unchanged queue do not read it again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace search_cache {

struct Item {
  std::string name;
  u16 flags;
  u16 type;
  std::vector<u8> data;
};
struct Note {
  QDBNoteId id;
  u16 note_class;
  TIMEDATE modified;
  std::vector<Item> items;
};
using Snapshot = std::vector<Note>;

// The notes of class_mask with the summary items `names` (lower case, sorted), read now or
// taken from the cache when the database has not changed since they were read.
QSTATUS Get(QDBDatabase db, u16 class_mask, const std::vector<std::string>& names,
           std::shared_ptr<const Snapshot>* snapshot);
void Reset();

}  // namespace search_cache
