// The outworker task: start-up, the wait for jobs, serving one job (dial, ETRN or delivery,
// remote pickup and linger, hang-up), the reply to outdispatch, configuration and shutdown.
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "mta/osc/osh.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/mq/mq.h"
#include "platform/rlan/rlan.h"
#include "platform/time/qtime.h"

namespace {

template <typename... A>
void trace(const OSHSESSION* s, const char* format, const A&... a) {
  SMLSTraceText(OSH_TRACE_FLAGS, s->ctx, format, a...);
}

template <typename... A>
void log_text(const OSHSESSION* s, u16 level, const char* format, const A&... a) {
  SMLSQuickLogText(SMLS_FAILURE, level, s->ctx, 0, format, a...);
}

// The quit-now flag and the task's own queue can be asked only through a valid context, so both
// tests are guarded. The MQID_NONE test needs no context and still works without one.
bool to_stop(i32 ctx) {
  return (MTAIsValidCTX(ctx) && MTAGetQuitNow(ctx) != 0) || MQIsQuitPending(MQID_NONE) ||
         (MTAIsValidCTX(ctx) && MQIsQuitPending(MTAGetOwnMQ(ctx)));
}

// A failed put is logged and traced but not returned, so callers carry on as if the parent had
// been told. The message carries no data, only the command.
void put_parent(OSHSESSION* s, u32 command) {
  QSTATUS st = MTAPutMsg(s->ctx, MTAGetParentMQ(s->ctx), command, 0, nullptr);
  if (st != NOERROR) {
    log_text(s, 20, "MTAPutMsg() error, rcode=%d", static_cast<int>(st));
    trace(s, "MTAPutMsg() error, rcode=%d", static_cast<int>(st));
  }
}

bool indispatch_running() {
  i32 other = NULLTASKCONTEXT;
  return MTAFindCTXByName("indispatch", &other) == NOERROR && other != NULLTASKCONTEXT;
}

// Gives -1 when no deadline was ever set. The callers linger only when the result is 0 or more, so
// a missing deadline means no linger.
i32 seconds_left(const OSHSESSION* s) {
  if (!s->has_deadline) return -1;
  TIMEDATE now{};
  TimeNow(&now);
  return TimeDifference(&s->deadline, &now);
}

// The increment is in hundredths of a second, hence the factor 100: a linger of 30 seconds adds
// 3000.
void set_deadline(OSHSESSION* s) {
  TimeNow(&s->deadline);
  TimeDateIncrement(&s->deadline, s->linger_seconds * 100);
  s->has_deadline = true;
}

// A dial that failed: every message of the list is booked for a retry with 13141 (counted),
// and the domain released.
void dial_failed(OSHSESSION* s) {
  OSCSLOT* slot = s->slot;
  if (slot->msglist_handle != 0 && slot->etrn_only == 0) {
    // The list must point at the slot before the open. OSHServeJob clears this pointer again once
    // the job is over.
    s->list.slot = slot;
    u16 count = 0;
    QSTATUS st = WQOutbOpenMessageList(&s->list, &count, &s->dest_name, &s->dest_len,
                                      &s->dest_flags);
    if (st != NOERROR) {
      log_text(s, 10, "WQOutbOpenMessageList() Error -> 0x%04X, wMsgCount= 0x%04X",
               static_cast<unsigned>(st), static_cast<unsigned>(count));
    } else {
      // The flag and the counters are set only after a successful open. The retry and the close
      // below run only on this path, and the close also runs when the list turned out to be empty.
      s->flags |= OSH_FLAG_LIST_OPEN;
      s->msg_count = count;
      s->msg_index = 0;
      if (count > 0)
        OSHScheduleMsgListRetry(s, s->ctx, OSH_R_DIAL_FAILED);
      else
        SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, s->ctx, 0, OSH_MSG_NO_MAIL, MTAGetTaskName(s->ctx));
      OSHCloseMessageList(s, s->ctx);
    }
  } else if (slot->msglist_handle != 0) {
    // An ETRN-only job has no messages to book for a retry, so its list is released without being
    // opened.
    WQOutbReleaseMessageList(slot);
  }
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, s->ctx, 0, OSH_R_DIAL_FAILED);
  s->line_handle = 0;
}

