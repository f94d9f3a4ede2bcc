// The delivery session: every transmittable message of the destination's list over one SMTP
// connection, step by step (open the message, connect once, envelope, data, close the
// message), each recipient's outcome written into the domain index.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mta/osc/osh.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wqinb.h"
#include "platform/db/db.h"
#include "platform/env/env.h"

namespace {

template <typename... A>
void trace(const OSHSESSION* s, const char* format, const A&... a) {
  SMLSTraceText(OSH_TRACE_FLAGS, s->ctx, format, a...);
}

template <typename... A>
void log_text(const OSHSESSION* s, u16 level, const char* format, const A&... a) {
  SMLSQuickLogText(SMLS_FAILURE, level, s->ctx, 0, format, a...);
}

// A connection opened or closed is news, not a failure: the inbound side logs the same lines.
template <typename... A>
void log_event(const OSHSESSION* s, const char* format, const A&... a) {
  SMLSQuickLogText(SMLS_NORMAL, 20, s->ctx, 0, format, a...);
}

bool quit_requested(i32 ctx) { return MTAIsValidCTX(ctx) && MTAGetQuitNow(ctx) != 0; }

const char* domain_of(const OSHSESSION* s) { return s->slot != nullptr ? s->slot->domain : ""; }

bool etrn_only(const OSHSESSION* s) { return s->slot != nullptr && s->slot->etrn_only != 0; }

// The reason to store: the client's own, else the one its result maps to.
QSTATUS reason_of(int result, QSTATUS client_reason) {
  return client_reason != 0 ? client_reason : OSHMapReplyToReason(result);
}

// A refusal of MAIL, DATA or the final "." for good. A syntax refusal of MAIL means that the
// peer cannot take our commands, which holds for every message of the list; any other
// refusal is about this message alone. A shut-down turns either into an uncounted retry.
int refused_for_good(OSHSESSION* s, i32 ctx, QSTATUS reason, bool whole_list) {
  if (quit_requested(ctx)) {
    OSHScheduleMsgListRetry(s, ctx, OSH_R_SHUTDOWN);
    return OSH_LIST_FATAL;
  }
  if (whole_list) {
    OSHMsgListNonDeliv(s, ctx, reason);
    return OSH_LIST_FATAL;
  }
  OSHMsgNonDeliv(s, reason);
  return OSH_MSG_FATAL;
}

int list_retry(OSHSESSION* s, i32 ctx, QSTATUS reason) {
  OSHScheduleMsgListRetry(s, ctx, reason);
  return OSH_LIST_FATAL;
}

// The connection an earlier job left open serves this job when it went to the same
// destination and the peer has not ended it meanwhile; any other is closed first.
bool TakeKeptConnection(OSHSESSION* s, i32 ctx) {
  if (s->kept_domain[0] == 0) return false;
  if (strcasecmp(s->kept_domain, domain_of(s)) != 0 || !sm_idle_usable()) {
    OSHCloseKeptConnection(s, ctx);
    return false;
  }
  s->kept_domain[0] = 0;
  s->flags |= OSH_FLAG_CONNECTED;
  s->reused = true;
  trace(s, "Outbound SMTP connection to [%s] is used again.", domain_of(s));
  return true;
}

// The end of a job: a healthy LAN connection stays open for the destination's next job,
// any other is closed.
void KeepOrCloseConnection(OSHSESSION* s, i32 ctx, int result) {
  const bool keep = s->keep_connection && (s->flags & OSH_FLAG_CONNECTED) != 0 &&
                    result != OSH_LIST_FATAL && !quit_requested(ctx) &&
                    sm_conn().ep != NTI_NOENDPOINT;
  if (!keep) {
    OSHCloseConnection(s, ctx);
    return;
  }
  s->flags &= ~OSH_FLAG_CONNECTED;
  std::snprintf(s->kept_domain, sizeof s->kept_domain, "%s", domain_of(s));
  s->kept_since_ms = TimeTickCount();
}

u32 etrn_setting() {
  long value = EnvGetNumber("KESTREL_ETRN_DOMAINS");
  return value == 1 || value == 2 ? static_cast<u32>(value) : 0;
}

}  // namespace

