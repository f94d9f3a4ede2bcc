// The work path, temporary files and file names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include "conversion/cvsfile.h"
#include "conversion/cvsres.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

// Checks where a session puts its temporary files, how they are named and protected, and which
// codes come back when the system refuses. The work path goes in as a setting and is read back by
// WorkPath from the session's locked part; Temp creates a file under it and closes it again. Names
// depend on a random generator and on the loaded resource file, so the tests fix the seed or swap
// the file, and the swapped one has to be put back. The last test uses the file layer directly,
// without a session.
class CvsFilesTest : public CvsSessionTest {
 protected:
  std::u16string WorkPath() {
    CVSHANDLE handle = CVSHANDLE_NONE;
    void* address = nullptr;
    EXPECT_EQ(cvsSessionLockPart(session_, CVS_TAG_FILENAMES, CVS_LOCK_SHARED, &handle, &address),
              0u);
    auto* names = static_cast<CVSFileNames*>(address);
    // Copied by its stored length while the lock is held, because the characters belong to the
    // locked part.
    std::u16string path(names->workPath, names->workPathLength);
    cvsObjUnlock(handle, address);
    return path;
  }
  // Widens byte by byte, which is right for ASCII text but not for multi-byte characters.
  static std::u16string Units(const std::string& text) { return std::u16string(text.begin(), text.end()); }
  // Creates a temporary file of a kind and closes it; its full path, or "" on failure.
  std::string Temp(u32 kind, u32* code) {
    char name[CVS_PATH_BYTES];
    CSFILHANDLE fd = CSFIL_NO_HANDLE;
    *code = cvsTempFileCreate(session_, kind, name, &fd);
    if (*code != 0) return "";
    // Closing does not remove the file; it stays on disk for the caller to look at.
    csfilClose(fd);
    return name;
  }
};

TEST_F(CvsFilesTest, TheWorkPathIsCompletedAndEndsInASeparator) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // getcwd gives a path without a closing separator except at the root, where adding one would
  // make "//".
  const std::string here = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
  struct Case {
    const char* name;
    std::string setting;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute without separator", "/var/tmp", "/var/tmp/"},
      {"absolute with separator", "/var/tmp/", "/var/tmp/"},
      {"relative", "sub/dir", here + "sub/dir/"},
      {"empty", "", here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetText(gnkCVSSELWorkPath, c.setting), 0u);
    EXPECT_EQ(WorkPath(), Units(c.expected));
  }
}

TEST_F(CvsFilesTest, TemporaryFilesArePrivateAndNamedByTheirKind) {
  u32 code = 0;
  const std::string path = Temp(5, &code);
  ASSERT_EQ(code, 0u);
  const std::filesystem::path file(path);
  // The kind selects the extension: 5 gives pcx, 7 gives jpg. Prefix and digits together fill
  // eight characters, here 3 and 5.
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("cvs[0-9]{5}\\.pcx")));
  const std::string dir = file.parent_path().string();
  EXPECT_EQ(file.parent_path().parent_path().string(), scratch_) << "beneath the work path";
  EXPECT_TRUE(std::regex_match(file.parent_path().filename().string(),
                               std::regex("cvswork\\.[A-Za-z0-9]{6}")));
  struct stat info;
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the directory and its files are
  // open to their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  char name[CVS_PATH_BYTES];
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  ASSERT_EQ(cvsTempFileCreate(session_, 7, name, &fd), 0u);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "no program the engine starts inherits it";
  csfilClose(fd);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(name).filename().string(),
                               std::regex("cvs[0-9]{5}\\.jpg")));
  EXPECT_EQ(std::filesystem::path(name).parent_path().string(), dir) << "one directory a session";

  // The random number fills the digits right-aligned with zeros.
  u32 seed = 0;
  // Looks for a seed whose first number is 42. The check itself uses that number up, so the seed
  // is set again afterwards and the next file draws 42 once more.
  for (;; ++seed) {
    cvsTempNameSeed(seed);
    if (cvsTempNameRandom() == 42) break;
  }
  cvsTempNameSeed(seed);
  EXPECT_EQ(std::filesystem::path(Temp(5, &code)).filename().string(), "cvs00042.pcx");
  EXPECT_EQ(Temp(8, &code), "");
  EXPECT_EQ(code, gnkCVSErrFailure) << "kind 8 has no names";
  EXPECT_EQ(cvsTempFileCreate(session_, 5, nullptr, nullptr), gnkCVSErrFailure);

  // The setting accepts a directory that does not exist; the error comes when a file is created
  // there, and the session's earlier directory is not used instead.
  ASSERT_EQ(SetText(gnkCVSSELWorkPath, scratch_ + "/missing"), 0u);
  EXPECT_EQ(Temp(5, &code), "");
  EXPECT_EQ(code, gnkCVSErrFileCreateFailure) << "a work directory that does not exist";
}

