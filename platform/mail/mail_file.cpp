// Mail boxes, messages and the mail domain.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env/env.h"
#include "platform/mail/mail_internal.h"

using namespace qmail;

namespace {

constexpr const char* kRouterBox = "mail.box";
constexpr const char* kRouterBoxTitle = "Mail Router Mailbox";

// Length of the directory part of a name ("" for a bare file name), '\\' counting as '/'.
std::size_t directory_length(const std::string& name) {
  // The separator is counted, so "data/mail.box" gives 5 and the two parts join again without
  // adding one.
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? 0 : slash + 1;
}

// Only the last part of the name counts, with ASCII letters compared without case: "sub\MAIL.BOX"
// is the router's box, "mail.box.old" fails on its length.
bool is_router_box(const std::string& name) {
  const std::string base = name.substr(directory_length(name));
  if (base.size() != std::strlen(kRouterBox)) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    char c = base[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kRouterBox[i]) return false;
  }
  return true;
}

// Makes the router's mail box, always named in lower case ("MAIL.BOX" opens it as well);
// another process making it at the same time is no failure.
QSTATUS create_router_box(const std::string& asked) {
  // The directory is kept as asked and only the file name is replaced, so "sub/MAIL.BOX" creates
  // "sub/mail.box".
  const std::string name = asked.substr(0, directory_length(asked)) + kRouterBox;
  QSTATUS st = QDBDbCreate(name.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  // Whoever created the box also sets its title, so the process that came second leaves without
  // opening it.
  if (st == ERR_DB_EXISTS) return NOERROR;
  if (st != NOERROR) return st;
  QDBDatabase db = QDB_NONE;
  st = QDBDbOpen(name.c_str(), &db);
  if (st != NOERROR) return st;
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoModify(info, QDB_INFO_TITLE, kRouterBoxTitle);
  st = QDBDbInfoSet(db, info);
  // Closed whether or not the title was stored; the caller opens the box again for itself.
  QDBDbClose(db);
  return st;
}

bool has_item(QDBNote msg, const char* name) { return QDBItemIsPresent(msg, name) != FALSE; }

// "<FILE.NOTE@domain>" from the message's originator id, unique per note.
std::string message_id(QDBNote msg) {
  QDBNoteIdentity oid{};
  QDBNoteGetInfo(msg, QDB_NOTE_IDENTITY, &oid);
  char domain[MAIL_DOMAIN_SIZE] = {};
  // Without a configured domain the id still gets a right-hand part, so a deposit does not fail
  // for want of one.
  if (!EnvGetString("Domain", domain, sizeof domain)) {
    std::snprintf(domain, sizeof domain, "localdomain");
  }
  char id[128];
  // The element at index 1 is printed before index 0, each as 8 hex digits. With a domain of 32
  // bytes the id has 68 characters, well inside the buffer.
  std::snprintf(id, sizeof id, "<%08X%08X.%08X%08X@%s>", static_cast<unsigned>(oid.file[1]),
                static_cast<unsigned>(oid.file[0]), static_cast<unsigned>(oid.note[1]),
                static_cast<unsigned>(oid.note[0]), domain);
  return id;
}

}  // namespace

QSTATUS MailOpenMessageFile(const char* name, QDBDatabase* retfile) {
  if (name == nullptr || retfile == nullptr) {
    return MailFail(ERR_BAD_ARGUMENT, "open mail file", "no name or handle pointer");
  }
  *retfile = QDB_NONE;
  QSTATUS st = QDBDbOpen(name, retfile);
  // Creation is tried only after a plain open reports the file missing, and only for the router's
  // box. Another error, or another missing box, goes back to the caller unchanged.
  if (st != ERR_FILE_MISSING || !is_router_box(name)) return st;
  st = create_router_box(name);
  return st != NOERROR ? st : QDBDbOpen(name, retfile);
}

QSTATUS MailCloseMessageFile(QDBDatabase file) { return QDBDbClose(file); }

QSTATUS MailCreateMessage(QDBDatabase file, QDBNote* retmsg) {
  if (retmsg == nullptr) return MailFail(ERR_BAD_ARGUMENT, "create message", "no handle pointer");
  QSTATUS st = QDBNoteCreate(file, retmsg);
  if (st != NOERROR) return st;
  const std::size_t n = std::strlen(MAIL_DEFAULT_FORM);
  st = MailAddHeaderItem(*retmsg, MAIL_ITEM_FORM, MAIL_DEFAULT_FORM, static_cast<u32>(n));
  // A message without its Form is not handed out: the note is closed and the handle reset, so the
  // caller has nothing to release.
  if (st != NOERROR) {
    QDBNoteClose(*retmsg);
    *retmsg = QDB_NONE;
  }
  return st;
}

// Each step runs only while the status is still NOERROR, so the first failure skips the rest and
// the note is not stored. Items added before that stay on the message in memory. Items the caller
// gave are left alone, so depositing the message again keeps its first date and id.
QSTATUS MailDepositMessage(QDBNote msg) {
  try {
    QSTATUS st = NOERROR;
    if (!has_item(msg, "Form")) {
      st = MailAddHeaderItem(msg, MAIL_ITEM_FORM, MAIL_DEFAULT_FORM,
                             static_cast<u32>(std::strlen(MAIL_DEFAULT_FORM)));
    }
    if (st == NOERROR && !has_item(msg, "PostedDate")) {
      TIMEDATE now;
      TimeNow(&now);
      st = MailAddHeaderItem(msg, MAIL_ITEM_POSTEDDATE, &now, sizeof now);
    }
    if (st == NOERROR && !has_item(msg, MAIL_MESSAGEID_ITEM)) {
      const std::string id = message_id(msg);
      // This item has no header code, so it is written by name, past the code table and its value
      // check.
      st = ReplaceItem(msg, MAIL_MESSAGEID_ITEM, QDB_TYPE_TEXT, id.data(),
                       static_cast<u32>(id.size()));
    }
    return st != NOERROR ? st : QDBNoteUpdate(msg, QDB_STORE_FORCE);
  } catch (...) {
    return MailFail(ERR_NO_MEMORY, "post message", "out of memory");
  }
}

QSTATUS MailCloseMessage(QDBNote msg) { return QDBNoteClose(msg); }

QSTATUS MailGetDomainName(char* retdomain) {
  if (retdomain == nullptr) return MailFail(ERR_BAD_ARGUMENT, "domain name", "no buffer");
  retdomain[0] = 0;
  if (!EnvGetString("Domain", retdomain, MAIL_DOMAIN_SIZE)) {
    return MailFail(ERR_MAIL_NO_DOMAIN, "domain name", "quillon.ini has no Domain");
  }
  return NOERROR;
}
