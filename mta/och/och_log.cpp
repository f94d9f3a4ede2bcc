// outxlat's log lines about notes, its timer, the tracking records of its queue messages, the
// batched notice to the outbound side, and its database helpers.
#include <cstring>

#include "mta/och/och.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/formula/formula.h"
#include "platform/search/search.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

// Reports what became of a note and supports its queueing: log lines for converted or failed notes
// and bad recipients, tracking records for the queue messages, and paced notices that converted
// messages are waiting. Most functions work on the OCTaskState of the note in progress, and the
// log helpers return NOERROR whatever happens. OCInitCnvMsgsPendingBatch has to set the batch size
// before OCIPCIssueCnvMsgsPending counts against it. The database helpers are separate from this:
// they search by formula and create databases, deleting a file they created when a later step
// fails.
QSTATUS OCLogMsgCnvSuccess(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  for (OCUniqueMsg* u = OCScanUniqueMsgList(ts, true); u != nullptr;
       u = OCScanUniqueMsgList(ts, false)) {
    for (u16 i : u->recipientIndexes) {
      // The indexes point into the note's recipient list; one past its end is skipped rather than
      // read.
      if (i >= m.recipients.size()) continue;
      SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ts->ctx, 0, OC_MSG_CONVERTED, m.msgId,
                   m.recipients[i].c_str());
    }
  }
  return NOERROR;
}

QSTATUS OCLogMsgCnvFailure(OCTaskState* ts) {
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, ts->msg.ndrReason, OC_MSG_NOT_CONVERTED,
               ts->msg.msgId);
  return NOERROR;
}

// A reason "no host" becomes the suffix "; because no host"; with a null or empty reason the
// suffix stays empty. Only flag 1 logs the suffix, as a bad recipient; other flags log a dropped
// header with the address alone.
QSTATUS OCLogRecipientError(OCTaskState* ts, const char* address, u16 flag, const char* reason) {
  char suffix[OC_TEXT_MAX + 16] = "";
  if (reason != nullptr && reason[0] != 0) std::snprintf(suffix, sizeof suffix, "; because %s", reason);
  if (flag == 1) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, 0, ERR_OC_BAD_RECIPIENT, ts->msg.msgId,
                 address, suffix);
  } else {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, 0, OC_MSG_HEADER_DROPPED,
                 ts->msg.msgId, address);
  }
  return NOERROR;
}

void OCLogStartTimer(u32* ticks) { *ticks = TimeTickCount(); }

void OCLogTimeDiff(OCTaskState* ts, u32 start, const char* label) {
  if (ts->debugTimer != 1) return;
  // Ticks are hundredths: the trailing "0" of the format makes milliseconds.
  const unsigned long diff = TimeTickCount() - start;
  // A difference of 25 ticks prints as 250ms.
  SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "%s%lu0ms", label, diff);
}

QSTATUS OCTrackUniqueMsg(OCTaskState* ts, const OCUniqueMsg* u) {
  const OCMsgState& m = ts->msg;
  const char* id = u->queueMsgId != nullptr ? u->queueMsgId : "";
  // Each unique message is charged an equal share: 9000 bytes over 3 messages gives 3000 each, and
  // the division drops a remainder. A count of zero uses the full size and avoids dividing by
  // zero.
  const u32 size = m.uniqueCount != 0 ? ts->msgSize / m.uniqueCount : ts->msgSize;
  // Both records of the message go out in one write.
  std::string held;
  QSTATUS s = SMLSMsgtMessageReceivedHeld(&held, ts->serverName, m.msgId, id,
                                          m.noteOriginator.c_str(), "", "N", size, 13064, 13065);
  // The comma operator traces first and then returns s. Returning here, or after the activity
  // record, skips SMLSMsgtWriteHeld, so one record is not written without the other.
  if (s != NOERROR) return SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "SMLSMsgtMessageReceived"), s;
  char queue_name[64] = {};
  OSLoadString(MTAProgramModule(), OC_STR_OUTBOUND_QUEUE, queue_name, sizeof queue_name);
  char activity[64] = {};
  OSLoadString(MTAProgramModule(), OC_STR_CONVERSION, activity, sizeof activity);
  s = SMLSMsgtRecipientActivityHeld(&held, queue_name, u->messageId.c_str(), id, "", "", activity,
                                    13066, 13067);
  if (s != NOERROR) return SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "SMLSMsgtRecipientActivity"), s;
  s = SMLSMsgtWriteHeld(&held);
  if (s != NOERROR) SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "SMLSMsgtWriteHeld");
  return s;
}

