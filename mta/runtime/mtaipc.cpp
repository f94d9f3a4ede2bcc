#include "mta/runtime/mtaipc.h"

#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/mq/mq.h"

namespace {

constexpr DWORD kComponent = 0x80000;

LONG& bound_ctx() {
  static LONG ctx = NULLTASKCONTEXT;
  return ctx;
}

LONG controller_ctx() {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  return g == nullptr ? NULLTASKCONTEXT : g->controller_ctx;
}

// Frees a payload block that will never be delivered, charged to the controller as sent.
void drop_payload(const MTAIPCMSG& msg) {
  DHANDLE h = NULLHANDLE;
  std::memcpy(&h, msg.data, sizeof h);
  if (msg.command != QCMD_PAYLOAD || h == NULLHANDLE) return;
  void* mem = MTALockGSM(h);
  LONG ctrl = controller_ctx();
  if (mem != nullptr) MTAFreeGSM(mem, ctrl == NULLTASKCONTEXT ? NULLTASKCONTEXT : ctrl);
}

}  // namespace

LONG MTABoundCTX() { return bound_ctx(); }

STATUS MTAAppendCTX(LONG ctx) {
  if (MTAReturnGlobal(ctx) == nullptr) return ERR_MTA_NO_GLOBAL;
  bound_ctx() = ctx;
  return NOERROR;
}

STATUS MTAPutMsg(LONG sender, MQHANDLE queue, DWORD command, WORD length, const void* data) {
  MTA_ASSERT(sender != NULLTASKCONTEXT);
  if (queue == NULLMQHANDLE) return ERR_NULL_QUEUE;
  MTAIPCMSG msg{};
  msg.sender = sender;
  msg.tick = OSGetTickCount();
  msg.command = command;
  if (data != nullptr && length > 0 && length <= 4) {
    std::memcpy(msg.data, data, length);
  } else if (data != nullptr && length > 4) {
    void* block = MTAMallocGSM(length, controller_ctx(), GSM_FLAGS_SHARED);
    if (block == nullptr) return ERR_MEMORY;
    std::memcpy(block, data, length);
    DHANDLE h = MTAGetGSMHandle(block);
    OSUnlockObject(h);
    std::memcpy(msg.data, &h, sizeof h);
    msg.command |= QCMD_PAYLOAD;
  }
  STATUS s = MQPut(queue, 0, &msg, sizeof msg, 0);
  if (s != NOERROR) {
    SMLSTraceError(0x50000000 | kComponent, sender, s, "MQPut () in MTAPutMsg ()", __LINE__,
                   __FILE__);
    drop_payload(msg);  // nobody will receive it
  }
  return s;
}

