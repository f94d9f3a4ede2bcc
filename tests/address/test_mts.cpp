// MTA tables service over the generated tables database and over small hand-made ones, with
// real files identified through libmagic.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "address/mts.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/env/env.h"
#include "platform/fileid/fileid.h"
#include "platform/proc/instance.h"
#include "platform/view/view.h"

namespace fs = std::filesystem;

namespace {

// Tiny but valid files of the kinds the tests identify.
const std::string kPdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
// The explicit length is needed because the bytes contain zeros. Built from the bare literal, the
// string would stop after the first \x01, at 7 characters.
const std::string kGif = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13);
const std::string kText = "Hello world\nsecond line\n";
// Matches no kind the tests know. The fourth byte is zero, so without the length only three bytes
// would be kept.
const std::string kJunk = std::string("\x07\xfe\x13\x00\x99\x42\x01\xff\x00\x00\x80\x7f\x11", 13);

// Resolves the running test binary through Linux's /proc, so the generated database is found
// beside the executable whatever the working directory is.
fs::path program_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Gives each test its own temporary directory, which serves as both data directory and home of the
// tables databases. A test chooses its tables by putting files there before it calls MTSInit.
class MtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mtstest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before QuillonInitProcess is given the directory.
    std::ofstream(dir_ / "quillon.ini") << "[Quillon]\nServerName=CN=test/O=Kestrel\n";
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
    ASSERT_EQ(QuillonInitProcess(dir_.c_str()), NOERROR);
  }
  // GoogleTest runs this even after a fatal failure in the test body. The tables are closed while
  // the view, database and arena services are still up, and the directory goes last, once nothing
  // should be using its files.
  void TearDown() override {
    MTSClose(&tables_);
    VIEWTerm();
    QDBTerm();
    ArenaDestroy();
    QuillonTermProcess();
    fs::remove_all(dir_);
  }

  // Works on a copy in the test's directory, so the database next to the binary is not the one
  // opened. The name stays the same because MTSInit is given no path and looks the file up by
  // name.
  void InstallGenerated(const char* name) {
    fs::copy_file(program_dir() / name, dir_ / name, fs::copy_options::overwrite_existing);
  }
  // Leaves tables_ filled from the generated database, with no site database present. A fatal
  // assertion here returns from this helper only, not from the test that called it.
  void LoadGenerated() {
    InstallGenerated(MTS_DEFAULT_DB);
    // Starts nonzero so that the check below proves MTSInit stored a status on success too.
    QSTATUS extra = 1;
    ASSERT_EQ(MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, &tables_, &extra, 0), NOERROR);
    EXPECT_EQ(extra, NOERROR);
  }
  // The stream is a temporary, so the bytes are written out before the path is returned. Callers
  // must keep the returned string alive while they use its c_str().
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  fs::path dir_;
  // Zeroed at construction, because TearDown closes it even in tests that never loaded a table.
  MTSTABLES tables_{};
};

// Joins type and subtype by their stored lengths, without relying on terminators. A record with
// both lengths zero gives "/", which is what the rows for unidentified files expect.
std::string TypeOf(const MTSFILEIDINFO& info) {
  return std::string(info.mimeType, info.typeLength) + "/" +
         std::string(info.mimeSubtype, info.subtypeLength);
}

// --- Hand-made tables databases ----------------------------------------------------------

struct Item {
  const char* name;
  std::vector<std::string> texts;  // one entry: a text; more: a text list
  double number = 0;               // used when texts is empty
};

