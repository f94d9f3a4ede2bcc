/*
 * Compacts the queue and mailbox databases while the child tasks are down. The running children
 * are noted first, then halted, then the wanted files are compacted one by one, and at the end the
 * tasks are started again. A child that cannot be halted ends the work before any file is touched,
 * but the restart still takes place.
 */
#include "mta/addin/addin_compact.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mta/addin/addin_cmdtab.h"
#include "mta/addin/addin_console.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/db/db.h"
#include "platform/env/env.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_compact.cpp";

// Taken before the halt, because the restart by name and type needs both once the child is gone.
struct Remembered {
  MTATASKSETUP setup;
  std::string name;
};

void restart(i32 ctx, const std::vector<Remembered>& tasks, QSTATUS* result) {
  *result = NOERROR;
  char value[ENV_MAX_VALUE + 1];
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  // Only the exact value "1" selects the old way; "10" fails the test of the second character.
  const bool old_restart = MTAGetControllerIni(g, "_ENABLE_OLDRESTART", value, sizeof value) &&
                           value[0] == '1' && value[1] == 0;
  if (!old_restart) {
    // Starts all five default tasks in their start order, whichever ran before.
    *result = MTAPostConsoleText(g, "Start");
    return;
  }
  // Goes through the remembered tasks in the reverse of the order they were listed. A task that
  // fails to start is logged and the rest are still tried.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    if (MTATerminating()) return;
    QSTATUS s = SMTPStartChildTask(ctx, it->name.c_str(), "", it->setup.task_type);
    if (s != NOERROR) SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, 13114, it->name);
  }
}

// Ties a console argument to its database and to the pending bit that a successful compaction
// clears.
struct Target {
  int arg;
  const char* file;
  u16 bit;
};
constexpr Target kTargets[] = {
    {MTA_ARG_INBOUND, ADDIN_INBOUND_QUEUE_FILE, ADDIN_PENDING_INBOUND},
    {MTA_ARG_OUTBOUND, ADDIN_OUTBOUND_QUEUE_FILE, ADDIN_PENDING_OUTBOUND},
    {MTA_ARG_MAILBOX, ADDIN_MAILBOX_FILE, ADDIN_PENDING_MAILBOX},
};

}  // namespace

QSTATUS MTACompactDbs(i32 ctx, int arg, u16* pending) {
  SMLSTraceText(ADDIN_TRACE, ctx, "Entering MTACompactDbs()");
  std::vector<Remembered> tasks;
  char name[32];
  for (i32 child = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &child);) {
    Remembered r{};
    MTAGetTaskSetup(child, &r.setup);
    r.name = name;
    tasks.push_back(r);
  }
  QSTATUS result = NOERROR;
  for (const Remembered& t : tasks) {
    if (MTATerminating()) break;
    QSTATUS s = MTAHaltChildTask(ctx, nullptr, t.name.c_str());
    if (s != NOERROR && ERR(s) != ERR_MTA_BAD_TASKNAME) {
      // A task that still runs may hold a database: nothing is compacted.
      MTALogFailure(ctx, s, "MTAHaltChildTask()", __LINE__, kSource);
      // The pending bits are left as they were on this path.
      restart(ctx, tasks, &result);
      return NOERROR;
    }
  }
  SMLSSetStatus(ctx, "", ADDIN_MSG_DAILY_HK);
  for (const Target& t : kTargets) {
    const bool wanted = arg == MTA_ARG_NONE || arg == MTA_ARG_ALL || arg == t.arg;
    // The null test comes last, so the file is compacted even when the caller keeps no pending
    // bits. A failed compaction leaves its bit set.
    if (wanted && MTADbHotCompact(ctx, t.file) == 1 && pending != nullptr) {
      *pending = static_cast<u16>(*pending & ~t.bit);
    }
  }
  restart(ctx, tasks, &result);
  return result;
}

// Gives 1 once the file is compacted and 0 when it gave up. The purging open beforehand is
// optional: its failure is logged and the compaction is tried anyway.
int MTADbHotCompact(i32 ctx, const char* file) {
  SMLSTraceText(ADDIN_TRACE, ctx, "Entering MTADbHotCompact(%s)", file);
  SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, 13116, file);
  QDBDatabase db = QDB_NONE;
  QSTATUS s = QDBDbOpenExtended(file, QDB_OPEN_PURGE, &db);
  if (s == NOERROR) {
    QDBDbClose(db);
  } else {
    SMLSQuickLogText(
        ADDIN_NORMAL, SMLS_LEVEL_VERBOSE, ctx, s,
        "Skipping deletion any Note stubs older than the purge interval in %s because ", file);
  }
  for (int attempt = 1;; ++attempt) {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    s = QDBDbCompact(file, 0, &before, &after);
    if (s == NOERROR) {
      SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, 13117, file);
      if (after <= before) {
        SMLSQuickLogText(ADDIN_NORMAL, SMLS_LEVEL_VERBOSE, ctx, 0, "%s start size: %lu compacted size: %lu", file,
                         static_cast<unsigned long>(before), static_cast<unsigned long>(after));
      }
      return 1;
    }
    // Only a busy file is worth waiting for; anything else will not change by retrying.
    if (s != ERR_DB_BUSY || attempt == ADDIN_COMPACT_TRIES) break;
    // An interrupted wait leaves s at ERR_DB_BUSY, which the message below then reports.
    if (MTAIdleDelay(ADDIN_COMPACT_RETRY_MS)) break;
    SMLSTraceMsg(ADDIN_TRACE, ctx, 13098, file);
  }
  SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_NORMAL, ctx, s, 13097, file);
  return 0;
}
