// Batches: the messages of a batch are booked together, once what they stored is durable.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "mta/ich/ich.h"
#include "mta/runtime/smls.h"
#include "platform/mail/mail.h"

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

namespace {

// The booking thread's part: the list's commits made durable, then its statuses stored in one
// synced transaction, then the checkpoints the lane's outbound queue owes. It logs nothing of
// its own: the converting thread traces what failed when it settles the booking.
void Book(ICBOOKING* b) {
  QSTATUS st = NOERROR;
  if (b->mail_sync != QDB_NONE) {
    st = QDBDbSync(b->mail_sync);
    if (st != NOERROR) b->failed_call = "QDBDbSync() ";
  }
  if (st == NOERROR && b->outq_sync) {
    st = QDBDbSync(b->outq.hDB);
    if (st != NOERROR) b->failed_call = "QDBDbSync() ";
  }
  if (st == NOERROR && !b->msgs.empty()) {
    st = WQInbStoreMessages(b->msgs.data(), static_cast<u32>(b->msgs.size()));
    if (st != NOERROR) b->failed_call = "WQInbStoreMessages() ";
  } else if (st != NOERROR) {
    // Not on the disk for sure: no status may say it is. The messages stay waiting.
    for (WQMSG& msg : b->msgs) WQSCloseMsg(&msg);
  }
  // Only once the list is booked, and only when no other writer has run it meanwhile.
  if (b->outq.hDB != QDB_NONE) QDBDbRunOwedCheckpoint(b->outq.hDB);
  b->status = st;
  b->done.store(true, std::memory_order_release);
}

QSTATUS Settle(ICHSTATE* h, ICBOOKING* b) {
  if (b->thread.joinable()) b->thread.join();
  const QSTATUS st = b->status;
  if (st != NOERROR && b->failed_call != nullptr) ICTrace(h, st, b->failed_call);
  for (const ICBATCHENTRY& e : b->entries) {
    if (st != NOERROR) {
      RememberStored(h, e);
    } else {
      for (const std::string& source : e.note_sources) h->stored_before.erase(source);
    }
  }
  if (st != NOERROR && !b->entries.empty()) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, 0,
                     "%d converted messages could not be booked; they are converted again",
                     static_cast<int>(b->entries.size()));
  }
  ICFinishRelayCopies(h, b->entries, st == NOERROR, b->outq.hDB != QDB_NONE ? &b->outq : nullptr);
  if (st != NOERROR) h->booking_failed = true;
  return st;
}

void CloseLane(ICHSTATE* h, ICLANE* lane) {
  if (lane->outq_open) {
    const QSTATUS st = WQOutbCloseMessageQueue(&lane->outq);
    if (st != NOERROR) ICTrace(h, st, "WQOutbCloseMessageQueue() ");
  }
  lane->outq_open = false;
  lane->outq = WQQUEUE{};
  if (lane->mail_file != QDB_NONE) {
    const QSTATUS st = MailCloseMessageFile(lane->mail_file);
    if (st != NOERROR) {
      ICTrace(h, st, "MailCloseMessageFile() ");
      ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_CLOSE_FILE);
    }
  }
  lane->mail_file = QDB_NONE;
  lane->queue = nullptr;
}

}  // namespace

void ICPollBooking(ICHSTATE* h) {
  if (h->booking != nullptr && h->booking->done.load(std::memory_order_acquire)) ICWaitBooking(h);
}

QSTATUS ICWaitBooking(ICHSTATE* h) {
  if (h->booking == nullptr) return NOERROR;
  const QSTATUS st = Settle(h, h->booking.get());
  h->booking.reset();
  return st;
}

