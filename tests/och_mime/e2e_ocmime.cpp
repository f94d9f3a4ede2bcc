// The MIME side end to end, under a real qserver, controller, outxlat, outdispatch and
// outworker inside a network and mount namespace of the test's own (dnsmasq, the scripted SMTP
// peer on 127.0.0.2:25; root only): notes posted with `qdb send`, with attachments, Latin-1
// and Japanese bodies and a Macintosh file, arrive at the peer; Python's email package reads
// each without a defect, every attachment decodes to the file sent, the boundaries have the
// converter's form and the types come from the file identification; notes that ask for
// quoted-printable, uuencoded, BinHex or encapsulated forms decode with quopri, uudecode,
// hexbin and the platform layer, and an encapsulated note handed back to the inbound side is a
// mail note again. The server is set up as tests/och/test_och_e2e.cpp sets it up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "platform/search/search.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

namespace fs = std::filesystem;

// Make writes this name into the server record as the full host domain, and the inbound test
// addresses its recipient at it, so both have to agree.
constexpr const char* kHost = "mta.kestrel.test";

// Gives the text after "name=" on the first line that starts with it, or an empty string when
// there is no such line. The "=" is part of the match, so a longer setting name with the same
// beginning is passed over.
std::string IniValue(const std::string& data, const std::string& name) {
  std::ifstream in(data + "/quillon.ini");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// Reads in binary so that payloads compare byte for byte. A file that cannot be opened reads as
// empty, which makes the comparison in the test fail instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test calls Make, enters the network namespace, starts DNS and the scripted peer, and then
// calls StartServer. The order matters: the server's processes are started from inside the
// namespace, where x.test resolves to the peer. Send posts notes, Await polls for their arrival,
// and Parse takes a received message apart.
class OchMimeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"noutxlat", "noutdispatch", "noutworker"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + p).c_str(), X_OK) != 0)
        GTEST_SKIP() << p << " is not built in " << TEST_BIN_DIR;
    }
    const std::string why_not = TestNetworkUnavailable();
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }

  // inbound: the inbound side too, with Ann Lee a local person of this server and the
  // encapsulated notes of 127.0.0.1 taken apart.
  void Make(bool inbound = false) {
    global_ = MakeTestGlobal(4);
    // Set before the first assertion below, so that TearDown cleans up even when Make stops
    // halfway.
    ready_ = true;
    root_ = MakeTempDir("ochmime-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    std::vector<std::string> programs = {"qserver", "nkestrel", "noutxlat", "noutdispatch", "noutworker"};
    if (inbound) programs.insert(programs.end(), {"nindispatch", "ninworker", "ninxlat"});
    ASSERT_EQ(MakeTestServerTree(bin_, data_, programs), "");
    std::error_code ec;
    // The language plug-ins belong beside the programs: text parts go out in their charsets.
    for (const char* file : {"smtpbox.qdt", "mail46.qdt", "cvs201.res", "libxlanglt.so", "libxlangjp.so"}) {
      fs::copy_file(std::string(TEST_BIN_DIR) + "/" + file, bin_ + "/" + file, ec);
      ASSERT_FALSE(ec) << file;
    }
    fs::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb", ec);
    ASSERT_FALSE(ec);
    fs::remove(data_ + "/smtp.box", ec);
    // The server gets no tasks of its own to start; StartServer loads kestrel by command and can
    // then wait for its startup line.
    SetIniValue(data_, "ServerTasks", "");
    // Kept in the fixture because the inbound test connects to this same port.
    port_ = FreeLoopbackPort();
    SetIniValue(data_, "KESTREL_IPPORT", std::to_string(port_));
    ASSERT_TRUE(UpdateServerRecord(data_, [](QDBNote note) {
      return QDBItemSetText(note, "SMTPFullHostDomain", kHost, static_cast<u32>(std::strlen(kHost))) == NOERROR;
    }));
    // The imported documents must name this very server, so the name is read back from the tree
    // just made.
    const std::string server = IniValue(data_, "ServerName");
    std::ofstream(root_ + "/direct.txt")
        << "Form: Domain\nDomainType: SMTPDomain\nDomainName: Direct\n"
        << "InternetDomain:list: *.test\nForeignDomainMailServer: " << server
        << "\nMailFile: smtp.box\n"
        << (inbound ? "\nForm: Person\nType: Person\nFullName:list: CN=Ann Lee/O=Kestrel; Ann Lee\n"
                      "ShortName: alee\nMailDomain: Kestrel\nMailServer: " + server + "\nMailFile: mail/alee\n"
                    : "");
    if (inbound) {
      SetIniValue(data_, "KESTREL_IPADDR", "127.0.0.1");
      // Encapsulated notes are taken apart for listed peers, and the inbound test connects from
      // this address.
      SetIniValue(data_, "KESTREL_DECAPSULATE_PEERS", "127.0.0.1");
    }
    std::string out;
    ASSERT_EQ(RunPeer("qdb", {"import", data_ + "/names.qdb", root_ + "/direct.txt"}, &out, true), 0) << out;
    // Ends this process's own use of the databases before qserver starts on the same directory.
    QDBTerm();
  }

  // Also runs after a skip in SetUp, when nothing was made and ready_ is still false. Otherwise
  // the server stops first, then whatever still runs from bin_ is killed, and the tree goes last,
  // once no process uses it.
  void TearDown() override {
    if (!ready_) return;
    // The collected console lines are added to a failed test's report, since the tree and its logs
    // are about to be removed.
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    StopTestServer(server_, lines_, bin_, data_);
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) kill(pid, SIGKILL);
    net_.Stop();
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  // Two waits in sequence: the load command is sent once the server reports that it has started,
  // and notes may be posted once the outbound side reports completion. A negative result of
  // WaitForLine means the line did not come in time.
  void StartServer() {
    server_ = StartPeer(bin_ + "/qserver", {data_});
    ASSERT_GT(server_.pid, 0);
    ASSERT_GE(WaitForLine(server_, lines_, "started on", 30000), 0);
    ControlTestServer(bin_, data_, "load kestrel start outbound");
    ASSERT_GE(WaitForLine(server_, lines_, "Outbound startup completed", 60000), 0);
  }

  // Sender and recipient are fixed, so every note goes to x.test and thus to the scripted peer.
  // Tests tell their notes apart by subject, which therefore has to be unique within a test.
  void Send(const std::string& subject, const std::string& body, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"send", data_, "--from", "sender@origin.test", "--to", "u@x.test",
                                     "--subject", subject, "--body", body};
    args.insert(args.end(), more.begin(), more.end());
    std::string out;
    ASSERT_EQ(RunPeer("qdb", args, &out, true), 0) << out;
  }

  // Checks the condition first, then about every 250 ms, and once more after the last wait. With a
  // timeout of 1000 it waits five times, at counts 0 to 1000, and gives up at 1250.
  bool Await(const std::function<bool()>& done, int timeout_ms) {
    for (int waited = 0; !done(); waited += 250) {
      if (waited > timeout_ms) return false;
      // Serves as the pause between checks: the pattern is one the console does not print, so the
      // call runs its 250 ms while still collecting new console lines into lines_. Starting at
      // lines_.size() keeps it from searching the old lines again.
      WaitForLine(server_, lines_, "\x01never\x01", 250, lines_.size());
    }
    return true;
  }

  // What mime_check.py found in one received message: the top type, then each leaf part as
  // {type, file name, charset, boundary prefix} with its decoded payload.
  struct Leaf {
    std::string type, filename, charset, boundary, payload;
  };
  // Runs mime_check.py over the message and reads the manifest it leaves in a directory named
  // after the tag, so each message needs its own tag. A failed check is recorded but does not end
  // the test here; without a manifest the result is empty and the caller's size assertion stops
  // it.
  std::vector<Leaf> Parse(const std::string& text, const std::string& tag) {
    const std::string dir = root_ + "/parsed-" + tag;
    fs::create_directories(dir);
    std::ofstream(dir + "/message.eml", std::ios::binary) << text;
    std::string out;
    EXPECT_EQ(RunPeer("/usr/bin/python3", {OCH_MIME_TEST_DIR "/mime_check.py", dir + "/message.eml", dir}, &out, true), 0)
        << out << text.substr(0, 3000);
    std::vector<Leaf> leaves;
    std::istringstream manifest(ReadFile(dir + "/manifest"));
    std::string line;
    // The first manifest line is the message itself and has no payload file, hence the start at
    // -1. The second line pairs with part0, so entry n of the result holds the payload of part
    // n-1.
    for (int i = -1; std::getline(manifest, line); ++i) {
      Leaf l;
      std::istringstream f(line);
      std::getline(f, l.type, '\t');
      std::getline(f, l.filename, '\t');
      std::getline(f, l.charset, '\t');
      std::getline(f, l.boundary, '\t');
      if (i >= 0) l.payload = ReadFile(dir + "/part" + std::to_string(i));
      leaves.push_back(l);
    }
    return leaves;
  }

  // Returns the path for use on a command line. The stream is closed by then, so the tool that
  // gets the path sees all the bytes.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string p = root_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  TestNetwork net_;
  bool ready_ = false;
  TestGlobal global_;
  std::string root_, bin_, data_;
  int port_ = 0;
  Peer server_;
  // Every console line read so far, shared by all waits and printed by TearDown after a failure.
  std::vector<std::string> lines_;
};

