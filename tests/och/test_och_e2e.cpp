// outxlat under a real qserver and controller on a fresh data directory: a note posted with
// `qdb send` becomes released queue messages; with outdispatch running, inside a network and
// mount namespace of the test's own (dnsmasq, an SMTP peer on 127.0.0.2:25), the message
// arrives at the peer and Python's email package parses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

namespace fs = std::filesystem;

// Make writes this name into the server record as SMTPFullHostDomain. The Python script of the
// last test spells the same name out in its Message-ID check, so the two have to change together.
constexpr const char* kHost = "mta.kestrel.test";

// Holds plain copies, so it stays usable after the message and the queue are closed. A status of
// -1 means that the item could not be read.
struct Released {
  long status = -1;
  std::string msgId;
  std::vector<std::string> recipients;
  std::string header;
  std::string body;
};

// Collects a stream in pieces of up to 65536 bytes. A stream that cannot be opened gives an empty
// string, and a read that fails midway gives what came before it, so a caller sees a short text
// and no error.
std::string ReadAll(WQMSG* msg, const char* name) {
  WQSDATASTREAM s{};
  std::string out;
  if (WQSOpenDataStream(msg, name, &s) != NOERROR) return out;
  std::string buf(65536, '\0');
  for (;;) {
    u16 state = 0;
    u32 got = 0;
    if (WQSReadDataStream(msg, &s, &state, buf.data(), static_cast<u32>(buf.size()), &got) !=
        NOERROR) {
      break;
    }
    // Appended before the state is tested, because the read that reports the end of the stream may
    // itself bring the last bytes.
    out.append(buf.data(), got);
    if (state == WQS_STREAM_END) break;
  }
  WQSCloseDataStream(&s);
  return out;
}

// Opens the queue afresh on each call, so a polling test sees what the running server has written
// since the last look. A queue that cannot be opened yet gives an empty list, which a poll takes
// as a reason to try again.
std::vector<Released> ReadQueue(const std::string& data) {
  std::vector<Released> all;
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpobwq.qdb", data.c_str());
  WQQUEUE q{};
  if (WQOpenQueueDb(&desc, 0, &q) != NOERROR) return all;
  WQMSGLIST list{};
  u16 count = 0;
  // The formula matches messages of every status, so copies still hidden at 14 are returned too.
  // Callers have to check the status themselves.
  if (WQCreateMessageList(&q, 1000, WQ_LIST_BY_FORMULA, "@True", &list, &count) == NOERROR) {
    for (u16 i = 0; i < count; ++i) {
      WQMSG msg{};
      // A message that cannot be opened is passed over, so the result can hold fewer entries than
      // the list counted.
      if (WQSOpenMsgByIndex(&list, i, &msg) != NOERROR) continue;
      Released r;
      u32 status = 0;
      if (WQSGetDWORD(&msg, WQMsgStatus, &status) == NOERROR) r.status = static_cast<long>(status);
      char id[64] = {};
      u32 n = 0;
      WQSGetText(&msg, WQMsgID, id, sizeof id, &n);
      r.msgId = id;
      for (u16 k = 0; k < msg.Info.State.wRecipients; ++k) {
        WQSRECIPIENT recip{};
        if (WQSGetRecipient(&msg, k, &recip) == NOERROR) {
          // The address is taken by its stated length and copied here, while the message is still
          // open.
          r.recipients.emplace_back(recip.pAddress, recip.wAddressLength);
        }
      }
      r.header = ReadAll(&msg, WQBodyHeader);
      r.body = ReadAll(&msg, WQBody);
      WQSCloseMsg(&msg);
      all.push_back(r);
    }
    WQFreeMessageList(&list);
  }
  WQCloseQueueDb(&q);
  return all;
}