// Each inner vector becomes one note. It returns void because the ASSERT macros need that. The
// database is closed before returning, so MTSInit can open it afterwards. The load-failure test
// calls this repeatedly with one path, so creation must succeed over the file from the previous
// round.
void WriteTablesDb(const fs::path& path, const std::vector<std::vector<Item>>& docs) {
  ASSERT_EQ(QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE), NOERROR);
  QDBDatabase db = 0;
  ASSERT_EQ(QDBDbOpen(path.c_str(), &db), NOERROR);
  for (const auto& doc : docs) {
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteCreate(db, &note), NOERROR);
    for (const Item& item : doc) {
      // The number of texts picks the item's type: none stores the number, one stores a plain text
      // with its length, and several are appended in order as a text list. A charset with one name
      // and one with two therefore exercise different item types.
      if (item.texts.empty()) {
        ASSERT_EQ(QDBItemSetNumber(note, item.name, &item.number), NOERROR);
      } else if (item.texts.size() == 1) {
        ASSERT_EQ(QDBItemSetText(note, item.name, item.texts[0].data(),
                                 static_cast<u32>(item.texts[0].size())),
                  NOERROR);
      } else {
        for (const std::string& t : item.texts)
          ASSERT_EQ(QDBItemAppendTextList(note, item.name, t.c_str(), QDB_TEXT_NUL, TRUE), NOERROR);
      }
    }
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
  }
  ASSERT_EQ(QDBDbClose(db), NOERROR);
}

// Item order matters: the load-failure test removes the MIME type by index 1 and the description
// by taking off the last item.
std::vector<Item> FileIdDoc(double id, const char* type, const char* sub, const char* ext) {
  return {{"MTA_FileID_Value", {}, id},
          {"MTA_FileID_MIMEType", {type}},
          {"MTA_FileID_MIMESubType", {sub}},
          {"MTA_FileID_Extension", {ext}},
          {"MTA_FileID_Description", {"test"}}};
}

// The first name is the one the lookup reports as preferred. Order matters here as well: the
// load-failure test zeroes the item at index 2 and drops the last one.
std::vector<Item> CharsetDoc(std::vector<std::string> names, double id) {
  return {{"MTA_CharSetID", std::move(names)},
          {"MTA_CharSetID_Value", {}, id},
          {"MTA_CharSetID_IntReg", {}, 4},
          {"MTA_CharSetID_Type", {"S"}}};
}

// --- Generated tables --------------------------------------------------------------------

TEST_F(MtsTest, GeneratedDefaultDatabaseLoadsBothTables) {
  LoadGenerated();
  // The generated table must have as many records as the identification code has file types; a
  // type added on one side alone fails here.
  EXPECT_EQ(MTSFileIdCount(&tables_), FIFileTypeCount());
  EXPECT_GT(DAGetCount(tables_.charsets), 40u);
}

// SetUp installs no tables database, so the open itself fails. The result names the step that
// failed, and extra carries the underlying status.
TEST_F(MtsTest, NoTablesDatabaseIs14111WithTheOpenStatus) {
  QSTATUS extra = 0;
  EXPECT_EQ(MTSInit(MTS_LOAD_FILEID, &tables_, &extra, 0), MTS_ERR_OPEN_DB);
  EXPECT_EQ(extra, ERR_FILE_MISSING);
  EXPECT_EQ(tables_.fileIds, nullptr);
}

