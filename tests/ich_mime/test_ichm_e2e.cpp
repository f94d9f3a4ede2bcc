// The corpus end to end: swaks delivers each message to a real qserver with indispatch,
// inworker and inxlat started by the controller on a fresh data directory; each message is
// read back from mail.box (its Body text and $FILE objects, against Python's email package
// with reference.py) and from the inbound queue (status 8). Copies of the programs run from a
// directory of the test's own, as tasks are started from the running program's directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/db/file_object.h"
#include "platform/richtext/richtext.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"
#include "tests/wq/wq_fixture.h"

namespace {

namespace fs = std::filesystem;

// Returns the file's bytes unchanged; binary mode keeps CR LF and zero bytes. A file that cannot
// be opened gives an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Replaces the file with exactly these bytes. A failed write is not reported here and shows only
// later, in the comparison with Python.
void WriteAll(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// The notes of mail.box in id order: for each, the text runs of Body and its files, written
// under out/<k>/ as reference.py reads them.
std::vector<std::string> ReadMailBox(const std::string& data, const std::string& out) {
  std::vector<std::string> dirs;
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen((data + "/mail.box").c_str(), &db) != NOERROR) return dirs;
  const WQQUEUE q{db, 0, 0};
  for (QDBNoteId id : wqtest::Select(q, "@IsAvailable(Form)")) {
    QDBNote note = QDB_NONE;
    if (QDBNoteOpen(db, id, 0, &note) != NOERROR) continue;
    // The number is the count of notes finished so far, so a note that cannot be opened leaves no
    // gap and dirs[k] is out/k.
    const std::string dir = out + "/" + std::to_string(dirs.size());
    fs::create_directories(dir + "/files");
    std::string body;
    int k = 0;
    QDBItemBlock item{};
    for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
      char name[256] = "";
      u16 flags = 0, type = 0;
      QDBItemBlock value{};
      u32 length = 0;
      QDBItemQuery(note, item, name, sizeof name, &flags, &type, &value, &length);
      const u8* v = static_cast<const u8*>(OSLockBlock(value));
      if (type == QDB_TYPE_RICHTEXT && std::strcmp(name, "Body") == 0) {
        RTREADER r;
        // The records start two bytes into the value, so the length drops by the same two to keep
        // the reader inside it.
        RTReaderInit(&r, v + 2, length - 2, 0);
        RTRECORD rec{};
        bool end = false;
        while (RTReadRecord(&r, &rec, &end) == RT_OK && !end) {
          RTTEXT run{};
          if (rec.signature == RT_TEXT && RTGetText(rec, &run) == RT_OK)
            body.append(reinterpret_cast<const char*>(run.text), run.length);
        }
      } else if (type == QDB_TYPE_OBJECT && std::strcmp(name, "$FILE") == 0) {
        QDBFileRecord rec{};
        QDBMacFileRecord mac{};
        QDBFileObjectDecode(v, length, &rec, nullptr, &mac);
        // Numbering from 100 keeps the names at one width, so up to 900 files sort by name in item
        // order: 100, 101, 102.
        const std::string path = dir + "/files/" + std::to_string(100 + k++);
        std::string bytes;
        // A failed extraction leaves bytes empty, and the write below then stores an empty file,
        // so the loss shows as a mismatch.
        if (QDBNoteExtractFile(note, item, path.c_str()) == NOERROR) bytes = ReadAll(path);
        // A Macintosh file can have two forks. The resource fork goes through a temporary file and
        // is appended to the data fork, so files/ ends with one entry for each attachment.
        if (rec.host_type == QDB_FILE_HOST_MACINTOSH &&
            QDBNoteExtractFileExt(note, item, (path + "r").c_str(), 0, FILE_FORK_RESOURCE) == NOERROR) {
          bytes += ReadAll(path + "r");
          fs::remove(path + "r");
        }
        WriteAll(path, bytes);
      }
      OSUnlockBlock(value);
    }
    WriteAll(dir + "/text.bin", body);
    QDBNoteClose(note);
    dirs.push_back(dir);
  }
  QDBDbClose(db);
  return dirs;
}

// Sets SMTPDomainSuffixes of the global domain document: the Internet domain served here.
bool ServeDomain(const std::string& data, const char* domain) {
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen((data + "/names.qdb").c_str(), &db) != NOERROR) return false;
  const WQQUEUE q{db, 0, 0};
  bool done = false;
  // done stays false when no document matches, so the caller's ASSERT_TRUE also catches a
  // directory without a global domain.
  for (QDBNoteId id : wqtest::Select(q, "DomainType = \"GlobalDomain\"")) {
    QDBNote note = QDB_NONE;
    if (QDBNoteOpen(db, id, 0, &note) != NOERROR) continue;
    QDBItemDelete(note, "SMTPDomainSuffixes");
    done = QDBItemCreateTextList(note, "SMTPDomainSuffixes", domain, static_cast<u16>(std::strlen(domain))) == NOERROR &&
           QDBNoteUpdate(note, 0) == NOERROR;
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return done;
}

