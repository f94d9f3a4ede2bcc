// indispatch's task main: the loop over its queue, polling the listener between messages.
#include <cstring>

#include "mta/isc/isc.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"

namespace {

constexpr u32 kFailedStartWaitMs = 1000;  // waiting for the parent's QCMD_QUIT
// These two are compared with the masked code as they stand, so they match only while they have no
// bits outside QCMD_MASK.
constexpr u32 kTextCmdAlt1 = 0x001E0000;
constexpr u32 kTextCmdAlt2 = 0x001F0000;

u32 code_of(u32 command) { return command & QCMD_MASK; }

bool is_handler(i32 ctx, i32 sender) { return MTAGetParentCTX(sender) == ctx; }

void log_unknown(i32 ctx, i32 sender, u32 sequence, u32 command) {
  const unsigned long seq = sequence;
  const unsigned long code = code_of(command);
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_UNKNOWN_QCMD, MTAGetTaskName(ctx), seq, code,
               MTAGetTaskName(sender));
  SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_UNKNOWN_QCMD, MTAGetTaskName(ctx), seq, code,
               MTAGetTaskName(sender));
}

// Takes the end of a session. The handler is marked idle and the state set to listening before the
// listener is polled, so the next client need not wait for another pass of the loop.
void handler_reported(ISCBLOCK* block, i32 ctx, i32 sender, bool completed) {
  MTASetTaskBusyState(sender, ISH_STATE_IDLE);
  block->state = ISC_STATE_LISTENING;
  if (completed) {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_SESSION_COMPLETED, MTAGetTaskName(sender));
  } else {
    // A session that stored nothing ends so too; a failure of its own the handler has logged.
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_SESSION_FAILED, MTAGetTaskName(sender));
  }
  ISCListenAndDispatch(block, ctx);
  block->wait_ms = ISC_LOOP_WAIT_MS;
}

}  // namespace

// Acts on one message. True means that ISCShutdown has run and the task must return without using
// ctx again; false keeps the loop going. Commands that must come from a handler of this task fall
// through to log_unknown when another task sends them.
bool ISCHandleMessage(ISCBLOCK* block, i32 ctx, i32 sender, u32 sequence, u32 command,
                      const char* data, u16 size) {
  if (!MTAIsValidCTX(sender)) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "MTAMultiWait() returned bad sender context");
    return false;
  }
  const u32 code = code_of(command);
  if (code == code_of(QCMD_SHUTDOWN)) {
    ISCShutdown(ctx, block, 1);
    return true;
  }
  if (code == code_of(QCMD_QUIT)) {
    // The parent is told before the shutdown, because the context this call needs is gone
    // afterwards.
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_QUITTING, 0, nullptr);
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, 0, "Call ISCShutdown()");
    SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Call ISCShutdown()");
    ISCShutdown(ctx, block, 0);
    return true;
  }
  if (code == code_of(QCMD_STARTUP_FAILED) && is_handler(ctx, sender)) {
    // The same exchange takes place one level up: when ISCStartup fails, this task reports
    // QCMD_STARTUP_FAILED to its own parent and waits for QCMD_QUIT.
    MTAPutMsg(ctx, MTAGetChildQueue(sender), QCMD_QUIT, 0, nullptr);
    // The message reaches a task that waits on its queue; the flag is what a wait such as ISCDelay
    // tests.
    MTASetQuitNow(sender, 1);
    SMLSSetStatus(ctx, "", ISC_MSG_TELL_QUIT, MTAGetTaskName(sender));
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_TELL_QUIT, MTAGetTaskName(sender));
    SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_TELL_QUIT, MTAGetTaskName(sender));
    return false;
  }
  if (code == code_of(QCMD_REFRESH_CONFIG)) {
    SMLSSetStatus(ctx, "", ISC_MSG_RELOADING);
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_RELOADING);
    ISCGetConfigData(block, ctx, 2);
    return false;
  }
  if (code == code_of(QCMD_TEXT_CMD) || code == kTextCmdAlt1 || code == kTextCmdAlt2) {
    // One byte longer than the largest copy and zeroed, so the text is terminated even when the
    // message fills the buffer. A larger size is cut to ISC_MSG_BUFFER, which also keeps the read
    // within the caller's data.
    char text[ISC_MSG_BUFFER + 1] = {};
    std::memcpy(text, data, size < ISC_MSG_BUFFER ? size : ISC_MSG_BUFFER);
    ISCDialupRequest(block, ctx, text);
    return false;
  }
  if (code == code_of(QCMD_INB_PENDING)) {
    // The notice is passed on to the parent without data. If that fails it is logged and traced,
    // and the loop goes on.
    QSTATUS s = MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_INB_PENDING, 0, nullptr);
    if (s != NOERROR) {
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, s,
                       "ISC attempted IPC to ICH to send inbd mail notification to ICH, "
                       "MTAPutMsg() error, rcode=%d",
                       static_cast<int>(s));
      SMLSTraceError(ISC_TRACE_FLAGS, ctx, s, "MTAPutMsg()", __LINE__, __FILE__);
    }
    return false;
  }
  if ((code == code_of(QCMD_RECV_COMPLETE) || code == code_of(QCMD_RECV_FAILED)) &&
      is_handler(ctx, sender)) {
    handler_reported(block, ctx, sender, code == code_of(QCMD_RECV_COMPLETE));
    return false;
  }
  if (code == code_of(QCMD_DIALUP_QUERY)) {
    const u32 answer = ISCHandlerBusy(ctx, block) != 0 ? QCMD_DIALUP_BUSY : QCMD_DIALUP_IDLE;
    // The answer goes to the queue of the task that asked, which need not be the parent or a
    // handler.
    QSTATUS s = MTAPutMsg(ctx, MTAGetOwnMQ(sender), answer, 0, nullptr);
    if (s != NOERROR) SMLSTraceError(ISC_TRACE_FLAGS, ctx, s, "MTAPutMsg()", __LINE__, __FILE__);
    return false;
  }
  log_unknown(ctx, sender, sequence, command);
  return false;
}

