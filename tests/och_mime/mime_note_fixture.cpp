/*
 * Makes a scratch note database, converts its note to a MIME body in memory, and takes that body
 * apart again with a Python script. A test queues body parts with the Add methods and $FILE items
 * with the Attach methods, then calls Convert, which passes the fixture itself as the user pointer
 * of the host callbacks. Those callbacks read the public settings and collect the output in body_.
 * Parse works on the string alone, in a directory of its own. Settings must be in place before
 * Convert, since the callbacks look at them while it runs.
 */
#include "tests/och_mime/mime_note_fixture.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "platform/time/qtime.h"
#include "tests/helpers/peer.h"
#include "tests/och_mime/och_mime_fixture.h"

namespace {

QSTATUS append_body(void* user, const char* data, u32 length) {
  static_cast<MimeNoteTest*>(user)->body_.append(data, length);
  return 0;
}

// The counter k moves on text parts only, so partCharsets[1] belongs to the second text part, not
// to the second part. With one pair given and the parts text, file, text, the first text takes the
// pair and the last one falls back to charsetName and platformCharset.
QSTATUS split(void* user, OCMimeMsg* msg) {
  auto* t = static_cast<MimeNoteTest*>(user);
  std::size_t k = 0;
  for (OCBodyPart* n = msg->parts; n != nullptr; n = n->next) {
    if (n->header.type != OC_STR_TEXT) continue;
    const bool own = k < t->partCharsets.size();
    const char* name = own ? t->partCharsets[k].first : t->charsetName;
    const int id = own ? t->partCharsets[k].second : t->platformCharset;
    ++k;
    n->method = t->textMethod;
    // The header's encoding has to agree with the method; a method other than base64 or
    // quoted-printable leaves it at 0.
    n->header.encoding = t->textMethod == OC_METHOD_BASE64 ? OC_STR_BASE64
                         : t->textMethod == OC_METHOD_QP   ? OC_STR_QP
                                                           : 0;
    std::strcpy(n->header.charset.name, name);
    n->header.charset.platformCharsetId = id;
  }
  return 0;
}

QSTATUS map_file(void*, const char* path, const char* name, MTSFILEIDINFO* info, int* identified) {
  // A small stand-in of the tables service: PDF by its magic, the rest unknown.
  *identified = 0;
  std::ifstream in(path, std::ios::binary);
  // The zeroed buffer keeps the compare defined when the file is missing or shorter than five
  // bytes: the unread bytes stay 0 and cannot match.
  char head[5] = {};
  in.read(head, 5);
  if (std::memcmp(head, "%PDF-", 5) == 0) {
    std::strcpy(info->mimeType, "application");
    std::strcpy(info->mimeSubtype, "pdf");
    std::strcpy(info->description, "Adobe PDF");
    *identified = 1;
  }
  (void)name;
  // An unknown file is not an error. The status is 0 either way, and the answer travels in
  // identified.
  return 0;
}

}  // namespace

