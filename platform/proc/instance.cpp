/*
 * Joins a process to one instance by resolving the data directory, reading the ini file and
 * attaching the arena, in that order. The absolute path is stored only after all of them succeed,
 * so a failed attempt leaves the stored one as it was.
 */
#include "platform/proc/instance.h"

#include <limits.h>
#include <stdlib.h>

#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/env/env.h"

namespace {

std::string& data_directory() {
  static std::string dir;
  return dir;
}

}  // namespace

std::string QuillonIniPath(const std::string& datadir) {
  const char* ini = getenv(QUILLON_INI_VAR);
  // An empty variable counts as unset.
  if (ini != nullptr && *ini != 0) return ini;
  return datadir + "/quillon.ini";
}

QSTATUS QuillonInitProcess(const char* datadir) {
  if (datadir == nullptr || *datadir == 0) datadir = getenv(QUILLON_DATA_VAR);
  if (datadir == nullptr || *datadir == 0) return ERR_DIR_MISSING;
  char real[PATH_MAX];
  if (realpath(datadir, real) == nullptr) return ERR_DIR_MISSING;
  QSTATUS s = EnvInit(QuillonIniPath(real).c_str());
  if (s != NOERROR) return s;
  s = ArenaAttach(real);
  if (s != NOERROR) {
    // Undoes EnvInit, so that a failed join leaves no settings loaded.
    EnvTerm();
    return s;
  }
  data_directory() = real;
  return NOERROR;
}

void QuillonTermProcess() {
  ConsoleClose();
  ArenaDetach();
  EnvTerm();
  data_directory().clear();
}

const std::string& QuillonDataDirectory() { return data_directory(); }