STATUS MTAMultiWait(DWORD timeout_ms, MQHANDLE queue, LONG* sender, DWORD* tick, DWORD* command,
                    WORD bufsize, void* buffer, WORD* retsize) {
  if (queue == NULLMQHANDLE) return ERR_NULL_QUEUE;
  MTA_ASSERT(sender != nullptr);
  MTA_ASSERT(retsize != 0);
  *sender = NULLTASKCONTEXT;
  if (tick != nullptr) *tick = 0;
  if (command != nullptr) *command = 0;
  *retsize = 0;
  LONG self = bound_ctx();
  auto quit_now = [self] { return self != NULLTASKCONTEXT && MTAGetQuitNow(self) != 0; };

  long budget = quit_now() ? 1 : static_cast<long>(timeout_ms);
  MTAIPCMSG msg{};
  WORD len = 0;
  STATUS result = ERR_MQ_TIMEOUT;
  for (;;) {
    if (MQIsQuitPending(queue)) {
      SMLSTraceText(0x50000000 | kComponent, self, "MQIsQuitPending() just started working!!!");
      result = ERR_MQ_QUITTING;
      break;
    }
    DWORD slice = static_cast<DWORD>(budget < static_cast<long>(MTA_WAIT_SLICE_MS)
                                         ? (budget > 0 ? budget : 1)
                                         : MTA_WAIT_SLICE_MS);
    result = MQGet(queue, &msg, sizeof msg, MQ_WAIT_FOR_MSG, slice, &len);
    budget -= static_cast<long>(MTA_WAIT_SLICE_MS);
    if (quit_now()) {
      // The task must stop: a message taken in this slice is dropped, and its payload freed.
      if (result == NOERROR) drop_payload(msg);
      result = ERR_MQ_QUITTING;
      break;
    }
    if (result == ERR_MQ_TIMEOUT && budget > 0) continue;
    break;
  }
  if (self != NULLTASKCONTEXT) MTATouchCTX(self);
  if (result == ERR_MQ_TIMEOUT || result == ERR_MQ_EMPTY_DATA || result == ERR_MQ_QUITTING ||
      result == ERR_NULL_QUEUE) {
    return result;
  }
  if (result != NOERROR) {
    SMLSTraceError(0x50000000 | kComponent, self, result, "MQGet () in MTAMultiWait ()", __LINE__,
                   __FILE__);
    return static_cast<STATUS>(result | STS_REPORTED);
  }
  *sender = msg.sender;
  if (tick != nullptr) *tick = msg.tick;
  if (command != nullptr) *command = msg.command & QCMD_MASK;
  if (msg.command == QCMD_PAYLOAD) {
    DHANDLE h = NULLHANDLE;
    std::memcpy(&h, msg.data, sizeof h);
    if (h == NULLHANDLE) {
      const char* name = "";
      if (msg.sender != NULLTASKCONTEXT && msg.sender != 0) name = MTAGetTaskName(msg.sender);
      SMLSQuickLogText(0x50000000, 10, self, 0,
                       "Task %s just sent this task a NULLHANDLE in a QCMD.", name);
      if (buffer != nullptr && bufsize > 0) static_cast<BYTE*>(buffer)[0] = 0;
      return ERR_MQ_EMPTY_DATA;
    }
    MTA_ASSERT(buffer != 0);
    MTA_ASSERT(bufsize != 0);
    void* mem = MTALockGSM(h);
    if (mem == nullptr) return static_cast<STATUS>(ERR_BAD_HANDLE);
    DWORD have = MTAGetGSMSize(mem);
    DWORD n = have < bufsize ? have : bufsize;
    std::memcpy(buffer, mem, n);
    if (MTAFreeGSM(mem, controller_ctx()) == 0) {
      SMLSTraceText(0x50000000 | kComponent, self, "MTAFreeGSM() in MTAMultiWait() Failed");
    }
    *retsize = static_cast<WORD>(n);
    return have > bufsize ? ERR_MTA_DATA_TRUNCATED : NOERROR;
  }
  WORD n = static_cast<WORD>(len > 12 ? len - 12 : 0);
  if (n > bufsize) n = bufsize;
  if (n > 0 && buffer != nullptr) std::memcpy(buffer, msg.data, n);
  *retsize = n;
  return NOERROR;
}

STATUS MTAFlushMsgs(MQHANDLE queue) {
  DWORD count = 0;
  if (MQGetCount(queue, &count) != NOERROR || count == 0) return NOERROR;
  LONG self = bound_ctx();
  for (;;) {
    MTAIPCMSG msg{};
    WORD len = 0;
    STATUS s = MQGet(queue, &msg, sizeof msg, MQ_NO_WAIT, 1, &len);
    if (s == ERR_MQ_TIMEOUT || s == ERR_MQ_EMPTY_DATA || s == ERR_MQ_QUITTING) return NOERROR;
    if (s != NOERROR) {
      SMLSTraceError(0x50000000 | kComponent, self, s, "MQGet () in MTAFlushMsgs ()", __LINE__,
                     __FILE__);
      return static_cast<STATUS>(s | STS_REPORTED);
    }
    if (msg.command == QCMD_PAYLOAD) {
      DHANDLE h = NULLHANDLE;
      std::memcpy(&h, msg.data, sizeof h);
      SMLSTraceText(0x50000000 | kComponent, self, "Found GSM HANDLE: %08X in MQ Message", h);
      drop_payload(msg);
    }
  }
}