QSTATUS ICEndBatch(ICHSTATE* h) {
  const QSTATUS before = ICWaitBooking(h);
  ICBATCH& batch = h->batch;
  ICWriteTracking(h);
  if (batch.msgs.empty() && batch.entries.empty() && !batch.mail_owed && !batch.outq_owed) return before;
  auto b = std::make_unique<ICBOOKING>();
  b->msgs = std::move(batch.msgs);
  b->entries = std::move(batch.entries);
  if (batch.mail_owed) b->mail_sync = h->m.mail_file;
  if (h->outq_open) b->outq = h->outq;
  b->outq_sync = batch.outq_owed && h->outq_open;
  batch.msgs.clear();
  batch.entries.clear();
  batch.mail_owed = batch.outq_owed = false;
  if (h->booking_failed) {
    // Its commits came after a sync that failed: none of them is taken as durable.
    for (WQMSG& msg : b->msgs) WQSCloseMsg(&msg);
    b->status = ERR_DB_IO;
    b->done.store(true, std::memory_order_release);
  } else {
    try {
      b->thread = std::thread(Book, b.get());
    } catch (const std::exception&) {
      Book(b.get());  // no thread to be had: booked here
    }
  }
  h->booking = std::move(b);
  return before;
}

void ICSwitchLane(ICHSTATE* h) {
  ICLANE& spare = h->spare_lane;
  if (spare.queue == nullptr) {
    if (!h->spare_inbound_open) {
      const QSTATUS st = WQInbOpenMessageQueue(&h->spare_inbound);
      if (st != NOERROR) {
        ICTrace(h, st, "WQInbOpenMessageQueue() ");
        return;  // one lane: the booking and the next list share its handles
      }
      h->spare_inbound_open = true;
    }
    spare.queue = &h->spare_inbound;
  }
  std::swap(h->m.queue, spare.queue);
  std::swap(h->m.mail_file, spare.mail_file);
  std::swap(h->outq, spare.outq);
  std::swap(h->outq_open, spare.outq_open);
}

QSTATUS ICOpenLaneMail(ICHSTATE* h) {
  if (h->m.mail_file != QDB_NONE) return NOERROR;
  const QSTATUS st = MailOpenMessageFile("MAIL.BOX", &h->m.mail_file);
  if (st != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, h->ctx, st, st, "MAIL.BOX");
    ICTrace(h, st, "MailOpenMessageFile() ");
    h->m.mail_file = QDB_NONE;
  }
  return st;
}

void ICCloseLanes(ICHSTATE* h, WQQUEUE* queue) {
  ICLANE current{h->m.queue, h->m.mail_file, h->outq, h->outq_open};
  // A handle whose sync failed takes no more writes: it is closed, and opened anew.
  if (!h->booking_failed) {
    h->kept_mail[0] = std::exchange(current.mail_file, QDB_NONE);
    h->kept_mail[1] = std::exchange(h->spare_lane.mail_file, QDB_NONE);
  }
  CloseLane(h, &current);
  CloseLane(h, &h->spare_lane);
  h->m.mail_file = QDB_NONE;
  h->outq = WQQUEUE{};
  h->outq_open = false;
  h->m.queue = queue;
  // A handle whose sync failed takes no more writes: the next run opens the second lane anew.
  if (h->booking_failed) ICCloseSpareInbound(h);
  h->booking_failed = false;
}

void ICTakeKeptMail(ICHSTATE* h) {
  if (h->m.mail_file == QDB_NONE) h->m.mail_file = std::exchange(h->kept_mail[0], QDB_NONE);
  if (h->spare_lane.mail_file == QDB_NONE) {
    h->spare_lane.mail_file = std::exchange(h->kept_mail[1], QDB_NONE);
  }
}

void ICCloseKeptMail(ICHSTATE* h) {
  for (QDBDatabase& mail : h->kept_mail) {
    if (mail == QDB_NONE) continue;
    const QSTATUS st = MailCloseMessageFile(mail);
    if (st != NOERROR) {
      ICTrace(h, st, "MailCloseMessageFile() ");
      ICLogMsg(h, SMLS_LEVEL_MINIMAL, ICH_ERR_CLOSE_FILE);
    }
    mail = QDB_NONE;
  }
}

void ICCloseSpareInbound(ICHSTATE* h) {
  if (h->spare_inbound_open) {
    const QSTATUS st = WQOutbCloseMessageQueue(&h->spare_inbound);
    if (st != NOERROR) ICTrace(h, st, "WQInbCloseMessageQueue() ");
  }
  h->spare_inbound_open = false;
  h->spare_inbound = WQQUEUE{};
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
