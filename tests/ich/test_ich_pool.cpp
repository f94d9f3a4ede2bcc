// The leak tracker: what a leaked block's dump line shows, escaped, and that the dump is the
// owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mta/ich/ich_pool.h"

namespace {

// Each test gets a reset tracker and a fresh temporary directory, allocates through ICMalloc and
// then inspects what ICDumpLeaks leaves there. The reset comes both before and after a test
// because the tracker's state lives outside the fixture and would carry over. Tests switch
// tracking on themselves, before the allocations they want counted.
class LeakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ICLeakReset();
    // mkdtemp overwrites the six X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/ich_leakXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ICLeakReset();
    // rmdir removes only an empty directory, so the dump has to go first.
    std::remove((dir_ + "/inxlat.dmp").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(LeakTest, NoTrackingAndNoLeakWriteNoDump) {
  void* p = ICMalloc(SUBJECT, 10);
  ICFree(p);
  ICLeakTrackingSet(true);
  p = ICMalloc(SUBJECT, 10);
  EXPECT_EQ(ICLeakCount(), 1u);
  EXPECT_EQ(ICFree(p), 1);
  EXPECT_EQ(ICLeakCount(), 0u);
  const std::string path = dir_ + "/inxlat.dmp";
  EXPECT_TRUE(ICDumpLeaks(path.c_str()));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(LeakTest, LeakedBlocksAreDumpedEscapedIntoAFileOnlyTheOwnerReads) {
  ICLeakTrackingSet(true);
  ICLeakSetTag("<m1@x>");
  auto* subject = static_cast<char*>(ICMalloc(SUBJECT, 32));
  std::strcpy(subject, "Hello=there");
  auto* bytes = static_cast<unsigned char*>(ICMalloc(CSCVT_BUF, 8));
  const unsigned char raw[] = {'a', '=', 0x80, 0xff, 'b'};
  std::memcpy(bytes, raw, sizeof raw);
  const std::string path = dir_ + "/inxlat.dmp";
  {
    std::ofstream old(path);  // an older dump anyone could read
    old << "old\n";
  }
  // The umask may have narrowed the mode at creation; this makes the file start out as 0644.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(ICDumpLeaks(path.c_str()));
  EXPECT_EQ(ICLeakCount(), 0u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  EXPECT_NE(text.find("SUBJECT"), std::string::npos);
  EXPECT_NE(text.find("<m1@x>"), std::string::npos);
  // '=' introduces an escape, so it is itself written as =3d; likewise the bytes 0x80 and 0xff
  // become =80 and =ff.
  EXPECT_NE(text.find("SUBJECT:Hello=3dthere"), std::string::npos);
  EXPECT_NE(text.find(" a=3d=80=ffb"), std::string::npos);
  EXPECT_EQ(text.find("old"), std::string::npos);
}

}  // namespace
