// Copying notes between databases, and new databases from templates.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// Ids are gathered into a vector before any note is loaded, so this statement has finished by the
// time the copy loop works on the source.
QSTATUS list_ids(Database& src, const TIMEDATE* since, u16 class_mask, std::vector<QDBNoteId>* ids) {
  Stmt s;
  QSTATUS st =
      Prepare(src.conn,
              "SELECT id FROM notes WHERE deleted = 0 AND (class & ?1) != 0 AND modified >= ?2"
              " ORDER BY id",
              &s, "copy notes");
  if (st != NOERROR) return st;
  s.Int(1, class_mask);
  // Without a since time the bound is 0, so the modified test lets through every packed time from
  // 0 up; with one, a note modified exactly at that time is included.
  s.Int(2, since == nullptr ? 0 : PackTime(*since));
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) ids->push_back(static_cast<QDBNoteId>(s.ColInt(0)));
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(src.conn, rc, "copy notes");
}

// Keyed by note id, not by class, because the copy loop asks of each source id whether it is
// registered as special and under which class.
QSTATUS list_specials(Database& src, std::map<QDBNoteId, u16>* specials) {
  Stmt s;
  QSTATUS st = Prepare(src.conn, "SELECT class, note_id FROM special", &s, "copy notes");
  if (st != NOERROR) return st;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    specials->emplace(static_cast<QDBNoteId>(s.ColInt(1)), static_cast<u16>(s.ColInt(0)));
  }
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(src.conn, rc, "copy notes");
}

// The write transaction on the destination encloses the read transaction on the source, so the id
// list, the special list and every loaded note come from one read of the source. The first failing
// step ends the loop and its status goes out through both transactions.
QSTATUS copy_notes(Database& src, Database& dst, const TIMEDATE* since, u16 class_mask,
                  u32* copied) {
  return WriteTxn(dst.conn, "copy notes", [&] {
    *copied = 0;
    return ReadTxn(src.conn, "copy notes", [&]() -> QSTATUS {
      std::vector<QDBNoteId> ids;
      std::map<QDBNoteId, u16> specials;
      QSTATUS st = list_ids(src, since, class_mask, &ids);
      if (st == NOERROR) st = list_specials(src, &specials);
      for (std::size_t i = 0; st == NOERROR && i < ids.size(); ++i) {
        Note note;
        st = LoadNote(src, ids[i], &note);
        // The loaded note still carries the source's oid; the copy gets one drawn from the
        // destination instead.
        if (st == NOERROR) st = NextOid(dst, &note.oid, true);
        if (st != NOERROR) break;
        // The source id has no meaning in the destination. The id the copy ends up with is read
        // back from stored.id.
        note.id = 0;
        StoredNote stored;
        st = WriteNote(dst, src, note, false, &stored);
        // Looked up by the source id but registered under the new one: if source note 12 is
        // special for a class and its copy is stored as 5, the destination's entry for that class
        // must name 5.
        auto special = specials.find(ids[i]);
        if (st == NOERROR && special != specials.end()) {
          st = SetSpecialNote(dst.conn, special->second, stored.id);
        }
        if (st == NOERROR) ++*copied;
      }
      return st;
    });
  });
}

QSTATUS title_icon(QDBDatabase db, const char* title) {
  QDBNote icon = 0;
  QSTATUS st = QDBNoteOpen(db, QDB_NOTE_ICON, 0, &icon);
  // Just this status leads to a new icon note; any other open error is returned as it is.
  if (st == ERR_NO_SPECIAL_NOTE) {
    st = QDBNoteCreate(db, &icon);
    if (st == NOERROR) st = QDBNoteSetInfo(icon, QDB_NOTE_CLASS, &QDB_CLASS_ICON);
  }
  if (st != NOERROR) return st;
  st = QDBItemSetText(icon, "$TITLE", title, static_cast<u32>(std::strlen(title)));
  if (st == NOERROR) st = QDBNoteUpdate(icon, 0);
  QDBNoteClose(icon);
  return st;
}

