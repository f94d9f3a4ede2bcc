// The work-queue operations only hkt uses: its selection lists, the opening of both queues,
// a listed message opened with its streams, the failed-recipient index, requeue, state and
// recipients, the notification text, the move into the outbound queue, sizes, message ids.
#include <cstdio>
#include <cstring>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "mta/runtime/smtpcfg.h"

namespace {

// A status 13 left by a deletion that failed is selected again, so that the next pass
// deletes the note instead of leaving it in the queue for good.
constexpr const char* kOutbFormula =
    "((WQMsgStatus = 3) | (WQMsgStatus = 4) | (WQMsgStatus = 5) | (WQMsgStatus = 9) | "
    "(WQMsgStatus = 10) | (WQMsgStatus = 13))";
constexpr const char* kInbFormula =
    "((WQMsgStatus = 8) | (WQMsgStatus = 9) | (WQMsgStatus = 10) | (WQMsgStatus = 13))";
// Statuses 4 and 5 also match kOutbFormula, so the waiting list and the working list overlap and
// their counts must not be added together.
constexpr const char* kOutbWaitingFormula =
    "((WQMsgStatus = 1) | (WQMsgStatus = 2) | (WQMsgStatus = 4) | (WQMsgStatus = 5) | "
    "(WQMsgStatus = 12))";
// Overlaps kInbFormula in statuses 9 and 10.
constexpr const char* kInbWaitingFormula =
    "((WQMsgStatus = 6) | (WQMsgStatus = 7) | (WQMsgStatus = 9) | (WQMsgStatus = 10))";
// Status 11 appears in none of the other formulas, so a dead message is neither picked up for work
// nor counted as waiting. Both queues share this formula.
constexpr const char* kDeadFormula = "(WQMsgStatus = 11)";

QSTATUS create_list(const WQQUEUE* q, u16 capacity, const char* formula, WQMSGLIST* list,
                    u16* count) {
  MTA_ASSERT(q != nullptr);
  MTA_ASSERT(list != nullptr);
  MTA_ASSERT(count != nullptr);
  *count = 0;
  QSTATUS st = WQCreateMessageList(q, capacity, WQ_LIST_BY_FORMULA, formula, list, count);
  // An empty selection is success with a count of 0, so callers must look at the count and not
  // only at the status.
  if (st == WQ_ERR_NO_MESSAGES) {
    *count = 0;
    return NOERROR;
  }
  return st;
}

void close_streams(WQMSG* msg) {
  for (WQSDATASTREAM& s : msg->Streams) WQSCloseDataStream(&s);
}

// The recipient statuses that put a recipient into the failed index when the message as a whole
// carries no failure reason.
bool failed_state(u32 state) {
  return state == WQ_STATUS_OUTB_FAILED || state == WQ_STATUS_OUTB_LOAD_FAILED ||
         state == WQ_STATUS_FAILED_REASON || state == WQ_STATUS_FAILED;
}

// The record is cleared first, so a recipient that cannot be read leaves it empty along with the
// error code. Status and reason are cut to their low 16 bits.
QSTATUS get_recipient_info(WQMSG* msg, u16 index, HKTRECIPINFO* info, bool outbound) {
  *info = HKTRECIPINFO{};
  WQSRECIPIENT r{};
  QSTATUS st = WQSGetRecipient(msg, index, &r);
  if (st != NOERROR) return st;
  info->wState = static_cast<u16>(r.Data.dwStatus);
  info->wFailureReason = static_cast<u16>(r.Data.dwReason);
  // An outbound recipient is reported by its pPO text, an inbound one by pAddress, each with its
  // matching length.
  if (outbound) {
    info->pszAddress = r.pPO;
    info->wAddressLen = r.wPOLength;
  } else {
    info->pszAddress = r.pAddress;
    info->wAddressLen = r.wAddressLength;
  }
  return NOERROR;
}

}  // namespace