// Serves a job that only asks the remote host to send its waiting mail. It succeeds when the
// peer's EHLO offered ETRN or when the local command ran in its place. The parent hears of the
// remote pickup before the linger starts, so it does not have to wait the linger out.
u32 etrn_job(OSHSESSION* s) {
  OSCSLOT* slot = s->slot;
  SMLSSetStatus(s->ctx,
                s->local_command_ran ? "Local system command executed for SMTP Host: %s"
                                     : "Sending ETRN to SMTP Host: %s",
                0, slot->domain);
  // No message of this slot is sent here, so the list is given back before the ETRN exchange and
  // not held through the linger.
  if (slot->msglist_handle != 0) WQOutbReleaseMessageList(slot);
  OSHSendETRN(s, s->ctx);
  // OSHServeJob clears OSH_FLAG_EHLO_ETRN at the start of each job, so a set flag can only come
  // from this job's own connect.
  if ((s->flags & OSH_FLAG_EHLO_ETRN) == 0 && !s->local_command_ran) return QCMD_XMIT_FAILED;
  set_deadline(s);
  put_parent(s, QCMD_REMOTE_PICKUP);
  if (indispatch_running()) {
    const i32 left = seconds_left(s);
    SMLSSetStatus(s->ctx,
                  s->local_command_ran ? "Lingering %ld seconds after local system cmd"
                                       : "Lingering %ld seconds after ETRN",
                  0, static_cast<long>(left));
    if (left >= 0) OSHLingerWait(s->ctx, left);
  }
  return QCMD_XMIT_COMPLETE;
}

u32 delivery_job(OSHSESSION* s) {
  OSCSLOT* slot = s->slot;
  // The deadline is set before the sending, so the time spent on delivery counts against the
  // linger. With linger_seconds at 60 and 20 seconds of sending, about 40 seconds are left below.
  if (s->line_up) set_deadline(s);
  SMLSSetStatus(s->ctx, "Sending messages to SMTP Host at %s", 0, slot->domain);
  if (slot->msglist_handle == 0) return QCMD_XMIT_FAILED;
  // A failed send does not return early: on a dial-up line the pickup and the linger still follow,
  // and the failure is reported at the end of the job.
  u32 reply = OSHSendMail(s, s->ctx) != OSH_STEP_OK ? QCMD_XMIT_FAILED : QCMD_XMIT_COMPLETE;
  // A remote pickup and a linger belong to a dial-up line; a LAN job has neither.
  if (s->line_up) {
    put_parent(s, QCMD_REMOTE_PICKUP);
    const i32 left = seconds_left(s);
    if (indispatch_running() && left >= 0) {
      // What is left is raised to at least OSH_MIN_LINGER_SECS, so a delivery that used up nearly
      // all of the time still leaves the line up for that minimum. A negative remainder never gets
      // here.
      const i32 wait = std::max<i32>(left, static_cast<i32>(OSH_MIN_LINGER_SECS));
      SMLSSetStatus(s->ctx,
                    s->local_command_ran ? "Lingering %ld seconds after local system cmd"
                                         : "Lingering the remaining %ld seconds after ETRN",
                    0, static_cast<long>(wait));
      OSHLingerWait(s->ctx, wait);
    }
  }
  return reply;
}

void unknown_message(OSHSESSION* s, i32 sender, u32 tick, u32 command) {
  // The sender's name is looked up only for a valid context; otherwise the log line shows an empty
  // name.
  const char* from = MTAIsValidCTX(sender) ? MTAGetTaskName(sender) : "";
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, s->ctx, 0, OSH_MSG_UNKNOWN_QCMD, MTAGetTaskName(s->ctx),
               static_cast<unsigned long>(tick), static_cast<unsigned long>(command & QCMD_MASK),
               from);
}

}  // namespace

// Sleeps in slices of 50 ms and looks for a stop request before each one, so a shut-down is
// noticed within about one slice. One second is 20 slices. Zero or negative seconds return at
// once, and a wait cut short also gives NOERROR, so the caller cannot tell the two apart.
QSTATUS OSHLingerWait(i32 ctx, i32 seconds) {
  constexpr long kSliceMs = 50;
  // Widened before the multiplication, because a large i32 number of seconds times 1000 would
  // overflow 32 bits.
  const long long total_ms = static_cast<long long>(seconds) * 1000;
  for (long long waited = 0; waited < total_ms; waited += kSliceMs) {
    if (to_stop(ctx)) break;
    timespec ts{0, std::min<long long>(kSliceMs, total_ms - waited) * 1000000L};
    nanosleep(&ts, nullptr);
  }
  return NOERROR;
}

