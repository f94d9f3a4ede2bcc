// Encapsulation of a note into a database file of its own.
#include "mta/och/mime/ocencap.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "mta/ch/ch.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"

// Writes a changed copy of a note into a newly created database file. Encapsulate2 creates, opens
// and titles the file, copy_note duplicates the note, moves the duplicate there and strips items,
// and OCUpdateFromDomainItem sets its sender domain. Edits go to the duplicate, while the source
// note is only read. A failure after creation closes what was opened and deletes the file.
QSTATUS OCUpdateFromDomainItem(QDBNote message, QDBNote copy, const char* domain) {
  const u32 dlen = static_cast<u32>(std::strlen(domain));
  if (!QDBItemIsPresent(message, "FromDomain")) return QDBItemSetText(copy, "FromDomain", domain, dlen);
  u16 count = 0;
  QDBItemGetTextListEntries(message, "FromDomain", &count);
  std::string value = domain;
  if (count > 0) {
    char first[1024];
    u32 len = 0;
    // A first entry "Sales" and domain "hub" give "Sales @ hub"; an empty list or a failed read
    // leaves the domain alone.
    if (QDBItemGetTextListEntry(message, "FromDomain", 0, first, sizeof first, &len) == NOERROR)
      value = std::string(first, len) + " @ " + domain;
  }
  QDBItemDelete(copy, "FromDomain");
  return QDBItemSetText(copy, "FromDomain", value.data(), static_cast<u32>(value.size()));
}

namespace {

QSTATUS copy_note(QDBNote note, QDBDatabase db, u32 has_bcc, const char* domain) {
  QDBNote copy = 0;
  QSTATUS st = QDBNoteCopy(note, &copy);
  if (st != NOERROR) return st;
  QDBNoteIdentity oid{};
  const QDBNoteId none = 0;
  st = QDBDbNewIdentity(db, &oid);
  // Identity, ID and database must all be replaced before QDBNoteUpdate, which stores the copy
  // under whatever they then hold.
  if (st == NOERROR) st = QDBNoteSetInfo(copy, QDB_NOTE_IDENTITY, &oid);
  if (st == NOERROR) st = QDBNoteSetInfo(copy, QDB_NOTE_ID, &none);
  if (st == NOERROR) st = QDBNoteSetInfo(copy, QDB_NOTE_DATABASE, &db);
  if (st == NOERROR) {
    QDBItemDelete(copy, "Recipients");
    if (has_bcc) QDBItemDelete(copy, "BlindCopyTo");
    QDBItemDelete(copy, "$KESTRELOCHState");
    // Reads the source note but writes the copy, so an existing entry is still there to build on.
    st = OCUpdateFromDomainItem(note, copy, domain);
  }
  if (st == NOERROR) st = QDBNoteUpdate(copy, 0);
  QDBNoteClose(copy);
  return st;
}

}  // namespace

QSTATUS Encapsulate2(QDBNote note, const char* path, u32 has_bcc, const char* domain, i32 ctx) {
  QSTATUS st = QDBDbCreate(path, OC_ENCAP_DBCLASS, TRUE);
  // Any failure of the first class leads to a second try, whose status is the one reported.
  if (st != NOERROR) st = QDBDbCreate(path, OC_ENCAP_DBCLASS_FALLBACK, TRUE);
  if (st != NOERROR) return CHLogError(ctx, st, "OCEncapCreateDb", __LINE__, __FILE__);
  QDBDatabase db = 0;
  st = QDBDbOpen(path, &db);
  if (st == NOERROR) {
    char info[QDB_INFO_SIZE] = {};
    QDBNoteId id = 0;
    QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
    char title[64];
    std::snprintf(title, sizeof title, "Encapsulated Note %lu", static_cast<unsigned long>(id));
    QDBDbInfoModify(info, QDB_INFO_TITLE, title);
    QDBDbInfoSet(db, info);
    // The file leaves as one MIME part: no object may live beside it.
    st = QDBDbKeepObjectsInside(db);
    if (st == NOERROR) st = copy_note(note, db, has_bcc, domain);
    // Closed even after a failure, and before the file is deleted; a close error counts only when
    // nothing failed earlier.
    const QSTATUS cst = QDBDbClose(db);
    if (st == NOERROR) st = cst;
  }
  if (st != NOERROR) {
    CHLogError(ctx, st, "Encapsulate2", __LINE__, __FILE__);
    QDBDbDelete(path);
  }
  return st;
}
