/*
 * Manages status lines, each a name and a text, in a fixed table of the arena guarded by
 * status_lock. A line is known by an id made of its slot and the slot's generation, which
 * StatusLineCreate hands out and entry_of checks again on each change. One default line per
 * process is made on first request and remembered outside the arena.
 */
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/arena/arena_internal.h"
#include "platform/log/log.h"
#include "platform/proc/proc.h"

namespace {

MEMID& default_line() {
  static MEMID line = MEMID_NONE;
  return line;
}

arena::StatusLineEntry* table() {
  arena::Header* h = arena::header();
  return h == nullptr ? nullptr : arena::at<arena::StatusLineEntry>(h->status_table_offset);
}

// The entry of a live line; the status lock must be held.
arena::StatusLineEntry* entry_of(MEMID line) {
  // The low half of an id is the slot number plus one. A low half of 0 wraps to 0xFFFFFFFF here
  // and fails the range check.
  std::uint32_t index = (line & 0xFFFFu) - 1;
  if (line == MEMID_NONE || index >= arena::kStatusLines) return nullptr;
  arena::StatusLineEntry* e = &table()[index];
  // The generation tells an old id from the present one: once a deleted slot is taken again, the
  // id of its former line no longer matches.
  if (!e->used || e->generation != (line >> 16)) return nullptr;
  return e;
}

// A task program is "n" and the task name: its line shows the task name in capitals.
std::string program_name() {
  std::string name = OSProgramName();
  // "nrouter" becomes "ROUTER" after the capitals below, while a lone "n" is kept and shows as
  // "N".
  if (name.size() > 1 && name[0] == 'n') name.erase(0, 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name.empty() ? "TASK" : name;
}

}  // namespace

MEMID StatusLineCreate(const char* name) {
  if (name == nullptr || table() == nullptr) return MEMID_NONE;
  arena::Header* h = arena::header();
  MEMID line = MEMID_NONE;
  arena::lock(&h->status_lock);
  arena::StatusLineEntry* t = table();
  for (std::uint32_t i = 0; i < arena::kStatusLines; ++i) {
    if (!t[i].used) {
      t[i].generation = static_cast<std::uint16_t>(t[i].generation + 1);
      // Generation 0xFFFF steps to 0 and then to 1, so the upper half of an id is not 0.
      if (t[i].generation == 0) t[i].generation = 1;
      std::snprintf(t[i].name, sizeof t[i].name, "%s", name);
      t[i].text[0] = 0;
      t[i].owner_pid = getpid();
      t[i].used = 1;
      // Slot index 2 at generation 5 gives 0x00050003.
      line = (static_cast<MEMID>(t[i].generation) << 16) | (i + 1);
      break;
    }
  }
  arena::unlock(&h->status_lock);
  return line;
}

QSTATUS StatusLineDelete(MEMID line) {
  if (table() == nullptr) return ERR_NOT_ATTACHED;
  arena::Header* h = arena::header();
  arena::lock(&h->status_lock);
  arena::StatusLineEntry* e = entry_of(line);
  if (e != nullptr) e->used = 0;
  arena::unlock(&h->status_lock);
  // A deleted default is forgotten, so the next StatusLineGetDefault makes a new line instead of
  // returning a dead id.
  if (line == default_line()) default_line() = MEMID_NONE;
  return e != nullptr ? NOERROR : ERR_BAD_HANDLE;
}

QSTATUS StatusLineSetText(MEMID line, const char* text) {
  if (text == nullptr) return ERR_BAD_ARGUMENT;
  if (table() == nullptr) return ERR_NOT_ATTACHED;
  arena::Header* h = arena::header();
  arena::lock(&h->status_lock);
  arena::StatusLineEntry* e = entry_of(line);
  if (e != nullptr) {
    std::snprintf(e->text, sizeof e->text, "%s", text);
    for (char* p = e->text; *p != 0; ++p) {
      if (*p == '\n' || *p == '\r' || *p == '\t') *p = ' ';
    }
  }
  arena::unlock(&h->status_lock);
  return e != nullptr ? NOERROR : ERR_BAD_HANDLE;
}

MEMID StatusLineGetDefault() {
  // When creation fails the default stays MEMID_NONE, and the next call tries again.
  if (default_line() == MEMID_NONE) default_line() = StatusLineCreate(program_name().c_str());
  return default_line();
}

void StatusLineSetDefault(MEMID line) { default_line() = line; }

// Forgets only the id; the entry in the arena is left as it is.
void StatusLineResetProcess() { default_line() = MEMID_NONE; }

QSTATUS StatusLineList(std::vector<std::pair<std::string, std::string>>* out) {
  if (out == nullptr) return ERR_BAD_ARGUMENT;
  out->clear();
  if (table() == nullptr) return ERR_NOT_ATTACHED;
  arena::Header* h = arena::header();
  arena::lock(&h->status_lock);
  arena::StatusLineEntry* t = table();
  for (std::uint32_t i = 0; i < arena::kStatusLines; ++i) {
    if (t[i].used) out->emplace_back(t[i].name, t[i].text);
  }
  arena::unlock(&h->status_lock);
  return NOERROR;
}