void OSHGetConfigData(OSHSESSION* s, i32 ctx, int mode) {
  MTAGLOBCTX* g = MTAIsValidCTX(ctx) ? MTAReturnGlobal(ctx) : nullptr;
  if (g == nullptr) return;
  const MTACFDATA& cf = g->cfdata;
  std::snprintf(s->pd.local_domain, sizeof s->pd.local_domain, "%s", cf.Domain);
  s->lookup_mode = static_cast<int>(cf.SMTPAddrResolutionCntl) - 1;
  s->retry_interval = cf.SMTPRetryInterval;
  s->pipelining_wanted = EnvGetNumber("KESTREL_SMTP_PIPELINING") == 1;
  const u32 which = etrn_setting();
  i32 suffixes = cf.suffix_count;
  if (suffixes < 0) suffixes = 0;
  if (suffixes > static_cast<i32>(MTACF_MAX_SUFFIXES)) suffixes = MTACF_MAX_SUFFIXES;
  s->etrn_count = which == 2 ? static_cast<u32>(suffixes) : which == 1 && suffixes > 0 ? 1 : 0;
  for (u32 i = 0; i < s->etrn_count; ++i)
    std::snprintf(s->etrn[i], sizeof s->etrn[i], "%s", cf.SMTPDomainSuffixes[i]);
  if (mode == 1)
    std::snprintf(s->pd.host_name, sizeof s->pd.host_name, "%s", cf.SMTPFullHostDomain);
}

int OSHGetOutbdMessage(OSHSESSION* s, i32 ctx) {
  if ((s->flags & OSH_FLAG_LIST_OPEN) == 0) {
    u16 count = 0;
    s->list.slot = s->slot;
    QSTATUS st = WQOutbOpenMessageList(&s->list, &count, &s->dest_name, &s->dest_len,
                                      &s->dest_flags);
    if (st != NOERROR) {
      // The open has released the domain already; nothing is left to close.
      WQLogError(ctx, st);
      log_text(s, 10, "WQOutbOpenMessageList() Error -> 0x%04X, wMsgCount= 0x%04X",
               static_cast<unsigned>(st), static_cast<unsigned>(count));
      s->msg_count = 0;
      return OSH_LIST_FATAL;
    }
    s->flags |= OSH_FLAG_LIST_OPEN;
    s->msg_count = count;
    if (count == 0) {
      SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSH_MSG_NO_MAIL, MTAGetTaskName(ctx));
      return OSH_LIST_FATAL;  // the list is closed (and the domain released) by the caller
    }
  }
  if ((s->flags & OSH_FLAG_MSG_OPEN) == 0) {
    QSTATUS st = WQOutbOpenIndexedMessage(&s->queue, &s->list, s->msg_index, &s->msg);
    if (st != NOERROR) {
      WQLogError(ctx, st);
      log_text(s, 20, "WQOutbOpenIndexedMessage() failed, MSG_FATAL, rcode=%d",
               static_cast<int>(st));
      return OSH_LIST_FATAL;
    }
    s->flags |= OSH_FLAG_MSG_OPEN;
    s->accepted.clear();
    WQGetRecipientCount(&s->msg, &s->recip_count);
  }
  char id[WQ_MSGID_MAX + 1] = "";
  OSHWQGetMsgIdStr(ctx, &s->msg, id, sizeof id);
  OSHMTrkGetMsgIdStr(s, id);
  return OSH_STEP_OK;
}

int OSHConnectToPeer(OSHSESSION* s, i32 ctx) {
  OSHMTrkGetHost(s);
  if ((s->flags & OSH_FLAG_CONNECTED) != 0) return OSH_STEP_OK;
  if (TakeKeptConnection(s, ctx)) return OSH_STEP_OK;
  const int mode = s->dest_flags == 3 ? 3 : s->lookup_mode;
  QSTATUS reason = 0;
  char errtext[OSH_ERRTEXT_SIZE] = "";
  sm_conn().ehlo_wanted = s->pipelining_wanted;
  int rc = smtp_open(ctx, mode, domain_of(s), s->etrn_count, s->etrn, &reason, errtext);
  if (rc == SMTP_TEMP || rc == SMTP_PERM) {
    const bool temporary = rc == SMTP_TEMP;
    if (!etrn_only(s)) {
      if (temporary)
        OSHScheduleMsgListRetry(s, ctx, reason_of(rc, reason));
      else
        OSHMsgListNonDeliv(s, ctx, reason_of(rc, reason));
    }
    log_text(s, 20, temporary ? "smtp_open() reports a temporary error."
                              : "smtp_open() reports a permanent error.");
    log_text(s, 20, "Error description --> %s", errtext);
    return OSH_LIST_FATAL;
  }
  s->flags |= OSH_FLAG_CONNECTED;
  if (rc == SMTP_EHLO) s->flags |= OSH_FLAG_EHLO;
  SMLSSetStatus(ctx, nullptr, OSH_MSG_ACTIVE, domain_of(s));
  log_event(s, "Outbound SMTP connection to [%s] has been established.", domain_of(s));
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSH_MSG_ACTIVE, domain_of(s));
  return OSH_STEP_OK;
}

