// The inworker task: start-up, the wait for connection requests, serving one connection,
// reporting its end, configuration and shutdown.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "mta/isc/ish_trace.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/env/env.h"

namespace {

// A bound from quillon.ini; absent, 0 or negative gives the default.
u32 ini_bound(const char* name, u32 fallback) {
  long value = EnvGetNumber(name);
  return value > 0 ? static_cast<u32>(value) : fallback;
}

void report(ISHBLOCK* b, u32 command, const char* failure_text, u32 flags) {
  QSTATUS st = MTAPutMsg(b->ctx, b->parent_mq, command, 0, nullptr);
  if (st != NOERROR) {
    SMLSQuickLogText(flags, SMLS_LEVEL_NORMAL, b->ctx, 0, failure_text, static_cast<int>(st));
    SMLSTraceError(ISH_TRACE_FLAGS, b->ctx, st, "MTAPutMsg()", __LINE__, __FILE__);
  }
}

void unknown_message(ISHBLOCK* b, i32 sender, u32 tick, u32 command) {
  const char* from = MTAIsValidCTX(sender) ? MTAGetTaskName(sender) : "";
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, b->ctx, 0, ISH_MSG_UNKNOWN_QCMD, MTAGetTaskName(b->ctx),
               static_cast<unsigned long>(tick), static_cast<unsigned long>(command & QCMD_MASK),
               from);
  SMLSTraceMsg(ISH_TRACE_FLAGS, b->ctx, ISH_MSG_UNKNOWN_QCMD, MTAGetTaskName(b->ctx),
               static_cast<unsigned long>(tick), static_cast<unsigned long>(command & QCMD_MASK),
               from);
}

// A handler outlives no indispatch: one that was killed takes its handlers with it, so that its
// successor never finds a handler it did not start. The parent may have gone before the
// request to be told was made: then the handler is already another process's child.
void end_with_parent() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

bool parent_still_there(i32 ctx) {
  const MTATASKCONTEXT* own = MTAGetCTXPtr(ctx);
  if (own->debugged != 0) return true;  // a debugging tool stands between the two
  const i32 parent = MTAGetParentCTX(ctx);
  if (!MTAIsValidCTX(parent)) return false;
  const pid_t pid = static_cast<pid_t>(MTAGetCTXPtr(parent)->setup.thread_or_process_id);
  return pid <= 0 || getppid() == pid;  // a parent of unknown pid is taken as there
}

}  // namespace

void ISHGetConfigData(ISHBLOCK* b, i32 ctx, int mode) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g != nullptr) {
    const MTACFDATA& cf = g->cfdata;
    std::snprintf(b->pd.local_domain, sizeof b->pd.local_domain, "%s", cf.Domain);
    b->helo_check = cf.helo_domain_verify != 0 ? 1 : 0;
    b->denied = static_cast<MEMID>(cf.denied_domain_list);
    if (mode == 1)
      std::snprintf(b->pd.host_name, sizeof b->pd.host_name, "%s", cf.SMTPFullHostDomain);
  }
  long size = EnvGetNumber("ESMTPMaxInbMsgSize");
  b->max_size_kb = size > 0 ? static_cast<u32>(size) : 0;
  char strict[8] = "";
  EnvGetString("KESTREL_STRICT_821LINE_SYNTAX", strict, sizeof strict);
  b->strict821 = std::strchr("1TYty", strict[0]) != nullptr && strict[0] != 0 ? 1 : 0;
  b->max_rcpts = ini_bound("KESTREL_MAX_RCPTS", ISH_DEFAULT_MAX_RCPTS);
  if (mode == 2) b->relay_tables = 0;  // the relay check loads the new configuration
  b->session_secs = ini_bound("KESTREL_SESSION_SECS", ISH_DEFAULT_SESSION_SECS);
}

void ISHSendInbNotify(ISHBLOCK* b) {
  i32 inxlat = NULLTASKCONTEXT;
  if (MTAFindCTXByName("inxlat", &inxlat) != NOERROR || inxlat == NULLTASKCONTEXT) return;
  if ((MTAGetTaskBusyState(inxlat) & 1) != 0) return;
  QSTATUS st = MTAPutMsg(b->ctx, b->parent_mq, QCMD_INB_PENDING, 0, nullptr);
  if (st == NOERROR) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, b->ctx, 0, ISH_MSG_NOTIFY_SENT);
  } else {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, b->ctx, 0,
                     "ISH attempted IPC to ISC to send inbd mail notification to ICH, MTAPutMsg() "
                     "error, rcode=%d",
                     static_cast<int>(st));
    SMLSTraceError(ISH_TRACE_FLAGS, b->ctx, st, "MTAPutMsg()", __LINE__, __FILE__);
  }
}

