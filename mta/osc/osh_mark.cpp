// Outcome marking: what became of each recipient of the open message, and the bookings that
// cover the rest of the list, written only into the domain index.
#include "mta/osc/osh.h"
#include "mta/runtime/smls.h"

namespace {

template <typename... A>
void trace(const OSHSESSION* s, const char* format, const A&... a) {
  SMLSTraceText(OSH_TRACE_FLAGS, s->ctx, format, a...);
}

bool message_open(const OSHSESSION* s) { return (s->flags & OSH_FLAG_MSG_OPEN) != 0; }

}  // namespace

void OSHNextRetryTime(const OSHSESSION* s, TIMEDATE* time) {
  TimeNow(time);
  i32 minutes = s->retry_interval > 0 ? s->retry_interval : 0;
  QSTATUS st = TimeDateIncrement(time, minutes * 6000);
  if (st != NOERROR) trace(s, "TimeDateIncrement() failed, rcode=%d", static_cast<int>(st));
}

void OSHScheduleRecipRetry(OSHSESSION* s, u16 i, QSTATUS reason) {
  if (!message_open(s)) return;
  TIMEDATE next{};
  OSHNextRetryTime(s, &next);
  const QBOOL counted = reason != OSH_R_SHUTDOWN && reason != OSH_R_DIAL_FAILED;
  WQOutbSetRecipRetry(&s->msg, i, &next, reason, counted);
}

void OSHRecipNonDeliv(OSHSESSION* s, u16 i, QSTATUS reason) {
  if (message_open(s)) WQOutbSetRecipFailed(&s->msg, i, reason);
}

void OSHMsgNonDeliv(OSHSESSION* s, QSTATUS reason) {
  if (message_open(s)) WQOutbSetMsgReason(&s->msg, reason);
}

void OSHMarkAcceptedSent(OSHSESSION* s) {
  if (!message_open(s)) return;
  for (u16 i : s->accepted) WQOutbSetRecipSent(&s->msg, i);
  s->accepted.clear();
  // Kept at once, before anything else: should outdispatch die before it merges this job (the
  // handler ends with it), the next one must not send these recipients again. The journal
  // costs one write; the queue, where there is no journal, a store.
  if (OSHSentJournalAppend(s)) {
    s->sent_unsynced = true;
    return;
  }
  const QSTATUS st = WQOutbRecordSent(&s->queue, &s->msg);
  if (st != NOERROR) {
    // The marks stay in the index: the merge stores them.
    WQLogError(s->ctx, st);
    trace(s, "WQOutbRecordSent() failed, rcode=%d", static_cast<int>(st));
    return;
  }
  s->sent_unsynced = true;
  s->sent_in_queue = true;
}

int OSHScheduleMsgListRetry(OSHSESSION* s, i32 ctx, QSTATUS reason) {
  const QBOOL counted = reason != OSH_R_SHUTDOWN;
  while (s->msg_index < s->msg_count) {
    int rc = OSHGetOutbdMessage(s, ctx);
    if (rc != OSH_STEP_OK) {
      trace(s, "OSHGetOutbdMessage() failed, rcode=%d", rc);
      return OSH_LOCAL_FAILURE;
    }
    TIMEDATE next{};
    OSHNextRetryTime(s, &next);
    WQOutbSetListRetry(&s->msg, &next, reason, counted);
    s->accepted.clear();
    OSHCloseMessage(s, ctx);
    ++s->msg_index;
  }
  return OSH_STEP_OK;
}

int OSHMsgListNonDeliv(OSHSESSION* s, i32 ctx, QSTATUS reason) {
  while (s->msg_index < s->msg_count) {
    int rc = OSHGetOutbdMessage(s, ctx);
    if (rc != OSH_STEP_OK) {
      trace(s, "OSHGetOutbdMessage() failed, rcode=%d", rc);
      return OSH_LOCAL_FAILURE;
    }
    WQOutbSetMsgReason(&s->msg, reason);
    s->accepted.clear();
    OSHCloseMessage(s, ctx);
    ++s->msg_index;
  }
  return OSH_STEP_OK;
}
