#include "tests/helpers/directory.h"

#include <cstring>

#include "platform/db/db.h"

namespace {

void set_text(NOTEHANDLE note, const char* item, const char* value) {
  QDBItemSetText(note, item, value, static_cast<DWORD>(std::strlen(value)));
}

}  // namespace

bool WriteTestDirectory(const std::string& dir, const char* server, const char* domain) {
  std::string path = dir + "/names.qdb";
  if (QDBDbCreate(path.c_str(), DBCLASS_NOTEFILE, FALSE) != NOERROR) return false;
  DBHANDLE db = NULLQDBHANDLE;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return false;
  bool ok = true;
  NOTEHANDLE note = NULLQDBHANDLE;
  ok = ok && QDBNoteCreate(db, &note) == NOERROR;
  if (ok) {
    set_text(note, "Form", "Server");
    set_text(note, "ServerName", server);
    set_text(note, "SMTPGlobalDomain", domain);
    ok = QDBNoteUpdate(note, 0) == NOERROR;
    QDBNoteClose(note);
  }
  ok = ok && QDBNoteCreate(db, &note) == NOERROR;
  if (ok) {
    set_text(note, "Form", "Domain");
    set_text(note, "DomainType", "GlobalDomain");
    QDBItemCreateTextList(note, "OtherDomainName", domain, static_cast<WORD>(std::strlen(domain)));
    ok = QDBNoteUpdate(note, 0) == NOERROR;
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return ok;
}
