// Batches: the messages of a batch are booked together, once what they stored is durable.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "mta/ich/ich.h"
#include "mta/runtime/smls.h"

// The batch keeps finished messages by value: a message is a record of handles.
static_assert(std::is_trivially_copyable_v<WQMSG>);

namespace {

// A relay copy needs no memory: it is held until its message is booked, and settled by the
// message's stored status when the booking fails (ICFinishRelayCopies).
void RememberStored(ICHSTATE* h, const ICBATCHENTRY& e) {
  for (const std::string& source : e.note_sources) h->stored_before.insert(source);
}

ICBATCHENTRY TakeEntry(ICMSGSTATE* m) {
  ICBATCHENTRY e;
  e.queue_id = m->queue_id != nullptr ? m->queue_id : "";
  e.note_sources = std::move(m->note_sources);
  e.relayed = m->relayed;
  e.relay_copy = m->relay_copy;
  m->note_sources.clear();
  m->relayed = false;
  m->relay_copy = 0;
  return e;
}

bool SyncDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void ICWriteTracking(ICHSTATE* h) {
  if (SMLSMsgtWriteHeld(&h->batch.tracking) != NOERROR) {
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                     "Message tracking records could not be written");
  }
}

void ICBatchAdd(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  h->batch.msgs.push_back(*m->msg);
  std::memset(m->msg, 0, sizeof *m->msg);  // the batch holds the message now
  h->batch.entries.push_back(TakeEntry(m));
}

void ICBatchForget(ICHSTATE* h) {
  ICMSGSTATE* m = &h->m;
  WQSCloseMsg(m->msg);
  const ICBATCHENTRY e = TakeEntry(m);
  RememberStored(h, e);
  ICFinishRelayCopies(h, {e}, false);
}

QSTATUS ICEndBatch(ICHSTATE* h) {
  ICBATCH& b = h->batch;
  QSTATUS st = NOERROR;
  if (b.mail_owed && h->m.mail_file != QDB_NONE) {
    st = QDBDbSync(h->m.mail_file);
    if (st != NOERROR) ICTrace(h, st, "QDBDbSync() ");
  }
  if (st == NOERROR && b.outq_owed && h->outq_open) {
    st = QDBDbSync(h->outq.hDB);
    if (st != NOERROR) ICTrace(h, st, "QDBDbSync() ");
  }
  b.mail_owed = b.outq_owed = false;
  ICWriteTracking(h);
  if (st == NOERROR && !b.msgs.empty()) {
    st = WQInbStoreMessages(b.msgs.data(), static_cast<u32>(b.msgs.size()));
    if (st != NOERROR) ICTrace(h, st, "WQInbStoreMessages() ");
  } else if (st != NOERROR) {
    // Not on the disk for sure: no status may say it is. The messages stay waiting.
    for (WQMSG& msg : b.msgs) WQSCloseMsg(&msg);
  }
  for (const ICBATCHENTRY& e : b.entries) {
    if (st != NOERROR) {
      RememberStored(h, e);
    } else {
      for (const std::string& source : e.note_sources) h->stored_before.erase(source);
    }
  }
  if (st != NOERROR && !b.entries.empty()) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                     "%d converted messages could not be booked; they are converted again",
                     static_cast<int>(b.entries.size()));
  }
  ICFinishRelayCopies(h, b.entries, st == NOERROR);
  // Only once the batch is booked, and only when no other writer has run it meanwhile.
  if (h->outq_open) QDBDbRunOwedCheckpoint(h->outq.hDB);
  b.msgs.clear();
  b.entries.clear();
  return st;
}

QSTATUS ICFindStoredNotes(ICHSTATE* h, WQQUEUE* queue) {
  // The queue ids of the waiting messages: only their notes matter.
  struct Scan {
    std::unordered_set<std::string> waiting;
    std::unordered_set<std::string>* found;
  } scan{{}, &h->stored_before};
  const char* queue_items[] = {WQMsgID, WQMsgStatus};
  QSTATUS st = QDBDbScanSummaryItems(
      queue->hDB, QDB_CLASS_DOCUMENT, queue_items, 2,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* id = QDBSummaryFind(note, WQMsgID);
        const QDBSummaryItem* status = QDBSummaryFind(note, WQMsgStatus);
        if (id == nullptr || id->type != QDB_TYPE_TEXT || id->length == 0 || status == nullptr ||
            status->type != QDB_TYPE_NUMBER || status->length < sizeof(double)) {
          return NOERROR;
        }
        double value = 0;
        std::memcpy(&value, status->data, sizeof value);
        if (value == WQ_STATUS_INB_PENDING || value == WQ_STATUS_INB_RETRY) {
          static_cast<Scan*>(ctx)->waiting.emplace(reinterpret_cast<const char*>(id->data),
                                                   id->length);
        }
        return NOERROR;
      },
      &scan);
  if (st != NOERROR) {
    ICTrace(h, st, "QDBDbScanSummaryItems() ");
    return st;
  }
  if (scan.waiting.empty()) return NOERROR;
  const char* mail_items[] = {ICH_ITEM_NOTE_SOURCE};
  st = QDBDbScanSummaryItems(
      h->m.mail_file, QDB_CLASS_DOCUMENT, mail_items, 1,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* item = QDBSummaryFind(note, ICH_ITEM_NOTE_SOURCE);
        if (item == nullptr || item->type != QDB_TYPE_TEXT || item->length == 0) return NOERROR;
        const std::string source(reinterpret_cast<const char*>(item->data), item->length);
        auto* s = static_cast<Scan*>(ctx);
        if (s->waiting.count(source.substr(0, source.rfind('#'))) != 0) s->found->insert(source);
        return NOERROR;
      },
      &scan);
  if (st != NOERROR) ICTrace(h, st, "QDBDbScanSummaryItems() ");
  return st;
}

void ICMarkRun(ICHSTATE* h, const std::string& directory) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += ICH_RUN_MARKER;
  h->run_marker = path;
  // A marker that is there already was left by an inxlat that did not shut down: what it
  // stored is looked for. The marker then names this process, so that only its owner's
  // shut-down removes it.
  h->recover = ::access(path.c_str(), F_OK) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    h->recover = true;
    SMLSQuickLogText(SMLS_WARNING, SMLS_LEVEL_MINIMAL, h->ctx, 0, "Cannot create %s: %s",
                     path.c_str(), std::strerror(errno));
    return;
  }
  const std::string pid = std::to_string(::getpid());
  const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || !SyncDirectory(path)) h->recover = true;
}

void ICUnmarkRun(ICHSTATE* h) {
  if (h->run_marker.empty()) return;
  char text[32] = "";
  const int fd = ::open(h->run_marker.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    text[n > 0 ? n : 0] = 0;
    ::close(fd);
    if (std::to_string(::getpid()) == text) ::unlink(h->run_marker.c_str());
  }
  h->run_marker.clear();
}
