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
inline constexpr WORD LOG_TYPE_FAILURE = 1;
inline constexpr WORD LOG_TYPE_NORMAL = 2;
inline constexpr WORD LOG_TYPE_WARNING = 3;
inline constexpr WORD LOG_TYPE_TRACE = 6;

// The string module whose texts this process's statuses are shown with.
void LogSetStringModule(HMODULE module);
HMODULE LogStringModule();

// Server log: the formatted text, then ": " and the text of the status when it is nonzero.
// Shown on the server console and kept in log.qdb.
STATUS LogAddText(WORD type, STATUS status, const char* format, const LogArg* args,
                  std::size_t count);
// The text a log line gets for a format, its arguments and a status.
std::string LogLineText(STATUS status, const char* format, const LogArg* args,
                        std::size_t count);

// Event queue (the server keeps the events it receives).
inline constexpr const char* EVENT_QUEUE_NAME = "EventDispatcher";
inline constexpr WORD EVENT_MAX_DATA = 2048;
struct EventHeader {
  TIMEDATE when;
  WORD type;
  WORD severity;
  WORD data_form;
  WORD length;
};
static_assert(sizeof(EventHeader) == 16);
STATUS EventQueuePut(const char* queue, const TIMEDATE* when, WORD type, WORD severity,
                     WORD data_form, const void* data, WORD length);

// Message tracking: one record of a kind, its text made from a string-table format.
STATUS MsgTrackRecord(WORD kind, WORD format_id, HMODULE module, WORD legend_id,
                      const LogArg* values, std::size_t count);
// File the tracking records go to, in the data directory.
inline constexpr const char* MSGTRACK_FILE = "mtrack.log";

// Statistics: named 64-bit values per facility, shared by every process of the instance.
inline constexpr WORD STAT_VALUE_LONG = 0;
STATUS StatUpdate(const char* facility, const char* name, WORD flags, WORD value_type,
                  const void* value);
STATUS StatQuery(const char* facility, const char* name, long long* value);
STATUS StatList(const char* facility, std::vector<std::pair<std::string, long long>>* out);

// Console status lines: one named line per task, shown by "show tasks".
DHANDLE StatusLineCreate(const char* name);
STATUS StatusLineDelete(DHANDLE line);
STATUS StatusLineSetText(DHANDLE line, const char* text);
// The program's own line, made on first use and named after the program.
DHANDLE StatusLineGetDefault();
void StatusLineSetDefault(DHANDLE line);
STATUS StatusLineList(std::vector<std::pair<std::string, std::string>>* out);
void StatusLineResetProcess();

// Log entries of a category (such as "Mail Routing"): lines gathered into one entry that is
// stored when completed, or dropped.
STATUS LogOpenEntry(const char* category, WORD* handle);
STATUS LogAddEntryLine(WORD handle, const char* field, WORD line_type, const char* text);
STATUS LogCompleteEntry(WORD handle);
STATUS LogDropEntry(WORD handle);
struct LogEntryRecord {
  std::string category;
  std::string task;
  TIMEDATE started{};
  TIMEDATE completed{};
  std::vector<std::pair<WORD, std::string>> lines;  // line type, text
};
// Entries this process completed since the last reset (for inspection and tests).
const std::vector<LogEntryRecord>& LogCompletedEntries();
void LogResetProcess();