void MimeNoteTest::SetUp() {
  dir_ = MakeTempDir("ochmime");
  ASSERT_FALSE(dir_.empty());
  // The arena and the database both live under dir_, so the directory must exist first. A failed
  // ASSERT leaves SetUp at once, and the later steps do not run.
  ASSERT_EQ(ArenaCreate(dir_.c_str(), 32), NOERROR);
  const std::string path = dir_ + "/smtp.qdb";
  ASSERT_EQ(QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  ASSERT_EQ(QDBDbOpen(path.c_str(), &db_), NOERROR);
  ASSERT_EQ(QDBNoteCreate(db_, &note_), NOERROR);
}

void MimeNoteTest::TearDown() {
  // The copies in entries_ are shallow and their data pointers are still followed by Convert, so
  // the blocks stay allocated until the test is over.
  for (void* b : blocks_) std::free(b);
  QDBNoteClose(note_);
  QDBDbClose(db_);
  QDBTerm();
  ArenaDestroy();
  RemoveTree(dir_);
}

void MimeNoteTest::AddText(const std::string& text) {
  CVSPartViewEntry* e = nullptr;
  void* block = nullptr;
  ASSERT_EQ(OCCreateCVSStylePartListEntry(nullptr, 0, OC_PART_TEXT, text.data(),
                                          static_cast<u32>(text.size()), &e, &block), 0);
  blocks_.push_back(block);
  entries_.push_back(*e);
}

// Starts as a text entry whose content is the path, then turns its descriptor into a file
// reference. The path goes in with its closing NUL but is counted without it: for "/tmp/a", 7
// bytes are handed over and length is set to 6.
void MimeNoteTest::AddTextFile(const std::string& path) {
  CVSPartViewEntry* e = nullptr;
  void* block = nullptr;
  ASSERT_EQ(OCCreateCVSStylePartListEntry(nullptr, 0, OC_PART_TEXT, path.c_str(),
                                          static_cast<u32>(path.size() + 1), &e, &block), 0);
  auto* desc = const_cast<CVSTextDescriptor*>(e->data);
  desc->kind = CVS_DATA_FILE;
  desc->length = static_cast<u32>(path.size());
  blocks_.push_back(block);
  entries_.push_back(*e);
}

void MimeNoteTest::AddFileRef(const std::string& name) {
  CVSPartViewEntry* e = nullptr;
  void* block = nullptr;
  ASSERT_EQ(OCCreateCVSStylePartListEntry(name.data(), static_cast<u32>(name.size()), OC_PART_FILE,
                                          nullptr, 0, &e, &block), 0);
  blocks_.push_back(block);
  entries_.push_back(*e);
}

void MimeNoteTest::AddPicture(const std::string& bytes) {
  CVSPartViewEntry* e = nullptr;
  void* block = nullptr;
  ASSERT_EQ(OCCreateCVSStylePartListEntry(nullptr, 0, OC_PART_PICTURE1, bytes.data(),
                                          static_cast<u32>(bytes.size()), &e, &block), 0);
  blocks_.push_back(block);
  entries_.push_back(*e);
}

void MimeNoteTest::Attach(const std::string& name, const std::string& bytes) {
  const std::string src = dir_ + "/src.bin";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // attach call opens the file. Each call overwrites the same source file.
  std::ofstream(src, std::ios::binary) << bytes;
  ASSERT_EQ(QDBNoteAttachFile(note_, src.c_str(), name.c_str()), NOERROR);
}

// Builds the file object by hand, with both forks in one object: the data fork at offset 0 and the
// resource fork straight after it. With 5 data bytes and 3 resource bytes the object has 8, and
// the second write starts at offset 5.
void MimeNoteTest::AttachMac(const std::string& name, const std::string& data,
                             const std::string& rsrc, const char type[4], const char creator[4]) {
  u32 id = 0;
  const u32 size = static_cast<u32>(data.size() + rsrc.size());
  // With both forks empty the object still gets one byte, while file_size and the fork lengths
  // stay 0.
  ASSERT_EQ(QDBDbAllocObject(db_, size == 0 ? 1 : size, 1, 0, &id), NOERROR);
  if (!data.empty()) {
    ASSERT_EQ(QDBDbWriteObject(db_, id, 0, data.data(), static_cast<u32>(data.size())), NOERROR);
  }
  if (!rsrc.empty()) {
    ASSERT_EQ(QDBDbWriteObject(db_, id, static_cast<u32>(data.size()), rsrc.data(),
                               static_cast<u32>(rsrc.size())), NOERROR);
  }
  QDBFileRecord rec{};
  rec.object_id = id;
  rec.host_type = QDB_FILE_HOST_MACINTOSH;
  rec.file_size = size;
  // Fixed times keep the record independent of the clock, and being 3600 seconds apart they can be
  // told from each other.
  TimeFromTimeT(946684800 + 3600, &rec.file_created);
  TimeFromTimeT(946684800 + 7200, &rec.file_modified);
  QDBMacFileRecord mac{};
  // Creator and type are four raw bytes without a closing NUL, hence memcpy.
  std::memcpy(mac.creator, creator, 4);
  std::memcpy(mac.file_type, type, 4);
  mac.data_fork_length = static_cast<u32>(data.size());
  mac.resource_fork_length = static_cast<u32>(rsrc.size());
  std::vector<u8> value(FileObjectValueSize(static_cast<u16>(name.size()), true));
  ASSERT_EQ(QDBFileObjectEncode(&rec, name.data(), static_cast<u16>(name.size()), &mac, value.data(),
                                static_cast<u32>(value.size()), nullptr), NOERROR);
  // The item is appended without the first two encoded bytes, and its type goes in as a separate
  // argument.
  ASSERT_EQ(QDBItemAppend(note_, 0, "$FILE", QDB_TYPE_OBJECT, value.data() + 2,
                          static_cast<u32>(value.size() - 2)), NOERROR);
}

// Value initialization leaves the switches not named here at zero. The result is a copy, so a test
// can change single switches before Convert.
OCContentSwitches MimeNoteTest::Full(u16 encoding) {
  OCContentSwitches sw{};
  sw.mime = 1;
  sw.encoding = encoding;
  sw.fullConvert = 1;
  sw.convertParts = 1;
  sw.partFlags[0] = sw.partFlags[1] = sw.partFlags[2] = 1;
  return sw;
}

// A failed OCMimeMsgBegin returns early with an empty body and without OCMimeMsgEnd. After a good
// begin the end call runs even if the conversion fails, and body then holds whatever was written
// up to that point. Clearing body_ first lets one test convert several times.
MimeRun MimeNoteTest::Convert(const OCContentSwitches& sw, u32 mac_option) {
  OCMimeHost host{};
  host.user = this;
  host.appendBody = append_body;
  host.mapFileId = map_file;
  host.charsetSplit = split;
  host.encapsulate = encapsulate;
  OCMimeMsg msg;
  body_.clear();
  MimeRun run;
  run.status = OCMimeMsgBegin(&msg, &host, note_, &sw);
  if (run.status != 0) return run;
  std::snprintf(msg.workDir, sizeof msg.workDir, "%s", dir_.c_str());
  msg.languageSupport = languageSupport ? 1 : 0;
  msg.macOption = mac_option;
  msg.mimeStored = mimeStored ? 1 : 0;
  msg.smimeNames = storedNames.data();
  msg.smimeNameCount = static_cast<u32>(storedNames.size());
  CVSPartListView view{static_cast<u16>(entries_.size()), static_cast<u16>(entries_.size()),
                       entries_.empty() ? nullptr : entries_.data()};
  run.status = OCConvertBody(&msg, &view);
  OCMimeMsgEnd(&msg);
  run.body = body_;
  return run;
}

std::vector<MimeLeaf> MimeNoteTest::Parse(const std::string& body) {
  std::vector<MimeLeaf> leaves;
  OchTempDir out;
  const std::string message = out.Write("message", "Subject: test\r\n" + body);
  EXPECT_EQ(OchRun({"/usr/bin/python3", OCH_MIME_TEST_DIR "/mime_check.py", message, out.path()}), 0)
      << body.substr(0, 2000);
  std::istringstream manifest(out.Read("manifest"));
  std::string line;
  // The first manifest line describes the top level and has no payload, so it is met at -1. The
  // second line is index 0 and reads "part0", the third reads "part1". A missing manifest reads as
  // empty and gives no leaves.
  int index = -1;
  while (std::getline(manifest, line)) {
    MimeLeaf leaf;
    std::istringstream fields(line);
    std::getline(fields, leaf.type, '\t');
    std::getline(fields, leaf.filename, '\t');
    std::getline(fields, leaf.charset, '\t');
    std::getline(fields, leaf.boundary, '\t');
    if (index >= 0) leaf.payload = out.Read("part" + std::to_string(index));
    ++index;
    leaves.push_back(leaf);
  }
  return leaves;
}
