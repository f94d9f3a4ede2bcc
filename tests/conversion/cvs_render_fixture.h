// Shared by the renderer's tests: fixtures compiled with rtc and rendered through the
// cvsrender tool into a scratch directory.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/charset/charset.h"
#include "tests/conversion/cvs_fixture.h"
#include "tools/cvsrender/cvsrender.h"
#include "tools/rtc/rtc.h"

namespace cvsrendertest {

// Turns fixture source text into rendered output on disk and helps tests inspect it. RenderSource
// compiles the source in memory, writes the records to in.rt in a new scratch directory and has
// CvsRenderFile render them into out beside it. The caller reads the results through Rendered and
// afterwards hands the same object to RemoveRendered, which deletes the whole scratch directory.
inline std::string FixtureDir() {
  return std::string(KESTREL_SOURCE_DIR) + "/tests/conversion/fixtures/render";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string QmcsToUtf8(const std::string& qmcs) {
  std::string out;
  CSTranslateString(CS_QMCS, CS_UTF8, nullptr, qmcs.data(), static_cast<u32>(qmcs.size()), &out,
                    nullptr);
  return out;
}

struct Rendered {
  // Stays -1 when compiling fails or no scratch directory can be made, as both return before the
  // renderer is called.
  int status = -1;
  std::string dir;
  std::string error;
};

// Compiles a fixture source and renders it with the options of its "# cvsrender:" line.
inline Rendered RenderSource(const std::string& source, const std::string& name) {
  Rendered r;
  std::vector<u8> bytes;
  std::string error;
  if (!RtcCompile(source, name, FixtureDir(), &bytes, &error)) {
    r.error = error;
    return r;
  }
  char dir[] = "/tmp/cvsrendertest.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return r;
  r.dir = dir;
  const std::string input = r.dir + "/in.rt";
  CvsWriteFile(input, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  unsigned line = 75, max_length = 0;
  bool jpeg = false, inline_parts = false, enriched = false, per_line = false;
  unsigned style_mode = 0;
  std::istringstream lines(source);
  std::string first;
  std::getline(lines, first);
  const std::string marker = "# cvsrender:";
  if (first.rfind(marker, 0) == 0) {
    std::istringstream opts(first.substr(marker.size()));
    std::string opt;
    while (opts >> opt) {
      if (opt == "--line") opts >> line;
      if (opt == "--maxlen") opts >> max_length;
      if (opt == "--jpeg") jpeg = true;
      if (opt == "--inline") inline_parts = true;
      if (opt == "--enriched") enriched = true;
      if (opt == "--style") opts >> style_mode;
      if (opt == "--per-line") per_line = true;
    }
  }
  r.status = CvsRenderFile(input, r.dir + "/out", line, jpeg, max_length, inline_parts, &r.error,
                           enriched, style_mode, per_line);
  // From here dir names the output directory, one level below the scratch directory, whatever the
  // status was.
  r.dir += "/out";
  return r;
}

inline void RemoveRendered(const Rendered& r) {
  std::error_code error;
  // An empty dir means no scratch directory was made. Otherwise the parent is removed, so that
  // in.rt goes together with out.
  if (!r.dir.empty())
    std::filesystem::remove_all(std::filesystem::path(r.dir).parent_path(), error);
}

}  // namespace cvsrendertest

namespace cvsrendertest {

// Output of `file -b PATH` (run without a shell), or "" when the program is missing.
inline std::string FileType(const std::string& path) {
  const char* program = "/usr/bin/file";
  if (::access(program, X_OK) != 0) return "";
  int fds[2];
  if (::pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child drops the read
  // end, which only the parent uses.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // posix_spawn takes non-const char pointers, so the arguments live in writable strings that
  // outlast the call.
  std::string arg0 = "file", arg1 = "-b", arg2 = path;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  // Reading ends at end of file, which comes only once every write end is closed, and so the
  // parent closes its own copy first. After a failed spawn the loop is skipped and the result
  // stays empty.
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after the reading, since a child blocked on a full pipe would not exit. It also
  // collects the child's exit status, so no zombie remains.
  if (spawned == 0) ::waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

}  // namespace cvsrendertest