TEST_F(CvsFilesTest, NamesRunOutAfterEveryCandidateExists) {
  // The name prefixes come from the resource file, so another one is loaded to make the names run
  // out quickly.
  ASSERT_EQ(cvsResUnload(), 0u);
  ASSERT_EQ(cvsResLoad(CvsProgramFile("cvstest.res").c_str()), 0u);
  u32 code = 0;
  // Eight characters of prefix leave no digits: the second name exists at once.
  EXPECT_NE(Temp(5, &code), "");
  EXPECT_EQ(Temp(5, &code), "");
  EXPECT_EQ(code, gnkCVSErrFileCreateFailure);
  // Seven leave one digit: ten names, then 5000 attempts that all meet an existing file.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Digits are drawn at random, so the tenth file has to hit the single free one. With 5000
    // attempts a miss is practically impossible if the draws are even.
    EXPECT_NE(Temp(2, &code), "");
  }
  EXPECT_EQ(Temp(2, &code), "");
  EXPECT_EQ(code, gnkCVSErrFileCreateFailure);
  // Puts the usual resource file back. The checks on names above are EXPECT, so a failure there
  // does not skip this.
  ASSERT_EQ(cvsResUnload(), 0u);
  ASSERT_EQ(cvsResLoad(CvsProgramFile("cvs201.res").c_str()), 0u);
}

TEST_F(CvsFilesTest, ClosingTheSessionRemovesItsEmptyDirectory) {
  u32 code = 0;
  const std::string path = Temp(3, &code);
  ASSERT_EQ(code, 0u);
  // The file has to go first, since the session removes its directory when it is empty; a second
  // delete finds no file.
  EXPECT_EQ(cvsFileDelete(session_, path.c_str()), 0u);
  EXPECT_EQ(cvsFileDelete(session_, path.c_str()), gnkCVSErrFileOpenFailure);
  ASSERT_EQ(gnCVSCloseSession(session_), 0u);
  // The session is closed already, so the fixture must not keep its stale handle.
  session_ = CVSHANDLE_NONE;
  EXPECT_TRUE(CvsListDirectory(scratch_).empty());
}

TEST_F(CvsFilesTest, StrippingKeepsOnlyTheLastNamePart) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a/b/c.doc", "c.doc"}, {"C:\\dir\\..\\x.txt", "x.txt"}, {"d:report", "report"},
               {"plain", "plain"},     {"trailing/", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Stripping works in place and needs a writable copy. The name starts behind the last slash,
    // backslash or colon.
    char name[64];
    std::strcpy(name, c.in);
    EXPECT_EQ(cvsFileNameStrip(session_, name), 0u);
    EXPECT_STREQ(name, c.out);
  }
}

TEST(CvsFileLayer, ErrorsMapToLayerStatusesAndEngineCodes) {
  struct Case {
    int error;
    u16 status;
    u32 create, read;
  };
  // The operation matters just for EEXIST here: its status CSFIL_OTHER becomes 19 on create but 17
  // on read, while the other statuses give one code for both.
  const Case cases[] = {
      {ENOENT, CSFIL_NOT_FOUND, 16, 16},      {EEXIST, CSFIL_OTHER, 19, 17},
      {EACCES, CSFIL_ACCESS, 1, 1},           {EMFILE, CSFIL_TOO_MANY_FILES, 22, 22},
      {ENOSPC, CSFIL_DISK_FULL, 23, 23},      {EBADF, CSFIL_BAD_HANDLE, 3, 3},
      {ENAMETOOLONG, CSFIL_BAD_ARGUMENT, 15, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(csfilMapErrno(c.error), c.status);
    EXPECT_EQ(cvsMapFileStatus(c.status, CVSFileOp::Create), c.create);
    EXPECT_EQ(cvsMapFileStatus(c.status, CVSFileOp::Read), c.read);
  }
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  EXPECT_EQ(CsfilCode(csfilCreate("/tmp/x", 0, &fd)), CSFIL_BAD_ARGUMENT) << "no access bits";
  EXPECT_EQ(CsfilCode(csfilCreate("/tmp/x", CSFIL_READ | 0x80, &fd)), CSFIL_BAD_ARGUMENT);
  const std::string path = ::testing::TempDir() + "/csfil_exists";
  // A file left by an earlier run would make the first create-new call fail.
  std::remove(path.c_str());
  ASSERT_EQ(csfilCreate(path.c_str(), CSFIL_CREATE_NEW, &fd), 0u);
  csfilClose(fd);
  const CSFILSTATUS again = csfilCreate(path.c_str(), CSFIL_CREATE_NEW, &fd);
  // The layer's own status is in the low 16 bits, so CsfilCode has to take it out before it can be
  // compared.
  EXPECT_EQ(CsfilCode(again), CSFIL_OTHER);
  EXPECT_EQ(again >> 16, static_cast<u32>(EEXIST)) << "the system's error rides in the high half";
  std::remove(path.c_str());
}

}  // namespace