// The search text is 10 characters long with its leading line feed, which is where the offset
// comes from. The line feed keeps it from matching inside another header, but also means a Subject
// on the very first line is not found. The value ends at the first CR or LF, so a folded subject
// would be cut.
std::string SubjectOf(const std::string& text) {
  const std::size_t at = text.find("\nSubject: ");
  if (at == std::string::npos) return "";
  const std::size_t end = text.find_first_of("\r\n", at + 10);
  return text.substr(at + 10, end - at - 10);
}

TEST_F(OchMimeE2ETest, NotesWithFilesAndBodiesInTheirCharsetsArriveAsMimeThatDecodes) {
  ASSERT_NO_FATAL_FAILURE(Make());
  std::string why;
  ASSERT_TRUE(net_.Enter(&why)) << why;
  DnsRecords dns;
  dns.Mx("x.test", "mx.x.test", 10).A("mx.x.test", "127.0.0.2");
  std::string spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &spool, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(22);
  std::string random(1 << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  const std::string text = "Plain words of an attached text file.\nSecond line.\n";
  const std::string notes = Write("notes.txt", text), report = Write("report.pdf", pdf),
                    bin = Write("random.bin", random), doc = Write("mac.doc", "the data fork"),
                    rsrc = Write("mac.rsrc", std::string(300, '\x90') + "resource");
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows; unsplit, \x9Fe would be one oversized character.
  const std::string latin = "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich, \xC3\xA0 bient\xC3\xB4t.";
  const std::string japanese = "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE8\xAD\xB0\xE4\xBA\x8B\xE9\x8C\xB2";
  ASSERT_NO_FATAL_FAILURE(Send("text", "One line of text.", {}));
  ASSERT_NO_FATAL_FAILURE(Send("one", "With a file.", {"--attach", report}));
  ASSERT_NO_FATAL_FAILURE(Send("three", latin, {"--attach", notes, "--attach", report, "--attach", bin}));
  ASSERT_NO_FATAL_FAILURE(Send("japanese", japanese, {}));
  ASSERT_NO_FATAL_FAILURE(Send("mac", "A Macintosh file.", {"--attach", doc, "--resource-fork", rsrc}));

  std::map<std::string, std::string> got;
  // Messages may arrive in any order and are stored by subject. Each poll reads the whole spool
  // again, and a message seen before overwrites its own entry, so the size counts distinct
  // subjects.
  ASSERT_TRUE(Await(
      [&] {
        for (const PeerMessage& m : TestNetwork::PeerMessages(spool)) got[SubjectOf(m.text)] = m.text;
        return got.size() >= 5;
      },
      120000))
      << got.size() << " messages arrived";

  std::vector<Leaf> p = Parse(got["text"], "text");
  // A message of one part gives two entries: the top type, then the same part again as a leaf with
  // its payload.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].type, "text/plain");
  EXPECT_NE(p[1].payload.find("One line of text."), std::string::npos);

  p = Parse(got["one"], "one");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].type, "multipart/mixed");
  EXPECT_EQ(p[2].type, "application/pdf");
  EXPECT_EQ(p[2].filename, "report.pdf");
  EXPECT_EQ(p[2].payload, pdf);
  // The first four characters of the boundary; "0__=" is the outermost multipart, and the
  // Macintosh pair further down, nested inside it, has "1__=".
  EXPECT_EQ(p[2].boundary, "0__=");

  p = Parse(got["three"], "three");
  ASSERT_EQ(p.size(), 5u);
  // The search text is UTF-8 while the part is labelled iso-8859-1, so the payload written by the
  // checker is already converted. A match shows that label and bytes agree.
  EXPECT_NE(p[1].payload.find(latin), std::string::npos) << p[1].charset;
  EXPECT_EQ(p[1].charset, "iso-8859-1");
  // Attachments are looked up by name, so their order in the message does not matter. The pointers
  // lead into p and are dead once p is assigned the next message.
  std::map<std::string, const Leaf*> files;
  for (std::size_t i = 2; i < p.size(); ++i) files[p[i].filename] = &p[i];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["notes.txt"]->type, "text/plain");
  EXPECT_EQ(files["notes.txt"]->payload, text);
  EXPECT_EQ(files["report.pdf"]->type, "application/pdf");
  EXPECT_EQ(files["report.pdf"]->payload, pdf);
  EXPECT_EQ(files["random.bin"]->payload, random);

  p = Parse(got["japanese"], "japanese");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(p[1].payload.find(japanese), std::string::npos) << p[1].charset;
  // The body has no Latin-1 form, so the charset must follow from the text of the note.
  EXPECT_EQ(p[1].charset, "iso-2022-jp");

  p = Parse(got["mac"], "mac");
  // Four entries: the multipart, the body, the AppleDouble header part and the data fork.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[2].type, "application/applefile");
  EXPECT_EQ(p[2].boundary, "1__=");
  // The AppleDouble magic number. The explicit length is needed because the first byte is a NUL,
  // which would otherwise end the string at once.
  EXPECT_EQ(p[2].payload.substr(0, 4), std::string("\x00\x05\x16\x07", 4));
  EXPECT_NE(p[2].payload.find(std::string(300, '\x90') + "resource"), std::string::npos);
  EXPECT_EQ(p[3].type, "text/plain");  // the data fork, identified by its contents
  EXPECT_EQ(p[3].payload, "the data fork");
}

