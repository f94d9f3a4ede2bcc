// Loading the MTA tables: the database is opened, both views read in view order, and closed
// again before MTSInit returns. A failed load leaves no partial table.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <vector>

#include "address/mts.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/view/view.h"

namespace {

// The step from one record to the next in the File Id block: record i starts at 4 + 126 * i, so
// record 2 is at byte 256.
inline constexpr u32 kRecordSize = sizeof(MTSFILEIDINFO);
inline constexpr u32 kCharsetGrowth = 10;
// 63 characters, which leaves the last byte of the zeroed field as terminator.
inline constexpr std::size_t kNameMax = sizeof(MTSCHARSETENTRY::name) - 1;

// A text item into a record field, cut to the field; its length into *retlength.
bool read_text(QDBNote note, const char* item, char* field, u32 size, i16* retlength) {
  u32 length = 0;
  if (QDBItemGetText(note, item, field, size, &length) != NOERROR) return false;
  *retlength = static_cast<i16>(length);
  return true;
}

QSTATUS read_fileid(QDBNote note, MTSFILEIDINFO* rec) {
  i32 id = 0;
  // An id of 0 is treated like a missing item, and the document fails the load.
  if (QDBItemGetLong(note, "MTA_FileID_Value", &id) != NOERROR || id == 0)
    return MTS_ERR_FILEID_VALUE;
  rec->fileId = static_cast<i16>(id);
  if (!read_text(note, "MTA_FileID_MIMEType", rec->mimeType, sizeof rec->mimeType,
                 &rec->typeLength))
    return MTS_ERR_FILEID_MIMETYPE;
  if (!read_text(note, "MTA_FileID_MIMESubType", rec->mimeSubtype, sizeof rec->mimeSubtype,
                 &rec->subtypeLength))
    return MTS_ERR_FILEID_MIMESUBTYPE;
  if (!read_text(note, "MTA_FileID_Extension", rec->extension, sizeof rec->extension,
                 &rec->extensionLength))
    return MTS_ERR_FILEID_EXTENSION;
  if (!read_text(note, "MTA_FileID_Description", rec->description, sizeof rec->description,
                 &rec->descriptionLength))
    return MTS_ERR_FILEID_DESCRIPTION;
  // The flags spare later readers the text comparison. A type "image" with the extension "unknown"
  // gives 1; with both known the result is 1 + 16 = 17.
  rec->flags = 0;
  if (strcasecmp(rec->mimeType, "unknown") != 0) rec->flags |= MTS_FILEID_HAS_TYPE;
  if (strcasecmp(rec->extension, "unknown") != 0) rec->flags |= MTS_FILEID_HAS_EXTENSION;
  return NOERROR;
}

// One name of a Charset document: blanks around it dropped, cut to 63 characters, lower case.
QSTATUS add_charset_name(DARRAY** array, MTSCHARSETENTRY entry, const char* text, u32 length,
                        i32 ctx) {
  u32 start = 0;
  while (start < length && text[start] == ' ') ++start;
  std::size_t n = length - start;
  // Leading blanks are gone by now, so they do not use up the 63 characters. Trailing blanks are
  // dropped after the cut, because the cut itself can leave one at the end.
  if (n > kNameMax) {
    SMLSQuickLogText(0, SMLS_LEVEL_NORMAL, ctx, 0, "Warning: Character set name \"%s\" will be truncated",
                     text + start);
    n = kNameMax;
  }
  while (n > 0 && text[start + n - 1] == ' ') --n;
  // Stored in lower case to match MTSMapCharset, which lower-cases the name it is asked for.
  for (std::size_t i = 0; i < n; ++i)
    entry.name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[start + i])));
  return DAAddEntry(array, &entry) == 1 ? NOERROR : MTS_ERR_CHARSET_MEMORY;
}

