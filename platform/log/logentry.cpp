
/*
 * Carries a log entry from opening to completion: lines gather under a u16 handle, and completing
 * the entry stamps its time, stores it when there is a data directory and moves its record to the
 * completed list. Both lists and the handle counter live in one static state, which
 * LogResetProcess replaces as a whole.
 */
#include "platform/log/log.h"
#include "platform/log/logdb.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"

namespace {

struct OpenEntry {
  u16 handle = 0;
  LogEntryRecord record;
};

struct ProcessEntries {
  std::vector<OpenEntry> open;
  std::vector<LogEntryRecord> completed;
  u16 next_handle = 1;
};

ProcessEntries& self() {
  static ProcessEntries state;
  return state;
}

// The pointer leads into the open vector, so it must not be used after a later push_back or erase
// there.
OpenEntry* find(u16 handle) {
  for (auto& e : self().open) {
    if (e.handle == handle) return &e;
  }
  return nullptr;
}

}  // namespace

QSTATUS LogOpenEntry(const char* category, u16* handle) {
  if (category == nullptr || *category == 0 || handle == nullptr) return ERR_BAD_ARGUMENT;
  ProcessEntries& p = self();
  OpenEntry e;
  e.handle = p.next_handle++;
  // After 65535 the u16 counter wraps to 0 and is set to 1, so 0 is not given out as a handle.
  if (p.next_handle == 0) p.next_handle = 1;
  e.record.category = category;
  e.record.task = OSProgramName();
  TimeNow(&e.record.started);
  p.open.push_back(std::move(e));
  *handle = p.open.back().handle;
  return NOERROR;
}

QSTATUS LogAddEntryLine(u16 handle, const char* /*field*/, u16 line_type, const char* text) {
  OpenEntry* e = find(handle);
  if (e == nullptr) return ERR_BAD_HANDLE;
  if (text == nullptr) return ERR_BAD_ARGUMENT;
  e->record.lines.emplace_back(line_type, text);
  return NOERROR;
}

QSTATUS LogCompleteEntry(u16 handle) {
  OpenEntry* e = find(handle);
  if (e == nullptr) return ERR_BAD_HANDLE;
  TimeNow(&e->record.completed);
  // Kept in log.qdb when the instance has one; the record stays for inspection either way.
  const std::string& dir = QuillonDataDirectory();
  if (!dir.empty()) LogDbStoreEntry(dir, e->record);
  // The move guts the record, so the store has to come before it. The handle lies outside the
  // record and still lets LogDropEntry find the entry.
  self().completed.push_back(std::move(e->record));
  LogDropEntry(handle);
  return NOERROR;
}

QSTATUS LogDropEntry(u16 handle) {
  auto& open = self().open;
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (it->handle == handle) {
      open.erase(it);
      return NOERROR;
    }
  }
  return ERR_BAD_HANDLE;
}

const std::vector<LogEntryRecord>& LogCompletedEntries() { return self().completed; }

void LogResetProcess() { self() = ProcessEntries{}; }