// Search callback: the first argument is the caller's vector, to which each found note id is
// appended.
QSTATUS CollectDocument(void* ids, QDBNoteId id, u16) {
  static_cast<std::vector<QDBNoteId>*>(ids)->push_back(id);
  return NOERROR;
}

// The sender's own choices of a note: quoted-printable files, a text-only message with a
// uuencoded file, a Macintosh file in BinHex and the note encapsulated as a database.
TEST_F(OchMimeE2ETest, NotesInTheFormsTheirSendersChoseDecodeToWhatWasSent) {
  for (const char* tool : {"/usr/bin/uudecode", "/usr/bin/hexbin"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  ASSERT_NO_FATAL_FAILURE(Make());
  std::string why;
  ASSERT_TRUE(net_.Enter(&why)) << why;
  DnsRecords dns;
  dns.Mx("x.test", "mx.x.test", 10).A("mx.x.test", "127.0.0.2");
  std::string spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &spool, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartServer());

  std::mt19937 rng(7);
  std::string random(200000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  // The tab and the trailing blanks are there for quoted-printable, where white space at the end
  // of a line has to be encoded to survive.
  const std::string text = "Plain words of an attached text file,\twith a tab and trailing blanks   \nSecond line.\n";
  const std::string data_fork = "the data fork", rsrc_fork = std::string(300, '\x90') + "resource";
  const std::string notes = Write("notes.txt", text), report = Write("report.pdf", pdf),
                    bin = Write("random.bin", random), doc = Write("mac.doc", data_fork),
                    rsrc = Write("mac.rsrc", rsrc_fork);
  ASSERT_NO_FATAL_FAILURE(Send("qp", "Files in quoted-printable.",
                               {"--encoding", "Q", "--attach", notes, "--attach", report, "--attach", bin}));
  ASSERT_NO_FATAL_FAILURE(Send("uu", "A text-only message.", {"--encoding", "U", "--attach", bin}));
  ASSERT_NO_FATAL_FAILURE(
      Send("binhex", "A Macintosh file in BinHex.", {"--mac-conversion", "B", "--attach", doc, "--resource-fork", rsrc}));
  ASSERT_NO_FATAL_FAILURE(Send("encap", "The note itself.", {"--mail-format", "E", "--attach", report}));

  std::map<std::string, std::string> got;
  // Four notes were sent, each under its own subject.
  ASSERT_TRUE(Await(
      [&] {
        for (const PeerMessage& m : TestNetwork::PeerMessages(spool)) got[SubjectOf(m.text)] = m.text;
        return got.size() >= 4;
      },
      120000))
      << got.size() << " messages arrived";

  // Quoted-printable files, every line of the body within 76 characters.
  std::vector<Leaf> p = Parse(got["qp"], "qp");
  ASSERT_EQ(p.size(), 5u);
  std::map<std::string, const Leaf*> files;
  for (std::size_t i = 2; i < p.size(); ++i) files[p[i].filename] = &p[i];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["notes.txt"]->payload, text);
  EXPECT_EQ(files["report.pdf"]->payload, pdf);
  EXPECT_EQ(files["random.bin"]->payload, random);
  // No part may fall back to base64, not even the random file, for which quoted-printable is a
  // poor fit.
  EXPECT_EQ(got["qp"].find("Content-transfer-encoding: base64"), std::string::npos);
  EXPECT_NE(got["qp"].find("Content-transfer-encoding: quoted-printable"), std::string::npos);
  // Starts at the first blank line, so the message's own headers are not measured but those of the
  // parts are.
  std::istringstream lines(got["qp"].substr(got["qp"].find("\r\n\r\n")));
  for (std::string line; std::getline(lines, line);) ASSERT_LE(line.size(), 77u) << line;  // with its CR

  // Text only: the file follows its introduction, uuencoded.
  const std::string uu = got["uu"];
  // A text-only message is not MIME at all, so Parse is not used on it.
  EXPECT_EQ(uu.find("Mime-Version"), std::string::npos);
  EXPECT_NE(uu.find("(UUEncoded file named: random.bin follows)\r\n"), std::string::npos);
  const std::string uu_in = Write("uu.eml", uu), uu_out = root_ + "/uu.out";
  std::string out;
  // The message is passed whole: uudecode skips everything before the "begin" line. The -o option
  // overrides the file name given there, so the result lands at a known path.
  ASSERT_EQ(RunPeer("/usr/bin/uudecode", {"-o", uu_out, uu_in}, &out, true), 0) << out;
  EXPECT_EQ(ReadFile(uu_out), random);

  // BinHex: hexbin gives back both forks.
  p = Parse(got["binhex"], "binhex");
  // Three entries, one fewer than for the AppleDouble form, because BinHex packs both forks into a
  // single part.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].type, "application/mac-binhex40");
  const std::string hqx_dir = root_ + "/hqx";
  fs::create_directories(hqx_dir);
  std::ofstream(hqx_dir + "/x.hqx", std::ios::binary) << p[2].payload;
  // hexbin writes into the current directory under the name stored in the archive, hence the cd
  // and the expected names mac.doc.data and mac.doc.rsrc.
  ASSERT_EQ(RunPeer("/bin/sh", {"-c", "cd " + hqx_dir + " && /usr/bin/hexbin -3 x.hqx"}, &out, true), 0) << out;
  EXPECT_EQ(ReadFile(hqx_dir + "/mac.doc.data"), data_fork);
  EXPECT_EQ(ReadFile(hqx_dir + "/mac.doc.rsrc"), rsrc_fork);

  // Encapsulated: the decoded file is a database that holds the note with its attachment.
  p = Parse(got["encap"], "encap");
  // The encapsulated database is the entire message: no multipart and no text body. The two
  // entries are the same part, first as top type and then as leaf.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].type, "application/x-vantor-encap2");
  EXPECT_EQ(p[1].filename, "encap2.ond");
  const std::string ond = Write("encap2.ond", p[1].payload);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen(ond.c_str(), &db), NOERROR);
  std::vector<QDBNoteId> ids;
  EXPECT_EQ(QDBSearch(db, FORMULA_NONE, QDB_CLASS_DOCUMENT, CollectDocument, &ids), NOERROR);
  // The database must hold the sent note and no other document.
  ASSERT_EQ(ids.size(), 1u);
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(db, ids[0], 0, &note), NOERROR);
  char subject[64] = {};
  u32 length = 0;
  EXPECT_EQ(QDBItemGetText(note, "Subject", subject, sizeof subject, &length), NOERROR);
  // Built from the returned length, without relying on a terminating NUL in the buffer.
  EXPECT_EQ(std::string(subject, length), "encap");
  // The list of recipients must not travel inside the encapsulated copy.
  EXPECT_FALSE(QDBItemIsPresent(note, "Recipients"));
  QDBItemBlock item{};
  // The attachment is checked by extracting it, which needs its stored object as well as the item;
  // a note copied without its objects would fail here.
  ASSERT_EQ(QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(QDBNoteExtractFile(note, item, (root_ + "/extracted.pdf").c_str()), NOERROR);
  EXPECT_EQ(ReadFile(root_ + "/extracted.pdf"), pdf);
  QDBNoteClose(note);
  QDBDbClose(db);
}

