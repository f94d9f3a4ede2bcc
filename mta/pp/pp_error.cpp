// Decoding a failed transport call into trace lines: protocol error, then a pending event,
// then a time-out, then anything else.
#include <cstring>

#include "mta/pp/pp_trace.h"

namespace {

// Turns a failed transport call into trace lines and, for some pending events, also deals with the
// event on the endpoint. NtiError picks one branch by the code and passes NTI_LOOK to
// decode_event, which asks the endpoint what is waiting. A disconnect is received there, and an
// orderly release is received and answered, so a call can change the connection's state as well as
// log.
void decode_event(NTIEP ep) {
  u32 event = 0;
  nti_look(ep, &event);
  switch (event) {
    case NTI_EV_CONNECT:
      pp_trace("*** NTILOOK - Got a T_CONNECT event");
      pp_trace("*** NTILOOK - T_CONNECT, in BLOCK mode, should not get this, receive connect and "
               "retry operation");
      break;
    case NTI_EV_DISCONNECT: {
      pp_trace("*** NTILOOK - Got a T_DISCONNECT event");
      char text[NTI_ERRTEXT_SIZE] = "";
      NTIDISCON discon{};
      discon.udata = NTINETBUF{NTI_ERRTEXT_SIZE, 0, text};
      nti_rcvdis(ep, &discon);
      // Forces an end for %s even when the peer's user data fills the whole buffer.
      text[NTI_ERRTEXT_SIZE - 1] = 0;
      pp_trace("*** NTILOOK - T_DISCONNECT reason = %ld", static_cast<long>(discon.reason));
      pp_trace("*** NTILOOK - T_DISCONNECT user data = %s", text);
      break;
    }
    case NTI_EV_ORDREL:
      pp_trace("*** NTILOOK - Got a T_ORDREL event");
      pp_trace("*** NTILOOK - T_ORDREL, orderly release indication");
      nti_rcvrel(ep);
      nti_sndrel(ep);
      break;
    default:
      pp_trace("*** NTILOOK = %ld", static_cast<long>(event));
      break;
  }
}

}  // namespace

void NtiError(NTIEP ep, const QSTATUS* code, const char* label) {
  QSTATUS value = code != nullptr ? *code : 0;
  if (label == nullptr) label = "";
  pp_trace("%s, Ret_Code=%ld", label, static_cast<long>(value));
  // NTI_PROTOERR is a lower bound: higher codes take this path too and get their text from
  // nti_errtext.
  if (value >= NTI_PROTOERR) {
    NTIERRINFO info{};
    nti_errinfo(ep, &info);
    char text[NTI_ERRTEXT_SIZE];
    std::memset(text, 0, sizeof text);
    nti_errtext(ep, &info, sizeof text, text);
    pp_trace("*** TPROTOERR - %s", text);
  } else if (value == NTI_LOOK) {
    decode_event(ep);
  } else if (value == NTI_TIMEDOUT) {
    pp_trace("*** Non TLOOK/TPROTO error, NTITIMEDOUT, - %ld", static_cast<long>(value));
  } else {
    pp_trace("*** Non TLOOK/TPROTO error = %ld", static_cast<long>(value));
  }
}
