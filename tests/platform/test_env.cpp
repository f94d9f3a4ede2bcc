/*
 * Checks settings at two levels: ini text parsed into a table in memory, and named values read
 * from an ini file on disk with values set at run time laid over them. The fixture writes a file
 * into a directory of its own, creates the arena there and then starts the environment. A second
 * process run on the same directory shows that run-time values pass both ways. Changes of the file
 * are made on disk between two reads, with no reload call in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/arena/arena.h"
#include "platform/env/env.h"
#include "platform/env/ini_file.h"
#include "tests/helpers/peer.h"

namespace {

TEST(IniParseTest, LinesOfAQuillonIni) {
  IniFile ini;
  int bad = -1;
  // The text mixes CRLF and LF ends and has blanks around a name and its value. The second
  // "directory" loses to the first, and the ';' in "/a;b" stays, as it does not start its line.
  ASSERT_EQ(IniParse("[Quillon]\r\n; comment\n# other\n\n Directory = /srv/data \r\n"
                     "KESTREL_IPPORT=2525\nServerTasks=kestrel,http\nEmpty=\n"
                     "directory=/second\nPath=/a;b\n",
                     &ini, &bad),
            NOERROR);
  // It started at -1, so the 0 was written by the successful parse.
  EXPECT_EQ(bad, 0);
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"Directory", "/srv/data"}, {"DIRECTORY", "/srv/data"},
               {"kestrel_ipport", "2525"}, {"ServerTasks", "kestrel,http"},
               {"Empty", ""},              {"Path", "/a;b"}};
  for (const auto& c : cases) {
    const std::string* v = IniFind(ini, c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(*v, c.value) << c.name;
  }
  // A missing name gives a null pointer, while "Empty" above gives a pointer to an empty string.
  EXPECT_EQ(IniFind(ini, "Missing"), nullptr);
}

TEST(IniParseTest, MalformedLinesAreNamed) {
  const struct {
    const char* text;
    int line;
  } cases[] = {{"A=1\nno equals sign\n", 2}, {"=value\n", 1}, {"A B=1\n", 1},
               {"ok=1\n\n\n[s]\nbad\n", 5}};
  for (const auto& c : cases) {
    IniFile ini;
    int bad = 0;
    EXPECT_EQ(IniParse(c.text, &ini, &bad), ERR_INI_MALFORMED) << c.text;
    EXPECT_EQ(bad, c.line) << c.text;
  }
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("env");
    ini_ = dir_ + "/quillon.ini";
    // The value of ServerName holds '=' itself, so only the first one splits the line. The stream
    // is a temporary, closed at the end of the statement, so the text is on disk before EnvInit
    // reads it.
    std::ofstream(ini_) << "[Quillon]\nServerName=CN=kestrel/O=Local\nKESTREL_MAX_TASKS=40\n"
                           "KESTRELoutxlat=\nLong=" << std::string(300, 'x') << "\n";
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 8), NOERROR);
    ASSERT_EQ(EnvInit(ini_.c_str()), NOERROR);
  }
  void TearDown() override {
    // The reverse order of SetUp; the directory goes last, since the arena was created in it.
    EnvTerm();
    ArenaDestroy();
    RemoveTree(dir_);
  }
  std::string dir_;
  std::string ini_;
};

TEST_F(EnvTest, ReadsAreCaseInsensitiveAndBounded) {
  char value[256];
  ASSERT_TRUE(EnvGetString("servername", value, sizeof value));
  EXPECT_STREQ(value, "CN=kestrel/O=Local");
  EXPECT_EQ(EnvGetNumber("Kestrel_Max_Tasks"), 40);
  // Set in the file, but to nothing: this counts as not found.
  EXPECT_FALSE(EnvGetString("KESTRELoutxlat", value, sizeof value));
  EXPECT_FALSE(EnvGetString("Nothing", value, sizeof value));
  // The buffer still held the server name from the first read, so a failed read empties it.
  EXPECT_STREQ(value, "");
  char small[8];
  ASSERT_TRUE(EnvGetString("Long", small, sizeof small));
  // 300 characters cut to the 7 that fit before the terminator; the read still succeeds.
  EXPECT_STREQ(small, "xxxxxxx");
  EXPECT_FALSE(EnvGetString(nullptr, value, sizeof value));
  EXPECT_FALSE(EnvGetString("", value, sizeof value));
}

TEST_F(EnvTest, WritesReachOtherProcessesAtOnceAndLeaveTheFileAlone) {
  struct stat before{};
  ASSERT_EQ(stat(ini_.c_str(), &before), 0);
  std::string out;
  ASSERT_EQ(RunPeer("arena_peer", {dir_, "setenv", "KESTRELoutxlat", "R"}, &out), 0);
  char value[256];
  // The peer's value is seen here with no call to refresh, over the empty one in the file.
  ASSERT_TRUE(EnvGetString("kestreloutxlat", value, sizeof value));
  EXPECT_STREQ(value, "R");

  ASSERT_EQ(EnvSetString("ServerName", "CN=other/O=Local"), NOERROR);
  ASSERT_EQ(RunPeer("arena_peer", {dir_, "getenv", "SERVERNAME"}, &out), 0);
  EXPECT_EQ(out, "found CN=other/O=Local\n");
  // An empty run-time value clears the variable, also over the file's value.
  ASSERT_EQ(EnvSetString("ServerName", ""), NOERROR);
  EXPECT_FALSE(EnvGetString("ServerName", value, sizeof value));
  ASSERT_EQ(EnvSetNumber("Counter", -12), NOERROR);
  EXPECT_EQ(EnvGetNumber("counter"), -12);

  struct stat after{};
  ASSERT_EQ(stat(ini_.c_str(), &after), 0);
  // Both parts of the time are compared, since a write within the same second would leave tv_sec
  // as it was.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Run-time values fill the shared table in order: each name is found again (without case),
// written again in its own entry, and a name never written is not found, up to a full table.
TEST_F(EnvTest, TheOverlayFindsEveryNameItHoldsUntilItIsFull) {
  char value[64];
  EXPECT_FALSE(EnvGetString("NeverWritten", value, sizeof value));
  u32 written = 0;
  // Stops at the first refusal, so `written` counts the names held: Run0 to Run(written - 1). The
  // bound of 1000 only ends the loop if no refusal comes, which the check below it reports.
  for (; written < 1000; ++written) {
    const std::string name = "Run" + std::to_string(written);
    if (EnvSetString(name.c_str(), std::to_string(written).c_str()) != NOERROR) break;
  }
  ASSERT_GT(written, 100u);
  ASSERT_LT(written, 1000u);
  EXPECT_EQ(EnvSetString("OneMore", "x"), ERR_ENV_FULL);
  EXPECT_EQ(EnvSetString("RUN7", "seven"), NOERROR) << "a held name is written in its own entry";
  const struct {
    const char* name;
    const char* expect;  // nullptr: not found
  } cases[] = {{"Run0", "0"}, {"run7", "seven"}, {"RUN100", "100"}, {"OneMore", nullptr},
               {"NeverWritten", nullptr}, {"ServerName", "CN=kestrel/O=Local"}};
  // The refused OneMore must have left nothing behind, and ServerName shows that a full table does
  // not hide the file's values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(EnvGetString(c.name, value, sizeof value), c.expect != nullptr ? TRUE : FALSE);
    if (c.expect != nullptr) {
      EXPECT_STREQ(value, c.expect);
    }
  }
  const std::string last = "Run" + std::to_string(written - 1);
  ASSERT_TRUE(EnvGetString(last.c_str(), value, sizeof value));
  EXPECT_EQ(value, std::to_string(written - 1));
}

TEST_F(EnvTest, BadWritesAreRefused) {
  EXPECT_EQ(EnvSetString("", "x"), ERR_ENV_BAD_NAME);
  EXPECT_EQ(EnvSetString("A=B", "x"), ERR_ENV_BAD_NAME);
  // Here the name is good and the value is refused, for its length and then for its line break,
  // hence the other status.
  EXPECT_EQ(EnvSetString("A", std::string(256, 'v').c_str()), ERR_BAD_ARGUMENT);
  EXPECT_EQ(EnvSetString("A", "line\nbreak"), ERR_BAD_ARGUMENT);
}

TEST_F(EnvTest, AnEditedFileIsReadAgain) {
  std::ofstream(ini_, std::ios::app) << "Added=yes\n";
  char value[16];
  ASSERT_TRUE(EnvGetString("Added", value, sizeof value));
  EXPECT_STREQ(value, "yes");
}

// Every way of changing the file is seen by the next read: an edit in place that keeps the
// size, a file renamed over it, a removal (the last values stay) and a new file at the name.
TEST_F(EnvTest, EveryChangeOfTheFileIsSeenByTheNextRead) {
  auto read = [](const char* name) {
    char value[64];
    return EnvGetString(name, value, sizeof value) ? std::string(value) : std::string("<none>");
  };
  ASSERT_EQ(read("KESTREL_MAX_TASKS"), "40");
  const struct {
    const char* change;
    std::function<void(const std::string&)> apply;
    const char* expect;
  } cases[] = {
      {"rewritten in place, same size",
       [](const std::string& ini) {
         // 41 for 40 keeps the length, so the size alone cannot show this change.
         std::ofstream(ini) << "[Quillon]\nServerName=CN=kestrel/O=Local\nKESTREL_MAX_TASKS=41\n"
                               "KESTRELoutxlat=\nLong=" << std::string(300, 'x') << "\n";
       },
       "41"},
      {"replaced by rename",
       [](const std::string& ini) {
         // The name now leads to another file than the one read before; the next case edits that
         // new file in place.
         std::ofstream(ini + ".new") << "[Quillon]\nKESTREL_MAX_TASKS=42\n";
         std::rename((ini + ".new").c_str(), ini.c_str());
       },
       "42"},
      {"edited again after the rename",
       [](const std::string& ini) { std::ofstream(ini) << "[Quillon]\nKESTREL_MAX_TASKS=43\n"; }, "43"},
      {"removed", [](const std::string& ini) { std::remove(ini.c_str()); }, "43"},
      {"written anew",
       [](const std::string& ini) { std::ofstream(ini) << "[Quillon]\nKESTREL_MAX_TASKS=44\n"; }, "44"},
      {"edited after being written anew",
       [](const std::string& ini) { std::ofstream(ini) << "[Quillon]\nKESTREL_MAX_TASKS=45\n"; }, "45"},
  };
  // The cases build on each other and must keep their order: the removal expects 43 because the
  // case before it wrote 43.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply(ini_);
    EXPECT_EQ(read("KESTREL_MAX_TASKS"), c.expect);
    EXPECT_EQ(read("KESTREL_MAX_TASKS"), c.expect) << "and stays so";
  }
}

// Neither call succeeds, so there is no EnvTerm; the line argument may be left out.
TEST(EnvInitTest, MissingAndMalformedFilesGiveStatuses) {
  EXPECT_EQ(EnvInit("/nonexistent/quillon.ini"), ERR_INI_MISSING);
  std::string dir = MakeTempDir("envbad");
  std::string ini = dir + "/quillon.ini";
  std::ofstream(ini) << "Good=1\nthis is not a setting\n";
  int line = 0;
  EXPECT_EQ(EnvInit(ini.c_str(), &line), ERR_INI_MALFORMED);
  EXPECT_EQ(line, 2);
  RemoveTree(dir);
}

}  // namespace
