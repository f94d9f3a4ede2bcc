// Message tracking: one "message received" record for every safe-stored message.
#include <cstdio>
#include <cstring>

#include "mta/isc/ish_trace.h"

namespace {

void copy(char* to, std::size_t size, const char* from) { ish_copy(to, size, from); }

}  // namespace

void ISHMTrkGetHost(ISHBLOCK* b) {
  ish_trace(b, "==> Entering function -- %s", "ISHMTrkGetHost()");
  if (b->mtrk != nullptr && b->slot != nullptr)
    copy(b->mtrk->host, sizeof b->mtrk->host, b->slot->peer_host);
  ish_trace(b, "<== Exiting function -- %s", "ISHMTrkGetHost()");
}

void ISHMTrkGetMsgIdStr(ISHBLOCK* b, const char* id) {
  ish_trace(b, "==> Entering function -- %s", "ISHMTrkGetMsgIdStr()");
  if (b->mtrk != nullptr) {
    copy(b->mtrk->input_id, sizeof b->mtrk->input_id, id);
    copy(b->mtrk->internal_id, sizeof b->mtrk->internal_id, id);
  }
  ish_trace(b, "<== Exiting function -- %s", "ISHMTrkGetMsgIdStr()");
}

void ISHMTrkGetOrig(ISHBLOCK* b, const char* sender) {
  ish_trace(b, "==> Entering function -- %s", "ISHMTrkGetOrig()");
  if (b->mtrk != nullptr) copy(b->mtrk->originator, sizeof b->mtrk->originator, sender);
  ish_trace(b, "<== Exiting function -- %s", "ISHMTrkGetOrig()");
}

void ISHMtrkLog(ISHBLOCK* b) {
  ish_trace(b, "==> Entering function -- %s", "ISHMtrkLog()");
  if (b->mtrk != nullptr) {
    const ISHMTRK& r = *b->mtrk;
    SMLSMsgtMessageReceived(r.host, r.input_id, r.internal_id, r.originator, "", "0", r.size,
                            static_cast<u16>(ISH_MSG_MTRK_FORMAT),
                            static_cast<u16>(ISH_MSG_MTRK_LEGEND));
  }
  ish_trace(b, "<== Exiting function -- %s", "ISHMtrkLog()");
}

// Clears the record for the next message; the host stays, as the connection does.
void ISHMtrkReset(ISHBLOCK* b) {
  ish_trace(b, "==> Entering function -- %s", "ISHMtrkReset()");
  if (b->mtrk != nullptr) {
    char host[sizeof b->mtrk->host];
    std::memcpy(host, b->mtrk->host, sizeof host);
    std::memset(b->mtrk, 0, sizeof *b->mtrk);
    std::memcpy(b->mtrk->host, host, sizeof host);
  }
  ish_trace(b, "<== Exiting function -- %s", "ISHMtrkReset()");
}
