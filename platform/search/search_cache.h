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
  WORD flags;
  WORD type;
  std::vector<BYTE> data;
};
struct Note {
  NOTEID id;
  WORD note_class;
  TIMEDATE modified;
  std::vector<Item> items;
};
using Snapshot = std::vector<Note>;

// The notes of class_mask with the summary items `names` (lower case, sorted), read now or
// taken from the cache when the database has not changed since they were read.
STATUS Get(DBHANDLE db, WORD class_mask, const std::vector<std::string>& names,
           std::shared_ptr<const Snapshot>* snapshot);
void Reset();

}  // namespace search_cache