QSTATUS ISHStartup(i32 ctx, ISHBLOCK* b) {
  *b = ISHBLOCK{};
  b->ctx = ctx;
  b->parent_mq = MTAGetParentMQ(ctx);
  const i32 parent = MTAGetParentCTX(ctx);
  if (MTAIsValidCTX(parent)) b->pool_state = &MTAGetCTXPtr(parent)->work_state;
  ISHGetConfigData(b, ctx, 1);
  QSTATUS st = WQInbOpenMessageQueue(&b->queue);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0, "WQInbOpenMessageQueue() returned error=%d",
                     static_cast<int>(st));
    WQLogError(ctx, st);
    SMLSTraceError(ISH_TRACE_FLAGS, ctx, st, "WQInbOpenMessageQueue()", __LINE__, __FILE__);
    return static_cast<QSTATUS>(st | STS_REPORTED);
  }
  b->flags |= ISH_FLAG_QUEUE_OPEN;
  // A checkpoint copies megabytes: it runs after the client has its "250", not before.
  QDBDbDeferCheckpoints(b->queue.hDB, TRUE);
  smtp_pd_init(&b->pd);
  pp_set_context(ctx);
  b->mtrk = static_cast<ISHMTRK*>(MTAMallocGSM(ISH_MTRK_SIZE, ctx, GSM_FLAGS_PRIVATE));
  if (b->mtrk == nullptr) {
    SMLSTraceMsg(ISH_TRACE_FLAGS, ctx, ISH_MSG_GSM_MALLOC);
    return static_cast<QSTATUS>(ERR_NO_MEMORY | STS_REPORTED);
  }
  std::memset(b->mtrk, 0, ISH_MTRK_SIZE);
  b->as_ready = 0;
  return NOERROR;
}

QSTATUS ISHShutdown(i32 ctx, ISHBLOCK* b, int mode) {
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISH_MSG_SHUTTING_DOWN);
  SMLSSetStatus(ctx, nullptr, ISH_MSG_TASK_SHUTTING_DOWN, MTAGetTaskName(ctx));
  ISHDiscardMessage(b);
  NtiCleanup();
  if (b->mtrk != nullptr) MTAFreeGSM(b->mtrk, ctx);
  b->mtrk = nullptr;
  if ((b->flags & ISH_FLAG_QUEUE_OPEN) != 0) {
    QSTATUS st = WQOutbCloseMessageQueue(&b->queue);
    if (st != NOERROR) {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, "WQInbCloseMessageQueue() returned error=%d",
                       static_cast<int>(st));
      WQLogError(ctx, st);
    }
    b->flags &= ~ISH_FLAG_QUEUE_OPEN;
  }
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISH_MSG_SHUTDOWN_COMPLETE);
  QSTATUS st = MTAChildTaskCleanup(ctx, mode);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, MTAGetShellCTX(ctx), 0,
                     "MTAChildTaskCleanup() failed, rcode=%d", static_cast<int>(st));
    return static_cast<QSTATUS>(st | STS_REPORTED);
  }
  return NOERROR;
}

int ISHReceiveMail(ISHBLOCK* b, bool* quit) {
  *quit = false;
  int rc = ISH_OK;
  for (;;) {
    rc = smtp_receive_mail(b);
    if (rc != ISH_OK) break;
    if (b->ctx != NULLTASKCONTEXT) MTATouchCTX(b->ctx);
  }
  if (b->ctx != NULLTASKCONTEXT && MTAGetQuitNow(b->ctx) != 0) {
    *quit = true;
    return rc;
  }
  ISHDiscardMessage(b);
  disconnect_peer(b, "session ended");
  const char* host = b->slot != nullptr ? b->slot->peer_host : "";
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, b->ctx, 0, "Inbound SMTP connection with [%s] has been closed.",
                   host);
  ish_trace(b, "Inbound SMTP connection with [%s] has been closed.", host);
  // An idle handler keeps no cache or heap that a large message left behind.
  QDBDbRunOwedCheckpoint(b->queue.hDB);
  QDBDbReleaseMemory(b->queue.hDB);
  malloc_trim(0);
  return b->s.stored > 0 ? ISH_OK : rc;
}

void ISHReleasePeerAddress(ISHBLOCK* b) {
  if (b->slot != nullptr) std::memset(b->slot->peer_sockaddr, 0, sizeof b->slot->peer_sockaddr);
}

