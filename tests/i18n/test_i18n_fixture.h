// A language-library test: an instance (arena, data directory, quillon.ini, global context
// with the controller bound) whose trace lines of the language list reach the console queue.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address/mts.h"
#include "mta/i18n/mtai18n.h"
#include "tests/runtime/global_fixture.h"

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void TearDown() override;
  // Starts again with this quillon.ini text (the previous instance is dropped).
  void Start(const std::string& ini);
  void Stop();
  // A new session (closed at the end of the test when still open).
  MTAI18NSESSION* Open();
  // Opens a session and configures "languages" with list (may be null); the result in *rc.
  MTAI18NSESSION* OpenWith(const char* list, int* rc = nullptr);
  void CloseSession();
  // Lines written to the console since the last call.
  std::vector<std::string> Console();
  // Writes a file into the data directory.
  void WriteDataFile(const std::string& name, const std::string& content);
  // Loads the generated MTA tables into tables_.
  void LoadTables();

  TestGlobal g_;
  MTAI18NSESSION* session_ = nullptr;
  MTSTABLES tables_{};
  bool tables_loaded_ = false;
  MQID console_ = 0;
};

// QMCS of UTF-8 text and back.
std::string Qmcs(const std::string& utf8);
std::string Utf8(const std::string& qmcs);
// Codes of the languages loaded in a session, in slot order.
std::vector<std::string> LoadedCodes(MTAI18NSESSION* s);