TEST_F(MtsTest, FileContentsGiveTheTableMimeTypes) {
  LoadGenerated();
  struct Case {
    const char* name;
    // A reference, so the shared constants are not copied. For row a8 the literal "" creates a
    // temporary string, which lives as long as the array because brace initialisation of an
    // aggregate extends it.
    const std::string& bytes;
    const char* filename;
    QSTATUS status;
    const char* type;
    i16 fileId;
  };
  const Case cases[] = {
      {"a1", kPdf, nullptr, NOERROR, "application/pdf", 1100},
      {"a2", kGif, nullptr, NOERROR, "image/gif", 1200},
      {"a3", kText, nullptr, NOERROR, "text/plain", 1000},
      // Contents win over a misleading name.
      {"a4", kPdf, "picture.gif", NOERROR, "application/pdf", 1100},
      // Unknown contents: the name's extension, else the fall-back with the unknown id.
      {"a5", kJunk, "scan.gif", NOERROR, "image/gif", 1200},
      {"a6", kJunk, "blob.qqq", MTS_ERR_FILE_NOT_IDENTIFIED, "/", FI_ID_UNKNOWN},
      {"a7", kJunk, nullptr, MTS_ERR_FILE_NOT_IDENTIFIED, "/", FI_ID_UNKNOWN},
      {"a8", "", "empty", MTS_ERR_FILE_NOT_IDENTIFIED, "/", FI_ID_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.bytes);
    MTSFILEIDINFO info{};
    // A nonzero start shows that the call clears this value, on the failing rows as well as the
    // good ones.
    i16 extra = 7;
    EXPECT_EQ(MTSMapFileId(&tables_, path.c_str(), c.filename, nullptr, nullptr, &info, &extra, 0, 0),
              c.status);
    EXPECT_EQ(TypeOf(info), c.type);
    EXPECT_EQ(info.fileId, c.fileId);
    EXPECT_EQ(extra, 0);
    // The same bytes in memory answer as the file does.
    MTSFILEIDINFO held{};
    extra = 7;
    // Pointer and size are passed, so zero bytes inside the GIF and junk samples count as data.
    // Row a8 passes a size of 0.
    EXPECT_EQ(MTSMapFileIdData(&tables_, c.bytes.data(), c.bytes.size(), c.filename, nullptr, nullptr, &held,
                               &extra, 0, 0),
              c.status);
    EXPECT_EQ(TypeOf(held), c.type);
    EXPECT_EQ(held.fileId, c.fileId);
    EXPECT_EQ(extra, 0);
  }
  // A file that is not there is not identified either.
  MTSFILEIDINFO info{};
  i16 extra = 0;
  EXPECT_EQ(MTSMapFileId(&tables_, (dir_ / "missing").c_str(), nullptr, nullptr, nullptr, &info,
                         &extra, 0, 0),
            MTS_ERR_FILE_NOT_IDENTIFIED);
  EXPECT_EQ(info.fileId, 0);
}

TEST_F(MtsTest, GivenMimeTypeIsBelievedOnlyWithTheSwitch) {
  LoadGenerated();
  const std::string pdf = Write("doc", kPdf);
  const std::string junk = Write("junk", kJunk);
  struct Case {
    long believe;
    const std::string& path;
    const char* filename;
    const char* type;
    const char* subtype;
    const char* expected;
  };
  // Rows three and four show the generic type being refined: x.png turns application/octet-stream
  // into image/png, while qqq has no table entry, so the given type stands. In the first row "GIF"
  // comes back as "gif", so the answer is the table's spelling and not the caller's.
  const Case cases[] = {
      {1, pdf, nullptr, "image", "GIF", "image/gif"},
      {0, pdf, nullptr, "image", "gif", "application/pdf"},
      // Generic binary type: the name's extension says more.
      {1, pdf, "x.png", "application", "octet-stream", "image/png"},
      {1, pdf, "x.qqq", "application", "octet-stream", "application/octet-stream"},
      // Not believed, and the contents are unknown: the given type, then its extension.
      {0, junk, nullptr, "image", "jpeg", "image/jpeg"},
      {0, junk, "x.tif", "application", "octet-stream", "image/tiff"},
      // A type the table lacks: contents decide.
      {1, pdf, nullptr, "model", "x-unknown", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.subtype + " believe " + std::to_string(c.believe));
    // Set anew for each row, since the variable would otherwise keep the previous row's value. A
    // failure to set it ends the test, because the results would then belong to the wrong switch.
    ASSERT_EQ(EnvSetNumber(MTS_BELIEVE_VAR, c.believe), NOERROR);
    MTSFILEIDINFO info{};
    i16 extra = 0;
    // Trace flags set: the trace texts go nowhere without a task, and must not disturb.
    EXPECT_EQ(MTSMapFileId(&tables_, c.path.c_str(), c.filename, c.type, c.subtype, &info, &extra,
                           0x20000, 0),
              NOERROR);
    EXPECT_EQ(TypeOf(info), c.expected);
  }
}

