/*
 * Sees to it that the inbound and outbound work-queue databases exist, and opens one on request.
 * WQInitDatabases loads a queue's texts from the program's strings, tries the file and creates it
 * if it is missing. MTAOpenWorkQueueDb can create as well, but must first find the template that
 * belongs to the file name. Both create through MTACreateWorkQueueDb.
 */
#include "mta/addin/addin_wq.h"

#include <cstdio>

#include "mta/wq/wqdb.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "mta/runtime/smls.h"
#include "platform/db/db.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"

namespace {

// The first three are string ids for OSLoadString; failure is the status WQInitDatabases returns
// for this queue.
struct QueueTexts {
  QSTATUS file;
  QSTATUS template_name;
  QSTATUS title;
  QSTATUS failure;
};
constexpr QueueTexts kInbound = {13284, 13286, 13289, ADDIN_WQ_INBOUND_FAILED};
constexpr QueueTexts kOutbound = {13285, 13287, 13288, ADDIN_WQ_OUTBOUND_FAILED};

struct LoadedTexts {
  char file[256];
  char template_name[256];
  char title[33];
};

// Stops at the first text that does not load, so after false the later fields of t are not filled
// and must not be relied on.
bool load(const QueueTexts& q, LoadedTexts* t) {
  const STRMODULE module = MTAProgramModule();
  return OSLoadString(module, q.file, t->file, sizeof t->file) != 0 &&
         OSLoadString(module, q.template_name, t->template_name, sizeof t->template_name) != 0 &&
         OSLoadString(module, q.title, t->title, sizeof t->title) != 0;
}

// The template of a queue file, the outbound one for any other file.
void template_for(const char* file, LoadedTexts* t) {
  // Loaded into a local first, so t is not touched unless the file is the inbound one. The names
  // must match exactly, including case.
  LoadedTexts in{};
  if (load(kInbound, &in) && std::strcmp(in.file, file) == 0) {
    *t = in;
    return;
  }
  // Cleared texts carry an empty template name, which MTACreateWorkQueueDb answers with
  // ADDIN_WQ_NO_TEMPLATE.
  if (!load(kOutbound, t)) *t = LoadedTexts{};
}

}  // namespace

QSTATUS MTAWQInitHook() { return NOERROR; }
QSTATUS MTAWQTermHook() { return NOERROR; }

QSTATUS MTACreateWorkQueueDb(const char* file, const char* template_name, const char* title) {
  if (file == nullptr || template_name == nullptr || *template_name == 0) {
    return ADDIN_WQ_NO_TEMPLATE;
  }
  // The work-queue library makes the database: the template's notes, its title, and the
  // managers of ADMIN_ACCESS in the access list.
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s", file);
  std::snprintf(desc.szTemplateName, sizeof desc.szTemplateName, "%s", template_name);
  std::snprintf(desc.szTitle, sizeof desc.szTitle, "%s", title != nullptr ? title : "");
  QSTATUS s = WQCreateQueueDb(&desc);
  // The library's template error is turned into this unit's own status; other results pass through
  // unchanged.
  return ERR(s) == WQ_ERR_TEMPLATE ? ADDIN_WQ_NO_TEMPLATE : s;
}

QSTATUS MTAOpenWorkQueueDb(const char* file, QBOOL create, MTAWQDBDESC* desc) {
  if (file == nullptr || desc == nullptr) return ERR_BAD_ARGUMENT;
  QDBDatabase db = QDB_NONE;
  QSTATUS s = QDBDbOpen(file, &db);
  // A missing file is the one failure that leads to creation; any other is returned as it came.
  if (s == ERR_FILE_MISSING) {
    if (!create) return ADDIN_WQ_NOT_FOUND;
    LoadedTexts t{};
    template_for(file, &t);
    s = MTACreateWorkQueueDb(file, t.template_name, t.title);
    if (s != NOERROR) return s;
    s = QDBDbOpen(file, &db);
  }
  // Stored before the status is tested, so a failed open does not leave an old handle in desc. The
  // returns above leave desc as it was.
  desc->db = db;
  if (s != NOERROR) return s;
  desc->opened = TimeEarliest();
  return NOERROR;
}

QSTATUS WQInitDatabases() {
  if (MTAWQInitHook() != NOERROR) return ADDIN_WQ_INIT_FAILED;
  for (const QueueTexts* q : {&kInbound, &kOutbound}) {
    LoadedTexts t{};
    if (!load(*q, &t)) return ADDIN_WQ_INIT_FAILED;
    MTAWQDBDESC desc{};
    // Asked not to create, because the right texts are already loaded here and no template lookup
    // is needed.
    QSTATUS s = MTAOpenWorkQueueDb(t.file, FALSE, &desc);
    if (s == NOERROR) {
      // It exists; the tasks open it themselves.
      if (QDBDbClose(desc.db) != NOERROR) return q->failure;
    } else if (s == ADDIN_WQ_NOT_FOUND) {
      if (MTACreateWorkQueueDb(t.file, t.template_name, t.title) != NOERROR) return q->failure;
    } else if (q == &kOutbound) {
      return s;
    }
    // Another failure of the inbound queue (logged by the database layer) does not keep
    // the outbound side from starting.
  }
  return NOERROR;
}

QSTATUS WQTermDatabases() { return MTAWQTermHook() != NOERROR ? ADDIN_WQ_TERM_FAILED : NOERROR; }