// Returns the rest of the first line that starts with the name and an equals sign, or an empty
// string when there is none. For ServerName the value starts at offset 11, ten letters and the
// sign. The match is case-sensitive and allows no space before the sign.
std::string IniValue(const std::string& data, const std::string& name) {
  std::ifstream in(data + "/quillon.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// Takes no note id: every document is scanned and the last one carrying the item as an 8-byte
// value decides the result. It therefore gives a clear answer only while smtp.box holds a single
// note, as in the first test. The result is -1 when the database does not open or no note has the
// item.
double BoxNumber(const std::string& data, const char* item) {
  QDBDatabase db = 0;
  double value = -1;
  if (QDBDbOpen((data + "/smtp.box").c_str(), &db) != NOERROR) return value;
  // The scan callback captures nothing, so the item name and the place for the result travel
  // together through its context pointer.
  std::pair<const char*, double*> want(item, &value);
  QDBDbScanSummary(
      db, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        auto* v = static_cast<std::pair<const char*, double*>*>(ctx);
        const QDBSummaryItem* it = QDBSummaryFind(note, v->first);
        // The length check keeps the copy within a double. An item of another size counts as
        // absent.
        if (it != nullptr && it->length == 8) std::memcpy(v->second, it->data, 8);
        return NOERROR;
      },
      &want);
  QDBDbClose(db);
  QDBTerm();
  return value;
}

// A test calls Make first, then starts the server and sends notes in the order it needs. TearDown
// undoes whatever was reached, including a Make that stopped halfway.
class OutxlatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access((std::string(TEST_BIN_DIR) + "/noutxlat").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "noutxlat is not built in " << TEST_BIN_DIR;
    }
  }

  // The server tree; `network` when the test runs in its own namespaces.
  void Make(const std::vector<std::string>& programs) {
    global_ = MakeTestGlobal(4);
    // Set as soon as there is something to undo. GoogleTest runs TearDown even after a skip in
    // SetUp, and this flag then keeps it from touching a tree that was never made.
    ready_ = true;
    root_ = MakeTempDir("och-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    ASSERT_EQ(MakeTestServerTree(bin_, data_, programs), "");
    std::error_code ec;
    for (const char* file : {"smtpbox.qdt", "mail46.qdt", "cvs201.res"}) {
      // Without an overwrite option the copy reports an error when the target exists, so the fresh
      // tree must not hold these files already.
      fs::copy_file(std::string(TEST_BIN_DIR) + "/" + file, bin_ + "/" + file, ec);
      ASSERT_FALSE(ec) << file;
    }
    fs::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb", ec);
    ASSERT_FALSE(ec);
    fs::remove(data_ + "/smtp.box", ec);  // made again from its template by outxlat
    SetIniValue(data_, "ServerTasks", "");
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(FreeLoopbackPort()));
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      return QDBItemSetText(note, "SMTPFullHostDomain", kHost,
                            static_cast<u32>(std::strlen(kHost))) == NOERROR;
    }));
    // Internet mail of the .test domains is carried by this server.
    const std::string server = IniValue(data_, "ServerName");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the import below reads it in another process.
    std::ofstream(root_ + "/direct.txt")
        << "Form: Domain\nDomainType: SMTPDomain\nDomainName: Direct\n"
        << "InternetDomain:list: *.test\nForeignDomainMailServer: " << server
        << "\nMailFile: smtp.box\n";
    std::string out;
    ASSERT_EQ(RunPeer("qdb", {"import", data_ + "/names.qdb", root_ + "/direct.txt"}, &out, true), 0)
        << out;
    QDBTerm();
  }

  void TearDown() override {
    if (!ready_) return;
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    // The server is stopped first, then any process still running from bin_ is killed, and the
    // tree is removed last, when nothing runs from it any more.
    StopTestServer(server_, lines_, bin_, data_);
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) kill(pid, SIGKILL);
    net_.Stop();
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  // Needs a data directory without smtp.box, since it waits for the line that reports a new one.
  // Each wait fails the test by itself, so on return the converter has finished its startup.
  void StartServer(const std::string& load) {
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitForLine(server_, lines_, "started on", 30000), 0);
    ControlTestServer(bin_, data_, load);
    ASSERT_GE(WaitForLine(server_, lines_, "Created new SMTP.BOX", 30000), 0);
    ASSERT_GE(WaitForLine(server_, lines_, "Outbound startup completed", 60000), 0);
  }

  void Send(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"send", data_};
    args.insert(args.end(), options.begin(), options.end());
    std::string out;
    ASSERT_EQ(RunPeer("qdb", args, &out, true), 0) << out;
  }

  // Reads console lines while it waits, so that the server never blocks on its output.
  bool Await(const std::function<bool()>& done, int timeout_ms) {
    // The condition is tested before the time, so it gets one last try after the final wait. Only
    // the waits are counted: with 10000 ms there are 41 waits of 250 ms and 42 tests, and the time
    // spent in the condition comes on top.
    for (int waited = 0; !done(); waited += 250) {
      if (waited > timeout_ms) return false;
      // The pattern is one the console is not expected to print, which turns the call into a
      // pause. Starting at the current end of lines_ saves searching old lines again.
      WaitForLine(server_, lines_, "\x01never\x01", 250, lines_.size());
    }
    return true;
  }

  TestNetwork net_;
  bool ready_ = false;
  TestGlobal global_;
  std::string root_, bin_, data_;
  Peer server_;
  std::vector<std::string> lines_;
};

