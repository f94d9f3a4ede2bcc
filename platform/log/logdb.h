// log.qdb: the server's log lines and the completed log entries, kept as documents.
#pragma once

#include <string>
#include <vector>

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"
#include "platform/log/log.h"

inline constexpr const char* LOG_DB_NAME = "log.qdb";
inline constexpr const char* LOG_DB_TITLE = "Quillon Server Log";
// Lines of the server log per document before the next one is begun.
// Each batch rewrites the current document, so documents stay small.
inline constexpr unsigned LOG_DB_LINES_PER_NOTE = 200;

// Makes log.qdb in the data directory when it is missing.
QSTATUS LogDbEnsure(const std::string& datadir);
// Stores a completed entry as one document (Form "Events", its category and lines).
QSTATUS LogDbStoreEntry(const std::string& datadir, const LogEntryRecord& entry);

// Appends server log lines to the current "Server Log" document, one transaction a call. The
// writer keeps log.qdb open (closing the last handle checkpoints and removes its WAL, which a
// busy server would otherwise pay for on every batch) and commits without waiting for the
// disk: log lines are not worth a synced write each.
struct ServerLogWriter {
  std::string datadir;
  QDBDatabase db = QDB_NONE;
  u32 note_id = 0;
  unsigned lines_in_note = 0;
};
QSTATUS LogDbAppendLines(ServerLogWriter* writer, const std::vector<std::string>& lines);
// Closes the writer's database; the next append opens it again.
void LogDbCloseWriter(ServerLogWriter* writer);