int OSHSendETRN(OSHSESSION* s, i32 ctx) {
  if (MTAIsValidCTX(ctx)) MTATouchCTX(ctx);
  int rc = OSHConnectToPeer(s, ctx);
  if ((s->flags & OSH_FLAG_EHLO) != 0) {
    s->flags &= ~OSH_FLAG_EHLO;
    s->flags |= OSH_FLAG_EHLO_ETRN;
  }
  OSHCloseConnection(s, ctx);
  return rc;
}

namespace {

// The recipients of the open message as the commands carry them: terminated copies and their
// lengths (a copy cut to its buffer keeps the uncut length, so that it is refused). False when
// one cannot be read.
struct EnvelopeRecipients {
  std::vector<std::string> texts;
  std::vector<std::size_t> lengths;
};

bool ReadRecipients(OSHSESSION* s, EnvelopeRecipients* out) {
  char to[OSH_ADDRESS_BUF];
  for (u16 i = 0; i < s->recip_count; ++i) {
    const char* address = nullptr;
    u16 length = 0;
    if (WQOutbGetMessageRecipient(&s->msg, i, &address, &length, &s->recip) != NOERROR)
      return false;
    osh_copy(to, sizeof to, address, length);
    out->texts.emplace_back(to);
    out->lengths.push_back(length < sizeof to ? length : sizeof to);
  }
  return true;
}

// MAIL FROM, after the whole envelope was sent in one write when the peer allows it.
int StartEnvelope(OSHSESSION* s, const char* sender, std::size_t from_len, char* message,
                  std::size_t msgsize, QSTATUS* reason) {
  if (sm_conn().pipelining) {
    EnvelopeRecipients r;
    if (ReadRecipients(s, &r)) {
      std::vector<const char*> texts;
      for (const std::string& t : r.texts) texts.push_back(t.c_str());
      smtp_pipeline_envelope(sender, from_len, texts.data(), r.lengths.data(),
                             static_cast<u32>(texts.size()));
    }
  }
  return smtp_send_originator(sender, from_len, message, msgsize, reason);
}

// The envelope: MAIL FROM and a RCPT TO per recipient (sent one by one, or all in one write
// with DATA when the peer offered PIPELINING: the replies are then taken in the same order,
// so each recipient's outcome is its own reply). The DATA reply of a pipelined envelope waits
// for OSHSendData.
int SendEnvelopeSteps(OSHSESSION* s, i32 ctx) {
  char from[OSH_ADDRESS_BUF] = "";
  u32 from_len = 0;
  QSTATUS st = WQInbGetFromItem(&s->msg.Msg, from, sizeof from, &from_len);
  if (st != NOERROR) {
    WQLogError(ctx, st);
    log_text(s, 20, "WQOutbGetFromItem() failed, rcode=0x%04X, From.......: %s",
             static_cast<unsigned>(st), from);
    OSHMsgNonDeliv(s, OSH_R_MSG_ORIGINATOR);
    return OSH_MSG_FATAL;
  }
  // The originator is stored bare; one enclosing pair of angle brackets is the command's own.
  const char* sender = from;
  if (from_len >= 2 && from[0] == '<' && from[from_len - 1] == '>') {
    from[from_len - 1] = 0;
    ++sender;
    from_len -= 2;
  }
  WQGetRecipientCount(&s->msg, &s->recip_count);
  char message[OSH_MESSAGE_SIZE] = "";
  QSTATUS reason = 0;
  int rc = StartEnvelope(s, sender, from_len, message, sizeof message, &reason);
  if (rc == SMTP_LOST && s->reused) {
    // The connection an earlier job left open ended meanwhile: once more on a fresh one.
    s->reused = false;
    sm_drop_readahead();
    s->flags &= ~OSH_FLAG_CONNECTED;
    const int step = OSHConnectToPeer(s, ctx);
    if (step != OSH_STEP_OK) return step;
    reason = 0;
    rc = StartEnvelope(s, sender, from_len, message, sizeof message, &reason);
  }
  s->reused = false;
  if (rc != SMTP_OK) {
    const QSTATUS mapped = OSHMapReplyToReason(rc);
    if (mapped != OSH_R_PERMANENT) return list_retry(s, ctx, reason_of(rc, reason));
    log_text(s, 20, "%s", message);
    return refused_for_good(s, ctx, reason_of(rc, reason), reason == OSH_R_BAD_SYNTAX);
  }
  for (u16 i = 0; i < s->recip_count; ++i) {
    const char* address = nullptr;
    u16 length = 0;
    st = WQOutbGetMessageRecipient(&s->msg, i, &address, &length, &s->recip);
    if (st != NOERROR) {
      WQLogError(ctx, st);
      OSHMsgNonDeliv(s, OSH_R_MSG_RECIPIENT);
      return OSH_MSG_FATAL;
    }
    // The address is not terminated in the store; the client wants a terminated text and its
    // length, so that a NUL inside it is found.
    char to[OSH_ADDRESS_BUF];
    osh_copy(to, sizeof to, address, length);
    const std::size_t to_len = length < sizeof to ? length : sizeof to;  // cut: refused below
    OSHMTrkGetRcpt(s, to, std::strlen(to));
    reason = 0;
    rc = smtp_send_recipient(to, to_len, message, sizeof message, &reason);
    if (rc == SMTP_OK) {
      s->accepted.push_back(i);
      continue;
    }
    const QSTATUS mapped = OSHMapReplyToReason(rc);
    if (mapped == OSH_R_CONN_CLOSED || mapped == OSH_R_PROTOCOL || mapped == OSH_R_NO_REPLY)
      return list_retry(s, ctx, reason_of(rc, reason));
    if (mapped == OSH_R_TEMPORARY)
      OSHScheduleRecipRetry(s, i, reason_of(rc, reason));
    else
      OSHRecipNonDeliv(s, i, reason_of(rc, reason));
  }
  return s->accepted.empty() ? OSH_MSG_FATAL : OSH_STEP_OK;
}

}  // namespace

