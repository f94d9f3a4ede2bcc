// The controller's process entry and its whole life: start-up, the main loop, shut-down.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr QSTATUS ADDIN_MSG_STARTING = 13071;       // "KESTREL: Starting"
inline constexpr QSTATUS ADDIN_MSG_SHUTDOWN_DONE = 13113;  // "Shutdown complete"

// The seven MTA statistics published as 0 at every start, in this order.
inline constexpr const char* ADDIN_STATISTICS[] = {
    "Smtp.Dead",
    "Smtp.TotalKBTransferred",
    "Smtp.TotalRouted",
    "Smtp.TransferFailures",
    "Smtp.Transferred",
    "Smtp.Waiting",
    "Smtp.WaitingRecipients",
};

// Joins the instance named by $QUILLON_DATA, runs AddInMain and leaves the instance; the
// process exit code (0, or 1 when start-up or shut-down failed). AddInMain is not called
// when the instance cannot be joined.
int KESTRELTaskEntry(int argc, char** argv);
// 0, or a failing status with 0x8000 set.
QSTATUS AddInMain(u32 module, int argc, char** argv);
void MTAResetStatistics();
