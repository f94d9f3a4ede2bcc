// Decapsulation: off by default and for untrusted peers (the part is attached as a file);
// when allowed, only a file that is our own note database passes its checks, its document
// replaces the mail note with the originator items rewritten and the items that could run
// code or change access removed.
#include "tests/ich_mime/ichm_fixture.h"

#include <sqlite3.h>

#include "platform/db/db.h"

namespace {

class Encap : public IchmTest {
 public:
  // An encapsulation database with one document.
  std::string MakeEncap(const char* extraSql = nullptr) {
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
    text("$Readers", "CN=Boss/O=Inside", QDB_ITEM_NAMES);
    text("$$QueryOpen", "code");
    text("Signed", "sig", QDB_ITEM_SIGNED);
    const std::string formula = "@Command([FileExit])";
    EXPECT_EQ(QDBItemAppend(doc, 0, "Launch", QDB_TYPE_FORMULA, formula.data(), static_cast<u32>(formula.size())), 0);
    EXPECT_EQ(QDBNoteUpdate(doc, 0), 0);
    QDBNoteClose(doc);
    QDBDbClose(edb);
    if (extraSql != nullptr) {
      sqlite3* raw = nullptr;
      EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, extraSql, nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(raw, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
    return ReadFileBytes(path);
  }

  static std::string Message(const std::string& bytes) {
    return "MIME-Version: 1.0\r\nContent-Type: application/x-vantor-encap2\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes);
  }

  std::string Text(const char* name) {
    char buf[256];
    u32 len = 0;
    return QDBItemGetText(note, name, buf, sizeof buf, &len) == 0 ? std::string(buf, len) : "<none>";
  }
};

TEST_F(Encap, AnEncapsulatedNoteFromAnUntrustedPeerIsOnlyAttached) {
  const QDBNote original = note;
  ASSERT_EQ(Convert(Message(MakeEncap())), 0);
  EXPECT_EQ(note, original);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(Encap, FilesThatAreNotOurNoteDatabaseAreAttachedAndLogged) {
  cfg.decapsulate = true;
  const std::string good = MakeEncap();
  std::string truncated = good.substr(0, good.size() / 2);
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
  cfg.decapMaxBytes = good.size() - 1;
  ASSERT_EQ(Convert(Message(good)), 0);
  EXPECT_EQ(files.size(), 1u);
}

TEST_F(Encap, ATrustedEncapsulatedNoteReplacesTheMailNoteWithoutItsActiveItems) {
  cfg.decapsulate = true;
  cfg.envelopeFrom = "sender@example.org";
  cfg.headerFrom = "Sender <sender@example.org>";
  const QDBNote original = note;
  ASSERT_EQ(Convert(Message(MakeEncap())), 0);
  ASSERT_NE(note, original);
  QDBNoteClose(original);
  EXPECT_TRUE(ICMimeBodyDone(ctx.get()));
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

}  // namespace
