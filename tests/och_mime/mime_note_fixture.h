// A note database with notes to convert, a recording host for the MIME writer, and the
// Python check of the messages it makes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mta/och/mime/ocmime.h"
#include "platform/db/qdb_types.h"

struct MimeRun {
  QSTATUS status = 0;
  std::string body;  // the body stream as the queue message would hold it
};

struct MimeLeaf {
  std::string type, filename, charset, boundary;
  std::string payload;  // decoded (text: UTF-8)
};

class MimeNoteTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // A text block of the rendered body (engine part type 10).
  void AddText(const std::string& text);
  // A text block the engine left in a file.
  void AddTextFile(const std::string& path);
  // An attachment heading of the body naming a $FILE item.
  void AddFileRef(const std::string& name);
  // An image the engine exported, in memory.
  void AddPicture(const std::string& bytes);
  // A $FILE item of the note.
  void Attach(const std::string& name, const std::string& bytes);
  void AttachMac(const std::string& name, const std::string& data, const std::string& rsrc,
                 const char type[4], const char creator[4]);
  // Converts the note with the switches; the body as written.
  MimeRun Convert(const OCContentSwitches& sw, u32 mac_option = OC_MAC_APPLEDOUBLE);
  // Runs Python's email package over "Subject" + body: the top-level type first, then every
  // leaf part. A defect fails the test.
  std::vector<MimeLeaf> Parse(const std::string& body);

  static OCContentSwitches Full(u16 encoding = OC_ENCODING_BASE64);

  // Sets every text part's charset and method, as the language glue would.
  u16 textMethod = OC_METHOD_NONE;
  int platformCharset = 31;
  const char* charsetName = "US-ASCII";
  // When given, the charset name and platform id of each text part in turn.
  std::vector<std::pair<const char*, int>> partCharsets;
  QSTATUS (*encapsulate)(void*, QDBNote, const char*) = nullptr;
  bool languageSupport = true;
  // A message kept in MIME form, with the names of its stored parts.
  bool mimeStored = false;
  std::vector<const char*> storedNames;

  std::string dir_;
  QDBDatabase db_ = 0;
  QDBNote note_ = 0;
  std::vector<void*> blocks_;
  std::vector<CVSPartViewEntry> entries_;
  std::string body_;
};
