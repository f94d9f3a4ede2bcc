// Writing a note's queue messages so that the outbound side never sees a half-built one: each
// is stored with WQMsgStatus 14 while it is built, without waiting for the disk, and the batch
// of converted notes releases them together (och_release.cpp).
#include <chrono>
#include <cstring>
#include <thread>

#include "mta/och/och.h"
#include "mta/runtime/smls.h"

namespace {

QSTATUS trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
  return s;
}

u32 report_flags(const OCMsgState& m) {
  // Housekeeping reads bit 0 as a delivery report asked for, bit 1 as a trace report.
  u32 flags = 0;
  if (m.deliveryReport != 0) flags |= WQ_REPORT_DELIVERY;
  if (m.traceReport != 0) flags |= WQ_REPORT_TRACE;
  return flags;
}

QSTATUS append_route(WQMSG* msg, const OCRoute& r) {
  return WQOutbAppendRecipientsList(msg, r.rfc822.data(), static_cast<u16>(r.rfc822.size()),
                                    r.nextHop.data(), static_cast<u16>(r.nextHop.size()),
                                    r.noteAddress.data(), static_cast<u16>(r.noteAddress.size()),
                                    r.recipientFlag, 0);
}

QSTATUS note_id(const OCUniqueMsg* u, QDBNoteId* id) {
  *id = u->msg.Info.State.NoteID;
  if (*id == QDB_NO_NOTE && u->msg.hNote != 0) return QDBNoteGetInfo(u->msg.hNote, QDB_NOTE_ID, id);
  return NOERROR;
}

// The batch takes a finished message; the unique message keeps its id text only.
void take_message(OCUniqueMsg* u, OCConvertedNote* note) {
  note->unsaved.push_back(u->msg);
  WQMSG left{};
  std::memcpy(left.szMsgID, u->msg.szMsgID, sizeof left.szMsgID);
  u->msg = left;
}

// A clone finished in memory, not yet in the batch.
bool finished_clone(const OCUniqueMsg* u) { return u->isClone != 0 && u->msg.hNote != 0; }

// A note's only queue message, finished and kept in memory: the release saves it with the
// batch's others in one transaction (a store per message costs its own commit and pages).
QSTATUS defer_single(OCTaskState* ts, OCUniqueMsg* b) {
  QSTATUS s = WQSSetDWORD(&b->msg, 1, WQMsgStatus, WQ_STATUS_BUILDING);
  if (s == NOERROR) s = WQOutbFinishMessage(&b->msg);
  if (s == NOERROR) s = OCTrackUniqueMsg(ts, b);
  if (s != NOERROR) {
    WQOutbDiscardMessage(&b->msg);
    b->hasQueueMsg = 0;
    return trace(ts, s, "OCUpdateUniqueMsgs");
  }
  OCConvertedNote note;
  note.noteId = ts->msg.noteId;
  take_message(b, &note);
  ts->msg.released = 1;
  ts->converted.push_back(std::move(note));
  return NOERROR;
}

}  // namespace

QSTATUS OCInitWQ(OCTaskState* ts) {
  if (WQOutbOpenMessageQueue(&ts->queue) != NOERROR) return ERR_OC_WQ_OPEN;
  ts->queueOpen = 1;
  return NOERROR;
}

QSTATUS OCFreeWQ(OCTaskState* ts) {
  if (ts->queueOpen == 0) return NOERROR;
  ts->queueOpen = 0;
  return WQOutbCloseMessageQueue(&ts->queue) == NOERROR ? NOERROR : ERR_OC_WQ_CLOSE;
}

QSTATUS OCWriteUniqueMsgInfoToWQ(OCTaskState* ts, OCUniqueMsg* u) {
  const OCMsgState& m = ts->msg;
  const i32 retries = ts->config->SMTPRetryAttempts + 1;
  u->stateFlags = report_flags(m);
  WQSetMsgStateInfo(&u->msg, m.noteId, 0, 0, 0, static_cast<u16>(retries > 0 ? retries : 1),
                    u->stateFlags);
  QSTATUS s = WQOutbSetMsgIDStr(&u->msg, &u->queueMsgId);
  if (s != NOERROR) return trace(ts, s, "WQOutbSetMsgIDStr");
  OCMakeMessageIDStr(ts, u);
  s = OCAppendReceivedHeader(ts, u);
  if (s != NOERROR) trace(ts, s, "OCAppendReceivedHeader");
  return s;
}

QSTATUS OCSTATIncMsgSize(OCTaskState* ts, OCUniqueMsg* u, u32 length, bool body) {
  OCMsgState& m = ts->msg;
  ts->msgSize += length;
  if (body) {
    m.bodyBytes += length;
  } else {
    u->headerBytes += length;
  }
  const auto limit = static_cast<u32>(ts->config->SMTPMaxOutbMsgSize > 0 ? ts->config->SMTPMaxOutbMsgSize : 0);
  if (limit != 0 && static_cast<std::uint64_t>(m.bodyBytes) + u->headerBytes > limit) {
    m.ndrReason = ERR_OC_TOO_LARGE;
    return static_cast<QSTATUS>(ERR_OC_TOO_LARGE | OC_MSG_FAILURE);
  }
  return NOERROR;
}

