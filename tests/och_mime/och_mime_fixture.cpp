/*
 * Runs outside tools for the tests and gives them scratch directories that disappear with their
 * object. A test hands the path returned by Write to OchRun, and reads what the tool left in the
 * directory with Read.
 */
#include "tests/och_mime/och_mime_fixture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

bool OchToolPresent(const char* path) { return access(path, X_OK) == 0; }

int OchRun(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A tool killed by a signal has no exit status, so it counts as -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OchTempDir::OchTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "och_mime.XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which the destructor takes as
  // nothing to remove.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

OchTempDir::~OchTempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string OchTempDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::string OchTempDir::Read(const std::string& name) const {
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