QSTATUS WQOutbHKCreateMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count) {
  return create_list(q, HKT_LIST_CAPACITY, kOutbFormula, list, count);
}
QSTATUS WQInbHKCreateMessageList(const WQQUEUE* q, WQMSGLIST* list, u16* count) {
  return create_list(q, HKT_LIST_CAPACITY, kInbFormula, list, count);
}
QSTATUS WQOutbHKCreateWaitingMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count) {
  return create_list(q, HKT_COUNT_CAPACITY, kOutbWaitingFormula, list, count);
}
QSTATUS WQInbHKCreateWaitingMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count) {
  return create_list(q, HKT_COUNT_CAPACITY, kInbWaitingFormula, list, count);
}
QSTATUS WQOutbHKCreateDeadMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count) {
  return create_list(q, HKT_COUNT_CAPACITY, kDeadFormula, list, count);
}
QSTATUS WQInbHKCreateDeadMsgList(const WQQUEUE* q, WQMSGLIST* list, u16* count) {
  return create_list(q, HKT_COUNT_CAPACITY, kDeadFormula, list, count);
}
QSTATUS WQOutbHKFreeMsgList(WQMSGLIST* list) { return WQFreeMessageList(list); }
QSTATUS WQInbHKFreeMessageList(WQMSGLIST* list) { return WQFreeMessageList(list); }

// Never created here: creating the queues is the controller's.
QSTATUS WQOutbHKOpenMessageQueue(WQQUEUE* q) { return WQOutbOpenMessageQueue(q); }
QSTATUS WQInbHKOpenMessageQueue(WQQUEUE* q) { return WQInbOpenMessageQueue(q); }

// A message that cannot be opened is not an error here: the result is NOERROR with hNote 0, so
// callers must test hNote before using the message. A stream that cannot be opened does return its
// error, after everything opened so far is closed again.
QSTATUS WQHKOpenMessageByIndex(const WQMSGLIST* list, u16 index, WQMSG* msg) {
  *msg = WQMSG{};
  if (WQSOpenMsgByIndex(list, index, msg) != NOERROR) {
    WQSCloseMsg(msg);
    msg->hNote = 0;
    return NOERROR;
  }
  // The order must match the stream indexes WQ_PREHEADER, WQ_BODYHEADER and WQ_BODY, because the
  // name at position k opens Streams[k], and the size and append functions use those indexes.
  const char* names[WQ_STREAMS] = {WQPreHeader, WQBodyHeader, WQBody};
  for (int k = 0; k < WQ_STREAMS; ++k) {
    QSTATUS st = WQSOpenDataStream(msg, names[k], &msg->Streams[k]);
    if (st != NOERROR) {
      // Only the streams before the failing one are open. If k is 2, streams 0 and 1 are closed.
      for (int j = 0; j < k; ++j) WQSCloseDataStream(&msg->Streams[j]);
      WQSCloseMsg(msg);
      return st;
    }
  }
  return NOERROR;
}
QSTATUS WQOutbHKOpenMessage(const WQMSGLIST* list, u16 index, WQMSG* msg) {
  return WQHKOpenMessageByIndex(list, index, msg);
}
QSTATUS WQInbHKOpenMessage(const WQMSGLIST* list, u16 index, WQMSG* msg) {
  return WQHKOpenMessageByIndex(list, index, msg);
}

// Does nothing for null or hNote 0, so it can also be called for a message that
// WQHKOpenMessageByIndex skipped.
void WQHKCloseMessage(WQMSG* msg) {
  if (msg == nullptr || msg->hNote == 0) return;
  close_streams(msg);
  WQSCloseMsg(msg);
}

// Replaces the status by deleting the old item and adding a new one. Success ends with the message
// closed; if either step fails, the function returns before the update with the streams still
// open, and closing is left to the caller.
QSTATUS WQOutbHKReQueueMessage(WQMSG* msg, u32 status) {
  QSTATUS st = WQSDeleteMsgObject(msg, WQMsgStatus);
  if (st == NOERROR) st = WQSAddDWORD(msg, 1, WQMsgStatus, status);
  if (st != NOERROR) return st;
  close_streams(msg);
  return WQSUpdateAndCloseMsg(msg);
}
QSTATUS WQInbHKReQueueMessage(WQMSG* msg, u32 status) { return WQOutbHKReQueueMessage(msg, status); }