TEST_F(MtsTest, FileExtensionMapping) {
  LoadGenerated();
  struct Case {
    const char* filename;
    QSTATUS status;
    const char* type;
  };
  // Only the text after the last dot counts: archive.tar.gz is looked up as gz and a.b.doc as doc.
  // A name with no dot, or with nothing after it, is not identified, while a real extension
  // missing from the table gets a status of its own.
  const Case cases[] = {
      {"report.pdf", NOERROR, "application/pdf"},
      {"PHOTO.JPG", NOERROR, "image/jpeg"},
      {"archive.tar.gz", NOERROR, "application/gzip"},
      {"a.b.doc", NOERROR, "application/msword"},
      {"data.bin", NOERROR, "application/octet-stream"},
      {"report.", MTS_ERR_FILE_NOT_IDENTIFIED, "/"},
      {"README", MTS_ERR_FILE_NOT_IDENTIFIED, "/"},
      {"", MTS_ERR_FILE_NOT_IDENTIFIED, "/"},
      {"notes.qqq", MTS_ERR_NO_EXTENSION_ENTRY, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename);
    MTSFILEIDINFO info{};
    i16 extra = 5;
    EXPECT_EQ(MTSMapFileExtension(&tables_, c.filename, &info, &extra), c.status);
    EXPECT_EQ(TypeOf(info), c.type);
    EXPECT_EQ(extra, 0);
    if (c.status == NOERROR) {
      EXPECT_EQ(info.flags, MTS_FILEID_HAS_TYPE | MTS_FILEID_HAS_EXTENSION);
    }
  }
}