// The design notes go first, so that an icon note arriving with them is found by title_icon and
// retitled rather than a second one made.
QSTATUS fill_from_template(QDBDatabase tpl, QDBDatabase db, const char* title) {
  QSTATUS st = QDBDbCopyExtended(tpl, db, nullptr, QDB_CLASS_ALL_DESIGN, 0, nullptr);
  if (st != NOERROR) return st;
  char info[QDB_INFO_SIZE] = {};
  if (QDBDbInfoGet(tpl, info) != NOERROR) info[0] = 0;
  char template_name[QDB_INFO_PART_MAX + 1];
  // The name must be read out before the edits below clear it. A template that calls itself
  // "Tasks" yields a database that inherits from "Tasks", has an empty template name of its own
  // and bears the given title.
  QDBDbInfoParse(info, QDB_INFO_TEMPLATE, template_name, sizeof template_name);
  QDBDbInfoModify(info, QDB_INFO_INHERITS, template_name);
  QDBDbInfoModify(info, QDB_INFO_TEMPLATE, "");
  QDBDbInfoModify(info, QDB_INFO_TITLE, title);
  st = QDBDbInfoSet(db, info);
  if (st == NOERROR) st = title_icon(db, title);
  QDBAcl acl = 0;
  if (st == NOERROR) st = QDBDbReadACL(tpl, &acl);
  if (st == NOERROR) {
    st = QDBDbStoreACL(db, acl, 0);
    QDBAclFree(acl);
  }
  return st;
}

}  // namespace

QSTATUS QDBDbCopyExtended(QDBDatabase src_handle, QDBDatabase dst_handle, const TIMEDATE* since,
                         u16 class_mask, u32 /*options*/, u32* retcopied) {
  return Guard("copy notes", [&]() -> QSTATUS {
    DbRef src = FindDb(src_handle, "copy notes");
    DbRef dst = FindDb(dst_handle, "copy notes");
    if (src == nullptr || dst == nullptr) return ERR_BAD_HANDLE;
    QSTATUS st = CheckOwner(*src, "copy notes");
    if (st == NOERROR) st = CheckOwner(*dst, "copy notes");
    if (st != NOERROR) return st;
    if (SameFile(*src, *dst)) {
      return Fail(ERR_BAD_ARGUMENT, "copy notes", "source and destination are one file");
    }
    // Both mutexes are taken together with deadlock avoidance, so copies running from A to B and
    // from B to A at once cannot each hold one and wait for the other.
    std::scoped_lock lock(src->mu, dst->mu);
    u32 copied = 0;
    st = copy_notes(*src, *dst, since, class_mask, &copied);
    // Some notes may have been counted before a later one failed; the caller then gets 0, not the
    // partial count.
    if (retcopied != nullptr) *retcopied = st == NOERROR ? copied : 0;
    return st;
  });
}

QSTATUS QDBDbCreateFromTemplate(const char* template_path, const char* path, const char* title,
                               u16 dbclass) {
  if (title == nullptr) return Fail(ERR_BAD_ARGUMENT, "create from template", "no title");
  QDBDatabase tpl = 0;
  QSTATUS st = QDBDbOpen(template_path, &tpl);
  if (st != NOERROR) return st;
  st = QDBDbCreate(path, dbclass, FALSE);
  // Returns without deleting path: the cleanup at the end is meant for a file this call has
  // created.
  if (st != NOERROR) {
    QDBDbClose(tpl);
    return st;
  }
  QDBDatabase db = 0;
  st = QDBDbOpen(path, &db);
  if (st == NOERROR) st = fill_from_template(tpl, db, title);
  if (db != 0) QDBDbClose(db);
  QDBDbClose(tpl);
  // Runs after both handles are closed, so a half-filled database is not left behind under path.
  if (st != NOERROR) QDBDbDelete(path);
  return st;
}
