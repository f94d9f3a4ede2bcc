// log.qdb: the server's log lines and the completed log entries, kept as documents.
#pragma once

#include <string>
#include <vector>

#include "platform/common/status.h"
#include "platform/log/log.h"

inline constexpr const char* LOG_DB_NAME = "log.qdb";
inline constexpr const char* LOG_DB_TITLE = "Quillon Server Log";
// Lines of the server log per document before the next one is begun.
inline constexpr unsigned LOG_DB_LINES_PER_NOTE = 1000;

// Makes log.qdb in the data directory when it is missing.
STATUS LogDbEnsure(const std::string& datadir);
// Stores a completed entry as one document (Form "Events", its category and lines).
STATUS LogDbStoreEntry(const std::string& datadir, const LogEntryRecord& entry);

// Appends server log lines to the current "Server Log" document, one transaction a call.
struct ServerLogWriter {
  std::string datadir;
  DWORD note_id = 0;
  unsigned lines_in_note = 0;
};
STATUS LogDbAppendLines(ServerLogWriter* writer, const std::vector<std::string>& lines);
