#include "platform/env/env.h"

#include <strings.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/arena/arena_internal.h"
#include "platform/env/ini_file.h"

namespace {

struct ProcessEnv {
  std::string ini_path;
  IniFile ini;
  std::time_t mtime = 0;
  off_t size = 0;
};

ProcessEnv& self() {
  static ProcessEnv state;
  return state;
}

// A watch on quillon.ini, so that a read needs no stat of the file while nothing has touched
// it: a read of the watch's descriptor that finds no event leaves the values as they are.
// Without a watch (none could be set up, or the file is missing) every read stats the file.
struct IniWatch {
  int fd = -1;
  int wd = -1;
};

IniWatch& watch() {
  static IniWatch w;
  return w;
}

void unwatch() {
  IniWatch& w = watch();
  if (w.fd >= 0) close(w.fd);
  w = IniWatch{};
}

// Watches the file now at path (set before the file is read, so that no edit falls between).
void arm_watch(const std::string& path) {
  IniWatch& w = watch();
  if (w.fd < 0) w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w.fd < 0) return;
  if (w.wd >= 0) inotify_rm_watch(w.fd, w.wd);
  w.wd = inotify_add_watch(w.fd, path.c_str(),
                           IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
  // Only a missing file keeps the descriptor for later; any other failure gives the watch up.
  if (w.wd < 0 && errno != ENOENT) unwatch();
}

bool watching() {
  const IniWatch& w = watch();
  return w.fd >= 0 && w.wd >= 0;
}

// Whether an event came for the watched file since the last look (the events are used up).
bool watch_events() {
  alignas(inotify_event) char events[4096];
  bool any = false;
  while (read(watch().fd, events, sizeof events) > 0) any = true;
  return any;
}

QSTATUS load(ProcessEnv& env, int* bad_line) {
  arm_watch(env.ini_path);
  struct stat st{};
  if (stat(env.ini_path.c_str(), &st) != 0) return ERR_INI_MISSING;
  std::ifstream in(env.ini_path, std::ios::binary);
  if (!in) return ERR_INI_MISSING;
  std::stringstream text;
  text << in.rdbuf();
  IniFile parsed;
  QSTATUS s = IniParse(text.str(), &parsed, bad_line);
  if (s != NOERROR) return s;
  env.ini = std::move(parsed);
  env.mtime = st.st_mtime;
  env.size = st.st_size;
  return NOERROR;
}

// Picks up an edited file; a file that became unreadable keeps the last good values. Watched,
// the file is read again after any event; unwatched, when its time or size differ (or it is
// there again after it was missing).
void refresh(ProcessEnv& env) {
  if (env.ini_path.empty()) return;
  if (watching()) {
    if (watch_events()) load(env, nullptr);
    return;
  }
  struct stat st{};
  if (stat(env.ini_path.c_str(), &st) != 0) return;
  // A file that is back after it was missing is read, and watched, again.
  const bool was_missing = watch().fd >= 0;
  if (was_missing || st.st_mtime != env.mtime || st.st_size != env.size) load(env, nullptr);
}

bool valid_name(const char* name) {
  if (name == nullptr || *name == 0 || std::strlen(name) > ENV_MAX_NAME) return false;
  for (const char* p = name; *p != 0; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == '=') return false;
  }
  return true;
}

arena::EnvEntry* overlay() {
  arena::Header* h = arena::header();
  return h == nullptr ? nullptr : arena::at<arena::EnvEntry>(h->env_table_offset);
}

// Overlay value of a name: 1 found (value copied), 0 not in the overlay.
int overlay_get(const char* name, std::string* value) {
  arena::EnvEntry* table = overlay();
  if (table == nullptr) return 0;
  arena::Header* h = arena::header();
  int found = 0;
  arena::lock(&h->env_lock);
  // Entries are taken in order and never given back, so the used ones come first.
  for (std::uint32_t i = 0; i < arena::kEnvEntries && table[i].used; ++i) {
    if (strcasecmp(table[i].name, name) == 0) {
      *value = table[i].value;
      found = 1;
      break;
    }
  }
  arena::unlock(&h->env_lock);
  return found;
}

void copy_bounded(const std::string& value, char* out, u16 bufsize) {
  if (out == nullptr || bufsize == 0) return;
  std::size_t n = value.size() < static_cast<std::size_t>(bufsize - 1) ? value.size() : bufsize - 1u;
  std::memcpy(out, value.data(), n);
  out[n] = 0;
}

}  // namespace

QSTATUS EnvInit(const char* ini_path, int* bad_line) {
  if (ini_path == nullptr || *ini_path == 0) return ERR_BAD_ARGUMENT;
  ProcessEnv fresh;
  fresh.ini_path = ini_path;
  QSTATUS s = load(fresh, bad_line);
  if (s != NOERROR) {
    // The values in use stay, and so does the watch of their file.
    if (self().ini_path.empty()) unwatch(); else arm_watch(self().ini_path);
    return s;
  }
  self() = std::move(fresh);
  return NOERROR;
}

void EnvTerm() {
  unwatch();
  self() = ProcessEnv{};
}

const std::string& EnvIniPath() { return self().ini_path; }

QSTATUS EnvIniModified(std::time_t* mtime) {
  if (mtime == nullptr) return ERR_BAD_ARGUMENT;
  struct stat st{};
  if (self().ini_path.empty() || stat(self().ini_path.c_str(), &st) != 0) return ERR_INI_MISSING;
  *mtime = st.st_mtime;
  return NOERROR;
}

QBOOL EnvGetString(const char* name, char* retvalue, u16 bufsize) {
  if (retvalue != nullptr && bufsize > 0) retvalue[0] = 0;
  if (!valid_name(name)) return FALSE;
  std::string value;
  if (overlay_get(name, &value) == 0) {
    ProcessEnv& env = self();
    refresh(env);
    const std::string* v = IniFind(env.ini, name);
    if (v == nullptr) return FALSE;
    value = *v;
  }
  if (value.empty()) return FALSE;
  copy_bounded(value, retvalue, bufsize);
  return TRUE;
}

long EnvGetNumber(const char* name) {
  char value[ENV_MAX_VALUE + 1];
  if (!EnvGetString(name, value, sizeof value)) return 0;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  return end == value ? 0 : n;
}

QSTATUS EnvSetString(const char* name, const char* value) {
  if (!valid_name(name)) return ERR_ENV_BAD_NAME;
  if (value == nullptr) value = "";
  if (std::strlen(value) > ENV_MAX_VALUE) return ERR_BAD_ARGUMENT;
  for (const char* p = value; *p != 0; ++p) {
    if (*p == '\n' || *p == '\r') return ERR_BAD_ARGUMENT;
  }
  arena::EnvEntry* table = overlay();
  if (table == nullptr) return ERR_NOT_ATTACHED;
  arena::Header* h = arena::header();
  QSTATUS result = ERR_ENV_FULL;
  arena::lock(&h->env_lock);
  arena::EnvEntry* slot = nullptr;
  // The used entries come first (see overlay_get): the first unused one is the new slot.
  for (std::uint32_t i = 0; i < arena::kEnvEntries; ++i) {
    if (!table[i].used || strcasecmp(table[i].name, name) == 0) {
      slot = &table[i];
      break;
    }
  }
  if (slot != nullptr) {
    std::snprintf(slot->name, sizeof slot->name, "%s", name);
    std::snprintf(slot->value, sizeof slot->value, "%s", value);
    slot->used = 1;
    result = NOERROR;
  }
  arena::unlock(&h->env_lock);
  return result;
}

QSTATUS EnvSetNumber(const char* name, long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", value);
  return EnvSetString(name, text);
}
