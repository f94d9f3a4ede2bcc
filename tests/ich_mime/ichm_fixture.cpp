/*
 * Runs a message given as bytes through the inbound conversion and keeps what comes out for the
 * tests to compare. ConvertGroups clears the records, puts a memory source over its own copy of
 * the message, then has the headers read and each group's body converted. The hooks receive the
 * fixture as their argument and append copies of texts, files and log lines to its vectors, which
 * BodyText, Texts and Logged read afterwards. NoteFiles looks at the note itself instead, so it
 * shows what was stored rather than what was handed out.
 */
#include "tests/ich_mime/ichm_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/db/file_object.h"
#include "tests/helpers/peer.h"

namespace {

QSTATUS TextHook(void* arg, const ICTEXTOUT* out) {
  auto* t = static_cast<IchmTest*>(arg);
  // The text is taken by its length, so NUL bytes in it survive. Null strings become empty ones,
  // because std::string cannot be built from a null pointer.
  t->texts.push_back({out->kind, out->format, std::string(out->text, out->length),
                      out->charset != nullptr ? out->charset : "",
                      out->description != nullptr ? out->description : "", out->append});
  return 0;
}

QSTATUS FileHook(void* arg, const ICFILEOUT* out) {
  auto* t = static_cast<IchmTest*>(arg);
  // A file comes either by path or as bytes in memory. One given by path is read here at once, so
  // the record does not depend on the file still existing after the conversion.
  t->files.push_back({out->displayName, out->uniqueName, out->description != nullptr ? out->description : "",
                      out->path != nullptr ? ReadFileBytes(out->path) : std::string(out->data, out->length)});
  return 0;
}

bool IdentifyHook(void* arg, const char* path, const char* data, u32 length, const char*, const char*,
                  const char*, std::string* ext, std::string* desc) {
  auto* t = static_cast<IchmTest*>(arg);
  const std::string bytes = path != nullptr ? ReadFileBytes(path) : std::string(data, length);
  // Data shorter than four bytes just fails to match. The extension comes from the fixture, so a
  // test can change what the hook answers.
  if (bytes.compare(0, 4, "GIF8") == 0) {
    *ext = t->gifExtension;
    *desc = "GIF image";
    return true;
  }
  return false;
}

// Encoded words of the two forms, UTF-8 and Latin-1 only: enough for the tests' names.
bool DecodeHook(void*, const std::string& in, std::string* out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    const size_t start = in.find("=?", i);
    if (start == std::string::npos) {
      *out += in.substr(i);
      break;
    }
    // Each search starts behind the previous find and passes npos on, so one test of end covers
    // every missing delimiter. In "=?utf-8?B?w6l0w6kucGRm?=" start is 0, q1 is 7, q2 is 9 and end
    // is 22; the text is the 12 characters from 10.
    const size_t q1 = in.find('?', start + 2);
    const size_t q2 = q1 == std::string::npos ? q1 : in.find('?', q1 + 1);
    const size_t end = q2 == std::string::npos ? q2 : in.find("?=", q2 + 1);
    if (end == std::string::npos) {
      *out += in.substr(i);
      break;
    }
    *out += in.substr(i, start - i);
    const char enc = static_cast<char>(std::toupper(static_cast<unsigned char>(in[q1 + 1])));
    const std::string text = in.substr(q2 + 1, end - q2 - 1);
    if (enc == 'B') {
      ICB64STATE st;
      std::string bytes(text.size(), 0);
      // Room goes in as the capacity and comes back as the count of bytes written. Base64 shrinks,
      // so a buffer as long as the encoded text is enough.
      u32 room = static_cast<u32>(bytes.size());
      int err = 0;
      ICDecodeBase64(&st, text.data(), static_cast<u32>(text.size()), bytes.data(), &room,
                     IC_DEC_FIRST | IC_DEC_FINAL, &err);
      *out += bytes.substr(0, room);
    } else {
      // In the Q form an underscore is a space and "=41" is the byte 0x41. An equals sign without
      // two characters behind it is copied as it stands.
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '_') *out += ' ';
        else if (text[k] == '=' && k + 2 < text.size()) {
          *out += static_cast<char>(std::stoi(text.substr(k + 1, 2), nullptr, 16));
          k += 2;
        } else *out += text[k];
      }
    }
    i = end + 2;
    // Blanks between two encoded words go.
    size_t j = i;
    while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
    // Only when another encoded word follows are the blanks skipped; otherwise i stays before them
    // and the next round copies them.
    if (in.compare(j, 2, "=?") == 0) i = j;
  }
  return true;
}

void LogHook(void* arg, u16, const char* text) { static_cast<IchmTest*>(arg)->logs.push_back(text); }

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Lines are cut only after whole groups of four, so a length that is no multiple of four is
// rounded up: 10 gives lines of 12. The default of 76 holds 57 bytes. The byte "1" (0x31) becomes
// "MQ==".
std::string Base64(const std::string& bytes, size_t lineLength) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    u32 v = static_cast<u8>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<u8>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<u8>(bytes[i + 2]);
    line += a[(v >> 18) & 63];
    line += a[(v >> 12) & 63];
    line += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? a[v & 63] : '=';
    if (line.size() >= lineLength) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