TEST_F(OutxlatE2ETest, ASentNoteBecomesOneReleasedQueueMessagePerRecipientSet) {
  // A fatal assertion inside a helper only returns from that helper. This wrapper makes the test
  // stop as well.
  ASSERT_NO_FATAL_FAILURE(Make({"qserver", "nkestrel", "noutxlat"}));
  ASSERT_NO_FATAL_FAILURE(StartServer("load kestrel start outbound conversion"));
  ASSERT_NO_FATAL_FAILURE(Send({"--from", "sender@origin.test", "--to", "a@x.test", "--to",
                                "b@y.test", "--bcc", "c@x.test", "--subject", "Greetings",
                                "--body", "Hello from the test.\n"}));
  std::vector<Released> q;
  // Three recipients make two messages, because the two To recipients share one and the Bcc
  // recipient gets its own. Each poll refills q, so the checks below look at the very reading that
  // met the condition.
  ASSERT_TRUE(Await(
      [&] {
        q = ReadQueue(data_);
        return q.size() == 2 && q[0].status == 1 && q[1].status == 1;
      },
      30000));
  EXPECT_NE(q[0].msgId, q[1].msgId);
  EXPECT_EQ(q[0].recipients, (std::vector<std::string>{"a@x.test", "b@y.test"}));
  EXPECT_EQ(q[1].recipients, std::vector<std::string>{"c@x.test"});
  EXPECT_EQ(q[0].body, q[1].body);
  EXPECT_EQ(q[0].header.find("Bcc:"), std::string::npos);
  EXPECT_NE(q[1].header.find("Bcc: c@x.test\r\n"), std::string::npos);
  EXPECT_NE(q[0].header.find("Subject: Greetings\r\n"), std::string::npos);
  EXPECT_TRUE(Await([&] { return BoxNumber(data_, "$KESTRELOCHState") == 4; }, 10000));
  EXPECT_EQ(BoxNumber(data_, "OCHQueueMsgCopies"), 2);
  std::string shown;
  ASSERT_EQ(RunPeer("qdb", {"queue", data_, "--outbound"}, &shown, true), 0) << shown;
  for (const Released& r : q) EXPECT_NE(shown.find(r.msgId), std::string::npos) << shown;
  // Stopped by the console, the task shuts down in order and its process ends.
  const std::size_t seen = lines_.size();
  ControlTestServer(bin_, data_, "tell kestrel stop outbound conversion");
  // The search starts at the line count taken before the command, so only output that follows it
  // can match.
  EXPECT_GE(WaitForLine(server_, lines_, "outxlat Shutdown complete", 30000, seen), 0);
  // The console line comes from a process that is still alive, so its end is awaited separately.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
          if (path == bin_ + "/noutxlat") return false;
        }
        return true;
      },
      10000));
}

// Status 14 of the messages of smtpobwq.qdb, read while the server runs.
std::size_t Building(const std::string& data) {
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpobwq.qdb", data.c_str());
  WQQUEUE q{};
  // A queue that cannot be opened counts as 0, the same as one with nothing hidden.
  if (WQOpenQueueDb(&desc, 0, &q) != NOERROR) return 0;
  WQMSGLIST list{};
  u16 count = 0;
  if (WQCreateMessageList(&q, 1000, WQ_LIST_BY_FORMULA, "(WQMsgStatus = 14)", &list, &count) ==
      NOERROR) {
    WQFreeMessageList(&list);
  }
  WQCloseQueueDb(&q);
  return count;
}

// Returns 0 when no converter runs from this bin directory, which the kill test uses to see that
// the process is gone.
pid_t Outxlat(const std::string& bin) {
  for (const auto& [pid, path] : ProcessesOfDirectory(bin)) {
    if (path == bin + "/noutxlat") return pid;
  }
  return 0;
}

