/*
 * Sends, receives and discards task messages while keeping one owner for each payload block.
 * MTAPutMsg fills the block and unlocks it, MTAMultiWait copies it out and frees it, and
 * drop_payload frees it when the put fails, the receiver is quitting or the queue is flushed. Both
 * ends book the block on the controller's context, so sender and receiver need not share one.
 * MTAAppendCTX binds the process to its context; until then MTAMultiWait has no quit flag to look
 * at.
 */
#include "mta/runtime/mtaipc.h"

#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/mq/mq.h"

namespace {

constexpr u32 kComponent = 0x80000;

// One value for the whole process, written by MTAAppendCTX and read by the waits and the flush.
i32& bound_ctx() {
  static i32 ctx = NULLTASKCONTEXT;
  return ctx;
}

i32 controller_ctx() {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  return g == nullptr ? NULLTASKCONTEXT : g->controller_ctx;
}

// Frees a payload block that will never be delivered, charged to the controller as sent.
void drop_payload(const MTAIPCMSG& msg) {
  MEMID h = MEMID_NONE;
  std::memcpy(&h, msg.data, sizeof h);
  if (msg.command != QCMD_PAYLOAD || h == MEMID_NONE) return;
  // MTAFreeGSM takes an address and unlocks the block itself, so the handle is locked first to get
  // one.
  void* mem = MTALockGSM(h);
  i32 ctrl = controller_ctx();
  if (mem != nullptr) MTAFreeGSM(mem, ctrl == NULLTASKCONTEXT ? NULLTASKCONTEXT : ctrl);
}

}  // namespace

i32 MTABoundCTX() { return bound_ctx(); }

QSTATUS MTAAppendCTX(i32 ctx) {
  if (MTAReturnGlobal(ctx) == nullptr) return ERR_MTA_NO_GLOBAL;
  bound_ctx() = ctx;
  return NOERROR;
}

QSTATUS MTAPutMsg(i32 sender, MQID queue, u32 command, u16 length, const void* data) {
  MTA_ASSERT(sender != NULLTASKCONTEXT);
  if (queue == MQID_NONE) return ERR_NULL_QUEUE;
  MTAIPCMSG msg{};
  msg.sender = sender;
  msg.tick = TimeTickCount();
  msg.command = command;
  // Up to 4 bytes fit in the record; 3 bytes leave the fourth at 0 because msg starts zeroed. From
  // 5 bytes on a block is needed.
  if (data != nullptr && length > 0 && length <= 4) {
    std::memcpy(msg.data, data, length);
  } else if (data != nullptr && length > 4) {
    void* block = MTAMallocGSM(length, controller_ctx(), GSM_FLAGS_SHARED);
    if (block == nullptr) return ERR_ARENA_FULL;
    std::memcpy(block, data, length);
    MEMID h = MTAGetGSMHandle(block);
    // The sender's lock ends before the handle is queued: after a successful put the block belongs
    // to the receiver.
    OSUnlockObject(h);
    std::memcpy(msg.data, &h, sizeof h);
    msg.command |= QCMD_PAYLOAD;
  }
  QSTATUS s = MQPut(queue, 0, &msg, sizeof msg, 0);
  if (s != NOERROR) {
    SMLSTraceError(SMLS_NORMAL | kComponent, sender, s, "MQPut () in MTAPutMsg ()", __LINE__,
                   __FILE__);
    drop_payload(msg);  // nobody will receive it
  }
  return s;
}

