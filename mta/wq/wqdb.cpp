// The queue databases: opening them, and creating them from the template smtpwq.qdt.
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wq_internal.h"
#include "platform/env/env.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"

using namespace wq;

namespace {

// Opens the queue databases and, when the caller allows it, builds an absent one from its
// template. WQLoadQueueDesc fills a description from the string table, WQOpenQueueDb opens by it,
// and only a missing file together with fCreate 1 leads to WQCreateQueueDb. Creation copies the
// design and then sets information, icon title, access list and replication, each step running
// only while the status is still NOERROR. The openers for the tasks never create and turn any
// failure into one status per queue.
constexpr const char* kWhere = "WQCreateQueueDb()";
constexpr u16 kReplFlags = 0x0180;
constexpr u16 kReplCutoffDays = 3;
constexpr u32 kCopyOptions = 3;

QSTATUS load_text(QSTATUS id, char* buf, u16 size) {
  // A length of 0 means the string is absent or empty; either way there is no usable name.
  if (OSLoadString(MTAProgramModule(), id, buf, size) == 0) {
    return Fail(WQ_ERR_STORE, "WQLoadQueueDesc()", "a name of the queue databases has no text");
  }
  return NOERROR;
}

// The template by its name in the data directory, else beside the programs.
QSTATUS open_template(const char* name, QDBDatabase* rettemplate) {
  QSTATUS st = QDBDbOpen(name, rettemplate);
  // Only a missing file leads to the second lookup, so another failure of the first open is
  // reported and not hidden. A name starting with '/' already says where the template is.
  if (st == ERR_FILE_MISSING && name[0] != '/') {
    const std::string beside = OSProgramDirectory() + "/" + name;
    st = QDBDbOpen(beside.c_str(), rettemplate);
  }
  if (st != NOERROR) {
    *rettemplate = QDB_NONE;
    std::string what = std::string("the template ") + name + " cannot be opened";
    return Fail(WQ_ERR_TEMPLATE, kWhere, what.c_str());
  }
  return NOERROR;
}

// The new database's information: its title, and the template's name as the design it
// inherits from.
QSTATUS set_info(QDBDatabase tpl, QDBDatabase db, const char* title) {
  char info[QDB_INFO_SIZE] = {};
  // Information that cannot be read is no failure here; the new text is then built from an empty
  // one.
  if (QDBDbInfoGet(tpl, info) != NOERROR) info[0] = 0;
  char name[QDB_INFO_PART_MAX + 1];
  // The name has to be taken out before the template part of the same text is emptied below.
  QDBDbInfoParse(info, QDB_INFO_TEMPLATE, name, sizeof name);
  QDBDbInfoModify(info, QDB_INFO_INHERITS, name);
  QDBDbInfoModify(info, QDB_INFO_TEMPLATE, "");
  QDBDbInfoModify(info, QDB_INFO_TITLE, title);
  return QDBDbInfoSet(db, info);
}

QSTATUS set_icon_title(QDBDatabase db, const char* title) {
  QDBNote icon = 0;
  QSTATUS st = QDBNoteOpen(db, QDB_NOTE_ICON, 0, &icon);
  if (st != NOERROR) return Fail(st, kWhere, "the template gave the database no icon note");
  st = QDBItemSetText(icon, "$TITLE", title, static_cast<u32>(std::strlen(title)));
  // The title changes only the open note until this update writes it to the database.
  if (st == NOERROR) st = QDBNoteUpdate(icon, 0);
  QDBNoteClose(icon);
  return st;
}

// The template's access list with the names of ADMIN_ACCESS (else ADMIN) as managers.
QSTATUS set_acl(QDBDatabase tpl, QDBDatabase db) {
  char names[256] = {};
  // ADMIN is looked up only when ADMIN_ACCESS is not found. With neither, names is empty, the loop
  // does not run and the template's list is stored unchanged.
  if (!EnvGetString("ADMIN_ACCESS", names, sizeof names) &&
      !EnvGetString("ADMIN", names, sizeof names)) {
    names[0] = 0;
  }
  QDBAcl acl = 0;
  QSTATUS st = QDBDbReadACL(tpl, &acl);
  if (st != NOERROR) return st;
  // Names are separated by ',' or ';'; blanks around a name do not belong to it.
  for (const char* p = names; st == NOERROR && *p != 0;) {
    // For "ops ; admins,," the parts are "ops ", " admins" and an empty one; trimming leaves "ops"
    // and "admins", and the empty part is skipped.
    const std::size_t length = std::strcspn(p, ",;");
    std::string name(p, length);
    // Steps over the separator only if there is one, so after the last name p stops on the
    // terminator.
    p += length + (p[length] != 0 ? 1 : 0);
    // For a part of blanks alone the search finds nothing and the erase empties the string; the
    // next line then leaves it empty.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name.empty()) continue;
    st = QDBAclAddEntry(acl, name.c_str(), QDB_ACCESS_MANAGER, 0);
    // A name that the list already holds, from the template or because it was given twice, does
    // not stop the creation.
    if (st == ERR_ACL_DUPLICATE) st = NOERROR;
  }
  if (st == NOERROR) st = QDBDbStoreACL(db, acl, 0);
  QDBAclFree(acl);
  return st;
}

QSTATUS set_replication(QDBDatabase db) {
  QDBReplication repl{};
  QSTATUS st = QDBDbReplicationGet(db, &repl);
  // The settings are read first and written back as a whole, so the fields not set below keep
  // their values.
  if (st != NOERROR) return st;
  repl.flags = kReplFlags;
  repl.cutoff_days = kReplCutoffDays;
  return QDBDbReplicationSet(db, &repl);
}

}  // namespace

