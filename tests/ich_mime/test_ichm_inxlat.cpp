// The corpus through inxlat itself: each message queued as inworker stores it, converted by
// the inbound converter (engine included) into mail.box, the queue status read, and the
// note's Body text and $FILE objects against Python's email package (reference.py, text
// compared as rich text keeps it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mta/ich/ich.h"
#include "platform/charset/qmcs.h"
#include "platform/db/file_object.h"
#include "platform/env/env.h"
#include "platform/richtext/richtext.h"
#include "tests/helpers/directory.h"
#include "tests/wq/wq_fixture.h"

namespace {

constexpr const char* kServer = "CN=Hub/O=Kestrel";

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

void WriteAll(const std::string& path, const std::string& bytes) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// Runs the command through the shell and returns its standard output. The exit status is dropped
// and a command that cannot start gives an empty string, so callers compare the text itself.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// files and names run in parallel, one entry for each $FILE object in item order.
struct NOTE {
  std::string body;
  std::vector<std::string> files;
  std::vector<std::string> names;  // the $FILE names, in UTF-8
};

// Encodes all bytes on one unbroken line. The closing CR LF puts the boundary that follows at the
// start of a line.
std::string Base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a 24-bit group, missing ones counting as zero, and each 6 bits pick a
    // letter. The last group of hello is lo, two bytes, so its fourth letter is the padding sign:
    // aGVsbG8=.
    u32 v = static_cast<u8>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<u8>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<u8>(bytes[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? a[v & 63] : '=';
  }
  return out + "\r\n";
}

// Appends the highest byte first, whatever the machine's own order: 50 becomes 00 00 00 32 in hex.
void BE32(std::string* s, u32 v) {
  for (int i = 3; i >= 0; --i) *s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An AppleSingle file with a name entry and a data fork.
std::string AppleSingle(const std::string& name, const std::string& data) {
  std::string h;
  BE32(&h, 0x00051600);
  BE32(&h, 0x00020000);
  h += std::string(16, '\0');
  // The length is given because the literal starts with a zero byte, at which a plain C string
  // would end.
  h += std::string("\0\x02", 2);
  // The header takes 4 + 4 + 16 + 2 = 26 bytes and the two entries 12 each, so the contents begin
  // at 50. A six-byte name puts the data fork at 56.
  const u32 start = 26 + 2 * 12;
  BE32(&h, 3);
  BE32(&h, start);
  BE32(&h, static_cast<u32>(name.size()));
  BE32(&h, 1);
  BE32(&h, start + static_cast<u32>(name.size()));
  BE32(&h, static_cast<u32>(data.size()));
  return h + name + data;
}

// Runs the converter inside the test process: a message goes into the queue through Put,
// ICConvertQueuedMsgs converts it with the state in h_, and Newest reads the result from mail.box.
class InxlatCorpus : public wqtest::WQTest {
 protected:
  void SetUp() override {
    WQTest::SetUp();
    ASSERT_TRUE(WriteTestDirectory(g_.dir, kServer, "Kestrel"));
    cf_ = std::make_unique<MTACFDATA>();
    std::memset(cf_.get(), 0, sizeof(MTACFDATA));
    std::snprintf(cf_->Domain, sizeof cf_->Domain, "Kestrel");
    std::snprintf(cf_->SMTPFullHostDomain, sizeof cf_->SMTPFullHostDomain, "mx.kestrel.test");
    std::snprintf(cf_->SMTPDomainSuffixes[0], sizeof cf_->SMTPDomainSuffixes[0], "kestrel.test");
    // Must match the number of suffixes filled in above.
    cf_->suffix_count = 1;
    work_ = g_.dir + "/work";
    // A directory of its own lets a test count what the converter leaves in it.
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    std::snprintf(cf_->SMTPWork, sizeof cf_->SMTPWork, "%s", work_.c_str());
    cf_->SMTP822HeaderOption = 3;
    cf_->SMTPRetryAttempts = 3;
    EnvSetString("Domain", "Kestrel");
    std::snprintf(h_.server_name, sizeof h_.server_name, "%s", kServer);
    ASSERT_EQ(ICStartup(&h_, NULLTASKCONTEXT, *cf_), NOERROR);
    // Reached only when startup succeeded, so TearDown does not shut down a state that never came
    // up.
    started_ = true;
  }
  void TearDown() override {
    // Comes before the base class teardown, so the converter is stopped while its test environment
    // is still there.
    if (started_) ICShutdown(&h_);
    WQTest::TearDown();
  }

  // Queues text as received mail that waits for conversion and returns its note id. The
  // originator, the recipient and the body are all added before WQCloseMessage, which ends the
  // work on the message.
  QDBNoteId Put(const std::string& text) {
    WQMSG msg{};
    EXPECT_EQ(WQCreateMessage(&in_, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_INB_PENDING, &msg), NOERROR);
    const char* id = nullptr;
    WQOutbSetMsgIDStr(&msg, &id);
    const std::string from = "sender@example.org", to = "rcpt@kestrel.test";
    EXPECT_EQ(WQOutbAddFromItem(&msg, from.data(), static_cast<u32>(from.size())), NOERROR);
    WQSRECIPIENT recip{};
    // recip holds a pointer into to, not a copy, so to must stay alive until the recipient is
    // appended.
    recip.pAddress = to.data();
    recip.wAddressLength = static_cast<u16>(to.size());
    recip.Data.dwStatus = WQ_STATUS_INB_PENDING;
    EXPECT_EQ(WQSAppendRecipient(&msg, &recip), NOERROR);
    EXPECT_EQ(WQAppendSMTPBody(&msg, text.data(), static_cast<u32>(text.size())), NOERROR);
    WQSetMsgStateInfo(&msg, 0, 0, 0, 0, 2, 0);
    EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
    return msg.Info.State.NoteID;
  }

  // The newest note of mail.box: the text runs of its Body items and its files' bytes.
  NOTE Newest(const std::string& out) {
    NOTE n;
    QDBDatabase db = QDB_NONE;
    if (QDBDbOpen((g_.dir + "/mail.box").c_str(), &db) != NOERROR) return n;
    const WQQUEUE q{db, 0, 0};
    const std::vector<QDBNoteId> ids = wqtest::Select(q, "@IsAvailable(Form)");
    QDBNote note = QDB_NONE;
    // The last id selected is taken as the newest note. With no note, or one that does not open,
    // the database is closed and the caller gets an empty NOTE.
    if (ids.empty() || QDBNoteOpen(db, ids.back(), 0, &note) != NOERROR) {
      QDBDbClose(db);
      return n;
    }
    QDBItemBlock item{};
    int k = 0;
    for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
      char name[256] = "";
      u16 flags = 0, type = 0;
      QDBItemBlock value{};
      u32 length = 0;
      QDBItemQuery(note, item, name, sizeof name, &flags, &type, &value, &length);
      const u8* data = static_cast<const u8*>(OSLockBlock(value));
      if (type == QDB_TYPE_RICHTEXT && std::strcmp(name, "Body") == 0) {
        RTREADER r;
        RTReaderInit(&r, data + 2, length - 2, 0);
        RTRECORD rec{};
        bool end = false;
        while (RTReadRecord(&r, &rec, &end) == RT_OK && !end) {
          RTTEXT run{};
          if (rec.signature == RT_TEXT && RTGetText(rec, &run) == RT_OK)
            n.body.append(reinterpret_cast<const char*>(run.text), run.length);
          // A paragraph record becomes a line end, so that text in separate paragraphs does not
          // run together for the comparison.
          if (rec.signature == RT_PARAGRAPH) n.body += "\n";
        }
      } else if (type == QDB_TYPE_OBJECT && std::strcmp(name, "$FILE") == 0) {
        QDBFileRecord rec{};
        QDBMacFileRecord mac{};
        const char* stored = nullptr;
        QDBFileObjectDecode(data, length, &rec, &stored, &mac);
        std::string utf8;
        // The name is read by the length in its record, and turned into UTF-8 while the value is
        // still locked.
        if (stored != nullptr) QMCSToUTF8(stored, rec.file_name_length, &utf8, nullptr);
        n.names.push_back(utf8);
        const std::string path = out + "/files/" + std::to_string(100 + k++);
        std::string bytes;
        if (QDBNoteExtractFile(note, item, path.c_str()) == NOERROR) bytes = ReadAll(path);
        // A Macintosh file's resource fork is appended to its data fork, and the temporary file is
        // deleted so that files/ holds one file for each attachment.
        if (rec.host_type == QDB_FILE_HOST_MACINTOSH &&
            QDBNoteExtractFileExt(note, item, (path + "r").c_str(), 0, FILE_FORK_RESOURCE) == NOERROR) {
          bytes += ReadAll(path + "r");
          std::remove((path + "r").c_str());
        }
        WriteAll(path, bytes);
        n.files.push_back(bytes);
      }
      OSUnlockBlock(value);
    }
    QDBNoteClose(note);
    QDBDbClose(db);
    return n;
  }

  std::unique_ptr<MTACFDATA> cf_;
  ICHSTATE h_;
  bool started_ = false;
  std::string work_;
};

TEST_F(InxlatCorpus, AttachmentKindsComeFromTheMtaTablesAndNamesThroughTheLanguageSession) {
  // With the MTA tables in the data directory.
  ICShutdown(&h_);
  // SetUp has already started the converter without the tables, so the state is shut down, cleared
  // and started once more with the tables present.
  h_ = ICHSTATE{};
  std::snprintf(h_.server_name, sizeof h_.server_name, "%s", kServer);
  std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", g_.dir + "/mtatbls.qdb");
  ASSERT_EQ(ICStartup(&h_, NULLTASKCONTEXT, *cf_), NOERROR);
  ASSERT_NE(h_.mts, nullptr);
  // The explicit length of 43 keeps the zero bytes, at which the literal would otherwise end.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
                        ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;", 43);
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  // The byte 8E is é in Macintosh Roman, so the name checks the change of character set as well.
  const std::string single = AppleSingle("R\x8Esum\x8E", "the data fork");
  // A part has a name parameter only if the type string brings one, so the image and PDF parts
  // below arrive without any name.
  auto part = [](const std::string& type, const std::string& bytes) {
    return "--b\r\nContent-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes);
  };
  const QDBNoteId id = Put("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
                           part("application/applefile", single) + part("image/gif", gif) +
                           part("application/octet-stream", pdf) + part("image/png", std::string("\x01\x02\x03\xfe\xff\x00\x10\x9c", 8)) +
                           part("application/octet-stream; name=\"=?utf-8?B?44K944OV44OILnR4dA==?=\"", "hello") + "--b--\r\n");
  ASSERT_EQ(ICConvertQueuedMsgs(&h_, &in_), NOERROR);
  EXPECT_EQ(wqtest::NoteStatus(in_, id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  const std::string out = g_.dir + "/out-kinds";
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  // Newest writes into out/files and does not create it.
  ASSERT_EQ(mkdir((out + "/files").c_str(), 0700), 0);
  const NOTE n = Newest(out);
  // The Macintosh Roman name, made unique with the attachment's number; unnamed parts are
  // named by the kinds the tables give their contents, or where the contents say nothing, by
  // their MIME type; an encoded Japanese name keeps every character (ソ ends in the byte '\\').
  EXPECT_EQ(n.names, (std::vector<std::string>{"R\xc3\xa9sum\xc3\xa9.1", "att-1.gif", "att-1.pdf", "att-1.png",
                                               "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.txt"}));
  ASSERT_EQ(n.files.size(), 5u);
  EXPECT_EQ(n.files[1], gif);
  EXPECT_EQ(n.files[2], pdf);
}

TEST_F(InxlatCorpus, EveryCorpusMessageIsConvertedAsPythonDecodesIt) {
  // Checks that Python runs and has its email package; without them there is nothing to compare
  // with, so the test is skipped.
  if (RunCommand("/usr/bin/python3 -c 'import email; print(1)'") != "1\n") GTEST_SKIP() << "no /usr/bin/python3";
  std::vector<std::string> names;
  if (DIR* d = opendir(ICHM_TEST_DIR "/corpus")) {
    while (dirent* e = readdir(d))
      if (std::strstr(e->d_name, ".eml") != nullptr) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string eml = std::string(ICHM_TEST_DIR "/corpus/") + name;
    // One message is queued and converted at a time, so the newest note of mail.box is the one for
    // this file.
    const QDBNoteId id = Put(ReadAll(eml));
    ASSERT_EQ(ICConvertQueuedMsgs(&h_, &in_), NOERROR);
    EXPECT_EQ(wqtest::NoteStatus(in_, id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    const std::string out = g_.dir + "/out-" + name;
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((out + "/files").c_str(), 0700), 0);
    const NOTE n = Newest(out);
    WriteAll(out + "/text.bin", n.body);
    EXPECT_EQ(RunCommand("/usr/bin/python3 " ICHM_TEST_DIR "/reference.py --loose-text " + eml + " " + out), "ok\n");
    DIR* d = opendir(work_.c_str());
    int left = 0;
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
      if (e->d_name[0] != '.' && std::strcmp(e->d_name, "dummy.tmp") != 0) ++left;  // inxlat's own
    if (d != nullptr) closedir(d);
    // Checked after every message, so the trace names the one that left a file behind.
    EXPECT_EQ(left, 0) << "temporary files left in the work directory";
  }
}

}  // namespace
