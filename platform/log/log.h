// The platform's log services: the server log, the event queue, message tracking,
// statistics, console status lines and categorised log entries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/log/logformat.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

// Types of server log lines.
inline constexpr u16 LOG_TYPE_FAILURE = 1;
inline constexpr u16 LOG_TYPE_NORMAL = 2;
inline constexpr u16 LOG_TYPE_WARNING = 3;
inline constexpr u16 LOG_TYPE_TRACE = 6;

// The string module whose texts this process's statuses are shown with.
void LogSetStringModule(STRMODULE module);
STRMODULE LogStringModule();

// Server log: the formatted text, then ": " and the text of the status when it is nonzero.
// Shown on the server console and kept in log.qdb.
QSTATUS LogAddText(u16 type, QSTATUS status, const char* format, const LogArg* args,
                  std::size_t count);
// The text a log line gets for a format, its arguments and a status.
std::string LogLineText(QSTATUS status, const char* format, const LogArg* args,
                        std::size_t count);

// Event queue (the server keeps the events it receives).
inline constexpr const char* EVENT_QUEUE_NAME = "EventDispatcher";
inline constexpr u16 EVENT_MAX_DATA = 2048;
struct EventHeader {
  TIMEDATE when;
  u16 type;
  u16 severity;
  u16 data_form;
  u16 length;
};
static_assert(sizeof(EventHeader) == 16);
QSTATUS EventPost(const char* queue, const TIMEDATE* when, u16 type, u16 severity,
                     u16 data_form, const void* data, u16 length);

// Message tracking: one record of a kind, its text made from a string-table format.
QSTATUS MsgTrackRecord(u16 kind, u16 format_id, STRMODULE module, u16 legend_id,
                      const LogArg* values, std::size_t count);
// The same record appended to *lines as one whole line, for a later MsgTrackWrite: a writer
// of many records (a converter's batch) writes them together.
QSTATUS MsgTrackFormat(std::string* lines, u16 kind, u16 format_id, STRMODULE module,
                      u16 legend_id, const LogArg* values, std::size_t count);
// Appends whole record lines (as MsgTrackFormat makes them) with one write.
QSTATUS MsgTrackWrite(const std::string& lines);
// File the tracking records go to, in the data directory. It is kept open between records and
// opened again when its name no longer leads to the open file (rotated or removed).
inline constexpr const char* MSGTRACK_FILE = "mtrack.log";
// Closes the kept tracking file (tests, and a process that leaves its data directory).
void MsgTrackClose();

// Statistics: named 64-bit values per facility, shared by every process of the instance.
inline constexpr u16 STAT_NUMBER = 0;
QSTATUS StatSet(const char* facility, const char* name, u16 flags, u16 value_type,
                  const void* value);
QSTATUS StatGet(const char* facility, const char* name, long long* value);
QSTATUS StatList(const char* facility, std::vector<std::pair<std::string, long long>>* out);

// Console status lines: one named line per task, shown by "show tasks".
MEMID StatusLineCreate(const char* name);
QSTATUS StatusLineDelete(MEMID line);
QSTATUS StatusLineSetText(MEMID line, const char* text);
// The program's own line, made on first use and named after the program.
MEMID StatusLineGetDefault();
void StatusLineSetDefault(MEMID line);
QSTATUS StatusLineList(std::vector<std::pair<std::string, std::string>>* out);
void StatusLineResetProcess();

// Log entries of a category (such as "Mail Routing"): lines gathered into one entry that is
// stored when completed, or dropped.
QSTATUS LogOpenEntry(const char* category, u16* handle);
QSTATUS LogAddEntryLine(u16 handle, const char* field, u16 line_type, const char* text);
QSTATUS LogCompleteEntry(u16 handle);
QSTATUS LogDropEntry(u16 handle);
struct LogEntryRecord {
  std::string category;
  std::string task;
  TIMEDATE started{};
  TIMEDATE completed{};
  std::vector<std::pair<u16, std::string>> lines;  // line type, text
};
// Entries this process completed since the last reset (for inspection and tests).
const std::vector<LogEntryRecord>& LogCompletedEntries();
void LogResetProcess();