int OSHSendEnvelope(OSHSESSION* s, i32 ctx) {
  const int rc = SendEnvelopeSteps(s, ctx);
  // Only a pipelined DATA reply may wait beyond the envelope, and only for its data.
  if (rc != OSH_STEP_OK) sm_drop_readahead();
  return rc;
}

int OSHSendData(OSHSESSION* s, i32 ctx) {
  char message[OSH_MESSAGE_SIZE] = "";
  QSTATUS reason = 0;
  int rc = smtp_data_start(message, sizeof message, &reason);
  if (rc != SMTP_OK) {
    if (OSHMapReplyToReason(rc) != OSH_R_PERMANENT) return list_retry(s, ctx, reason_of(rc, reason));
    return refused_for_good(s, ctx, reason_of(rc, reason), false);
  }
  u16 state = WQOUTB_BODY_FIRST;
  while (state != WQS_STREAM_END) {
    u32 got = 0;
    QSTATUS st = WQOutbGetSMTPBody(&s->msg, &state, s->body, sizeof s->body, &got);
    if (st != NOERROR) {
      WQLogError(ctx, st);
      return list_retry(s, ctx, OSH_R_MSG_BODY);
    }
    if (got == 0) continue;
    reason = 0;
    rc = smtp_send_bp_data(s->body, got, message, sizeof message, &reason);
    if (rc != SMTP_OK) return list_retry(s, ctx, reason_of(rc, reason));
    if (quit_requested(ctx)) return list_retry(s, ctx, OSH_R_SHUTDOWN);
  }
  reason = 0;
  rc = smtp_send_enddist(message, sizeof message, &reason);
  if (rc != SMTP_OK) {
    if (OSHMapReplyToReason(rc) != OSH_R_PERMANENT) return list_retry(s, ctx, reason_of(rc, reason));
    return refused_for_good(s, ctx, reason_of(rc, reason), false);
  }
  // Only now has the peer taken the message for the recipients it accepted.
  OSHMarkAcceptedSent(s);
  return OSH_STEP_OK;
}

int OSHCloseMessage(OSHSESSION* s, i32 ctx) {
  if ((s->flags & OSH_FLAG_MSG_OPEN) == 0) return OSH_STEP_OK;
  s->accepted.clear();
  QSTATUS st = WQOutbCloseIndexedMessage(&s->msg);
  if (st != NOERROR) {
    WQLogError(ctx, st);
    trace(s, "WQOutbCloseIndexedMessage() failed, MSG_FATAL, rcode=%d", static_cast<int>(st));
    return OSH_LOCAL_FAILURE;
  }
  s->flags &= ~OSH_FLAG_MSG_OPEN;
  return OSH_STEP_OK;
}

