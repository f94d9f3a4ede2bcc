// Plays outworker for the outdispatch tests: outdispatch starts it as "outworkerN". On
// QCMD_DISPATCH it logs "osc peer <task> <pid> job [<domain>] list=<0|1> ras=<entry>
// linger=<n> etrn=<n> rlc=<n>", then takes the domain's messages through the list access and
// books an outcome per recipient by the address's first word (before "@"):
//   retry...  a counted retry in 15 minutes (reason 13226)
//   fail...   failed (13227)
//   crash...  the process ends at once while the message is open (only the first time: the
//             file "crashed" in the data directory marks that it happened)
//   slow...   waits 1.5 s before it goes on
//   soon...   a counted retry in 2 s the first time (the file "soon" in the data directory
//             marks that it happened), transmitted after that
//   anything else: transmitted.
// Every message it sends is logged "osc peer sent <address>", and the job ends with
// QCMD_XMIT_COMPLETE after the list was closed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "mta/osc/osh_mlist.h"
#include "mta/pp/pp.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wq.h"
#include "platform/proc/instance.h"

namespace {

u32 code_of(u32 command) { return command & QCMD_MASK; }

bool starts(const std::string& a, const char* word) { return a.rfind(word, 0) == 0; }

void serve_message(i32 ctx, WQOUTBMSG* msg) {
  TIMEDATE next{};
  TimeNow(&next);
  TimeDateIncrement(&next, 6000 * 15);
  const u16 count = WQGetRecipientCount(msg, nullptr);
  for (u16 i = 0; i < count; ++i) {
    const char* address = nullptr;
    u16 length = 0;
    WQSRECIPDATA rec{};
    if (WQOutbGetMessageRecipient(msg, i, &address, &length, &rec) != NOERROR) continue;
    const std::string a(address, length);
    if (starts(a, "crash")) {
      const std::string marker = QuillonDataDirectory() + "/crashed";
      if (access(marker.c_str(), F_OK) != 0) {
        std::ofstream(marker) << getpid();
        _exit(9);
      }
    }
    if (starts(a, "slow")) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string soon_marker = QuillonDataDirectory() + "/soon";
    if (starts(a, "soon") && access(soon_marker.c_str(), F_OK) != 0) {
      std::ofstream(soon_marker) << getpid();
      TIMEDATE in_two{};
      TimeNow(&in_two);
      TimeDateIncrement(&in_two, 200);
      WQOutbSetRecipRetry(msg, i, &in_two, 13226, TRUE);
    } else if (starts(a, "retry")) {
      WQOutbSetRecipRetry(msg, i, &next, 13226, TRUE);
    } else if (starts(a, "fail")) {
      WQOutbSetRecipFailed(msg, i, 13227);
    } else {
      WQOutbSetRecipSent(msg, i);
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0, "osc peer sent %s", a);
    }
  }
}

void serve(i32 ctx, const WQQUEUE* queue, MEMID handle) {
  auto* slot = static_cast<OSCSLOT*>(MTALockGSM(handle));
  if (slot == nullptr) return;
  char domain[OSC_DOMAIN_SIZE + 1] = {};
  std::memcpy(domain, slot->domain, OSC_DOMAIN_SIZE);
  char ras[OSC_NAME_SIZE + 1] = {};
  std::memcpy(ras, slot->ras_entry, OSC_NAME_SIZE);
  SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0,
                   "osc peer %s %d job [%s] list=%d ras=%s linger=%d etrn=%d rlc=%d",
                   MTAGetTaskName(ctx), static_cast<int>(getpid()), domain,
                   slot->msglist_handle != MEMID_NONE ? 1 : 0, ras,
                   static_cast<int>(slot->linger_seconds), static_cast<int>(slot->etrn_only),
                   static_cast<int>(slot->run_local_command));
  slot->run_local_command = 0;
  if (slot->msglist_handle != MEMID_NONE) {
    WQOUTBLIST list{slot};
    u16 count = 0;
    if (WQOutbOpenMessageList(&list, &count, nullptr, nullptr, nullptr) == NOERROR) {
      for (u16 i = 0; i < count; ++i) {
        WQOUTBMSG msg;
        if (WQOutbOpenIndexedMessage(queue, &list, i, &msg) != NOERROR) break;
        serve_message(ctx, &msg);
        WQOutbCloseIndexedMessage(&msg);
      }
      WQOutbCloseMessageList(&list);
    }
  }
  OSUnlockObject(handle);
}

QSTATUS handler_main(const char* line) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(line, &ctx);
  if (s != NOERROR) return s;
  pp_set_context(ctx);
  WQQUEUE queue{};
  s = WQOutbOpenMessageQueue(&queue);
  if (s != NOERROR) {
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_STARTUP_FAILED, 0, nullptr);
  }
  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    u8 data[4] = {};
    u16 size = 0;
    s = MTAMultiWait(30000, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof data, data, &size);
    if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) continue;
    if (s != NOERROR) break;
    const u32 code = code_of(command);
    if (code == code_of(QCMD_SHUTDOWN) || code == code_of(QCMD_QUIT)) break;
    if (code == code_of(QCMD_REFRESH_CONFIG)) {
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0, "osc peer %s refreshed", MTAGetTaskName(ctx));
    } else if (code == code_of(QCMD_DISPATCH) && size == sizeof(MEMID)) {
      MEMID handle = MEMID_NONE;
      std::memcpy(&handle, data, sizeof handle);
      serve(ctx, &queue, handle);
      MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_XMIT_COMPLETE, 0, nullptr);
    }
  }
  WQOutbCloseMessageQueue(&queue);
  MTAChildTaskCleanup(ctx, 0);
  return NOERROR;
}

}  // namespace

int main(int argc, char** argv) { return MTARunProcess(argc, argv, handler_main); }