// Serves one job from the locking of its slot to the answer to the parent. The slot stays locked
// throughout, and every path sends exactly one final reply, QCMD_XMIT_COMPLETE or
// QCMD_XMIT_FAILED, which is also the return value.
u32 OSHServeJob(OSHSESSION* s, MEMID slot_handle) {
  s->slot = static_cast<OSCSLOT*>(MTALockGSM(slot_handle));
  if (s->slot == nullptr) {
    SMLSTraceError(OSH_TRACE_FLAGS, s->ctx, ERR_BAD_ARGUMENT, "MTALockGSM()", __LINE__, __FILE__);
    put_parent(s, QCMD_XMIT_FAILED);
    return QCMD_XMIT_FAILED;
  }
  s->slot_handle = slot_handle;
  OSCSLOT* slot = s->slot;
  // Both strings come from shared memory and are used below as C strings. Forcing the last byte to
  // 0 bounds them whatever the slot holds.
  slot->domain[sizeof slot->domain - 1] = 0;
  slot->ras_entry[sizeof slot->ras_entry - 1] = 0;
  SMLSSetStatus(s->ctx, nullptr, OSH_MSG_ATTEMPTING, slot->domain);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, s->ctx, 0, OSH_MSG_ATTEMPTING, slot->domain);
  s->msg_index = 0;
  s->msg_count = 0;
  // The EHLO flags describe this job's connect only.
  s->flags &= ~(OSH_FLAG_EHLO | OSH_FLAG_EHLO_ETRN);
  s->local_command_ran = false;
  // The copy takes the size of the session's field, so the slot's field must be at least as long.
  std::memcpy(s->ras_entry, slot->ras_entry, sizeof s->ras_entry);
  // Only a LAN job keeps its connection for the next one; a dial-up job starts on a fresh
  // one (its ETRN and pickup belong to the line's session).
  s->keep_connection = s->ras_entry[0] == 0 && !s->line_up;
  if (!s->keep_connection) OSHCloseKeptConnection(s, s->ctx);
  u32 reply = QCMD_XMIT_COMPLETE;
  bool dial_ok = true;
  // Dials only when the slot names an entry and no line is up yet. The local command runs only
  // after a dial made here, not on a line that was already up.
  if (s->ras_entry[0] != 0 && !s->line_up) {
    dial_ok = OSHDial(s);
    if (dial_ok) {
      OSHRunLocalCommand(s);
    } else {
      dial_failed(s);
      reply = QCMD_XMIT_FAILED;
    }
  }
  if (dial_ok) {
    SMLSTraceMsg(OSH_TRACE_FLAGS, s->ctx, OSH_MSG_ATTEMPTING, slot->domain);
    // An ETRN-only slot takes the ETRN path only with a line up; without one it goes through
    // delivery_job like any other.
    reply = s->line_up && slot->etrn_only != 0 ? etrn_job(s) : delivery_job(s);
  }
  // Runs for every job, also after a failed dial, and while the slot is still locked.
  OSHHangUp(s);
  OSUnlockObject(slot_handle);
  s->slot = nullptr;
  s->list.slot = nullptr;
  s->slot_handle = MEMID_NONE;
  // The reply goes last because outdispatch may free the slot once it has it. Nothing may touch
  // the slot after this point, so it is unlocked and the session's pointers are cleared first.
  put_parent(s, reply);
  return reply;
}

