// Remote pickup over a dial-up line: on outdispatch's DIALUP text indispatch attaches to the
// same remote-LAN line and keeps it until the linger time has passed and no handler is busy.
#include <strings.h>

#include <cstdio>

#include "mta/isc/isc.h"
#include "mta/runtime/smls.h"

// Parses the text into a local request and copies it to block->dialup only when every field is
// valid, then attaches to the line. rlan_active is set last, so an earlier return leaves
// ISCCheckRLANRelease nothing to release.
void ISCDialupRequest(ISCBLOCK* block, i32 ctx, const char* text) {
  char word[257] = "";
  if (std::sscanf(text, "%256s", word) != 1 || strcasecmp(word, "DIALUP") != 0) return;
  if (block->rlan_active != 0) {
    SMLSTraceText(ISC_TRACE_FLAGS, ctx,
                  "DIALUP request ignored: a remote-LAN connection is active");
    return;
  }
  ISCDIALUP request{};
  long port = 0;
  long linger = 0;
  // Each width is one less than its buffer, leaving room for the terminating zero. The port is
  // range-checked as a long because narrowing first would turn 65536 into 0.
  if (std::sscanf(text, "%256s %511s %256s %ld %ld", word, request.domain, request.ras_entry, &port,
                  &linger) != 5 ||
      port < 0 || port > 0xFFFF) {
    // Without every field the line would be looked up with a port of no entry.
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "DIALUP request is incomplete or malformed: %.300s",
                     text);
    return;
  }
  request.port_index = static_cast<u16>(port);
  request.linger_seconds = linger > 0 ? static_cast<i32>(linger) : 0;
  block->dialup = request;

  QSTATUS s = RLANInit();
  // Each step runs only if the one before succeeded, so s still holds the first failure when it is
  // logged below.
  if (ERR(s) == 0) s = RLANPrepare(0);
  if (ERR(s) == 0) s = RLANFindConnection(2, 0, request.ras_entry, 0, 0, &block->rlan_record);
  if (ERR(s) == 0 && block->rlan_record.port_index != request.port_index) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0,
                     "Unable to obtain correct RLAN Connection Record Index");
    return;
  }
  u32 handle = 0;
  if (ERR(s) == 0) s = RLANConnect(request.ras_entry, request.port_index, 1, &handle);
  if (ERR(s) != 0 || handle == 0) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, s, "Remote pickup for %s over %s", request.domain,
                     request.ras_entry);
    block->rlan_handle = 0;
    return;
  }
  block->rlan_handle = handle;
  block->rlan_active = 1;
  // Widened to 64 bits before multiplying, so a long linger cannot overflow; 90 seconds puts the
  // release 90000 ms from now.
  block->rlan_release_ms = ISCNowMs() + static_cast<std::uint64_t>(request.linger_seconds) * 1000u;
}

void ISCCheckRLANRelease(ISCBLOCK* block, i32 ctx, bool at_shutdown) {
  if (block->rlan_active == 0) return;
  // Both conditions must clear: with a linger of 60 seconds and a session ending after 75, the
  // line is held for 75. Shutdown skips both tests.
  if (!at_shutdown && (ISCHandlerBusy(ctx, block) != 0 || ISCNowMs() < block->rlan_release_ms)) {
    return;
  }
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "Performing logical Disconnect from RLAN");
  if (block->rlan_handle != 0) {
    QSTATUS s = RLANDisconnect(block->rlan_handle, 1);
    if (ERR(s) != 0) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ctx, s, "Error Disconnecting RLAN ");
    } else {
      block->rlan_handle = 0;
    }
  }
  block->rlan_active = 0;
}
