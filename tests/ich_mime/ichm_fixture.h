// Shared set-up of the inbound MIME tests: an arena and a mail database in a fresh directory,
// a note to convert into, hooks that record what the conversion hands out, and a runner
// that converts a message given as bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mta/ich/mime/ic_internal.h"
#include "mta/ich/mime/icmime.h"

struct ICHMTEXT {
  u16 kind;
  u16 format;
  std::string text;
  std::string charset;
  std::string description;
  bool append;
};
struct ICHMFILE {
  std::string display;
  std::string unique;
  std::string description;
  std::string bytes;
};

class IchmTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Converts a message (header and body) for group 0, or for the groups given.
  QSTATUS Convert(const std::string& message);
  QSTATUS ConvertGroups(const std::string& message, std::vector<u16> groups);
  // The body texts (kind IC_TEXT_BODY) joined.
  std::string BodyText() const;
  // Texts of one kind.
  std::vector<std::string> Texts(u16 kind) const;
  // The $FILE items of the note: name and bytes (data fork, then resource fork).
  std::vector<std::pair<std::string, std::string>> NoteFiles();
  // The files of the work directory (temporary files left behind).
  std::vector<std::string> WorkFiles() const;
  bool Logged(const std::string& part) const;

  ICMIMECONFIG cfg;
  std::unique_ptr<ICMIMECTX, void (*)(ICMIMECTX*)> ctx{nullptr, nullptr};
  std::vector<ICHMTEXT> texts;
  std::vector<ICHMFILE> files;
  std::vector<std::string> logs;
  std::string gifExtension = "gif";  // what the identification hook says of GIF files
  QDBDatabase db = 0;
  QDBNote note = 0;
  ICMEMSOURCE mem{};
  std::string messageCopy;

 protected:
  std::string dir_;
  ICMIMEHOOKS Hooks();
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string Base64(const std::string& bytes, size_t lineLength = 76);