// The size comes from the last digit of the number found, raised to at least 5, so it lies between
// 5 and 9: 27 gives 7, while 23 and 40 both give 5.
void OCInitCnvMsgsPendingBatch(OCTaskState* ts, u32 found) {
  ts->batchSize = found % 10;
  if (ts->batchSize < 5) ts->batchSize = 5;
  ts->batchCount = 0;
}

// Counts one message per ordinary call and posts to the parent's queue when the count reaches the
// batch size; with a size of 7, the seventh call posts. If no outdispatch task is found, it
// returns NOERROR without counting.
QSTATUS OCIPCIssueCnvMsgsPending(OCTaskState* ts, bool final_notice) {
  i32 outdispatch = -1;
  if (MTAFindCTXByName("outdispatch", &outdispatch) != NOERROR) return NOERROR;
  if (final_notice) {
    if (ts->batchCount == 0) return NOERROR;
    // The last notice flushes a partial batch: with 3 of 7 counted, the count is set to 7, the
    // increment makes it 8, and the test below lets the post through.
    ts->batchCount = ts->batchSize;
  }
  ++ts->batchCount;
  if (ts->batchCount < ts->batchSize) return NOERROR;
  ts->batchCount = 0;
  QSTATUS s = MTAPutMsg(ts->ctx, MTAGetParentMQ(ts->ctx), QCMD_OUTB_PENDING_OCH, 0, nullptr);
  if (s != NOERROR) SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "MTAPutMsg");
  return s;
}

// Joins with one separator: "mail" and "a.qdt" give "mail/a.qdt", a directory already ending in a
// slash or backslash gets no second one, and an empty directory leaves the name alone.
std::string OCBuildPathName(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return (last == '/' || last == '\\') ? dir + name : dir + "/" + name;
}

namespace {

// State of one search: ids is the caller's list, and found also counts the match that no longer
// fitted.
struct SearchCollect {
  std::vector<QDBNoteId>* ids;
  u32 found;
};

QSTATUS collect(void* ctx, QDBNoteId id, u16 match_flags) {
  auto* c = static_cast<SearchCollect*>(ctx);
  // Other flag values pass over the note but let the search go on.
  if (match_flags != QDB_SEARCH_MATCH) return NOERROR;
  ++c->found;
  if (c->ids->size() == OC_SCAN_MAX) return WQ_SEARCH_FULL;  // one past the list: more wait
  c->ids->push_back(id);
  return NOERROR;
}

// Splits the names at commas and semicolons, trims spaces and gives each name manager access, so
// "a; b,,c" adds a, b and c. The list is stored once, after every name went in; an error leaves
// the stored one unchanged.
QSTATUS add_admins(QDBDatabase db, const std::string& admins) {
  QDBAcl acl = 0;
  QSTATUS s = QDBDbReadACL(db, &acl);
  if (s != NOERROR) return s;
  std::size_t at = 0;
  // Equality is allowed because a trailing separator puts at on the size, where substr gives an
  // empty name instead of throwing.
  while (s == NOERROR && at <= admins.size()) {
    const std::size_t end = admins.find_first_of(",;", at);
    std::string name = admins.substr(at, end == std::string::npos ? std::string::npos : end - at);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) {
      s = QDBAclAddEntry(acl, name.c_str(), QDB_ACCESS_MANAGER, 0);
      // A name already listed, perhaps through the template, must not stop the remaining ones.
      if (s == ERR_ACL_DUPLICATE) s = NOERROR;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (s == NOERROR) s = QDBDbStoreACL(db, acl, 0);
  QDBAclFree(acl);
  return s;
}

}  // namespace

// Fills ids with at most OC_SCAN_MAX matches. A found greater than the list's size tells the
// caller that more are waiting; on an error the list is empty and found is 0.
QSTATUS OCSearchQDB(QDBDatabase db, const char* formula, std::vector<QDBNoteId>* ids,
                   u32* found, QDBNoteId after) {
  ids->clear();
  *found = 0;
  FormulaId f = FORMULA_NONE;
  u16 offset = 0;
  QSTATUS s = FormulaCompile(formula, &f, &offset);
  if (s != NOERROR) return s;
  SearchCollect c{ids, 0};
  s = QDBSearchAfter(db, f, QDB_CLASS_DOCUMENT, after, collect, &c);
  // The full status is collect's own way to stop the search, so it counts as success when a match
  // was left over.
  if (s == WQ_SEARCH_FULL && c.found > ids->size()) s = NOERROR;
  // Freed before the status is tested, so both outcomes release the formula.
  FormulaFree(f);
  if (s != NOERROR) {
    ids->clear();
    return s;
  }
  *found = c.found;
  return NOERROR;
}

// On success the caller receives the open handle and must close it. On failure retdb stays 0, and
// a database that was created is deleted again.
QSTATUS OCCreateDbFromTemplate(OCTaskState* ts, const OCDbCreateParams& p, QDBDatabase* retdb) {
  *retdb = 0;
  const std::string tpl = OCBuildPathName(p.templateDir, p.templateName);
  const std::string path = OCBuildPathName(p.dbDir, p.dbName);
  // Copies the design, the information (template class moved to "inherits from", the title),
  // the icon's $TITLE and the access list, leaving nothing behind on failure.
  QSTATUS s = QDBDbCreateFromTemplate(tpl.c_str(), path.c_str(), p.title.c_str(), p.dbClass);
  if (s != NOERROR) return SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "QDBDbCreateFromTemplate"), s;
  QDBDatabase db = 0;
  s = QDBDbOpen(path.c_str(), &db);
  if (s != NOERROR) {
    QDBDbDelete(path.c_str());
    return SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "QDBDbOpen"), s;
  }
  s = add_admins(db, p.admins);
  if (s == NOERROR && MTAStricmp(p.templateName.c_str(), "smtpbox.qdt") == 0) {
    QDBReplication rep{};
    s = QDBDbReplicationGet(db, &rep);
    if (s == NOERROR) {
      // Adds the bit to the flags copied from the template and keeps the others.
      rep.flags = static_cast<u16>(rep.flags | 0x80);
      rep.cutoff_days = 3;
      s = QDBDbReplicationSet(db, &rep);
    }
  }
  if (s != NOERROR) {
    SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "QDBDbStoreACL");
    // The handle is closed before its file is deleted.
    QDBDbClose(db);
    QDBDbDelete(path.c_str());
    return s;
  }
  *retdb = db;
  return NOERROR;
}

