// Shared set-up of the conversion-engine tests: the engine started on the resource file the
// build wrote beside the programs, a session, and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion/cvsobj.h"

// Path of a file the build wrote into the program directory.
std::string CvsProgramFile(const char* name);
// Reads a whole file; empty when it cannot be read.
std::vector<unsigned char> CvsReadFile(const std::string& path);
void CvsWriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
// Everything beneath a directory, as paths relative to it.
std::vector<std::string> CvsListDirectory(const std::string& path);

// A started engine with one open session; the work path is a fresh scratch directory.
class CvsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Sets a text selector from a UTF-8/ASCII text (the application set is 31 by default).
  u32 SetText(u32 selector, const std::string& text);

  CVSHANDLE session_ = CVSHANDLE_NONE;
  std::string scratch_;
};

// Stops the engine however a test left it (sessions given are closed first).
void CvsStopEngine();