// outxlat killed while a note's copies are built: the copies at status 14 stay hidden, and the
// next start deletes them before it converts the note again (or releases them, when the kill
// came after their note was marked converted), so every note ends with its copies released
// once.
TEST_F(OutxlatE2ETest, AKilledConverterLeavesHiddenCopiesThatTheNextStartDeletes) {
  ASSERT_NO_FATAL_FAILURE(Make({"qserver", "nkestrel", "noutxlat"}));
  // Seven copies a note: a window of a dozen commits between the first save and the stamp.
  constexpr int kNotes = 40;
  constexpr std::size_t kCopies = 7;
  // All notes are sent before the server starts, so the converter finds them waiting together. One
  // To and six Bcc recipients give seven copies a note, 280 in all.
  for (int i = 0; i < kNotes; ++i) {
    std::vector<std::string> options = {"--from", "sender@origin.test", "--to", "a@x.test",
                                        "--subject", "Note " + std::to_string(i), "--body",
                                        "Text.\n"};
    for (const char* bcc : {"b", "c", "d", "e", "f", "g"}) {
      options.insert(options.end(), {"--bcc", std::string(bcc) + "@x.test"});
    }
    ASSERT_NO_FATAL_FAILURE(Send(options));
  }
  // StartServer does not fit here: it waits for a new smtp.box, though the notes are already
  // deposited, and for the end of the startup, when the moment to kill may have passed.
  server_ = StartPeer(bin_ + "/qserver", {data_});
  ASSERT_GT(server_.pid, 0);
  ASSERT_GE(WaitForLine(server_, lines_, "started on", 30000), 0);
  ControlTestServer(bin_, data_, "load kestrel start outbound conversion");
  // Killed as soon as a note's copies are seen half-built.
  std::size_t hidden = 0;
  // The second condition ends the wait when all 280 copies are there without a hidden one having
  // been seen. The result is not asserted, because hidden tells the two cases apart below.
  Eventually([&] { return (hidden = Building(data_)) > 0 || ReadQueue(data_).size() >= kCopies * kNotes; },
             30000, 1);
  const pid_t pid = Outxlat(bin_);
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  // The old process must be gone before the count is taken, or it could still release copies
  // afterwards.
  ASSERT_TRUE(Eventually([&] { return Outxlat(bin_) == 0; }, 10000));
  // Counted again because the converter ran on between the sighting and the signal and may have
  // released what was seen. With nothing left hidden there is nothing to recover, and the test is
  // skipped.
  const std::size_t after_kill = Building(data_);
  if (hidden == 0 || after_kill == 0) GTEST_SKIP() << "the kill came after the last commit";
  ControlTestServer(bin_, data_, "tell kestrel start outbound conversion");
  std::vector<Released> q;
  ASSERT_TRUE(Await(
      [&] {
        q = ReadQueue(data_);
        std::size_t released = 0;
        for (const Released& r : q) released += r.status == 1 ? 1 : 0;
        // At least 280 rather than exactly 280: if a note were released twice, the wait would
        // still end and the exact count below would report it.
        return Building(data_) == 0 && released >= kCopies * kNotes;
      },
      60000))
      << Building(data_) << " building, " << q.size() << " in all";
  for (const Released& r : q) EXPECT_EQ(r.status, 1);
  EXPECT_EQ(q.size(), kCopies * kNotes);
}

TEST_F(OutxlatE2ETest, ASentNoteArrivesAtTheSmtpPeerAndParsesAsOneTextPart) {
  const std::string why_not = TestNetworkUnavailable();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  if (access((std::string(TEST_BIN_DIR) + "/noutdispatch").c_str(), X_OK) != 0 ||
      access((std::string(TEST_BIN_DIR) + "/noutworker").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "outdispatch or outworker is not built";
  }
  std::string why;
  // Entered before Make and before any process is started, because child processes inherit the
  // namespaces of their parent.
  ASSERT_TRUE(net_.Enter(&why)) << why;
  ASSERT_NO_FATAL_FAILURE(Make({"qserver", "nkestrel", "noutxlat", "noutdispatch", "noutworker"}));
  DnsRecords dns;
  dns.Mx("x.test", "mx.x.test", 10).A("mx.x.test", "127.0.0.2");
  std::string spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  // The name server and the peer are up before the server starts, so the first delivery attempt
  // can already find both.
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &spool, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartServer("load kestrel start outbound"));
  ASSERT_NO_FATAL_FAILURE(Send({"--from", "sender@origin.test", "--to", "u@x.test",
                                "--subject", "Across", "--body", "One line of text.\n"}));
  std::vector<PeerMessage> got;
  ASSERT_TRUE(Await(
      [&] {
        got = TestNetwork::PeerMessages(spool);
        return !got.empty();
      },
      60000));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpts, std::vector<std::string>{"u@x.test"});
  EXPECT_EQ(got[0].from, "sender@origin.test");
  const std::string file = root_ + "/received.eml";
  std::ofstream(file, std::ios::binary) << got[0].text;
  // A failed assert makes Python exit with a nonzero status, which RunPeer hands back. The text is
  // stripped before it is compared, so line ends added around the body do not matter, while a
  // multipart message or any defect the parser records fails the test.
  const std::string script =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.SMTP)\n"
      "parts = list(m.walk())\n"
      "assert len(parts) == 1, len(parts)\n"
      "assert m.get_content_type() == 'text/plain', m.get_content_type()\n"
      "assert m['Subject'] == 'Across', m['Subject']\n"
      "assert m['To'] == 'u@x.test', m['To']\n"
      "assert m['Message-ID'].endswith('@mta.kestrel.test>'), m['Message-ID']\n"
      "assert m.get_content().strip() == 'One line of text.', repr(m.get_content())\n"
      "assert not m.defects, m.defects\n"
      "print('parsed')\n";
  std::ofstream(root_ + "/parse.py") << script;
  std::string out;
  EXPECT_EQ(RunPeer("/usr/bin/python3", {root_ + "/parse.py", file}, &out, true), 0) << out;
  EXPECT_NE(out.find("parsed"), std::string::npos) << out << got[0].text;
}

}  // namespace