// Starts a complete server for its test and takes it down again. lines_ gathers the console output
// across the waits, so positions in it stay valid from one wait to the next.
class CorpusE2E : public ::testing::Test {
 protected:
  // The skips come before anything is created. The data directory is then fully configured before
  // qserver starts on it, and the inbound tasks are loaded only once the server is up.
  void SetUp() override {
    for (const char* program : {"nindispatch", "ninworker", "ninxlat", "nkestrel"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0)
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
    }
    swaks_ = Which("swaks");
    if (swaks_.empty() || access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "the test peers are missing: swaks and /usr/bin/python3 are needed";
    global_ = MakeTestGlobal(4);
    // Set before the steps that can fail with an ASSERT. TearDown runs after a skip or a failed
    // SetUp too, and cleans up only when this is true.
    ready_ = true;
    root_ = MakeTempDir("ichm-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    std::vector<std::string> files = {"qserver", "nkestrel", "nindispatch", "ninworker", "ninxlat", "cvs201.res"};
    for (const auto& e : fs::directory_iterator(TEST_BIN_DIR))
      if (e.path().filename().string().rfind("libxlang", 0) == 0) files.push_back(e.path().filename().string());
    ASSERT_EQ(MakeTestServerTree(bin_, data_, files), "");
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(port_));
    SetIniValue(data_, "KESTREL_IPADDR", "127.0.0.1");
    SetIniValue(data_, "ServerTasks", "");
    ASSERT_TRUE(ServeDomain(data_, "kestrel.test"));
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitForLine(server_, lines_, "started on", 30000), 0);
    ControlTestServer(bin_, data_, "load kestrel start inbound");
    // The test body sends mail at once, so SetUp waits until the inbound side says it is ready.
    ASSERT_GE(WaitForLine(server_, lines_, "Inbound startup completed", 60000), 0);
  }

  void TearDown() override {
    if (!ready_) return;
    // A failed test prints the console lines read so far, since the cause may lie in the server's
    // processes.
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    if (server_.pid > 0) StopTestServer(server_, lines_, bin_, data_);
    // Tasks are processes of their own and may outlive the server; those still running from bin_
    // are killed before the tree they use is removed.
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_))
      if (path != bin_ + "/qserver") kill(pid, SIGKILL);
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  bool ready_ = false;
  TestGlobal global_;
  std::string swaks_, root_, bin_, data_;
  int port_ = 0;
  Peer server_;
  std::vector<std::string> lines_;
};

TEST_F(CorpusE2E, SwaksDeliversTheCorpusAndEveryNoteMatchesPython) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ICHM_TEST_DIR "/corpus"))
    if (e.path().extension() == ".eml") names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. The sorted order is the order of sending, and the
  // index k later ties names, notes and queue entries together.
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 20u);
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    std::string out;
    EXPECT_EQ(RunPeer(swaks_, {"--server", "127.0.0.1:" + std::to_string(port_), "--from", "sender@example.org",
                               "--to", "rcpt@kestrel.test", "--data", std::string(ICHM_TEST_DIR "/corpus/") + names[k],
                               "--timeout", "60"}, &out, true), 0) << out;
  }
  // Stored one after another, converted in that order: mail.box holds them in this order.
  std::size_t seen = 0, converted = 0;
  for (; converted < names.size(); ++converted) {
    // The search starts after the last match, so one console line cannot count for two messages: a
    // hit at index 41 makes the next search start at 42.
    const int at = WaitForLine(server_, lines_, "was converted successfully", 60000, seen);
    if (at < 0) break;
    seen = static_cast<std::size_t>(at) + 1;
  }
  // With a message missing, index k would pair names with the wrong notes, so the test stops here.
  ASSERT_EQ(converted, names.size());
  const std::vector<std::string> dirs = ReadMailBox(data_, root_ + "/out");
  ASSERT_EQ(dirs.size(), names.size());
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpibwq.qdb", data_.c_str());
  WQQUEUE q{};
  ASSERT_EQ(WQOpenQueueDb(&desc, 0, &q), NOERROR);
  // Converted messages stay in the queue, so every note is selected and the count must equal the
  // corpus.
  const std::vector<QDBNoteId> ids = wqtest::Select(q, "@True");
  ASSERT_EQ(ids.size(), names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_EQ(wqtest::NoteStatus(q, ids[k]), 8);
    // The reference decodes the message as it was stored (the client's transport may add a
    // line end), without inworker's Received line.
    const std::vector<std::string> streams = wqtest::ReadMessage(q, ids[k], 65536);
    ASSERT_EQ(streams.size(), 3u);
    const std::string& stored = streams[2];
    ASSERT_EQ(stored.compare(0, 9, "Received:"), 0);
    const std::string eml = dirs[k] + "/stored.eml";
    // Cuts through the first CR LF, which removes exactly the first line.
    WriteAll(eml, stored.substr(stored.find("\r\n") + 2));
    std::string result;
    // The script's exit status is not looked at; its output must be exactly ok and a line end, and
    // anything else appears in the failure message.
    RunPeer("/usr/bin/python3", {ICHM_TEST_DIR "/reference.py", "--loose-text", eml, dirs[k]}, &result, true);
    EXPECT_EQ(result, "ok\n");
  }
  WQCloseQueueDb(&q);
}

}  // namespace