// Adds one array entry for each name of the document, all with the same id, registration and type.
// On an error the names already added stay in the array, and MTSLoadCharsetTable destroys it.
QSTATUS read_charset(QDBNote note, DARRAY** array, i32 ctx) {
  MTSCHARSETENTRY entry{};
  i32 value = 0;
  if (QDBItemGetLong(note, "MTA_CharSetID_Value", &value) != NOERROR || value == 0)
    return MTS_ERR_CHARSET_VALUE;
  entry.platformCharsetId = value;
  i32 intreg = 0;
  if (QDBItemGetLong(note, "MTA_CharSetID_IntReg", &intreg) != NOERROR || intreg == 0)
    return MTS_ERR_CHARSET_INTREG;
  entry.internationalRegistration = intreg & 0xFFFF;
  // One character and its terminator; only the first character of the item is kept.
  char type[2] = {};
  if (QDBItemGetText(note, "MTA_CharSetID_Type", type, sizeof type, nullptr) != NOERROR)
    return MTS_ERR_CHARSET_TYPE;
  entry.type = type[0];
  u16 names = 0;
  if (QDBItemGetTextListEntries(note, "MTA_CharSetID", &names) != NOERROR || names == 0)
    return MTS_ERR_CHARSET_NAME;
  for (u16 i = 0; i < names; ++i) {
    char text[1024];
    u32 length = 0;
    if (QDBItemGetTextListEntry(note, "MTA_CharSetID", i, text, sizeof text, &length) != NOERROR)
      return MTS_ERR_CHARSET_NAME;
    const QSTATUS st = add_charset_name(array, entry, text, length, ctx);
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

bool same_view(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

QSTATUS read_view_ids(QDBDatabase db, const char* view, std::vector<QDBNoteId>* ids) {
  QDBNoteId view_id = 0;
  QSTATUS st = VIEWFindDesignNote(db, view, QDB_CLASS_VIEW, &view_id);
  if (st != NOERROR) return st;
  VIEWCollection coll = VIEW_NONE;
  st = VIEWOpen(db, view_id, &coll);
  if (st != NOERROR) return st;
  u32 position = 0;
  // Set in advance so that the loop reads at least once; after that each read says whether more
  // follows. The position carries over from one batch to the next.
  u16 signal = VIEW_MORE;
  std::vector<QDBNoteId> batch(VIEW_MAX_READ);
  while (st == NOERROR && (signal & VIEW_MORE) != 0) {
    u16 got = 0;
    st = VIEWRead(coll, &position, VIEW_MAX_READ, batch.data(), &got, &signal);
    if (st == NOERROR) ids->insert(ids->end(), batch.begin(), batch.begin() + got);
  }
  // Reached after a failed read as well, so the collection is closed on both ways out. The ids
  // gathered up to a failure are discarded by MTSOpenTables.
  VIEWClose(coll);
  return st;
}

}  // namespace

QSTATUS MTSLoadFileIdTable(MTSTABLES* tables, QDBDatabase db, const QDBNoteId* ids, u32 count) {
  // A null id list is accepted with a count of 0, as an empty view may deliver it; the result is a
  // loaded table without records.
  if (tables == nullptr || (ids == nullptr && count > 0)) return MTS_ERR_INVALID_ARGUMENT;
  // Computed in 64 bits because the product can pass the 32-bit limit of the allocator: 34,087,041
  // records still fit, one more does not.
  const std::uint64_t size = MTS_FILEID_BLOCK_HEADER + std::uint64_t{count} * kRecordSize;
  MEMID block = MEMID_NONE;
  if (size > UINT32_MAX || OSMemAlloc(MTS_BLOCK_TYPE, static_cast<u32>(size), &block) != NOERROR)
    return MTS_ERR_FILEID_MEMORY;
  auto* base = static_cast<u8*>(OSLockObject(block));
  if (base == nullptr) {
    OSMemFree(block);
    return MTS_ERR_FILEID_MEMORY;
  }
  std::memset(base, 0, static_cast<std::size_t>(size));
  // The count goes in front of the records, where MTS_FILEID_BLOCK_HEADER leaves 4 bytes for it.
  std::memcpy(base, &count, sizeof count);
  QSTATUS st = NOERROR;
  for (u32 i = 0; i < count && st == NOERROR; ++i) {
    QDBNote note = 0;
    if (QDBNoteOpen(db, ids[i], 0, &note) != NOERROR) {
      st = MTS_ERR_FILEID_NOTE_OPEN;
      break;
    }
    MTSFILEIDINFO rec{};
    st = read_fileid(note, &rec);
    // A record is copied only when all its items were read. The note is closed in both cases.
    if (st == NOERROR)
      std::memcpy(base + MTS_FILEID_BLOCK_HEADER + std::size_t{i} * kRecordSize, &rec, sizeof rec);
    QDBNoteClose(note);
  }
  // One bad document fails the whole table. Only the new block is released, so a table loaded
  // earlier stays in use.
  if (st != NOERROR) {
    OSUnlockObject(block);
    OSMemFree(block);
    return st;
  }
  // The old table is freed only now that its successor is complete. The new block stays locked,
  // because fileIds points into it until MTSFreeTables unlocks it.
  MTSFreeTables(0, tables, MTS_FREE_FILEID);
  tables->fileIdBlock = block;
  tables->fileIds = base;
  return NOERROR;
}

QSTATUS MTSLoadCharsetTable(MTSTABLES* tables, QDBDatabase db, const QDBNoteId* ids, u32 count,
                           i32 ctx) {
  if (tables == nullptr || (ids == nullptr && count > 0)) return MTS_ERR_INVALID_ARGUMENT;
  DARRAY* array = DACreate(MTS_BLOCK_TYPE, sizeof(MTSCHARSETENTRY), kCharsetGrowth);
  if (array == nullptr) return MTS_ERR_CHARSET_MEMORY;
  QSTATUS st = NOERROR;
  for (u32 i = 0; i < count && st == NOERROR; ++i) {
    QDBNote note = 0;
    if (QDBNoteOpen(db, ids[i], 0, &note) != NOERROR) {
      st = MTS_ERR_CHARSET_NOTE_OPEN;
      break;
    }
    // The array goes in by address because adding an entry may replace the pointer; the cleanup
    // below then works on the current one.
    st = read_charset(note, &array, ctx);
    QDBNoteClose(note);
  }
  if (st != NOERROR) {
    DADestroy(array);
    return st;
  }
  // As with the File Id table, the old array goes only after every document has been read.
  MTSFreeTables(0, tables, MTS_FREE_CHARSET);
  tables->charsets = array;
  return NOERROR;
}

QSTATUS MTSOpenTables(MTSTABLES* tables, QDBDatabase db, const char* view, i32 ctx) {
  if (tables == nullptr || view == nullptr) return MTS_ERR_INVALID_ARGUMENT;
  const bool fileid = same_view(view, MTS_FILEID_VIEW);
  // An unknown view is turned down before the database is touched.
  if (!fileid && !same_view(view, MTS_CHARSET_VIEW)) return MTS_ERR_VIEW_NOT_SUPPORTED;
  std::vector<QDBNoteId> ids;
  const QSTATUS st = read_view_ids(db, view, &ids);
  if (st != NOERROR) return st;
  const auto count = static_cast<u32>(ids.size());
  return fileid ? MTSLoadFileIdTable(tables, db, ids.data(), count)
                : MTSLoadCharsetTable(tables, db, ids.data(), count, ctx);
}

QSTATUS MTSInit(i32 table_flags, MTSTABLES* tables, QSTATUS* retstatus, i32 ctx) {
  QSTATUS last = NOERROR;
  if (retstatus != nullptr) *retstatus = NOERROR;
  // The handle is zeroed next without freeing anything, so one that still holds tables must go
  // through MTSClose first.
  if (tables == nullptr) return MTS_ERR_INVALID_ARGUMENT;
  *tables = MTSTABLES{};
  QDBDatabase db = 0;
  last = QDBDbOpen(MTS_SITE_DB, &db);
  // The default database is tried after any failure of the first, and its status replaces the
  // first one.
  if (last != NOERROR) last = QDBDbOpen(MTS_DEFAULT_DB, &db);
  QSTATUS result = NOERROR;
  if (last != NOERROR) {
    result = MTS_ERR_OPEN_DB;
  } else {
    if ((table_flags & MTS_LOAD_FILEID) != 0) {
      last = MTSOpenTables(tables, db, MTS_FILEID_VIEW, ctx);
      if (last != NOERROR) result = MTS_ERR_READ_FILEID_TABLE;
    }
    if (result == NOERROR && (table_flags & MTS_LOAD_CHARSET) != 0) {
      last = MTSOpenTables(tables, db, MTS_CHARSET_VIEW, ctx);
      // The File Id table loaded before stays in the handle, so the caller still has to call
      // MTSClose after this failure.
      if (last != NOERROR) result = MTS_ERR_READ_CHARSET_TABLE;
    }
    // The tables hold copies of the document data, so they do not need the open database.
    QDBDbClose(db);
  }
  if (retstatus != nullptr) *retstatus = last;
  return result;
}

// The block is unlocked before it is freed, and the fields are reset afterwards. Freeing the same
// table twice, or one that was not loaded, therefore does nothing.
void MTSFreeTables(QDBNote note, MTSTABLES* tables, u32 flags) {
  if (note != 0) QDBNoteClose(note);
  if (tables == nullptr) return;
  if ((flags & MTS_FREE_FILEID) != 0 && tables->fileIdBlock != MEMID_NONE) {
    OSUnlockObject(tables->fileIdBlock);
    OSMemFree(tables->fileIdBlock);
    tables->fileIdBlock = MEMID_NONE;
    tables->fileIds = nullptr;
  }
  if ((flags & MTS_FREE_CHARSET) != 0 && tables->charsets != nullptr) {
    DADestroy(tables->charsets);
    tables->charsets = nullptr;
  }
}

QSTATUS MTSClose(MTSTABLES* tables) {
  if (tables == nullptr) return MTS_CLOSE_NULL_HANDLE;
  MTSFreeTables(0, tables, MTS_FREE_FILEID | MTS_FREE_CHARSET);
  return NOERROR;
}
