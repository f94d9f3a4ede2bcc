// The controller's part of the work-queue databases: at start it makes sure that the inbound
// and the outbound work queue exist, creating a missing one from the template smtpwq.qdt. It
// is the only task that creates them, and it does not keep them open.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"
#include "platform/time/qtime.h"

inline constexpr QSTATUS ADDIN_WQ_NOT_FOUND = 13280;    // missing and not to be created
inline constexpr QSTATUS ADDIN_WQ_NO_TEMPLATE = 13281;  // the template cannot be opened
inline constexpr QSTATUS ADDIN_WQ_INIT_FAILED = 13290;  // "WorkQueue: Error init'ing work queues"
inline constexpr QSTATUS ADDIN_WQ_TERM_FAILED = 13291;  // "WorkQueue: Error closing work queue"
inline constexpr QSTATUS ADDIN_WQ_INBOUND_FAILED = 13292;
inline constexpr QSTATUS ADDIN_WQ_OUTBOUND_FAILED = 13293;

#pragma pack(push, 1)
// A work-queue database while it is opened: its handle and the time set after the open.
struct MTAWQDBDESC {
  QDBDatabase db;
  TIMEDATE opened;
};
#pragma pack(pop)
static_assert(sizeof(MTAWQDBDESC) == 12);

// 0, 13290, or 13292 / 13293 when the inbound / outbound queue can neither be opened nor
// created (a missing template among them).
QSTATUS WQInitDatabases();
// 0, or 13291 when the termination hook fails.
QSTATUS WQTermDatabases();
// Opens a database by file name. Missing (259): with create 1 it is made from its template
// and opened again, otherwise 13280. Other failures are returned as they are.
QSTATUS MTAOpenWorkQueueDb(const char* file, QBOOL create, MTAWQDBDESC* desc);
// Makes a work-queue database from its template, found in the data directory or else beside
// the programs; 13281 when there is none. Nothing is left behind on failure.
QSTATUS MTACreateWorkQueueDb(const char* file, const char* template_name, const char* title);
QSTATUS MTAWQInitHook();
QSTATUS MTAWQTermHook();
