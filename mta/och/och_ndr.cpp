// Non-delivery records: an outbound queue message naming the source note, the note's reason and
// every failed recipient with its own; housekeeping turns it into the platform's report.
#include "mta/och/och.h"
#include "mta/runtime/smls.h"
#include "platform/strings/strings.h"

void OCInitNDRHandling(OCTaskState* ts) {
  ts->msg.failed.clear();
  ts->msg.failedDetails.clear();
  ts->msg.ndrReason = 0;
}

void OCSetNDRReason(OCTaskState* ts, u16 reason) { ts->msg.ndrReason = reason; }

QSTATUS OCNDRRecipient(OCTaskState* ts, u16 index, u16 reason, const std::string& detail) {
  ts->msg.failed.push_back({reason, index});
  ts->msg.failedDetails.push_back(detail);
  return NOERROR;
}

QSTATUS OCIssueNDR(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  WQMSG record{};
  QSTATUS s = WQOutbCreateMessage(&ts->queue, &record);
  if (s != NOERROR) return s;
  for (std::size_t k = 0; s == NOERROR && k < m.failed.size(); ++k) {
    const OCFailedRecipient& f = m.failed[k];
    char reason[512] = {};
    OSLoadString(MTAProgramModule(), f.reason, reason, sizeof reason);
    std::string text = reason;
    if (!m.failedDetails[k].empty()) text += "; " + m.failedDetails[k];
    if (text.size() > 0xFFFF) text.resize(0xFFFF);
    // The list in use, with its own count: an index past it has no entry to name.
    const std::string entry = f.index < m.recipients.size() ? m.recipients[f.index] : std::string();
    s = WQOutbAppendRecipientsList(&record, "", 0, text.data(), static_cast<u16>(text.size()),
                                   entry.data(), static_cast<u16>(entry.size()), 0, f.reason);
  }
  if (s == NOERROR) {
    s = WQOutbSetNDRInfo(&record, m.noteId, m.ndrReason, nullptr, m.ndrReason != 0 ? 1 : 0);
  }
  if (s != NOERROR) {
    SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, "OCIssueNDR", __LINE__, __FILE__);
    WQOutbDiscardMessage(&record);
    return s;
  }
  s = WQOutbCloseMessage(&record);
  if (s != NOERROR) SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, "WQOutbCloseMessage", __LINE__, __FILE__);
  return s;
}

void OCTermNDRHandling(OCTaskState* ts) {
  ts->msg.failed.clear();
  ts->msg.failedDetails.clear();
}
