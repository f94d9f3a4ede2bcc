// Start of the conversion engine and the opening of a session under retry.
#include <chrono>
#include <thread>

#include "conversion/gncvs.h"
#include "mta/ch/ch.h"
#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"

namespace {

constexpr const char* kSourceUnit = "mta\\ch_pi.lib\\s\\chcvs";

void SleepMs(u32 milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

constexpr CHCVSENGINE kDefaultEngine{gnCVSStartup, gnCVSOpenSession, SleepMs};
CHCVSENGINE g_engine = kDefaultEngine;

// Drops the 0x4000 bit so that the trace gets the plain message id: 14317 | 0x4000 becomes 14317.
// The callers still return the status with the bit.
QSTATUS WithoutMsgBit(QSTATUS status) { return static_cast<QSTATUS>(status & ~CH_MSG_FAILURE); }

}  // namespace

void CHSetCVSEngine(const CHCVSENGINE* engine) {
  // The engine is copied, so the caller's struct need not outlive this call.
  g_engine = engine == nullptr ? kDefaultEngine : *engine;
  // The retry loop calls sleep without a test, so a null one is filled in here. A null startup or
  // openSession may stay and counts as code 11.
  if (g_engine.sleep == nullptr) g_engine.sleep = SleepMs;
}

QSTATUS CHStartCVS() {
  return CHMapCVSError(g_engine.startup == nullptr ? CH_CVS_NOT_IMPLEMENTED : g_engine.startup());
}

QSTATUS CHInitCVSSession(CHCVSSESSION* session) {
  const QSTATUS started = CHStartCVS();
  if (ERR(started) != 0) {
    CHLogError(NULLTASKCONTEXT, WithoutMsgBit(started), "CHStartCVS() ", __LINE__, kSourceUnit);
    return started;
  }
  u32 code = CH_CVS_NOT_IMPLEMENTED;
  for (int attempt = 1; attempt <= CH_CVS_SESSION_ATTEMPTS; ++attempt) {
    code = g_engine.openSession == nullptr ? CH_CVS_NOT_IMPLEMENTED : g_engine.openSession(session);
    if (code == CH_CVS_SUCCESS) return 0;
    SMLSTraceText(CH_ERROR_FLAGS, NULLTASKCONTEXT, "gnCVSOpenSession() returned cvsErr: %d",
                  static_cast<i32>(code));
    const QSTATUS mapped = CHMapCVSError(code);
    if (WithoutMsgBit(mapped) != 0)
      CHLogError(NULLTASKCONTEXT, WithoutMsgBit(mapped), "gnCVSOpenSession() ", __LINE__,
                 kSourceUnit);
    if (code != CH_CVS_UNSUPPORTED_CHARSET) return mapped;
    // The wait grows with the attempt number. If all 50 attempts answer 14, the calling thread
    // sleeps 10 + 20 + ... + 500 = 12750 ms in total.
    g_engine.sleep(CH_CVS_RETRY_STEP_MS * static_cast<u32>(attempt));
  }
  return CHMapCVSError(code);
}