QSTATUS MTAMultiWait(u32 timeout_ms, MQID queue, i32* sender, u32* tick, u32* command,
                    u16 bufsize, void* buffer, u16* retsize) {
  if (queue == MQID_NONE) return ERR_NULL_QUEUE;
  MTA_ASSERT(sender != nullptr);
  MTA_ASSERT(retsize != 0);
  *sender = NULLTASKCONTEXT;
  if (tick != nullptr) *tick = 0;
  if (command != nullptr) *command = 0;
  *retsize = 0;
  i32 self = bound_ctx();
  auto quit_now = [self] { return self != NULLTASKCONTEXT && MTAGetQuitNow(self) != 0; };

  // The budget falls by 5000 a turn: a timeout of 12000 waits 5000, 5000 and 2000 ms, leaving
  // 7000, 2000 and then -3000, which ends the loop. A task already told to quit gets a single wait
  // of 1 ms, as does a timeout of 0.
  long budget = quit_now() ? 1 : static_cast<long>(timeout_ms);
  MTAIPCMSG msg{};
  u16 len = 0;
  QSTATUS result = ERR_MQ_NOTHING;
  for (;;) {
    if (MQIsQuitPending(queue)) {
      SMLSTraceText(SMLS_NORMAL | kComponent, self, "MQIsQuitPending() just started working!!!");
      result = ERR_MQ_QUITTING;
      break;
    }
    u32 slice = static_cast<u32>(budget < static_cast<long>(MTA_WAIT_SLICE_MS)
                                         ? (budget > 0 ? budget : 1)
                                         : MTA_WAIT_SLICE_MS);
    result = MQGet(queue, &msg, sizeof msg, MQ_WAIT, slice, &len);
    budget -= static_cast<long>(MTA_WAIT_SLICE_MS);
    if (quit_now()) {
      // The task must stop: a message taken in this slice is dropped, and its payload freed.
      if (result == NOERROR) drop_payload(msg);
      result = ERR_MQ_QUITTING;
      break;
    }
    if (result == ERR_MQ_NOTHING && budget > 0) continue;
    break;
  }
  // Done before the result is looked at, so a timeout or a quit touches the context just as a
  // message does.
  if (self != NULLTASKCONTEXT) MTATouchCTX(self);
  // These outcomes come back untraced; another failure is traced first and marked STS_REPORTED.
  if (result == ERR_MQ_NOTHING || result == ERR_MQ_EMPTY_DATA || result == ERR_MQ_QUITTING ||
      result == ERR_NULL_QUEUE) {
    return result;
  }
  if (result != NOERROR) {
    SMLSTraceError(SMLS_NORMAL | kComponent, self, result, "MQGet () in MTAMultiWait ()", __LINE__,
                   __FILE__);
    return static_cast<QSTATUS>(result | STS_REPORTED);
  }
  *sender = msg.sender;
  if (tick != nullptr) *tick = msg.tick;
  if (command != nullptr) *command = msg.command & QCMD_MASK;
  if (msg.command == QCMD_PAYLOAD) {
    MEMID h = MEMID_NONE;
    std::memcpy(&h, msg.data, sizeof h);
    if (h == MEMID_NONE) {
      const char* name = "";
      if (msg.sender != NULLTASKCONTEXT && msg.sender != 0) name = MTAGetTaskName(msg.sender);
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, self, 0,
                       "Task %s just sent this task a MEMID_NONE in a QCMD.", name);
      if (buffer != nullptr && bufsize > 0) static_cast<u8*>(buffer)[0] = 0;
      return ERR_MQ_EMPTY_DATA;
    }
    MTA_ASSERT(buffer != 0);
    MTA_ASSERT(bufsize != 0);
    void* mem = MTALockGSM(h);
    if (mem == nullptr) return static_cast<QSTATUS>(ERR_BAD_HANDLE);
    // A 300-byte payload and a 256-byte buffer give 256 bytes and ERR_MTA_DATA_TRUNCATED. The
    // block is freed all the same, so a second call cannot fetch the other 44.
    u32 have = MTAGetGSMSize(mem);
    u32 n = have < bufsize ? have : bufsize;
    std::memcpy(buffer, mem, n);
    if (MTAFreeGSM(mem, controller_ctx()) == 0) {
      SMLSTraceText(SMLS_NORMAL | kComponent, self, "MTAFreeGSM() in MTAMultiWait() Failed");
    }
    *retsize = static_cast<u16>(n);
    return have > bufsize ? ERR_MTA_DATA_TRUNCATED : NOERROR;
  }
  // 12 is the offset of data in the record. MTAPutMsg queues all 16 bytes whatever the length, so
  // n is 4 before the cap even when the sender gave 1 byte.
  u16 n = static_cast<u16>(len > 12 ? len - 12 : 0);
  if (n > bufsize) n = bufsize;
  if (n > 0 && buffer != nullptr) std::memcpy(buffer, msg.data, n);
  *retsize = n;
  return NOERROR;
}

QSTATUS MTAFlushMsgs(MQID queue) {
  u32 count = 0;
  if (MQCount(queue, &count) != NOERROR || count == 0) return NOERROR;
  i32 self = bound_ctx();
  // Runs until the queue is empty rather than count times, so messages that arrive meanwhile go
  // too.
  for (;;) {
    MTAIPCMSG msg{};
    u16 len = 0;
    QSTATUS s = MQGet(queue, &msg, sizeof msg, MQ_NO_WAIT, 1, &len);
    if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA || s == ERR_MQ_QUITTING) return NOERROR;
    if (s != NOERROR) {
      SMLSTraceError(SMLS_NORMAL | kComponent, self, s, "MQGet () in MTAFlushMsgs ()", __LINE__,
                     __FILE__);
      return static_cast<QSTATUS>(s | STS_REPORTED);
    }
    if (msg.command == QCMD_PAYLOAD) {
      MEMID h = MEMID_NONE;
      std::memcpy(&h, msg.data, sizeof h);
      SMLSTraceText(SMLS_NORMAL | kComponent, self, "Found GSM HANDLE: %08X in MQ Message", h);
      drop_payload(msg);
    }
  }
}