QSTATUS WQLoadQueueDesc(QBOOL fOutbound, WQDBDESC* retdesc) {
  if (retdesc == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQLoadQueueDesc()", "no description");
  // Cleared first, so a load that fails halfway leaves the later texts empty.
  std::memset(retdesc, 0, sizeof *retdesc);
  QSTATUS st = load_text(fOutbound ? WQ_STR_OUTB_FILE : WQ_STR_INB_FILE, retdesc->szFileName,
                        sizeof retdesc->szFileName);
  if (st == NOERROR) {
    st = load_text(fOutbound ? WQ_STR_OUTB_TEMPLATE : WQ_STR_INB_TEMPLATE, retdesc->szTemplateName,
                   sizeof retdesc->szTemplateName);
  }
  if (st == NOERROR) {
    st = load_text(fOutbound ? WQ_STR_OUTB_TITLE : WQ_STR_INB_TITLE, retdesc->szTitle,
                   sizeof retdesc->szTitle);
  }
  return st;
}

QSTATUS WQOpenQueueDb(const WQDBDESC* desc, u16 fCreate, WQQUEUE* retqueue) {
  if (desc == nullptr || retqueue == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQOpenQueueDb()", "no description or queue");
  }
  std::memset(retqueue, 0, sizeof *retqueue);
  QSTATUS st = QDBDbOpen(desc->szFileName, &retqueue->hDB);
  // Success leaves here too, as does any failure other than a missing file; only that one may lead
  // to creation.
  if (st != ERR_FILE_MISSING) return st;
  if (fCreate != 1) return WQ_ERR_NO_QUEUE;
  st = WQCreateQueueDb(desc);
  // Opened anew because WQCreateQueueDb closes its own handle before it returns.
  return st != NOERROR ? st : QDBDbOpen(desc->szFileName, &retqueue->hDB);
}

QSTATUS WQCloseQueueDb(WQQUEUE* queue) {
  if (queue == nullptr || queue->hDB == QDB_NONE) return NOERROR;
  QSTATUS st = QDBDbClose(queue->hDB);
  // The handle is kept when the close fails, so the call can be repeated; once it is cleared,
  // another call does nothing.
  if (st == NOERROR) queue->hDB = QDB_NONE;
  return st;
}

QSTATUS WQCreateQueueDb(const WQDBDESC* desc) {
  if (desc == nullptr) return Fail(ERR_BAD_ARGUMENT, kWhere, "no description");
  // The template is opened first: without one, nothing is made.
  QDBDatabase tpl = QDB_NONE;
  QSTATUS st = open_template(desc->szTemplateName, &tpl);
  if (st != NOERROR) return st;
  st = QDBDbCreate(desc->szFileName, QDB_DBCLASS_ORDINARY, FALSE);
  // Leaves before the delete at the end, which is meant for a file that this call has made.
  if (st != NOERROR) {
    QDBDbClose(tpl);
    return st;
  }
  QDBDatabase db = QDB_NONE;
  st = QDBDbOpen(desc->szFileName, &db);
  if (st == NOERROR) {
    st = QDBDbCopyExtended(tpl, db, nullptr, QDB_CLASS_ALL_DESIGN, kCopyOptions, nullptr);
  }
  if (st == NOERROR) st = set_info(tpl, db, desc->szTitle);
  if (st == NOERROR) st = set_icon_title(db, desc->szTitle);
  if (st == NOERROR) st = set_acl(tpl, db);
  // set_acl was the last step to need the template, so it is closed here whether or not the steps
  // succeeded.
  QDBDbClose(tpl);
  if (st == NOERROR) st = set_replication(db);
  if (db != QDB_NONE) {
    // The database is closed before a possible delete. A failing close counts as a failed
    // creation, but does not replace an earlier error.
    const QSTATUS closed = QDBDbClose(db);
    if (st == NOERROR) st = closed;
  }
  // A half-made queue database never stays behind.
  if (st != NOERROR) QDBDbDelete(desc->szFileName);
  return st;
}

namespace {

QSTATUS open_queue(QBOOL fOutbound, WQQUEUE* retqueue, QSTATUS failure) {
  WQDBDESC desc;
  QSTATUS st = WQLoadQueueDesc(fOutbound, &desc);
  if (st == NOERROR) st = WQOpenQueueDb(&desc, 0, retqueue);
  if (st == NOERROR) return NOERROR;
  if (retqueue != nullptr) retqueue->hDB = QDB_NONE;
  // The cause goes only to the log, while the caller gets the queue's own status. That one is
  // marked as reported, so Fail will not log it again.
  SMLSQuickLog(kLogFailure, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, ERR(st), failure);
  return static_cast<QSTATUS>(failure | STS_REPORTED);
}

}  // namespace

QSTATUS WQOutbOpenMessageQueue(WQQUEUE* retqueue) {
  return open_queue(TRUE, retqueue, WQ_ERR_OPEN_OUTBOUND);
}

QSTATUS WQOutbCloseMessageQueue(WQQUEUE* queue) { return WQCloseQueueDb(queue); }

QSTATUS WQInbOpenMessageQueue(WQQUEUE* retqueue) {
  return open_queue(FALSE, retqueue, WQ_ERR_OPEN_INBOUND);
}
