// Attachment types come from the file identification: libmagic's answer through the tables
// service's File Id records, then the name's extension.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "address/mts.h"
#include "mta/och/mime/ochost.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/proc/instance.h"
#include "platform/view/view.h"
#include "tests/helpers/peer.h"

namespace {

namespace fs = std::filesystem;

// The test starts the process in a temporary directory holding a minimal quillon.ini, loads the
// File Id tables from a copy of the generated database, then writes and identifies one file per
// case.
TEST(OchFileId, AttachmentsAreIdentifiedByContentsThenByName) {
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  if (!fs::exists(bin / MTS_DEFAULT_DB)) GTEST_SKIP() << "the generated tables database is missing";
  const std::string dir = MakeTempDir("ochfileid");
  std::ofstream(dir + "/quillon.ini") << "[Quillon]\nServerName=CN=test/O=Kestrel\n";
  ASSERT_EQ(ArenaCreate(dir.c_str(), 16), NOERROR);
  ASSERT_EQ(QuillonInitProcess(dir.c_str()), NOERROR);
  fs::copy_file(bin / MTS_DEFAULT_DB, fs::path(dir) / MTS_DEFAULT_DB);
  MTSTABLES tables{};
  QSTATUS extra = 0;
  ASSERT_EQ(MTSInit(MTS_LOAD_FILEID, &tables, &extra, 0), NOERROR);
  struct Case {
    const char* name;
    // The binary rows give an explicit length, because their zero bytes would otherwise end the
    // literal early.
    std::string bytes;
    int identified;
    const char* type;
  } cases[] = {
      {"r.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n", 1, "application/pdf"},
      {"notes.txt", "Just some words of text.\nAnd a second line.\n", 1, "text/plain"},
      {"pic.img", std::string("\x0a\x05\x01\x08\x00\x00\x00\x00\x0f\x00\x0f\x00\x48\x00\x48\x00", 16) + std::string(112, '\0'), 1, "image/x-pcx"},
      {"data", std::string("\x00\x01\x02\x03\xfe\xff\x10\x80", 8), 0, ""},
      {"data.bin", std::string("\x00\x01\x02\x03\xfe\xff\x10\x80", 8), 1, "application/octet-stream"},
  };
  // "data" and "data.bin" hold the same eight bytes, so the second row's type can come only from
  // its name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // they are identified.
    std::ofstream(path, std::ios::binary) << c.bytes;
    MTSFILEIDINFO info{};
    // Starting at -1 makes a call that leaves the flag unset fail for both expected values, 0 and
    // 1.
    int identified = -1;
    ASSERT_EQ(OCMapFileIdWithTables(&tables, 0, path.c_str(), c.name, &info, &identified), NOERROR);
    EXPECT_EQ(identified, c.identified);
    if (c.identified) {
      EXPECT_EQ(std::string(info.mimeType) + "/" + info.mimeSubtype, c.type);
    }
  }
  // The tables are closed first, while the database layer and the arena are still up.
  MTSClose(&tables);
  VIEWTerm();
  QDBTerm();
  ArenaDestroy();
  QuillonTermProcess();
  RemoveTree(dir);
}

}  // namespace
