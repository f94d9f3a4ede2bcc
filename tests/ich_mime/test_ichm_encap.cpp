// Decapsulation: off by default and for untrusted peers (the part is attached as a file);
// when allowed, only a file that is our own note database passes its checks, its document
// replaces the mail note with the originator items rewritten and the items that could run
// code or change access removed.
#include "tests/ich_mime/ichm_fixture.h"

#include <sqlite3.h>

#include "platform/db/db.h"
#include "platform/env/env.h"
#include "tests/helpers/db_old_format.h"

namespace {

// Builds mail that carries a note database. cfg, note, files and the calls Convert and Logged come
// from IchmTest; a test tells attached from decapsulated by whether note still holds the same
// handle after Convert.
class Encap : public IchmTest {
 public:
  // An encapsulation database with one document.
  std::string MakeEncap(const char* extraSql = nullptr) {
    // Each call builds the file at the same path. Callers keep only the returned bytes, so several
    // variants can exist in one test.
    const std::string path = Path("encap.qdb");
    EXPECT_EQ(QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE), 0);
    QDBDatabase edb = 0;
    EXPECT_EQ(QDBDbOpen(path.c_str(), &edb), 0);
    QDBNote doc = 0;
    EXPECT_EQ(QDBNoteCreate(edb, &doc), 0);
    auto text = [&](const char* name, const std::string& v, u16 flags = 0) {
      EXPECT_EQ(QDBItemAppend(doc, flags, name, QDB_TYPE_TEXT, v.data(), static_cast<u32>(v.size())), 0);
    };
    text("From", "CN=Boss/O=Inside");
    text("Subject", "encapsulated");
    // From here on, each item is of a kind that must not reach the mail note: a readers list, a $$
    // item, a signed item and a formula.
    text("$Readers", "CN=Boss/O=Inside", QDB_ITEM_NAMES);
    text("$$QueryOpen", "code");
    text("Signed", "sig", QDB_ITEM_SIGNED);
    const std::string formula = "@Command([FileExit])";
    EXPECT_EQ(QDBItemAppend(doc, 0, "Launch", QDB_TYPE_FORMULA, formula.data(), static_cast<u32>(formula.size())), 0);
    EXPECT_EQ(QDBNoteUpdate(doc, 0), 0);
    QDBNoteClose(doc);
    QDBDbClose(edb);
    // The change goes in through SQLite itself once the database is closed, so a test can give the
    // file a schema that differs from the created one.
    if (extraSql != nullptr) {
      sqlite3* raw = nullptr;
      EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, extraSql, nullptr, nullptr, nullptr), SQLITE_OK);
      // ReadFileBytes is given the main file alone. The checkpoint moves changes still in the
      // write-ahead log into it; otherwise the returned bytes could lack them.
      EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
    return ReadFileBytes(path);
  }

  // As inworker stores it: its Received line first, naming the peer.
  static std::string Message(const std::string& bytes, const std::string& peer = "192.0.2.7",
                             const std::string& more = "") {
    // The text in more lands after the first Received line, so headers passed in it are later
    // ones, as lines written by the sender would be.
    return "Received: from mta.example ([" + peer + "]) by kestrel\r\n" + more +
           "MIME-Version: 1.0\r\nContent-Type: application/x-vantor-encap2\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes);
  }

  std::string Text(const char* name) {
    char buf[256];
    u32 len = 0;
    return QDBItemGetText(note, name, buf, sizeof buf, &len) == 0 ? std::string(buf, len) : "<none>";
  }
};

