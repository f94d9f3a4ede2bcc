// Writes smtpwq.qdt, the template the work-queue databases smtpibwq.qdb and smtpobwq.qdb are
// created from: database information with its title and template name, an icon note, and an
// access list.
//
// The access list cannot name this server (a build knows no server): it gives manager access
// to "LocalDomainServers", the group of the servers of the domain, and no access to anyone
// else ("-Default-"). A queue database created from the template copies the list and adds
// the names of ADMIN_ACCESS (else ADMIN) as managers. The queues need no views or forms: they
// are listed by selection formulas.
//
//   wqtemplate_gen OUTPUT    builds OUTPUT.new beside OUTPUT, then puts it in OUTPUT's place
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/db/db.h"

namespace {

constexpr const char* kTitle = "SMTP MTA Work Queue Template";
constexpr const char* kTemplateName = "SMTPWorkQueue";
constexpr const char* kManagers = "LocalDomainServers";
constexpr const char* kDefault = "-Default-";

QSTATUS write_info(QDBDatabase db) {
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoModify(info, QDB_INFO_TITLE, kTitle);
  QDBDbInfoModify(info, QDB_INFO_TEMPLATE, kTemplateName);
  return QDBDbInfoSet(db, info);
}

QSTATUS write_icon(QDBDatabase db) {
  QDBNote icon = 0;
  QSTATUS st = QDBNoteCreate(db, &icon);
  if (st != NOERROR) return st;
  st = QDBNoteSetInfo(icon, QDB_NOTE_CLASS, &QDB_CLASS_ICON);
  if (st == NOERROR) st = QDBItemSetText(icon, "$TITLE", kTitle, std::strlen(kTitle));
  if (st == NOERROR) st = QDBNoteUpdate(icon, 0);
  QDBNoteClose(icon);
  return st;
}

QSTATUS write_acl(QDBDatabase db) {
  QDBAcl acl = 0;
  QSTATUS st = QDBAclCreate(&acl);
  if (st != NOERROR) return st;
  st = QDBAclAddEntry(acl, kDefault, QDB_ACCESS_NONE, 0);
  if (st == NOERROR) st = QDBAclAddEntry(acl, kManagers, QDB_ACCESS_MANAGER, 0);
  if (st == NOERROR) st = QDBDbStoreACL(db, acl, 0);
  QDBAclFree(acl);
  return st;
}

QSTATUS build(const std::string& path) {
  QSTATUS st = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  if (st != NOERROR) return st;
  QDBDatabase db = 0;
  st = QDBDbOpen(path.c_str(), &db);
  if (st != NOERROR) return st;
  st = write_info(db);
  if (st == NOERROR) st = write_icon(db);
  if (st == NOERROR) st = write_acl(db);
  const QSTATUS closed = QDBDbClose(db);
  return st != NOERROR ? st : closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wqtemplate_gen OUTPUT\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::string part = out + ".new";
  QSTATUS st = build(part);
  if (st == NOERROR) {
    // The old template goes with its companion files, then the new one takes its name.
    st = QDBDbDelete(out.c_str());
    if (st == ERR_FILE_MISSING) st = NOERROR;
  }
  std::error_code ec;
  if (st == NOERROR) std::filesystem::rename(part, out, ec);
  std::filesystem::remove(part + "-lck", ec);
  if (st != NOERROR || ec) {
    QDBDbDelete(part.c_str());
    std::fprintf(stderr, "wqtemplate_gen: %s not written (status 0x%04X%s%s)\n", out.c_str(),
                 static_cast<unsigned>(st), ec ? ", " : "", ec ? ec.message().c_str() : "");
    return 1;
  }
  return 0;
}
