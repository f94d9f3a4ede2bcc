/*
 * Gives each test based on CvsSessionTest a started engine, an open session and a scratch
 * directory of its own, and offers free helpers for files. SetUp and TearDown mirror each other:
 * the session is closed before the engine stops, and the directory goes last.
 */
#include "tests/conversion/cvs_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "conversion/cvsres.h"
#include "platform/proc/proc.h"

std::string CvsProgramFile(const char* name) { return OSProgramDirectory() + "/" + name; }

std::vector<unsigned char> CvsReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void CvsWriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> CvsListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error)) {
    names.push_back(entry.path().lexically_relative(path).string());
  }
  return names;
}

void CvsStopEngine() {
  cvsResSetStartupPath(nullptr);
  gnCVSShutdown();
}

void CvsSessionTest::SetUp() {
  char pattern[] = "/tmp/cvstest.XXXXXX";
  // mkdtemp writes the final name into pattern, which therefore has to be a writable array.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  scratch_ = pattern;
  ASSERT_EQ(gnCVSStartup(), 0u);
  ASSERT_EQ(gnCVSOpenSession(&session_), 0u);
  ASSERT_EQ(SetText(gnkCVSSELWorkPath, scratch_), 0u);
}

void CvsSessionTest::TearDown() {
  // TearDown also runs after a failed SetUp, when there may be no session to close.
  if (session_ != CVSHANDLE_NONE) {
    EXPECT_EQ(gnCVSCloseSession(session_), 0u);
  }
  CvsStopEngine();
  std::error_code error;
  std::filesystem::remove_all(scratch_, error);
}

u32 CvsSessionTest::SetText(u32 selector, const std::string& text) {
  // The size counts the terminating NUL: a path of 19 characters is passed as 20 bytes.
  return gnCVSSetConfig(session_, selector, static_cast<u32>(text.size() + 1), text.c_str());
}
