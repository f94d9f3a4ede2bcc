// Message tracking: one "message transferred to" record for every message sent without
// failure. The record is filled while the session runs (the host at every connect step, the
// message id at every open, the recipient at every RCPT TO, so the last one sent wins).
#include <cstring>

#include "mta/osc/osh.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"

namespace {

struct Traced {
  const OSHSESSION* s;
  const char* name;
  Traced(const OSHSESSION* session, const char* function) : s(session), name(function) {
    SMLSTraceText(OSH_TRACE_FLAGS, s->ctx, "==> Entering function -- %s", name);
  }
  ~Traced() { SMLSTraceText(OSH_TRACE_FLAGS, s->ctx, "<== Exiting function -- %s", name); }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;
};

}  // namespace

void OSHMTrkGetHost(OSHSESSION* s) {
  Traced t(s, "OSHMTrkGetHost()");
  if (s->mtrk == nullptr || s->slot == nullptr) return;
  osh_copy(s->mtrk->host, sizeof s->mtrk->host, s->slot->domain,
           strnlen(s->slot->domain, sizeof s->slot->domain));
}

void OSHMTrkGetMsgIdStr(OSHSESSION* s, const char* id) {
  Traced t(s, "OSHMTrkGetMsgIdStr()");
  if (s->mtrk == nullptr) return;
  const std::size_t n = id != nullptr ? std::strlen(id) : 0;
  osh_copy(s->mtrk->input_id, sizeof s->mtrk->input_id, id, n);
  osh_copy(s->mtrk->internal_id, sizeof s->mtrk->internal_id, id, n);
}

void OSHMTrkGetRcpt(OSHSESSION* s, const char* address, std::size_t length) {
  Traced t(s, "OSHMTrkGetRcpt()");
  if (s->mtrk == nullptr) return;
  osh_copy(s->mtrk->recipient, sizeof s->mtrk->recipient, address, length);
}

void OSHMtrkSetActivity(OSHSESSION* s, u32 reply) {
  Traced t(s, "OSHMtrkSetActivity()");
  if (s->mtrk == nullptr) return;
  if ((reply & QCMD_MASK) == (QCMD_XMIT_COMPLETE & QCMD_MASK))
    s->mtrk->activity = OSH_MTRK_TRANSMITTED;
  else if ((reply & QCMD_MASK) == (QCMD_XMIT_FAILED & QCMD_MASK))
    s->mtrk->activity = OSH_MTRK_FAILED;
}

void OSHMtrkLog(OSHSESSION* s) {
  Traced t(s, "OSHMtrkLog()");
  if (s->mtrk == nullptr) return;
  const OSHMTRK& r = *s->mtrk;
  SMLSMsgtRecipientActivity(r.host, r.input_id, r.internal_id, r.recipient, "", "", r.activity,
                            static_cast<u16>(OSH_MSG_MTRK_FORMAT),
                            static_cast<u16>(OSH_MSG_MTRK_LEGEND));
}

void OSHMtrkReset(OSHSESSION* s) {
  Traced t(s, "OSHMtrkReset()");
  if (s->mtrk != nullptr) std::memset(s->mtrk, 0, sizeof *s->mtrk);
}