TEST_F(Encap, AnEncapsulatedNoteFromAnUntrustedPeerIsOnlyAttached) {
  const std::string encap = MakeEncap();
  struct Case {
    const char* name;
    std::string peers;
    std::string message;
  };
  // The last case lists an address that the message names only in its second Received line. The
  // first line gives another peer, and the first is the one that counts, so a sender cannot claim
  // a listed address.
  const Case cases[] = {
      {"nobody trusted", "", Message(encap)},
      {"another peer", "192.0.2.8, 198.51.100.1", Message(encap)},
      {"trusted address only in a later Received line", "192.0.2.7",
       Message(encap, "203.0.113.9", "Received: from forged ([192.0.2.7]) by x\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.decapsulatePeers = c.peers;
    const QDBNote original = note;
    ASSERT_EQ(Convert(c.message), 0);
    EXPECT_EQ(note, original);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, encap);
    EXPECT_TRUE(WorkFiles().empty());
  }
}

TEST_F(Encap, SettingsComeFromQuillonIni) {
  WriteFileBytes(Path("quillon.ini"), "[Quillon]\nKESTREL_DECAPSULATE_PEERS=192.0.2.7 192.0.2.9\n"
                                      "KESTREL_DECAPSULATE_MAXKB=10\nSMTP_ENABLE_MAC=0\n"
                                      "KESTREL_INLINE_TEXT_ATTACHMENTS=1\nKESTREL_AVOID_SLASH_PROBLEM=yes\n");
  ASSERT_EQ(EnvInit(Path("quillon.ini").c_str()), 0);
  ICMIMECONFIG read;
  ICMimeReadSettings(&read);
  EnvTerm();
  EXPECT_EQ(read.decapsulatePeers, "192.0.2.7 192.0.2.9");
  // The setting is in KB and the field in bytes: 10 becomes 10240.
  EXPECT_EQ(read.decapMaxBytes, 10u * 1024);
  EXPECT_FALSE(read.macSupport);
  // The setting and the field have opposite senses: inline set to 1 turns textAttachments off.
  EXPECT_FALSE(read.textAttachments);
  EXPECT_TRUE(read.avoidSlashProblem);
  EXPECT_TRUE(ICPeerListed(read.decapsulatePeers, "192.0.2.9"));
  EXPECT_FALSE(ICPeerListed(read.decapsulatePeers, "192.0.2.1"));
  EXPECT_FALSE(ICPeerListed(read.decapsulatePeers, ""));
  // The address is found on a folded continuation line, and the second Received field is ignored.
  EXPECT_EQ(ICReceivedPeer("Received: from a (b\r\n [10.0.0.1]) by c\r\nReceived: from d ([10.0.0.2])\r\n"), "10.0.0.1");
  // Brackets in other fields do not count, and a Received field without an address gives an empty
  // peer, which the list check above refuses.
  EXPECT_EQ(ICReceivedPeer("Subject: [tag]\r\nReceived: from x by y\r\n"), "");
}

TEST_F(Encap, FilesThatAreNotOurNoteDatabaseAreAttachedAndLogged) {
  cfg.decapsulatePeers = "192.0.2.7";
  const std::string good = MakeEncap();
  std::string truncated = good.substr(0, good.size() / 2);
  // The last three start from a good note database, but each has one trigger, view or table more
  // than the created schema.
  const std::string cases[] = {
      "not a database at all",
      truncated,
      MakeEncap("CREATE TRIGGER t AFTER INSERT ON items BEGIN DELETE FROM notes; END"),
      MakeEncap("CREATE VIEW v AS SELECT 1"),
      MakeEncap("CREATE TABLE extra(x)"),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    const QDBNote original = note;
    ASSERT_EQ(Convert(Message(bytes)), 0);
    EXPECT_EQ(note, original);
    EXPECT_TRUE(Logged("Error decapsulating"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, bytes);
    EXPECT_TRUE(WorkFiles().empty());
  }
  // One byte below the file's size, so the size alone now makes an attachment of a file that would
  // otherwise pass.
  cfg.decapMaxBytes = good.size() - 1;
  ASSERT_EQ(Convert(Message(good)), 0);
  EXPECT_EQ(files.size(), 1u);
}

TEST_F(Encap, ATrustedEncapsulatedNoteReplacesTheMailNoteWithoutItsActiveItems) {
  cfg.decapsulatePeers = "192.0.2.7";
  cfg.envelopeFrom = "sender@example.org";
  cfg.headerFrom = "Sender <sender@example.org>";
  const QDBNote original = note;
  ASSERT_EQ(Convert(Message(MakeEncap())), 0);
  ASSERT_NE(note, original);
  // The converter has put a new note in place and left the first one open, so the caller closes
  // it.
  QDBNoteClose(original);
  EXPECT_TRUE(ICMimeBodyDone(ctx.get()));
  // The subject comes from the encapsulated document, while From and SMTPOriginator come from the
  // mail's own header and envelope, whatever the document claimed.
  EXPECT_EQ(Text("Subject"), "encapsulated");
  EXPECT_EQ(Text("From"), "Sender <sender@example.org>");
  EXPECT_EQ(Text("SMTPOriginator"), "sender@example.org");
  for (const char* gone : {"$Readers", "$$QueryOpen", "Signed", "Launch"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(QDBItemIsPresent(note, gone));
  }
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(QDBNoteUpdate(note, 0), 0);
  ICMimeEndMessage(ctx.get());
  EXPECT_TRUE(WorkFiles().empty());
}

// A note encapsulated by a server whose files are of the first format (item rows keyed by
// note id and seq) passes the same checks.
TEST_F(Encap, AnEncapsulatedNoteInAFileOfTheFirstFormatIsReadAlike) {
  cfg.decapsulatePeers = "192.0.2.7";
  const QDBNote original = note;
  // The SQL rewrites the new file in the first format before its bytes are taken.
  ASSERT_EQ(Convert(Message(MakeEncap(kMakeFirstFormatSql))), 0);
  ASSERT_NE(note, original);
  QDBNoteClose(original);
  EXPECT_EQ(Text("Subject"), "encapsulated");
  EXPECT_FALSE(QDBItemIsPresent(note, "Launch"));
  EXPECT_TRUE(files.empty());
  ICMimeEndMessage(ctx.get());
}

TEST_F(Encap, TheOtherEncapsulationFormsAreSkippedOrReadForTheirSecondPart) {
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\nContent-Type: application/x-vantor-encap1\r\n\r\nignored\r\n"), 0);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(BodyText().empty());
  // encap3: the first alternative is for other systems; a second part that is not encap2 is
  // converted by its own type, and logged.
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a; x-vantor-encap=encap3\r\n\r\n"
                    "--a\r\n\r\nreadable version\r\n--a\r\nContent-Type: text/plain\r\n\r\nsecond part\r\n--a--\r\n"), 0);
  EXPECT_EQ(BodyText(), "second part");
  EXPECT_TRUE(Logged("Encap error: Invalid Content type/subtype"));
  // Here the status combines two flags, unlike the single-part encap1 above, which is skipped with
  // status 0.
  ASSERT_EQ(Convert("MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=a; x-vantor-encap=encap1\r\n\r\n"
                    "--a\r\n\r\nx\r\n--a--\r\n"), IC_ENCAP1 | IC_MSG_RETRY);
}

}  // namespace
