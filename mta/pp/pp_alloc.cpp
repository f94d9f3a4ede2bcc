// Shared-memory allocation with retry: a full arena may have room again a moment later.
#include <chrono>
#include <thread>

#include "mta/pp/pp_trace.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"

void* pp_alloc_gsm(u32 size, u16 type) {
  pp_enter("pp_alloc_gsm()");
  i32 ctx = pp_state().context;
  // The block takes its type from the task context; without one it is not charged to a task.
  if (ctx != NULLTASKCONTEXT) MTASetCTXTaskType(ctx, type);
  void* block = nullptr;
  for (int attempt = 1; attempt <= PP_ALLOC_TRIES; ++attempt) {
    block = MTAMallocGSM(size, ctx, GSM_FLAGS_SHARED);
    if (block != nullptr) break;
    if (attempt == 1) SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, PP_MSG_ALLOC_FAILED);
    // No wait after the last attempt: nothing follows it.
    if (attempt < PP_ALLOC_TRIES) std::this_thread::sleep_for(std::chrono::milliseconds(PP_ALLOC_DELAY_MS));
  }
  pp_exit("pp_alloc_gsm()");
  return block;
}
