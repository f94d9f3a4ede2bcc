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

constexpr const char* kWhere = "WQCreateQueueDb()";
constexpr WORD kReplFlags = 0x0180;
constexpr WORD kReplCutoffDays = 3;
constexpr DWORD kCopyOptions = 3;

STATUS load_text(STATUS id, char* buf, WORD size) {
  if (OSLoadString(MTAProgramModule(), id, buf, size) == 0) {
    return Fail(WQ_ERR_STORE, "WQLoadQueueDesc()", "a name of the queue databases has no text");
  }
  return NOERROR;
}

// The template by its name in the data directory, else beside the programs.
STATUS open_template(const char* name, DBHANDLE* rettemplate) {
  STATUS st = QDBDbOpen(name, rettemplate);
  if (st == ERR_NOEXIST && name[0] != '/') {
    const std::string beside = OSProgramDirectory() + "/" + name;
    st = QDBDbOpen(beside.c_str(), rettemplate);
  }
  if (st != NOERROR) {
    *rettemplate = NULLQDBHANDLE;
    std::string what = std::string("the template ") + name + " cannot be opened";
    return Fail(WQ_ERR_TEMPLATE, kWhere, what.c_str());
  }
  return NOERROR;
}

// The new database's information: its title, and the template's name as the design it
// inherits from.
STATUS set_info(DBHANDLE tpl, DBHANDLE db, const char* title) {
  char info[QDB_INFO_SIZE] = {};
  if (QDBDbInfoGet(tpl, info) != NOERROR) info[0] = 0;
  char name[QDB_INFO_PART_MAX + 1];
  QDBDbInfoParse(info, INFOPARSE_CLASS, name, sizeof name);
  QDBDbInfoModify(info, INFOPARSE_DESIGN_CLASS, name);
  QDBDbInfoModify(info, INFOPARSE_CLASS, "");
  QDBDbInfoModify(info, INFOPARSE_TITLE, title);
  return QDBDbInfoSet(db, info);
}

STATUS set_icon_title(DBHANDLE db, const char* title) {
  NOTEHANDLE icon = 0;
  STATUS st = QDBNoteOpen(db, NOTEID_ICON, 0, &icon);
  if (st != NOERROR) return Fail(st, kWhere, "the template gave the database no icon note");
  st = QDBItemSetText(icon, "$TITLE", title, static_cast<DWORD>(std::strlen(title)));
  if (st == NOERROR) st = QDBNoteUpdate(icon, 0);
  QDBNoteClose(icon);
  return st;
}

// The template's access list with the names of ADMIN_ACCESS (else ADMIN) as managers.
STATUS set_acl(DBHANDLE tpl, DBHANDLE db) {
  char names[256] = {};
  if (!OSGetEnvironmentString("ADMIN_ACCESS", names, sizeof names) &&
      !OSGetEnvironmentString("ADMIN", names, sizeof names)) {
    names[0] = 0;
  }
  ACLHANDLE acl = 0;
  STATUS st = QDBDbReadACL(tpl, &acl);
  if (st != NOERROR) return st;
  // Names are separated by ',' or ';'; blanks around a name do not belong to it.
  for (const char* p = names; st == NOERROR && *p != 0;) {
    const std::size_t length = std::strcspn(p, ",;");
    std::string name(p, length);
    p += length + (p[length] != 0 ? 1 : 0);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name.empty()) continue;
    st = QDBAclAddEntry(acl, name.c_str(), ACL_LEVEL_MANAGER, 0);
    if (st == ERR_ACL_DUPLICATE) st = NOERROR;
  }
  if (st == NOERROR) st = QDBDbStoreACL(db, acl, 0);
  QDBAclFree(acl);
  return st;
}

STATUS set_replication(DBHANDLE db) {
  REPLINFO repl{};
  STATUS st = QDBDbReplInfoGet(db, &repl);
  if (st != NOERROR) return st;
  repl.Flags = kReplFlags;
  repl.CutoffInterval = kReplCutoffDays;
  return QDBDbReplInfoSet(db, &repl);
}

}  // namespace