void IchmTest::SetUp() {
  dir_ = MakeTempDir("ichm");
  ASSERT_FALSE(dir_.empty());
  ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
  ASSERT_EQ(QDBDbCreate(Path("mail.box").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  ASSERT_EQ(QDBDbOpen(Path("mail.box").c_str(), &db), NOERROR);
  ASSERT_EQ(QDBNoteCreate(db, &note), NOERROR);
  cfg.workDir = Path("work");
  ASSERT_EQ(mkdir(cfg.workDir.c_str(), 0700), 0);
  ctx = ICMimeCreate(-1);
}

// Goes from the user to the used: the context before its note and database, those before the
// arena, and the directory last because the database file lies in it.
void IchmTest::TearDown() {
  ctx.reset();
  if (note != 0) QDBNoteClose(note);
  QDBDbClose(db);
  QDBTerm();
  ArenaDestroy();
  RemoveTree(dir_);
}

ICMIMEHOOKS IchmTest::Hooks() {
  ICMIMEHOOKS h;
  h.arg = this;
  h.text = TextHook;
  h.presentFile = FileHook;
  h.identify = IdentifyHook;
  h.decodeHeader = DecodeHook;
  h.log = LogHook;
  return h;
}

QSTATUS IchmTest::Convert(const std::string& message) { return ConvertGroups(message, {0}); }

QSTATUS IchmTest::ConvertGroups(const std::string& message, std::vector<u16> groups) {
  texts.clear();
  files.clear();
  logs.clear();
  // The memory source points into this member and not into the argument, which may be a temporary
  // of the caller.
  messageCopy = message;
  mem = ICMEMSOURCE{messageCopy.data(), static_cast<u32>(messageCopy.size()), 0};
  for (u16 g = 0; g < 3; ++g) cfg.groupPresent[g] = false;
  // Groups index an array cleared for 0 to 2 above, so callers must pass only these numbers.
  for (u16 g : groups) cfg.groupPresent[g] = true;
  ICMimeBeginMessage(ctx.get(), db, note, cfg, Hooks(), ICMemBodySource(&mem));
  QSTATUS s = ICMimeReadHeaders(ctx.get());
  for (u16 g : groups) {
    if (s != 0) break;
    s = ICConvertBody(ctx.get(), g);
  }
  // The context may end on another note than it was given. The old one is then closed and the
  // current one adopted, so that NoteFiles reads the result and TearDown closes the right handle.
  if (ICMimeCurrentNote(ctx.get()) != note) {
    QDBNoteClose(note);
    note = ICMimeCurrentNote(ctx.get());
  }
  return s;
}

std::string IchmTest::BodyText() const {
  std::string out;
  for (const ICHMTEXT& t : texts)
    if (t.kind == IC_TEXT_BODY) out += t.text;
  return out;
}

std::vector<std::string> IchmTest::Texts(u16 kind) const {
  std::vector<std::string> out;
  for (const ICHMTEXT& t : texts)
    if (t.kind == kind) out.push_back(t.text);
  return out;
}

std::vector<std::pair<std::string, std::string>> IchmTest::NoteFiles() {
  std::vector<std::pair<std::string, std::string>> out;
  EXPECT_EQ(QDBNoteUpdate(note, 0), 0);  // objects made for the note are written with it
  QDBItemBlock item{};
  u16 type = 0;
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS s = QDBItemInfo(note, "$FILE", &item, &type, &value, &length);
  // An item whose record does not decode or whose file cannot be extracted still adds an entry,
  // with an empty name or empty bytes, so the number of entries stays the number of items.
  for (int n = 0; s == 0; ++n) {
    QDBFileRecord rec;
    const char* name = nullptr;
    QDBMacFileRecord mac;
    const void* v = OSLockBlock(value);
    std::string fname;
    if (v != nullptr && QDBFileObjectDecode(v, length, &rec, &name, &mac) == 0)
      fname.assign(name, rec.file_name_length);
    const std::string out1 = Path("extract" + std::to_string(n));
    std::string bytes;
    if (QDBNoteExtractFile(note, item, out1.c_str()) == 0) bytes = ReadFileBytes(out1);
    // The resource fork is extracted to a file of its own, such as "extract0r" beside "extract0",
    // and its bytes are appended.
    if (rec.host_type == QDB_FILE_HOST_MACINTOSH &&
        QDBNoteExtractFileExt(note, item, (out1 + "r").c_str(), 0, FILE_FORK_RESOURCE) == 0)
      bytes += ReadFileBytes(out1 + "r");
    out.emplace_back(fname, bytes);
    s = QDBItemInfoNext(note, item, "$FILE", &item, &type, &value, &length);
  }
  return out;
}

// Names with a leading dot are passed over, which also drops "." and "..". A directory that cannot
// be opened gives an empty list.
std::vector<std::string> IchmTest::WorkFiles() const {
  std::vector<std::string> out;
  if (DIR* d = opendir(cfg.workDir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

bool IchmTest::Logged(const std::string& part) const {
  for (const std::string& l : logs)
    if (l.find(part) != std::string::npos) return true;
  return false;
}