QSTATUS WQOutbHKGetMessageState(WQMSG* msg, HKTMSGSTATE* state) {
  u32 status = 0;
  // An unreadable status is reported as 0, a value that no selection formula above matches.
  if (WQSGetDWORD(msg, WQMsgStatus, &status) != NOERROR) status = 0;
  state->wStatus = static_cast<u16>(status);
  const msg_state_block_t& sb = msg->Info.State;
  state->wOriginator = static_cast<u16>(sb.wOriginator);
  state->wFailureReason = static_cast<u16>(sb.dwFailReason);
  state->dwSourceNoteId = sb.SourceNoteID;
  state->fDeliveryReport = (sb.dwReportFlags & WQ_REPORT_DELIVERY) != 0 ? 1 : 0;
  state->fTraceReport = (sb.dwReportFlags & WQ_REPORT_TRACE) != 0 ? 1 : 0;
  // The failed-recipient index: every recipient when the whole message failed, else those
  // whose record says failed.
  state->FailedRecips.clear();
  const u16 count = sb.wRecipients;
  for (u16 i = 0; i < count; ++i) {
    // With three recipients, a nonzero message reason gives the index 0, 1, 2; with reason 0 and
    // only the second recipient failed, it gives just 1.
    if (sb.dwFailReason != 0) {
      state->FailedRecips.push_back(i);
      continue;
    }
    WQSRECIPDATA* data = nullptr;
    // A recipient whose record cannot be read is left out of the index and does not fail the call.
    if (WQSGetRecipientData(msg, i, &data) == NOERROR && data != nullptr &&
        failed_state(data->dwStatus)) {
      state->FailedRecips.push_back(i);
    }
  }
  state->wFailedCount = static_cast<u16>(state->FailedRecips.size());
  u32 length = 0;
  // Emptied beforehand because the result of the read is ignored; the last byte is then forced to
  // NUL so that the text is terminated in every case.
  state->szErrStr[0] = 0;
  WQSGetText(msg, WQErrStr, state->szErrStr, sizeof state->szErrStr, &length);
  state->szErrStr[sizeof state->szErrStr - 1] = 0;
  return NOERROR;
}
QSTATUS WQInbHKGetMessageState(WQMSG* msg, HKTMSGSTATE* state) {
  return WQOutbHKGetMessageState(msg, state);
}

QSTATUS WOutbHKGetRecipientInfo(WQMSG* msg, u16 index, HKTRECIPINFO* info) {
  return get_recipient_info(msg, index, info, true);
}
QSTATUS WInbHKGetRecipientInfo(WQMSG* msg, u16 index, HKTRECIPINFO* info) {
  return get_recipient_info(msg, index, info, false);
}

// Changes the status in place in the message's recipient record and sets fChanged; nothing is
// written to the queue here. An unreadable recipient is skipped, still with NOERROR.
QSTATUS WOutbHKSetRecipientState(WQMSG* msg, u16 index, u32 state) {
  WQSRECIPDATA* data = nullptr;
  if (WQSGetRecipientData(msg, index, &data) == NOERROR && data != nullptr) {
    data->dwStatus = state;
    msg->fChanged = 1;
  }
  return NOERROR;
}

QSTATUS WQOutbHKAppendNDRHeader(WQMSG* msg, const char* text, u32 length) {
  return WQSAppendDataStreamBlock(msg, &msg->Streams[WQ_PREHEADER], WQS_STREAM_APPEND, text, length);
}

QSTATUS WQMoveInbMsgToOutbQueue(const WQQUEUE* in, const WQQUEUE* out, WQMSG* msg, WQMSG* moved) {
  // The streams are closed before the move, so msg's streams must not be used afterwards, even if
  // the move fails.
  close_streams(msg);
  return WQMoveInbMsgToOutbQueueExt(in, out, msg, 1, 0, moved);
}

u32 WQSGetDSBArraySize(const WQSDATASTREAM* stream) { return stream == nullptr ? 0 : stream->dwTotal; }

// Counts the body alone, whereas the outbound size adds both headers: streams of 200, 300 and 5000
// give 5000 here and 5500 there.
QSTATUS WQInbGetMsgSize(WQMSG* msg, u32* size) {
  *size = WQSGetDSBArraySize(&msg->Streams[WQ_BODY]);
  return NOERROR;
}

QSTATUS WQOutbGetMsgSize(WQMSG* msg, u32* size) {
  *size = WQSGetDSBArraySize(&msg->Streams[WQ_PREHEADER]) +
          WQSGetDSBArraySize(&msg->Streams[WQ_BODYHEADER]) +
          WQSGetDSBArraySize(&msg->Streams[WQ_BODY]);
  return NOERROR;
}

// The second word is printed first: w[0] = 0x1A2B and w[1] = 0x3C give 0000003C:00001A2B. The int
// argument is ignored.
void MTAFormatMsgId(const HKTMSGID* id, char* text, int, std::size_t size) {
  if (text == nullptr || size == 0) return;
  const unsigned long first = id->w[0];
  const unsigned long second = id->w[1];
  if (size >= 19) {
    std::snprintf(text, size, "%08lX:%08lX", second, first);
  } else {
    // Smaller buffers get the second word alone, and snprintf truncates it when size is below 9.
    std::snprintf(text, size, "%08lX", second);
  }
}