void ISHServeConnection(ISHBLOCK* b, MEMID slot_handle) {
  b->slot = static_cast<ISCSLOT*>(MTALockGSM(slot_handle));
  if (b->slot == nullptr) {
    SMLSTraceError(ISH_TRACE_FLAGS, b->ctx, ERR_BAD_ARGUMENT, "MTALockGSM()", __LINE__, __FILE__);
    report(b, QCMD_RECV_FAILED,
           "Conn Req IPC failed, send QCMD_RECV_FAILED IPC to ISC,                      "
           "MTAPutMsg() error, rcode=%d",
           SMLS_FAILURE);
    return;
  }
  b->slot_handle = slot_handle;
  if (smtp_accept(b) != ISH_OK) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, b->ctx, 0, ISH_MSG_ACCEPT_FAILED);
    SMLSTraceMsg(ISH_TRACE_FLAGS, b->ctx, ISH_MSG_ACCEPT_FAILED);
    disconnect_peer(b, "accept failed");
    report(b, QCMD_RECV_FAILED,
           "Conn Req IPC failed, send QCMD_RECV_FAILED IPC to ISC,                      "
           "MTAPutMsg() error, rcode=%d",
           SMLS_FAILURE);
  } else {
    const char* host = b->slot->peer_host;
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, b->ctx, 0,
                     "Inbound SMTP connection with [%s] has been established.", host);
    ish_trace(b, "Inbound SMTP connection with [%s] has been established.", host);
    SMLSSetStatus(b->ctx, nullptr, ISH_MSG_ACTIVE, host);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, b->ctx, 0, ISH_MSG_ACTIVE, host);
    bool quit = false;
    int rc = ISHReceiveMail(b, &quit);
    ISHReleasePeerAddress(b);
    if (!quit) {
      if (rc == ISH_OK) {
        report(b, QCMD_RECV_COMPLETE,
               "Msg recv'ed OK, send QCMD_RECV_COMPLETE IPC to ISC,                         "
               "MTAPutMsg() error, rcode=%d",
               0x10000000);
      } else {
        if (rc != ISH_CLOSED && rc != ISH_FAILED) {
          SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, b->ctx, 0, ISH_MSG_UNKNOWN_RESULT, rc);
          SMLSTraceMsg(ISH_TRACE_FLAGS, b->ctx, ISH_MSG_UNKNOWN_RESULT, rc);
        }
        // Every session is reported, so that indispatch never keeps a free handler busy.
        report(b, QCMD_RECV_FAILED,
               "smtp_receive_mail failed, send QCMD_RECV_FAILED IPC to ISC, MTAPutMsg() error, "
               "rcode=%d",
               0x10000000);
      }
    }
  }
  OSUnlockObject(slot_handle);
  b->slot = nullptr;
  b->slot_handle = MEMID_NONE;
  SMLSSetStatus(b->ctx, nullptr, ISH_MSG_IDLE);
}

QSTATUS SMTPISHThread(const char* cmdline) {
  end_with_parent();
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS st = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(st) != 0) {
    SMLSTraceError(ISH_TRACE_FLAGS, ctx, st, "MTAChildTaskInit()", __LINE__, __FILE__);
    return st;
  }
  if (!parent_still_there(ctx)) {
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, "%s ends: the indispatch that started it is gone",
                     MTAGetTaskName(ctx));
    MTAChildTaskCleanup(ctx, 0);
    return NOERROR;
  }
  auto block = std::make_unique<ISHBLOCK>();
  ISHBLOCK* b = block.get();
  st = ISHStartup(ctx, b);
  if (st != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, ISH_MSG_STARTUP_FAILED, static_cast<int>(ERR(st)));
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_INFORMATIONAL, ctx, 0, "Call ISHShutdown()");
    b->ctx = ctx;
    b->parent_mq = MTAGetParentMQ(ctx);
    MTAPutMsg(ctx, b->parent_mq, QCMD_STARTUP_FAILED, 0, nullptr);
  } else {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISH_MSG_STARTUP_COMPLETE);
    SMLSSetStatus(ctx, nullptr, ISH_MSG_IDLE);
  }
  int mode = 0;
  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 tick = 0;
    u32 command = 0;
    u8 data[4] = {};
    u16 size = 0;
    st = MTAMultiWait(ISH_WAIT_MS, MTAGetOwnMQ(ctx), &sender, &tick, &command, sizeof data, data,
                      &size);
    if (st == NOERROR) {
      const u32 code = command & QCMD_MASK;
      if (code == (QCMD_SHUTDOWN & QCMD_MASK)) {
        mode = 1;
        break;
      }
      if (code == (QCMD_QUIT & QCMD_MASK)) break;
      if (code == (QCMD_REFRESH_CONFIG & QCMD_MASK)) {
        SMLSSetStatus(ctx, nullptr, ISH_MSG_RELOADING);
        SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISH_MSG_RELOADING);
        ISHGetConfigData(b, ctx, 2);
      } else if (code == (QCMD_CONNECT_REQ & QCMD_MASK) && size == 4 &&
                 (b->flags & ISH_FLAG_QUEUE_OPEN) != 0) {
        MEMID slot = 0;
        std::memcpy(&slot, data, sizeof slot);
        ISHServeConnection(b, slot);
      } else {
        unknown_message(b, sender, tick, command);
      }
      SMLSSetStatus(ctx, nullptr, ISH_MSG_IDLE);
      continue;
    }
    if (st == ERR_MQ_NOTHING || st == ERR_MQ_EMPTY_DATA) {
      SMLSSetStatus(ctx, nullptr, ISH_MSG_IDLE);
      continue;
    }
    if (st == ERR_NULL_QUEUE) {
      ish_trace(b, "MTAMultiWait() returned ERR_CANCEL");
    } else if (st == ERR_MQ_QUITTING) {
      ish_trace(b, "MTAMultiWait() returned ERR_MQ_QUITTING");
    } else {
      ish_trace(b, "MTAMultiWait() returned error code=%d", static_cast<int>(st));
    }
    break;
  }
  return ISHShutdown(ctx, b, mode);
}