QSTATUS OCLogFileSystemError(OCTaskState* ts, const char* name, unsigned long error) {
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, 0, OC_MSG_FILE_SYSTEM, error, name);
  return NOERROR;
}

// Rebinds an open note to db with a new identity and no note id. The steps stop at the first error
// but earlier ones are not undone, so the note should not be stored after a failure.
QSTATUS CHAssignNoteToDb(QDBNote note, QDBDatabase db) {
  QDBNoteIdentity oid{};
  QSTATUS s = QDBDbNewIdentity(db, &oid);
  // Only this status has its failure and logged bits cleared; the later ones are returned as they
  // come.
  if (s != NOERROR) return static_cast<QSTATUS>(s & ~(OC_MSG_FAILURE | OC_LOGGED));
  const QDBNoteId none = QDB_NO_NOTE;
  s = QDBNoteSetInfo(note, QDB_NOTE_IDENTITY, &oid);
  if (s == NOERROR) s = QDBNoteSetInfo(note, QDB_NOTE_ID, &none);
  if (s == NOERROR) s = QDBNoteSetInfo(note, QDB_NOTE_DATABASE, &db);
  return s;
}

// Tries the two database classes in turn and returns at the first that works from creation to
// close; otherwise the last error is returned. Since a failed attempt is deleted and repeated with
// the next class, make and extra can run twice and must bear that. A null extra is skipped.
QSTATUS OCEncapCreateDb(const std::string& path, OCEncapMakeNote make, void* value,
                       OCEncapExtra extra, void* extra_value) {
  QSTATUS last = NOERROR;
  for (u16 db_class : {static_cast<u16>(0xFF0D), static_cast<u16>(0xFF0A)}) {
    last = QDBDbCreate(path.c_str(), db_class, FALSE);
    if (last != NOERROR) continue;
    QDBDatabase db = 0;
    last = QDBDbOpen(path.c_str(), &db);
    if (last == NOERROR) {
      char info[QDB_INFO_SIZE] = {};
      QDBDbInfoModify(info, QDB_INFO_TITLE, ("Encapsulated Note " + path).c_str());
      last = QDBDbInfoSet(db, info);
      QDBNote note = 0;
      if (last == NOERROR) last = make(db, value, &note);
      if (last == NOERROR && extra != nullptr) last = extra(extra_value, db, note);
      if (last == NOERROR) last = QDBNoteUpdate(note, QDB_STORE_FORCE);
      // The note may exist even when a later step failed, and it has to be closed before its
      // database.
      if (note != 0) QDBNoteClose(note);
      const QSTATUS closed = QDBDbClose(db);
      // A close error counts only if nothing failed earlier, so the first cause is kept.
      if (last == NOERROR) last = closed;
    }
    if (last == NOERROR) return NOERROR;
    QDBDbDelete(path.c_str());
  }
  return last;
}