int OSHCloseMessageList(OSHSESSION* s, i32 ctx) {
  if ((s->flags & OSH_FLAG_MSG_OPEN) != 0) OSHCloseMessage(s, ctx);
  if (s->sent_unsynced) {
    // One sync for every recipient the job stored as transmitted (a failure is logged where
    // it arises; the merge's own sync follows).
    s->sent_unsynced = false;
    OSHSentJournalSync(s);
    if (s->sent_in_queue) QDBDbSync(s->queue.hDB);
    s->sent_in_queue = false;
  }
  QDBDbRunOwedCheckpoint(s->queue.hDB);
  QSTATUS st = WQOutbCloseMessageList(&s->list);
  if (st != NOERROR) {
    WQLogError(ctx, st);
    trace(s, "WQOutbCloseMessageList() Error -> %d", static_cast<int>(st));
    return OSH_LOCAL_FAILURE;
  }
  s->flags &= ~OSH_FLAG_LIST_OPEN;
  s->dest_name = nullptr;
  s->dest_len = 0;
  return OSH_STEP_OK;
}

int OSHCloseConnection(OSHSESSION* s, i32 ctx) {
  if ((s->flags & OSH_FLAG_CONNECTED) == 0) return OSH_STEP_OK;
  smtp_close(quit_requested(ctx) ? 1 : 2);
  s->flags &= ~OSH_FLAG_CONNECTED;
  log_event(s, "Outbound SMTP connection to [%s] has been closed.", domain_of(s));
  return OSH_STEP_OK;
}

void OSHCloseKeptConnection(OSHSESSION* s, i32 ctx) {
  if (s->kept_domain[0] == 0) return;
  if (sm_conn().ep != NTI_NOENDPOINT) {
    // A peer that has ended its side or is saying something (421) gets no QUIT.
    smtp_close(!quit_requested(ctx) && sm_idle_usable() ? 2 : 1);
    log_event(s, "Outbound SMTP connection to [%s] has been closed.", s->kept_domain);
  }
  s->kept_domain[0] = 0;
}

u32 OSHKeptConnectionLeft(const OSHSESSION* s) {
  if (s->kept_domain[0] == 0) return 0;
  const u32 elapsed = TimeTickCount() - s->kept_since_ms;
  return elapsed >= OSH_KEEP_CONNECTION_MS ? 0 : OSH_KEEP_CONNECTION_MS - elapsed;
}

int OSHSendMail(OSHSESSION* s, i32 ctx) {
  s->msg_index = 0;
  s->msg_count = 1;
  int rc = OSH_STEP_OK;
  while (s->msg_index < s->msg_count) {
    if (MTAIsValidCTX(ctx)) MTATouchCTX(ctx);
    rc = OSHGetOutbdMessage(s, ctx);
    if (rc == OSH_STEP_OK) rc = OSHConnectToPeer(s, ctx);
    if (rc == OSH_STEP_OK) rc = OSHSendEnvelope(s, ctx);
    if (rc == OSH_STEP_OK) rc = OSHSendData(s, ctx);
    if (rc == OSH_STEP_OK) {
      OSHCloseMessage(s, ctx);
      OSHMtrkSetActivity(s, QCMD_XMIT_COMPLETE);
      OSHMtrkLog(s);
      OSHMtrkReset(s);
    } else if (rc == OSH_MSG_FATAL) {
      trace(s, "OSHSendMail() reports a MSG_FATAL error.");
      log_text(s, 30,
               "A message to domain [%s] has either been requeued for later transmission (retry) "
               "or nondelivered.",
               domain_of(s));
      if ((s->flags & OSH_FLAG_CONNECTED) != 0) smtp_send_reset();
      OSHCloseMessage(s, ctx);
      OSHMtrkReset(s);
    } else {
      trace(s, "OSHSendMail() reports a LIST_FATAL error.");
      log_text(s, 30,
               "All messages for domain [%s] have either been requeued for later transmission "
               "(retry) or nondelivered.",
               domain_of(s));
      OSHMtrkReset(s);
      break;
    }
    ++s->msg_index;
  }
  if ((s->flags & OSH_FLAG_LIST_OPEN) != 0) OSHCloseMessageList(s, ctx);
  KeepOrCloseConnection(s, ctx, rc);
  return rc;
}