TEST_F(MtsTest, CharsetNamesMapToIdsAndPreferredNames) {
  LoadGenerated();
  struct Case {
    const char* given;
    QSTATUS status;
    const char* lowered;
    const char* name;
    i32 id;
  };
  const Case cases[] = {
      {"LATIN1", NOERROR, "latin1", "iso-8859-1", 32},
      {"ISO-8859-1", NOERROR, "iso-8859-1", "iso-8859-1", 32},
      {"UTF8", NOERROR, "utf8", "utf-8", 171},
      {"Shift-JIS", NOERROR, "shift-jis", "shift_jis", 18},
      {"cp1252", NOERROR, "cp1252", "windows-1252", 82},
      {"GB2312", NOERROR, "gb2312", "gb2312", 3303},
      {"X-Unknown", MTS_ERR_NO_CHARSET_ENTRY, "x-unknown", "", 0},
      {"x-qmcs", MTS_ERR_NO_CHARSET_ENTRY, "x-qmcs", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // MTSMapCharset lower-cases the name in place, so each given literal is first copied to a
    // writable buffer.
    char name[80];
    std::snprintf(name, sizeof name, "%s", c.given);
    MTSCHARSETINFO info{};
    i16 extra = 3;
    EXPECT_EQ(MTSMapCharset(&tables_, name, &info, &extra), c.status);
    EXPECT_STREQ(name, c.lowered);
    EXPECT_EQ(std::string(info.name, info.nameLength), c.name);
    EXPECT_EQ(info.platformCharsetId, c.id);
    if (c.status != NOERROR) continue;
    EXPECT_EQ(extra, 0);
    // And back: the preferred name maps to the same set.
    char back[80];
    // Reads the name as a C string, so besides its length it must have a terminator. For LATIN1
    // the round trip is latin1 to iso-8859-1 with id 32, then iso-8859-1 to id 32 again.
    std::snprintf(back, sizeof back, "%s", info.name);
    MTSCHARSETINFO again{};
    ASSERT_EQ(MTSMapCharset(&tables_, back, &again, &extra), NOERROR);
    EXPECT_EQ(again.platformCharsetId, c.id);
    EXPECT_STREQ(again.name, info.name);
  }
}

// Each mapping call spoils one argument and keeps the others valid, so the status can be traced to
// that argument.
TEST_F(MtsTest, BadArgumentsAre14114) {
  LoadGenerated();
  const std::string path = Write("t", kText);
  MTSFILEIDINFO info{};
  MTSCHARSETINFO cs{};
  i16 extra = 0;
  QSTATUS st = 0;
  EXPECT_EQ(MTSInit(MTS_LOAD_FILEID, nullptr, &st, 0), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileExtension(nullptr, "a.pdf", &info, &extra), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileExtension(&tables_, nullptr, &info, &extra), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileExtension(&tables_, "a.pdf", nullptr, &extra), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileExtension(&tables_, "a.pdf", &info, nullptr), MTS_ERR_INVALID_ARGUMENT);
  const char* p = path.c_str();
  EXPECT_EQ(MTSMapFileId(nullptr, p, nullptr, nullptr, nullptr, &info, &extra, 0, 0),
            MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileId(&tables_, nullptr, nullptr, nullptr, nullptr, &info, &extra, 0, 0),
            MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileId(&tables_, p, nullptr, nullptr, nullptr, nullptr, &extra, 0, 0),
            MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapFileId(&tables_, p, nullptr, nullptr, nullptr, &info, nullptr, 0, 0),
            MTS_ERR_INVALID_ARGUMENT);
  char name[] = "LATIN1";
  EXPECT_EQ(MTSMapCharset(nullptr, name, &cs, &extra), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(name, "latin1");  // lower-cased even so
  EXPECT_EQ(MTSMapCharset(&tables_, nullptr, &cs, &extra), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapCharset(&tables_, name, nullptr, &extra), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSMapCharset(&tables_, name, &cs, nullptr), MTS_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(MTSClose(nullptr), MTS_CLOSE_NULL_HANDLE);
  // A view name the service does not know is refused with its own status, separate from the one
  // for bad arguments.
  EXPECT_EQ(MTSOpenTables(&tables_, 0, "$Users", 0), MTS_ERR_VIEW_NOT_SUPPORTED);
}

// --- Hand-made tables --------------------------------------------------------------------

TEST_F(MtsTest, SiteDatabaseWinsAndItsRecordsAreReadAsWritten) {
  InstallGenerated(MTS_DEFAULT_DB);
  const std::string long_name(70, 'x');
  WriteTablesDb(dir_ / MTS_SITE_DB,
                {FileIdDoc(1200, "image", "gif", "unknown"), FileIdDoc(1100, "unknown", "x", "pdf"),
                 CharsetDoc({"ISO-8859-1", "  latin1  "}, 32), CharsetDoc({long_name}, 99)});
  QSTATUS extra = 1;
  ASSERT_EQ(MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, &tables_, &extra, 0), NOERROR);
  ASSERT_EQ(MTSFileIdCount(&tables_), 2u);
  // View order is by MTA_FileID_Value.
  const MTSFILEIDINFO* gif = MTSFindByFileId(&tables_, 1200);
  ASSERT_NE(gif, nullptr);
  // The text "unknown" clears the matching flag but is still stored, hence the length of 7 below.
  // The record for 1100 has it as its type, so only its extension flag is set.
  EXPECT_EQ(gif->flags, MTS_FILEID_HAS_TYPE);
  EXPECT_EQ(gif->extensionLength, 7);
  EXPECT_EQ(MTSFindByFileId(&tables_, 1100)->flags, MTS_FILEID_HAS_EXTENSION);
  // The gif record's extension reads "unknown", and no generated record is there to fill the gap.
  EXPECT_EQ(MTSFindByExtension(&tables_, "GIF"), nullptr);
  // Comparing pointers shows that the lookup ignores case and returns the very record found by id.
  EXPECT_EQ(MTSFindByMIMEType(&tables_, "IMAGE", "Gif"), gif);

  // This alias was written with blanks around it, so a match shows they are trimmed on loading.
  char latin[] = "LATIN1";
  MTSCHARSETINFO cs{};
  i16 out2 = 0;
  ASSERT_EQ(MTSMapCharset(&tables_, latin, &cs, &out2), NOERROR);
  EXPECT_STREQ(cs.name, "iso-8859-1");
  EXPECT_EQ(cs.platformCharsetId, 32);
  char cut[80];
  // The stored name had 70 characters and is kept as 63, so a 63-character name finds it, again
  // regardless of case.
  std::snprintf(cut, sizeof cut, "%s", std::string(63, 'X').c_str());
  ASSERT_EQ(MTSMapCharset(&tables_, cut, &cs, &out2), NOERROR);
  EXPECT_EQ(cs.nameLength, 63);
  EXPECT_EQ(cs.platformCharsetId, 99);

  // Identified, but the site's table has no record of that id.
  const std::string text = Write("t", kText);
  MTSFILEIDINFO info{};
  EXPECT_EQ(MTSMapFileId(&tables_, text.c_str(), nullptr, nullptr, nullptr, &info, &out2, 0, 0),
            MTS_ERR_NO_FILEID_ENTRY);
  // The id found from the contents is still reported when the table has no record for it, so a
  // caller can tell this from an unidentified file.
  EXPECT_EQ(info.fileId, 1000);
}

TEST_F(MtsTest, LoadFailuresLeaveNoTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<Item>> docs;
    QSTATUS result;
    QSTATUS extra;
  };
  std::vector<Item> no_type = FileIdDoc(1000, "text", "plain", "txt");
  // Index 1 is the MIME type item in FileIdDoc.
  no_type.erase(no_type.begin() + 1);
  std::vector<Item> no_desc = FileIdDoc(1000, "text", "plain", "txt");
  no_desc.pop_back();
  std::vector<Item> no_intreg = CharsetDoc({"utf-8"}, 171);
  // Index 2 is the registration item. It stays in the note with value 0, and the load treats that
  // as a failure just like a missing item.
  no_intreg[2].number = 0;
  std::vector<Item> no_type_cs = CharsetDoc({"utf-8"}, 171);
  no_type_cs.pop_back();
  const Case cases[] = {
      {"fileid value 0", {FileIdDoc(0, "text", "plain", "txt")}, MTS_ERR_READ_FILEID_TABLE,
       MTS_ERR_FILEID_VALUE},
      {"no MIME type", {no_type}, MTS_ERR_READ_FILEID_TABLE, MTS_ERR_FILEID_MIMETYPE},
      {"no description", {no_desc}, MTS_ERR_READ_FILEID_TABLE, MTS_ERR_FILEID_DESCRIPTION},
      {"charset id 0", {CharsetDoc({"utf-8"}, 0)}, MTS_ERR_READ_CHARSET_TABLE,
       MTS_ERR_CHARSET_VALUE},
      {"no registration", {no_intreg}, MTS_ERR_READ_CHARSET_TABLE, MTS_ERR_CHARSET_INTREG},
      {"no charset type", {no_type_cs}, MTS_ERR_READ_CHARSET_TABLE, MTS_ERR_CHARSET_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTablesDb(dir_ / MTS_SITE_DB, c.docs);
    QSTATUS extra = 0;
    EXPECT_EQ(MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, &tables_, &extra, 0), c.result);
    EXPECT_EQ(extra, c.extra);
    // A Charset failure keeps the File Id table loaded before it; the failed table is absent.
    if (c.result == MTS_ERR_READ_FILEID_TABLE) {
      EXPECT_EQ(tables_.fileIds, nullptr);
    } else {
      // These rows write charset notes only, so the File Id table loads properly with no records:
      // present, but empty.
      EXPECT_EQ(MTSFileIdCount(&tables_), 0u);
      EXPECT_NE(tables_.fileIds, nullptr);
    }
    EXPECT_EQ(tables_.charsets, nullptr);
    // Tables and views are released before the next round writes a new database at the same path.
    // TearDown repeats both calls, so they must tolerate having nothing left to release.
    MTSClose(&tables_);
    VIEWTerm();
  }
}

// --- File identification -----------------------------------------------------------------

TEST_F(MtsTest, FileIdentificationIds) {
  const std::string pdf = Write("report.pdf", kPdf);
  struct Case {
    u16 mode;
    const char* path;
    u32 flags;
    QSTATUS status;
    u16 id;
  };
  // Named so that the pointer in the table below stays valid; c_str() of a temporary would dangle.
  const std::string missing = (dir_ / "missing").string();
  const Case cases[] = {
      {FI_MODE_PATH, pdf.c_str(), FI_FLAGS_NORMAL, NOERROR, 1100},
      {FI_MODE_PATH, missing.c_str(), FI_FLAGS_NORMAL, ERR_FILE_MISSING, FI_ID_UNKNOWN},
      {FI_MODE_PATH, dir_.c_str(), FI_FLAGS_NORMAL, ERR_FILE_MISSING, FI_ID_UNKNOWN},
      {1, pdf.c_str(), FI_FLAGS_NORMAL, ERR_BAD_ARGUMENT, FI_ID_UNKNOWN},
      {FI_MODE_PATH, pdf.c_str(), 0, ERR_BAD_ARGUMENT, FI_ID_UNKNOWN},
      {FI_MODE_PATH, nullptr, FI_FLAGS_NORMAL, ERR_BAD_ARGUMENT, FI_ID_UNKNOWN},
  };
  for (const Case& c : cases) {
    u16 id = 0;
    // Rows that fail must still store the unknown id, so a caller who ignores the status does not
    // read a leftover value. A directory is reported like a missing file.
    EXPECT_EQ(FIIdFile(c.mode, c.path, c.flags, &id), c.status);
    EXPECT_EQ(id, c.id);
  }
  EXPECT_EQ(FIIdFile(FI_MODE_PATH, pdf.c_str(), FI_FLAGS_NORMAL, nullptr), ERR_BAD_ARGUMENT);
}

// Needs no fixture, as the mapping works on the given strings without files or tables.
TEST(FileIdMapping, DetectedTypesAndExtensionHints) {
  struct Case {
    const char* mime;
    const char* ext;
    u16 id;
  };
  // CDFV2 is a container shared by several document kinds, so the extension has to decide: xls
  // gives 1401 and PPT, in any case, 1402. A hint that does not fit the container, such as pdf,
  // leaves it unknown, and an extension without a detected type is not enough either.
  const Case cases[] = {
      {"image/x-ms-bmp", "", 1204},        {"APPLICATION/X-GZIP", nullptr, 1301},
      {"application/CDFV2", "xls", 1401},  {"application/CDFV2", "PPT", 1402},
      {"application/CDFV2", "pdf", FI_ID_UNKNOWN}, {"application/CDFV2", "", FI_ID_UNKNOWN},
      {"text/x-c", "c", 1000},             {"application/octet-stream", "bin", FI_ID_UNKNOWN},
      {"inode/x-empty", "", FI_ID_UNKNOWN}, {nullptr, "pdf", FI_ID_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime == nullptr ? "null" : c.mime);
    EXPECT_EQ(FIMapDetected(c.mime, c.ext), c.id);
  }
  // Every kind is found by its own id.
  for (std::size_t i = 0; i < FIFileTypeCount(); ++i)
    EXPECT_EQ(FIFindFileType(FIFileTypeAt(i)->id), FIFileTypeAt(i));
  EXPECT_EQ(FIFindFileType(FI_ID_UNKNOWN), nullptr);
}

}  // namespace