QSTATUS OSHStartup(i32 ctx, OSHSESSION* s) {
  SMLSTraceText(OSH_TRACE_FLAGS, ctx, "==> Entering function -- %s", "OSHStartup()");
  s->ctx = ctx;
  // The configuration is read first because smtp_pd_init keeps a pointer to the host name inside
  // s->pd. The session must therefore outlive the use of the transport.
  OSHGetConfigData(s, ctx, 1);
  s->flags = 0;
  smtp_pd_init(&s->pd);
  pp_set_context(ctx);
  QSTATUS st = WQOutbOpenMessageQueue(&s->queue);
  if (st != NOERROR) {
    WQLogError(ctx, st);
    trace(s, "WQOutbOpenMessageQueue() failed, rcode=%d(decimal)", static_cast<int>(st));
    return 0xFFFF;
  }
  // This flag tells the message loop that jobs can be served, and OSHShutdown that there is a
  // queue to close.
  s->queue_open = true;
  // What the peer took is stored while the session waits: the checkpoints those stores owe
  // run at the end of the job (OSHCloseMessageList), not between a 250 and the next message.
  QDBDbDeferCheckpoints(s->queue.hDB, TRUE);
  OSHSentJournalOpen(s, MTAGetTaskName(ctx));
  SMLSSetStatus(ctx, nullptr, OSH_MSG_SIGNALLING, "");
  s->mtrk = static_cast<OSHMTRK*>(MTAMallocGSM(sizeof(OSHMTRK), ctx, GSM_FLAGS_PRIVATE));
  if (s->mtrk == nullptr) {
    SMLSTraceMsg(OSH_TRACE_FLAGS, ctx, OSH_MSG_GSM_MALLOC);
    return static_cast<QSTATUS>(ERR_NO_MEMORY | STS_REPORTED);
  }
  std::memset(s->mtrk, 0, sizeof *s->mtrk);
  SMLSTraceMsg(OSH_TRACE_FLAGS, ctx, OSH_MSG_SIGNALLING, MTAGetTaskName(ctx));
  return NOERROR;
}

// Takes the session down in dependency order: the line, the SMTP connection, the transport, the
// tracking block and journal, the queue, and last the task context. A step that fails is logged
// and the next ones still run.
QSTATUS OSHShutdown(i32 ctx, OSHSESSION* s, int mode) {
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, OSH_MSG_SHUTTING_DOWN);
  SMLSSetStatus(ctx, nullptr, OSH_MSG_TASK_SHUTTING_DOWN, MTAGetTaskName(ctx));
  if (s->line_up) {
    log_text(s, 20, "Permforming logical Disconnect from RLAN");
    // A line that is up without a handle has nothing to disconnect and counts as success. Only on
    // success is the parent told that the line is hung up.
    QSTATUS st = s->line_handle != 0 ? RLANDisconnect(s->line_handle, 1) : NOERROR;
    if (ERR(st) != 0) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, st, "Error Disconnecting RLAN ");
    } else {
      s->line_handle = 0;
      s->line_up = false;
      s->flags = 0;
      put_parent(s, QCMD_HUNG_UP);
    }
  }
  s->kept_domain[0] = 0;
  // The connection is closed before NtiCleanup, since closing it still needs the transport.
  smtp_close(1);
  NtiCleanup();
  if (s->mtrk != nullptr) MTAFreeGSM(s->mtrk, ctx);
  s->mtrk = nullptr;
  OSHSentJournalClose(s);
  if (s->queue_open) {
    QSTATUS st = WQOutbCloseMessageQueue(&s->queue);
    if (st != NOERROR) {
      WQLogError(ctx, st);
      trace(s, "WQOutbCloseMessageQueue() failed, rcode=%d(decimal)", static_cast<int>(st));
    }
    s->queue_open = false;
  }
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSH_MSG_SHUTDOWN_COMPLETE);
  // The cleanup of the task's own context comes last, as everything above logs under it. Its
  // failure is logged under the shell's context instead.
  QSTATUS st = MTAChildTaskCleanup(ctx, mode);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, MTAGetShellCTX(ctx), st,
                     "MTAChildTaskCleanup() failed, rcode=%d", static_cast<int>(st));
    return static_cast<QSTATUS>(st | STS_REPORTED);
  }
  return NOERROR;
}

