// outworker's journal of what its peers took (mta/osc/oscsent.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mta/osc/osh.h"
#include "mta/osc/oscsent.h"
#include "mta/runtime/smls.h"
#include "platform/db/db.h"

// Records delivered recipients in an append-only file whose path comes from the queue's path and
// the task name. The descriptor in s->sent_fd ties the functions together: open sets it, and -1
// makes append return false and sync do nothing. Appended records are sure to survive a system
// crash only after a successful sync, which is a separate call so that one can cover many appends.
QSTATUS OSHSentJournalOpen(OSHSESSION* s, const char* task_name) {
  s->sent_fd = -1;
  char queue[1024] = "";
  QSTATUS st = QDBDbPathName(s->queue.hDB, queue, sizeof queue);
  if (st != NOERROR) return st;
  const std::string path = OSCSentJournalPath(queue, task_name);
  s->sent_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (s->sent_fd < 0) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, s->ctx, 0,
                     "The journal %s cannot be opened (%s): what the peers take is stored in "
                     "the queue at once instead",
                     path.c_str(), std::strerror(errno));
    return ERR_FILE_MISSING;
  }
  return NOERROR;
}

void OSHSentJournalClose(OSHSESSION* s) {
  if (s->sent_fd >= 0) close(s->sent_fd);
  s->sent_fd = -1;
}

// True means that nothing is left to store elsewhere, which includes a message without sent
// recipients. False tells the caller to store the outcome in the queue.
bool OSHSentJournalAppend(OSHSESSION* s) {
  if (s->sent_fd < 0 || s->msg.pMRec == nullptr) return false;
  std::vector<OSCSENTREC> records;
  const u16 count = WQGetRecipientCount(&s->msg, nullptr);
  for (u16 i = 0; i < count; ++i) {
    const auto* e = static_cast<const WQMRECRECIP*>(DAGetEntry(s->msg.pRecipArray, i));
    if (e == nullptr || e->Data.dwStatus != WQ_RECIP_SENT) continue;
    OSCSENTREC r{OSC_SENT_MAGIC, s->msg.pMRec->MsgID, e->RecipIndex, 0, 0};
    // The check is computed before its own field is filled in.
    r.Check = OSCSentCheck(r);
    records.push_back(r);
  }
  if (records.empty()) return true;
  const std::size_t bytes = records.size() * sizeof(OSCSENTREC);
  // One write carries the whole batch. A short write fails all of it, even records that did reach
  // the file.
  const ssize_t wrote = write(s->sent_fd, records.data(), bytes);
  if (wrote == static_cast<ssize_t>(bytes)) return true;
  // A part of a record left behind fails its check when read.
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, s->ctx, 0,
                   "The journal of what the peers took cannot be written (%s): stored in the "
                   "queue at once instead",
                   wrote < 0 ? std::strerror(errno) : "a short write");
  return false;
}

void OSHSentJournalSync(OSHSESSION* s) {
  if (s->sent_fd < 0) return;
  // A failure is logged but not reported to the caller.
  if (fdatasync(s->sent_fd) != 0) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, s->ctx, 0,
                     "The journal of what the peers took cannot be synced (%s)",
                     std::strerror(errno));
  }
}
