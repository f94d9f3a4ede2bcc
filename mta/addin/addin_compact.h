// Compaction of the work-queue databases and smtp.box: every child is halted so that no task
// holds them, each is purged of old deletion stubs and compacted in place, then the children
// are started again.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr const char* ADDIN_INBOUND_QUEUE_FILE = "smtpibwq.qdb";
inline constexpr const char* ADDIN_OUTBOUND_QUEUE_FILE = "smtpobwq.qdb";
inline constexpr const char* ADDIN_MAILBOX_FILE = "smtp.box";
inline constexpr int ADDIN_COMPACT_TRIES = 4;
inline constexpr u32 ADDIN_COMPACT_RETRY_MS = 2500;

// Compacts what the argument index names (none or All: all three; Inbound, Outbound,
// Mailbox: one; any other: nothing), clearing the bit of each success in *pending.
QSTATUS MTACompactDbs(i32 ctx, int arg, u16* pending);
// 1 when the database was compacted, 0 when it stayed busy or failed (logged).
int MTADbHotCompact(i32 ctx, const char* file);