// Runs the task from start to end: initialise, start up, then take commands from its queue until
// one of them or a failed wait ends the loop. Every exit from the loop goes through OSHShutdown.
QSTATUS SMTPOSHThread(const char* cmdline) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS st = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(st) != 0) {
    SMLSTraceError(OSH_TRACE_FLAGS, ctx, st, "MTAChildTaskInit()", __LINE__, __FILE__);
    return st;
  }
  auto session = std::make_unique<OSHSESSION>();
  OSHSESSION* s = session.get();
  s->ctx = ctx;
  st = OSHStartup(ctx, s);
  if (st != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, OSH_MSG_STARTUP_FAILED);
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, OSH_MSG_INITIATING_SHUTDOWN);
    // A failed start-up does not end the task. It enters the loop all the same and answers the
    // parent until it is told to stop.
    put_parent(s, QCMD_STARTUP_FAILED);
  } else {
    // The state word is outdispatch's alone: a write here could land after its hand-over.
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSH_MSG_STARTUP_COMPLETE);
  }
  // Becomes 1 only for QCMD_SHUTDOWN. A QCMD_QUIT or a failed wait leaves it 0, and OSHShutdown
  // hands it on to MTAChildTaskCleanup.
  int mode = 0;
  for (;;) {
    SMLSSetStatus(ctx, nullptr, OSH_MSG_IDLE);
    i32 sender = NULLTASKCONTEXT;
    u32 tick = 0;
    u32 command = 0;
    u8 data[4] = {};
    u16 size = 0;
    // A connection kept open waits for its destination's next job only a short while.
    const u32 kept = OSHKeptConnectionLeft(s);
    st = MTAMultiWait(kept != 0 ? kept : OSH_WAIT_MS, MTAGetOwnMQ(ctx), &sender, &tick, &command,
                      sizeof data, data, &size);
    if (st == NOERROR) {
      const u32 code = command & QCMD_MASK;
      if (code == (QCMD_SHUTDOWN & QCMD_MASK)) {
        SMLSTraceMsg(OSH_TRACE_FLAGS, ctx, OSH_MSG_INITIATING_SHUTDOWN);
        mode = 1;
        break;
      }
      if (code == (QCMD_QUIT & QCMD_MASK)) {
        SMLSTraceMsg(OSH_TRACE_FLAGS, ctx, OSH_MSG_INITIATING_SHUTDOWN);
        // A quit is acknowledged to the parent before the shut-down starts; QCMD_SHUTDOWN gets no
        // such answer.
        put_parent(s, QCMD_QUITTING);
        break;
      }
      if (code == (QCMD_REFRESH_CONFIG & QCMD_MASK)) {
        SMLSSetStatus(ctx, nullptr, OSH_MSG_RELOADING);
        SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, OSH_MSG_RELOADING);
        OSHGetConfigData(s, ctx, 2);
      } else if (code == (QCMD_DISPATCH & QCMD_MASK) && size == 4 && s->queue_open) {
        MEMID slot = 0;
        // The handle arrives as raw bytes in a u8 array, which need not be aligned for a MEMID, so
        // it is copied out and not read through a cast.
        std::memcpy(&slot, data, sizeof slot);
        OSHServeJob(s, slot);
      } else if (code == (QCMD_DISPATCH & QCMD_MASK)) {
        // A job this task cannot serve (its start-up failed) still gives its domain back and
        // is answered, so that outdispatch frees the slot.
        MEMID handle = 0;
        // A message of the wrong size also ends up here. Its handle stays 0, no slot is locked,
        // and the parent still gets its answer.
        if (size == 4) std::memcpy(&handle, data, sizeof handle);
        auto* slot = handle != 0 ? static_cast<OSCSLOT*>(MTALockGSM(handle)) : nullptr;
        if (slot != nullptr) {
          WQOutbReleaseMessageList(slot);
          OSUnlockObject(handle);
        }
        put_parent(s, QCMD_XMIT_FAILED);
      } else if (code != 0x002F0000) {
        unknown_message(s, sender, tick, command);
      }
      continue;
    }
    if (st == ERR_MQ_NOTHING || st == ERR_MQ_EMPTY_DATA) {
      // The wait can end before the kept connection's time is up, so the time left is asked for
      // again and the connection is closed only at 0.
      if (OSHKeptConnectionLeft(s) == 0) OSHCloseKeptConnection(s, ctx);
      continue;
    }
    // Any status other than a message or an empty wait ends the loop. The branches differ only in
    // what they trace.
    if (st == ERR_NULL_QUEUE) {
      trace(s, "MTAMultiWait() returned ERR_CANCEL");
    } else if (st == ERR_MQ_QUITTING) {
      trace(s, "MTAMultiWait() returned ERR_MQ_QUITTING");
    } else {
      trace(s, "MTAMultiWait() returned error code=%d", static_cast<int>(st));
    }
    SMLSTraceMsg(OSH_TRACE_FLAGS, ctx, OSH_MSG_INITIATING_SHUTDOWN);
    break;
  }
  st = OSHShutdown(ctx, s, mode);
  if (st != NOERROR)
    trace(s, mode == 1 ? "Synchronous OSHShutdown()" : "Asynchronous OSHShutdown()");
  return st;
}
