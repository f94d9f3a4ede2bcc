// What the MIME tests share: a temporary directory, running a checking tool, and a recording
// body sink standing in for the queue messages of a note.
#pragma once

#include <string>
#include <vector>

bool OchToolPresent(const char* path);
// Runs argv (no shell) and returns its exit status, -1 when it could not run.
int OchRun(const std::vector<std::string>& argv);

class OchTempDir {
 public:
  OchTempDir();
  ~OchTempDir();
  OchTempDir(const OchTempDir&) = delete;
  OchTempDir& operator=(const OchTempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file of the directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};