QSTATUS OCWQOutbAppendSMTPBodyHeader(OCTaskState* ts, OCUniqueMsg* u, const void* text,
                                    u32 length) {
  QSTATUS s = OCSTATIncMsgSize(ts, u, length, false);
  if (s != NOERROR) return s;
  return WQAppendSMTPHeader(&u->msg, text, length);
}

QSTATUS OCWQOutbAppendSMTPBody(OCTaskState* ts, OCUniqueMsg* u, const void* text, u32 length) {
  QSTATUS s = OCSTATIncMsgSize(ts, u, length, true);
  if (s != NOERROR) return s;
  // A body comes in many small appends: the status line, the quit and the task's liveness
  // are looked at in steps of 64 KB of it (and at its first bytes), and before every retry.
  const unsigned long bytes = ts->msg.bodyBytes;
  const bool step = bytes == length || (bytes - length) / 65536 != bytes / 65536;
  if (step) SMLSSetStatus(ts->ctx, "", OC_MSG_CONVERTING, ts->msg.msgId, bytes);
  // An append takes all of its bytes or none, so it may be tried again; a disk that stays full
  // ends the task after a bounded wait instead of spinning.
  u32 wait_ms = 100;
  for (int attempt = 1;; ++attempt) {
    if (step || attempt > 1) {
      s = OCMTAStatusUpdate(ts);
      if (s != NOERROR) return trace(ts, s, "OCMTAStatusUpdate");
    }
    s = WQAppendSMTPBody(&u->msg, text, length);
    if (s == NOERROR) return NOERROR;
    if (attempt == OC_APPEND_TRIES) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    wait_ms = wait_ms * 2 > 5000 ? 5000 : wait_ms * 2;
  }
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ts->ctx, static_cast<QSTATUS>(s & ~OC_LOGGED),
                   "Unable to write the body of message %s to the outbound queue after %d tries",
                   ts->msg.msgId, OC_APPEND_TRIES);
  return static_cast<QSTATUS>(ERR_OC_FILE_SYSTEM | OC_LOGGED);
}

QSTATUS OCSaveBaseUniqueMsg(OCTaskState* ts, OCUniqueMsg* b) {
  QSTATUS s = WQSSetDWORD(&b->msg, 1, WQMsgStatus, WQ_STATUS_BUILDING);
  if (s != NOERROR) return trace(ts, s, "WQSSetDWORD");
  // Closes the three streams and stores the message: the clones are copies of the stored note.
  s = WQOutbCloseMessageRelaxed(&b->msg);
  if (s != NOERROR) trace(ts, s, "WQOutbCloseMessage");
  return s;
}

QSTATUS OCDeleteWQStreamAttachment(WQMSG* msg, const char* name) {
  QDBItemBlock item{};
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS s = QDBItemInfo(msg->hNote, WQSFileItem, &item, nullptr, &value, &length);
  while (s == NOERROR) {
    u32 id = 0;
    const void* p = OSLockBlock(value);
    if (p != nullptr && WQSFindFileObject(p, length, name, &id) == NOERROR && id != 0) {
      return QDBItemDeleteByBlock(msg->hNote, item);
    }
    s = QDBItemInfoNext(msg->hNote, item, WQSFileItem, &item, nullptr, &value, &length);
  }
  return s == ERR_NO_SUCH_ITEM ? NOERROR : s;
}

QSTATUS OCCloneUniqueMsgs(OCTaskState* ts, OCUniqueMsg* u, OCUniqueMsg* b) {
  const OCMsgState& m = ts->msg;
  QSTATUS s = WQCloneOutbMessageUnstored(&ts->queue, &b->msg, &u->msg);
  if (s != NOERROR) return trace(ts, s, "WQCloneOutbMessageUnstored");
  u->isClone = 1;
  s = WQSSetDWORD(&u->msg, 1, WQMsgStatus, WQ_STATUS_BUILDING);
  if (s == NOERROR && m.isReport == 0) {
    s = WQOutbAddFromItem(&u->msg, m.envelopeFrom.data(), static_cast<u32>(m.envelopeFrom.size()));
  }
  // Every recipient of the set, not only the one that created it.
  for (std::size_t i = 0; s == NOERROR && i < u->pendingRoutes.size(); ++i) {
    s = append_route(&u->msg, u->pendingRoutes[i]);
  }
  if (s == NOERROR) s = WQSDeleteMsgObject(&u->msg, WQMsgID);
  if (s == NOERROR) s = WQOutbSetMsgIDStr(&u->msg, &u->queueMsgId);
  if (s != NOERROR) return trace(ts, s, "OCCloneUniqueMsgs");
  OCMakeMessageIDStr(ts, u);
  s = WQSDeleteDataStream(&u->msg, WQBodyHeader);
  if (s == NOERROR) s = OCDeleteWQStreamAttachment(&u->msg, "WQBodyHeader0");
  if (s == NOERROR) s = WQSInitDataStream(&u->msg, WQBodyHeader, &u->msg.Streams[WQ_BODYHEADER]);
  if (s != NOERROR) return s;
  u->headerBytes = 0;
  s = OCAppendReceivedHeader(ts, u);
  if (s != NOERROR) return trace(ts, s, "OCAppendReceivedHeader");
  s = OCCommitHeadersToUniqueMsg(ts, u);
  if (s == ERR_OC_NON_ASCII) {
    QSTATUS d = WQSAppendDataStreamBlock(&u->msg, &u->msg.Streams[WQ_BODYHEADER],
                                         WQS_STREAM_DISCARD, nullptr, 0);
    return d != NOERROR ? trace(ts, d, "WQSAppendDataStreamBlock") : ERR_OC_NON_ASCII;
  }
  if (s != NOERROR) return s;
  s = WQSAppendDataStreamBlock(&u->msg, &u->msg.Streams[WQ_BODYHEADER], WQS_STREAM_CLOSE, nullptr, 0);
  if (s != NOERROR) trace(ts, s, "WQSAppendDataStreamBlock");
  return s;
}