// Our own encapsulation read by our own inbound side: a note sent encapsulated, then handed to
// this server's inbound port as it arrived, becomes a mail note of its own again, with its
// subject and its attached file.
TEST_F(OchMimeE2ETest, AnEncapsulatedNoteComesBackWholeThroughTheInboundSide) {
  // Checked here and not in SetUp, so that the other tests still run when the inbound programs are
  // not built.
  for (const char* p : {"nindispatch", "ninworker", "ninxlat"}) {
    if (access((std::string(TEST_BIN_DIR) + "/" + p).c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
  }
  const std::string swaks = Which("swaks");
  if (swaks.empty()) GTEST_SKIP() << "swaks is needed on PATH";
  ASSERT_NO_FATAL_FAILURE(Make(true));
  std::string why;
  ASSERT_TRUE(net_.Enter(&why)) << why;
  DnsRecords dns;
  dns.Mx("x.test", "mx.x.test", 10).A("mx.x.test", "127.0.0.2");
  std::string spool;
  ASSERT_TRUE(net_.StartDns(dns, &why)) << why;
  ASSERT_TRUE(net_.StartScriptedPeer("127.0.0.2", SmtpPeerScript{}, &spool, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // StartServer brings up the outbound side alone; the inbound side needs its own command and its
  // own wait before swaks can connect.
  ControlTestServer(bin_, data_, "tell kestrel start inbound");
  ASSERT_GE(WaitForLine(server_, lines_, "Inbound startup completed", 60000), 0);

  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  ASSERT_NO_FATAL_FAILURE(Send("round trip", "Sent whole.", {"--mail-format", "E", "--attach", Write("report.pdf", pdf)}));
  std::vector<PeerMessage> sent;
  // The condition also stores the messages it finds, so sent[0] is there as soon as the wait
  // succeeds.
  ASSERT_TRUE(Await([&] { return !(sent = TestNetwork::PeerMessages(spool)).empty(); }, 60000)) << "nothing sent";

  std::string out;
  ASSERT_EQ(RunPeer(swaks, {"--server", "127.0.0.1", "--port", std::to_string(port_), "--from", "sender@origin.test",
                            "--to", std::string("alee@") + kHost, "--helo", "peer.test", "--timeout", "30",
                            "--data", Write("arrived.eml", sent[0].text)},
                    &out, true),
            0)
      << out;
  // The mail note made from the encapsulated document.
  auto arrived = [&](std::string* file) {
    QDBDatabase box = 0;
    // A mail.box that cannot be opened yet counts as not arrived, and Await tries again.
    if (QDBDbOpen((data_ + "/mail.box").c_str(), &box) != NOERROR) return false;
    std::vector<QDBNoteId> ids;
    QDBSearch(box, FORMULA_NONE, QDB_CLASS_DOCUMENT, CollectDocument, &ids);
    bool found = false;
    for (QDBNoteId id : ids) {
      QDBNote note = 0;
      if (QDBNoteOpen(box, id, 0, &note) != NOERROR) continue;
      char subject[64] = {};
      u32 length = 0;
      QDBItemBlock item{};
      // The conditions run in order, so a file is extracted just for a note with the right subject
      // and an attachment. A note that meets only some of them leaves the result false for this
      // round.
      if (QDBItemGetText(note, "Subject", subject, sizeof subject, &length) == NOERROR &&
          std::string(subject, length) == "round trip" &&
          QDBItemInfo(note, "$FILE", &item, nullptr, nullptr, nullptr) == NOERROR &&
          QDBNoteExtractFile(note, item, (root_ + "/back.pdf").c_str()) == NOERROR) {
        *file = ReadFile(root_ + "/back.pdf");
        found = true;
      }
      // The loop goes on after a hit, so every note that was opened is closed here before the
      // database is.
      QDBNoteClose(note);
    }
    QDBDbClose(box);
    return found;
  };
  std::string file;
  ASSERT_TRUE(Await([&] { return arrived(&file); }, 60000)) << "no note \"round trip\" in mail.box";
  EXPECT_EQ(file, pdf);
}

}  // namespace