// Runs the task from its set-up to its shutdown. A failed ISCStartup does not end it: the loop
// still runs, without polling, until a message or a queue error leads to ISCShutdown.
QSTATUS SMTPISCThread(const char* cmdline) {
  i32 ctx = NULLTASKCONTEXT;
  QSTATUS s = MTAChildTaskInit(cmdline, &ctx);
  if (ERR(s) != 0) {
    SMLSTraceError(ISC_TRACE_FLAGS, ctx, s, "MTAChildTaskInit()", __LINE__, __FILE__);
    return s;
  }
  ISCBLOCK block;
  s = ISCStartup(ctx, &block);
  if (s != NOERROR) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, static_cast<QSTATUS>(ERR(s)), ISC_MSG_START_FAILED);
    SMLSTraceMsg(ISC_TRACE_FLAGS, ctx, ISC_MSG_START_FAILED);
    MTAPutMsg(ctx, MTAGetParentMQ(ctx), QCMD_STARTUP_FAILED, 0, nullptr);
    // Nothing to poll: only the parent's answer is waited for.
    block.state = 0;
    block.wait_ms = kFailedStartWaitMs;
  } else {
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, ISC_MSG_STARTUP_COMPLETE);
    SMLSSetStatus(ctx, "", ISC_MSG_IDLE);
  }

  for (;;) {
    i32 sender = NULLTASKCONTEXT;
    u32 sequence = 0;
    u32 command = 0;
    // Declared inside the loop, so each pass starts with zeros and nothing of an earlier message
    // remains behind a shorter one.
    char data[ISC_MSG_BUFFER] = {};
    u16 size = 0;
    s = MTAMultiWait(block.wait_ms, MTAGetOwnMQ(ctx), &sender, &sequence, &command, sizeof data,
                     data, &size);
    // A truncated message is handled like a whole one, since its command is still usable and data
    // holds what fitted.
    if (s == NOERROR || s == ERR_MTA_DATA_TRUNCATED) {
      if (ISCHandleMessage(&block, ctx, sender, sequence, command, data, size)) return NOERROR;
    } else if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) {
      // A quiet queue is what gives the listener its turn, so wait_ms also sets how often clients
      // are looked for. In another state, such as the 0 after a failed start, no poll is made.
      if (block.state == ISC_STATE_LISTENING) {
        ISCListenAndDispatch(&block, ctx);
      }
    } else {
      if (s == ERR_NULL_QUEUE) {
        SMLSTraceText(ISC_TRACE_FLAGS, ctx, "MTAMultiWait() returned ERR_CANCEL");
      } else if (s == ERR_MQ_QUITTING) {
        SMLSTraceText(ISC_TRACE_FLAGS, ctx, "MTAMultiWait() returned ERR_MQ_QUITTING");
      } else {
        SMLSTraceText(ISC_TRACE_FLAGS, ctx, "MTAMultiWait() returned error code=%d",
                      static_cast<int>(s));
      }
      SMLSTraceText(ISC_TRACE_FLAGS, ctx, "Call ISCShutdown()");
      const i32 shell = MTAGetShellCTX(ctx);  // the own context is gone after the shutdown
      // Other wait errors mean the queue can no longer be used, so the task shuts itself down
      // instead of waiting for a command.
      if (ISCShutdown(ctx, &block, 1) != NOERROR) {
        SMLSTraceText(ISC_TRACE_FLAGS, shell, "Synchronous Controller Shutdown");
      }
      return NOERROR;
    }
    // A handler that died is noticed here, not only when the next connection comes.
    if (block.handlers != 0) {
      // Reclaiming goes first, so that the check for spares does not work with handlers that have
      // already died.
      ISCReclaimHandlers(&block, ctx);
      ISCCheckSpareHandlers(&block, ctx, ISC_SPARES_NO_WAIT);
      ISCWatchBusyPeriod(&block, ctx);
    }
    // Outside the test for handlers, so it runs on every pass that continues, after a message as
    // well as after a quiet wait.
    ISCCheckRLANRelease(&block, ctx, false);
    SMLSSetStatus(ctx, "", ISC_MSG_IDLE);
  }
}