STATUS WQLoadQueueDesc(BOOL fOutbound, WQDBDESC* retdesc) {
  if (retdesc == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQLoadQueueDesc()", "no description");
  std::memset(retdesc, 0, sizeof *retdesc);
  STATUS st = load_text(fOutbound ? WQ_STR_OUTB_FILE : WQ_STR_INB_FILE, retdesc->szFileName,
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

STATUS WQOpenQueueDb(const WQDBDESC* desc, WORD fCreate, WQQUEUE* retqueue) {
  if (desc == nullptr || retqueue == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQOpenQueueDb()", "no description or queue");
  }
  std::memset(retqueue, 0, sizeof *retqueue);
  STATUS st = QDBDbOpen(desc->szFileName, &retqueue->hDB);
  if (st != ERR_NOEXIST) return st;
  if (fCreate != 1) return WQ_ERR_NO_QUEUE;
  st = WQCreateQueueDb(desc);
  return st != NOERROR ? st : QDBDbOpen(desc->szFileName, &retqueue->hDB);
}

STATUS WQCloseQueueDb(WQQUEUE* queue) {
  if (queue == nullptr || queue->hDB == NULLQDBHANDLE) return NOERROR;
  STATUS st = QDBDbClose(queue->hDB);
  if (st == NOERROR) queue->hDB = NULLQDBHANDLE;
  return st;
}

STATUS WQCreateQueueDb(const WQDBDESC* desc) {
  if (desc == nullptr) return Fail(ERR_BAD_ARGUMENT, kWhere, "no description");
  // The template is opened first: without one, nothing is made.
  DBHANDLE tpl = NULLQDBHANDLE;
  STATUS st = open_template(desc->szTemplateName, &tpl);
  if (st != NOERROR) return st;
  st = QDBDbCreate(desc->szFileName, DBCLASS_NOTEFILE, FALSE);
  if (st != NOERROR) {
    QDBDbClose(tpl);
    return st;
  }
  DBHANDLE db = NULLQDBHANDLE;
  st = QDBDbOpen(desc->szFileName, &db);
  if (st == NOERROR) {
    st = QDBDbCopyExtended(tpl, db, nullptr, NOTE_CLASS_ALLNONDATA, kCopyOptions, nullptr);
  }
  if (st == NOERROR) st = set_info(tpl, db, desc->szTitle);
  if (st == NOERROR) st = set_icon_title(db, desc->szTitle);
  if (st == NOERROR) st = set_acl(tpl, db);
  QDBDbClose(tpl);
  if (st == NOERROR) st = set_replication(db);
  if (db != NULLQDBHANDLE) {
    const STATUS closed = QDBDbClose(db);
    if (st == NOERROR) st = closed;
  }
  // A half-made queue database never stays behind.
  if (st != NOERROR) QDBDbDelete(desc->szFileName);
  return st;
}

namespace {

STATUS open_queue(BOOL fOutbound, WQQUEUE* retqueue, STATUS failure) {
  WQDBDESC desc;
  STATUS st = WQLoadQueueDesc(fOutbound, &desc);
  if (st == NOERROR) st = WQOpenQueueDb(&desc, 0, retqueue);
  if (st == NOERROR) return NOERROR;
  if (retqueue != nullptr) retqueue->hDB = NULLQDBHANDLE;
  SMLSQuickLog(kLogFailure, 10, NULLTASKCONTEXT, ERR(st), failure);
  return static_cast<STATUS>(failure | STS_REPORTED);
}

}  // namespace

STATUS WQOutbOpenMessageQueue(WQQUEUE* retqueue) {
  return open_queue(TRUE, retqueue, WQ_ERR_OPEN_OUTBOUND);
}

STATUS WQOutbCloseMessageQueue(WQQUEUE* queue) { return WQCloseQueueDb(queue); }

STATUS WQInbOpenMessageQueue(WQQUEUE* retqueue) {
  return open_queue(FALSE, retqueue, WQ_ERR_OPEN_INBOUND);
}