QSTATUS OCUpdateUniqueMsgs(OCTaskState* ts, bool commit, bool nonAscii) {
  OCMsgState& m = ts->msg;
  OCUniqueMsg* b = OCScanUniqueMsgList(ts, true);
  if (b == nullptr) return NOERROR;
  if (!commit) {
    QSTATUS s = WQOutbDiscardMessage(&b->msg);
    b->hasQueueMsg = 0;
    if (s != NOERROR) trace(ts, s, "WQOutbDiscardMessage");
    return s;
  }
  if (m.uniqueCount == 1 && !nonAscii) return defer_single(ts, b);
  const u32 leftovers_before = ts->leftoverScanNeeded;
  QSTATUS s = OCSaveBaseUniqueMsg(ts, b);
  if (s != NOERROR) {
    WQSFreeMsgStore(&b->msg);
    return s;
  }
  ts->leftoverScanNeeded = 1;
  OCConvertedNote note;
  note.noteId = m.noteId;
  QDBNoteId base_id = QDB_NO_NOTE;
  bool delete_base = false;
  for (OCUniqueMsg* u = m.uniqueList; s == NOERROR && u != nullptr; u = u->next) {
    if (u->hasQueueMsg == 0) {
      s = OCCloneUniqueMsgs(ts, u, b);
      if (s == ERR_OC_NON_ASCII) {
        // The copy whose Bcc line cannot be written is dropped; its recipient is reported.
        const QDBNoteId id = u->msg.Info.State.NoteID;
        WQDiscardClonedMessage(&u->msg);
        if (id != QDB_NO_NOTE) QDBNoteDelete(ts->queue.hDB, id, QDB_DELETE_NO_STUB);
        s = NOERROR;
        continue;
      }
      // A clone is saved with the batch's messages; but before the base goes, when it must
      // (the clone's blocks are the base's until the clone is saved).
      if (s == NOERROR) {
        s = nonAscii ? WQCloseClonedMessageRelaxed(&u->msg) : WQFinishClonedMessage(&u->msg);
      }
      if (s != NOERROR) {
        WQDiscardClonedMessage(&u->msg);
        break;
      }
      u->hasQueueMsg = 1;
    }
    if (finished_clone(u)) {
      s = OCTrackUniqueMsg(ts, u);  // its id comes with the batch's save
      continue;
    }
    QDBNoteId id = QDB_NO_NOTE;
    s = note_id(u, &id);
    if (s != NOERROR) break;
    if (u == b) base_id = id;
    if (u == b && nonAscii) {
      delete_base = true;
    } else {
      note.queueMsgs.push_back(id);
    }
    if (s == NOERROR) s = OCTrackUniqueMsg(ts, u);
  }
  for (OCUniqueMsg* u = m.uniqueList; u != nullptr; u = u->next) {
    if (!finished_clone(u)) continue;
    if (s == NOERROR) {
      take_message(u, &note);
    } else {
      WQDiscardClonedMessage(&u->msg);
    }
  }
  if (s != NOERROR) return trace(ts, s, "OCUpdateUniqueMsgs");
  if (delete_base && base_id != QDB_NO_NOTE) {
    s = QDBNoteDelete(ts->queue.hDB, base_id, QDB_DELETE_NO_STUB);
    if (s != NOERROR) return trace(ts, s, "QDBNoteDelete");
    b->hasQueueMsg = 0;
  }
  m.released = static_cast<u32>(note.queueMsgs.size() + note.unsaved.size());
  // What this note saved is accounted for: gone, or in the batch.
  ts->leftoverScanNeeded = leftovers_before;
  if (m.released == 0) {
    m.halted = 0;
    return ERR_OC_CONVERT_ADDRESS;  // nothing left to send: the note fails with its record
  }
  // Released with the batch, once they are durable and the note is marked converted.
  ts->converted.push_back(std::move(note));
  return NOERROR;
}
