// Copying notes between databases, and new databases from templates.
#include <cstring>
#include <map>
#include <mutex>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

STATUS list_ids(Database& src, const TIMEDATE* since, WORD class_mask, std::vector<NOTEID>* ids) {
  Stmt s;
  STATUS st =
      Prepare(src.conn,
              "SELECT id FROM notes WHERE deleted = 0 AND (class & ?1) != 0 AND modified >= ?2"
              " ORDER BY id",
              &s, "copy notes");
  if (st != NOERROR) return st;
  s.Int(1, class_mask);
  s.Int(2, since == nullptr ? 0 : PackTime(*since));
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) ids->push_back(static_cast<NOTEID>(s.ColInt(0)));
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(src.conn, rc, "copy notes");
}

STATUS list_specials(Database& src, std::map<NOTEID, WORD>* specials) {
  Stmt s;
  STATUS st = Prepare(src.conn, "SELECT class, note_id FROM special", &s, "copy notes");
  if (st != NOERROR) return st;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    specials->emplace(static_cast<NOTEID>(s.ColInt(1)), static_cast<WORD>(s.ColInt(0)));
  }
  return rc == SQLITE_DONE ? NOERROR : SqlStatus(src.conn, rc, "copy notes");
}

STATUS copy_notes(Database& src, Database& dst, const TIMEDATE* since, WORD class_mask,
                  DWORD* copied) {
  return WriteTxn(dst.conn, "copy notes", [&] {
    *copied = 0;
    return ReadTxn(src.conn, "copy notes", [&]() -> STATUS {
      std::vector<NOTEID> ids;
      std::map<NOTEID, WORD> specials;
      STATUS st = list_ids(src, since, class_mask, &ids);
      if (st == NOERROR) st = list_specials(src, &specials);
      for (std::size_t i = 0; st == NOERROR && i < ids.size(); ++i) {
        Note note;
        st = LoadNote(src, ids[i], &note);
        if (st == NOERROR) st = NextOid(dst, &note.oid, true);
        if (st != NOERROR) break;
        note.id = 0;
        StoredNote stored;
        st = WriteNote(dst, src, note, false, &stored);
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

STATUS title_icon(DBHANDLE db, const char* title) {
  NOTEHANDLE icon = 0;
  STATUS st = QDBNoteOpen(db, NOTEID_ICON, 0, &icon);
  if (st == ERR_SPECIAL_ID) {
    st = QDBNoteCreate(db, &icon);
    if (st == NOERROR) st = QDBNoteSetInfo(icon, NOTE_INFO_CLASS, &NOTE_CLASS_ICON);
  }
  if (st != NOERROR) return st;
  st = QDBItemSetText(icon, "$TITLE", title, static_cast<DWORD>(std::strlen(title)));
  if (st == NOERROR) st = QDBNoteUpdate(icon, 0);
  QDBNoteClose(icon);
  return st;
}

STATUS fill_from_template(DBHANDLE tpl, DBHANDLE db, const char* title) {
  STATUS st = QDBDbCopyExtended(tpl, db, nullptr, NOTE_CLASS_ALLNONDATA, 0, nullptr);
  if (st != NOERROR) return st;
  char info[QDB_INFO_SIZE] = {};
  if (QDBDbInfoGet(tpl, info) != NOERROR) info[0] = 0;
  char template_name[QDB_INFO_PART_MAX + 1];
  QDBDbInfoParse(info, INFOPARSE_CLASS, template_name, sizeof template_name);
  QDBDbInfoModify(info, INFOPARSE_DESIGN_CLASS, template_name);
  QDBDbInfoModify(info, INFOPARSE_CLASS, "");
  QDBDbInfoModify(info, INFOPARSE_TITLE, title);
  st = QDBDbInfoSet(db, info);
  if (st == NOERROR) st = title_icon(db, title);
  ACLHANDLE acl = 0;
  if (st == NOERROR) st = QDBDbReadACL(tpl, &acl);
  if (st == NOERROR) {
    st = QDBDbStoreACL(db, acl, 0);
    QDBAclFree(acl);
  }
  return st;
}

}  // namespace

STATUS QDBDbCopyExtended(DBHANDLE src_handle, DBHANDLE dst_handle, const TIMEDATE* since,
                         WORD class_mask, DWORD /*options*/, DWORD* retcopied) {
  return Guard("copy notes", [&]() -> STATUS {
    DbRef src = FindDb(src_handle, "copy notes");
    DbRef dst = FindDb(dst_handle, "copy notes");
    if (src == nullptr || dst == nullptr) return ERR_BAD_HANDLE;
    STATUS st = CheckOwner(*src, "copy notes");
    if (st == NOERROR) st = CheckOwner(*dst, "copy notes");
    if (st != NOERROR) return st;
    if (SameFile(*src, *dst)) {
      return Fail(ERR_BAD_ARGUMENT, "copy notes", "source and destination are one file");
    }
    std::scoped_lock lock(src->mu, dst->mu);
    DWORD copied = 0;
    st = copy_notes(*src, *dst, since, class_mask, &copied);
    if (retcopied != nullptr) *retcopied = st == NOERROR ? copied : 0;
    return st;
  });
}

STATUS QDBDbCreateFromTemplate(const char* template_path, const char* path, const char* title,
                               WORD dbclass) {
  if (title == nullptr) return Fail(ERR_BAD_ARGUMENT, "create from template", "no title");
  DBHANDLE tpl = 0;
  STATUS st = QDBDbOpen(template_path, &tpl);
  if (st != NOERROR) return st;
  st = QDBDbCreate(path, dbclass, FALSE);
  if (st != NOERROR) {
    QDBDbClose(tpl);
    return st;
  }
  DBHANDLE db = 0;
  st = QDBDbOpen(path, &db);
  if (st == NOERROR) st = fill_from_template(tpl, db, title);
  if (db != 0) QDBDbClose(db);
  QDBDbClose(tpl);
  if (st != NOERROR) QDBDbDelete(path);
  return st;
}
