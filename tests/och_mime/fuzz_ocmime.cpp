// Fuzz target of the body conversion: notes with generated text parts, attachments (names of
// any bytes, Macintosh files with any forks), pictures and switches, converted for a bounded
// time. Checked besides memory safety: every MIME message parses in Python's email package
// with no defects, with the converter's boundaries, base64 that decodes and every file part
// present (fuzz_check.py, run over each batch of messages).
//   fuzz_ocmime [--seconds S] [--seed X] [--check DIR-OF-fuzz_check.py]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mta/och/mime/ocmime.h"
#include "platform/compound/compound.h"
#include "platform/richtext/richtext.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "tests/helpers/peer.h"
#include "tests/och_mime/och_mime_fixture.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_ocmime: %s\n", what.c_str());
  std::abort();
}

struct Run {
  std::mt19937 rng;
  std::string body;
  std::string dir;
  QDBDatabase db = 0;
  bool mime = true;
};

QSTATUS append(void* user, const char* data, u32 length) {
  static_cast<Run*>(user)->body.append(data, length);
  return 0;
}

QSTATUS encap(void* user, QDBNote, const char* path) {
  auto* r = static_cast<Run*>(user);
  std::string bytes(r->rng() % 5000, '\0');
  for (char& c : bytes) c = static_cast<char>(r->rng());
  std::ofstream(path, std::ios::binary) << bytes;
  return 0;
}

std::string Bytes(std::mt19937& rng, std::size_t max, bool text) {
  static const char* pieces[] = {"\r\n", " ", "\t", "=", "\"", "\\", "/", "..", "\r", "\n",
                                 "\x90", "\xE9", "--", "0__=", "begin 644 ", ":"};
  std::string s;
  const std::size_t n = rng() % (max + 1);
  while (s.size() < n) {
    if (rng() % 3 == 0) {
      s += pieces[rng() % 16];
    } else {
      s.push_back(text ? static_cast<char>(0x20 + rng() % 95) : static_cast<char>(rng()));
    }
  }
  return s;
}

void Attach(Run& r, QDBNote note, const std::string& name, bool mac) {
  const std::string data = Bytes(r.rng, r.rng() % 4 == 0 ? 70000 : 3000, false);
  const std::string rsrc = mac ? Bytes(r.rng, 500, false) : std::string();
  u32 id = 0;
  if (QDBNoteCreateObject(note, data.data(), static_cast<u32>(data.size()), rsrc.data(),
                          static_cast<u32>(rsrc.size()), 0, 0, &id) != NOERROR)
    Fail("object");
  QDBFileRecord rec{};
  rec.object_id = id;
  rec.host_type = mac ? QDB_FILE_HOST_MACINTOSH : 0;
  rec.file_size = static_cast<u32>(data.size() + rsrc.size());
  QDBMacFileRecord m{{'A', 'B', 0x90, 0x01}, {'T', 'E', 'X', 'T'}, static_cast<u32>(data.size()),
                     static_cast<u32>(rsrc.size()), 0, 0};
  const auto n = static_cast<u16>(name.size());
  std::vector<u8> value(FileObjectValueSize(n, mac));
  if (QDBFileObjectEncode(&rec, name.data(), n, mac ? &m : nullptr, value.data(),
                          static_cast<u32>(value.size()), nullptr) != NOERROR)
    Fail("encode");
  QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, value.data() + 2, static_cast<u32>(value.size() - 2));
}

// One generated note through the body conversion; returns the file parts to expect (-1:
// none to count).
int OneNote(Run& r, int* status) {
  QDBNote note = 0;
  if (QDBNoteCreate(r.db, &note) != NOERROR) Fail("note");
  std::vector<void*> blocks;
  std::vector<CVSPartViewEntry> entries;
  std::vector<std::string> names;
  const int parts = static_cast<int>(r.rng() % 5);
  int files = 0;
  for (int i = 0; i < parts; ++i) {
    CVSPartViewEntry* e = nullptr;
    void* block = nullptr;
    const u32 kind = r.rng() % 4;
    if (kind < 2) {
      const std::string text = Bytes(r.rng, 3000, kind == 0);
      OCCreateCVSStylePartListEntry(nullptr, 0, OC_PART_TEXT, text.data(), static_cast<u32>(text.size()), &e, &block);
    } else if (kind == 2) {
      const std::string pic = Bytes(r.rng, 2000, false);
      const u32 types[] = {OC_PART_PICTURE1, OC_PART_PICTURE2, OC_PART_PICTURE3, OC_PART_PICTURE4};
      OCCreateCVSStylePartListEntry(nullptr, 0, types[r.rng() % 4], pic.data(), static_cast<u32>(pic.size()), &e, &block);
      ++files;
    } else {
      std::string name = Bytes(r.rng, 40, r.rng() % 2 == 0);
      if (name.empty()) name = "x";
      names.push_back(name);
      OCCreateCVSStylePartListEntry(name.data(), static_cast<u32>(name.size()), OC_PART_FILE, nullptr, 0, &e, &block);
    }
    blocks.push_back(block);
    entries.push_back(*e);
  }
  const int extra = static_cast<int>(r.rng() % 3);
  for (int i = 0; i < extra; ++i) names.push_back("extra" + std::to_string(i) + Bytes(r.rng, 10, true));
  // Attachments under every name, some of them Macintosh files; names may repeat. The body
  // shows an attachment as often as it refers to it, and one it never refers to once at the end.
  const std::size_t referencing = names.size() - static_cast<std::size_t>(extra);
  int mac_files = 0, plain_files = 0;
  std::vector<std::string> attached;
  for (const std::string& n : names) {
    if (std::find(attached.begin(), attached.end(), n) != attached.end()) continue;
    attached.push_back(n);
    const bool mac = r.rng() % 4 == 0;
    Attach(r, note, n, mac);
    const auto shown = std::count(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(referencing), n);
    (mac ? mac_files : plain_files) += static_cast<int>(std::max<std::ptrdiff_t>(shown, 1));
  }
  // Stored, so that the objects of its files are in the database.
  if (QDBNoteUpdate(note, 0) != NOERROR) Fail("store");
  OCContentSwitches sw{};
  sw.mime = r.rng() % 5 != 0;
  r.mime = sw.mime != 0;
  sw.encoding = static_cast<u16>(1 + r.rng() % 4);
  if (sw.mime && (sw.encoding == 4)) sw.encoding = 1;
  if (!sw.mime) sw.encoding = OC_ENCODING_UUENCODE;
  sw.encapMode = static_cast<u16>(r.rng() % 6 == 0 ? 1 + r.rng() % 3 : 0);
  if (sw.encapMode != 0 && sw.encoding > 2) sw.encoding = 1;
  if (!sw.mime) sw.encapMode = 0;
  sw.fullConvert = sw.encapMode == 2 ? 0 : 1;
  sw.convertParts = 1;
  sw.partFlags[0] = sw.partFlags[1] = sw.partFlags[2] = 1;
  OCMimeHost host{};
  host.user = &r;
  host.appendBody = append;
  host.encapsulate = encap;
  OCMimeMsg msg;
  r.body.clear();
  if (OCMimeMsgBegin(&msg, &host, note, &sw) != NOERROR) Fail("begin");
  std::snprintf(msg.workDir, sizeof msg.workDir, "%s", r.dir.c_str());
  msg.macOption = 1 + r.rng() % 2;
  msg.languageSupport = 1;
  CVSPartListView view{static_cast<u16>(entries.size()), static_cast<u16>(entries.size()),
                       entries.empty() ? nullptr : entries.data()};
  const u32 option = msg.macOption;
  if (std::getenv("FUZZ_OCMIME_DEBUG") != nullptr)
    std::fprintf(stderr, "note: %zu entries, %d pictures, %d plain, %d mac, option %u, encap %u\n",
                 entries.size(), files, plain_files, mac_files, option, sw.encapMode);
  *status = OCConvertBody(&msg, &view);
  OCMimeMsgEnd(&msg);
  for (void* b : blocks) std::free(b);
  QDBNoteClose(note);
  if (*status != 0 || !sw.mime) return -1;
  // The encapsulated database is a file part too (its name parameter names it).
  if (sw.encapMode == 2) return 1;
  // Every showing of an attachment: a plain file is one part; a Macintosh file two (AppleDouble
  // with both forks), one, or none when both forks are empty; pictures one.
  if (mac_files > 0 && option == OC_MAC_APPLEDOUBLE) return -1;
  return files + plain_files + mac_files + (sw.encapMode != 0 ? 1 : 0);
}

// A form layout and a body of records, valid or cut and flipped, rendered together: the
// renderer refuses what the record reader refuses and never reads outside the items.
void OneRendering(Run& r) {
  RTWRITER layout;
  const char* fields[] = {"Subject", "Body", "From", "Copies", "$FILE", "Missing"};
  for (int i = 0, n = static_cast<int>(r.rng() % 12); i < n; ++i) {
    const std::string text = Bytes(r.rng, 40, true);
    const std::string field = std::string(fields[r.rng() % 6]) + '\0';
    const std::string formula = (r.rng() % 2 ? "$HideMailHeader = \"yes\"" : Bytes(r.rng, 20, true)) + '\0';
    switch (r.rng() % 6) {
      case 0: RTWriteParagraph(&layout); break;
      case 1: RTWriteText(&layout, RT_FONT_PLAIN, text.data(), static_cast<u32>(text.size())); break;
      case 2: RTWriteRegion(&layout, RT_REGION, CT_REGION_FIELD, 0, field.data(), static_cast<u32>(field.size())); break;
      case 3: RTWriteRegion(&layout, RT_REGION, CT_REGION_HIDE_WHEN, 0, formula.data(), static_cast<u32>(formula.size())); break;
      case 4: RTWriteRecord(&layout, RT_REGION_END, nullptr, 0); break;
      default: RTWriteRegion(&layout, RT_REGION, static_cast<u16>(r.rng() % 20), 0, field.data(), static_cast<u32>(field.size())); break;
    }
  }
  std::vector<u8> bytes = layout.bytes;
  if (!bytes.empty() && r.rng() % 2) {
    for (int e = 0, n = 1 + static_cast<int>(r.rng() % 4); e < n; ++e) bytes[r.rng() % bytes.size()] = static_cast<u8>(r.rng());
    if (r.rng() % 2) bytes.resize(r.rng() % bytes.size());
  }
  QDBNote form = 0, note = 0;
  if (QDBNoteCreate(r.db, &form) != NOERROR || QDBNoteCreate(r.db, &note) != NOERROR) Fail("note");
  QDBItemAppend(form, 0, "$Body", QDB_TYPE_RICHTEXT, bytes.data(), static_cast<u32>(bytes.size()));
  const std::string subject = Bytes(r.rng, 100, false);
  QDBItemSetText(note, "Subject", subject.data(), static_cast<u32>(subject.size()));
  QDBItemSetText(note, "$HideMailHeader", r.rng() % 2 ? "yes" : "no", r.rng() % 2 ? 3 : 2);
  const std::string body = Bytes(r.rng, 300, false);
  QDBItemAppend(note, 0, "Body", QDB_TYPE_RICHTEXT, body.data(), static_cast<u32>(body.size()));
  // An attached file for the "$FILE" field: a file record with any name, or any bytes.
  if (r.rng() % 2) {
    const std::string name = Bytes(r.rng, 30, r.rng() % 2 == 0);
    QDBFileRecord rec{};
    std::vector<u8> value(FileObjectValueSize(static_cast<u16>(name.size()), false));
    if (QDBFileObjectEncode(&rec, name.data(), static_cast<u16>(name.size()), nullptr, value.data(),
                            static_cast<u32>(value.size()), nullptr) == NOERROR)
      QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, value.data() + 2, static_cast<u32>(value.size() - 2));
  } else {
    const std::string junk = Bytes(r.rng, 60, false);
    QDBItemAppend(note, 0, "$FILE", QDB_TYPE_OBJECT, junk.data(), static_cast<u32>(junk.size()));
  }
  CTHANDLE ct = nullptr;
  if (CompoundTextCreate(0, nullptr, &ct) != NOERROR) Fail("compound text");
  const QSTATUS st = CompoundTextAddRenderedNote(ct, note, form, 0);
  std::vector<u8> out;
  if (CompoundTextClose(ct, &out, nullptr, 0) == NOERROR && st == NOERROR) {
    // What it made reads back as records.
    RTREADER reader;
    RTRECORD rec;
    bool end = false;
    RTSTATUS rst = RTReaderInit(&reader, out.data(), static_cast<u32>(out.size()), 0);
    while (rst == RT_OK && (rst = RTReadRecord(&reader, &rec, &end)) == RT_OK && !end) {
    }
    if (rst != RT_OK) Fail("a rendering the record reader refuses");
  }
  QDBNoteClose(form);
  QDBNoteClose(note);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::string check = OCH_MIME_TEST_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    else if (arg == "--check" && i + 1 < argc) check = argv[++i];
  }
  std::printf("fuzz_ocmime: seed %u\n", seed);
  std::fflush(stdout);  // the seed must survive an abort
  Run r{std::mt19937(seed), {}, MakeTempDir("fuzzocmime"), 0, true};
  if (r.dir.empty() || ArenaCreate(r.dir.c_str(), 64) != NOERROR) Fail("arena");
  const std::string path = r.dir + "/smtp.qdb";
  if (QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE) != NOERROR || QDBDbOpen(path.c_str(), &r.db) != NOERROR)
    Fail("database");
  const std::string out = r.dir + "/messages";
  const bool python = OchToolPresent("/usr/bin/python3");
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0, checked = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::system(("mkdir -p " + out).c_str());
    for (int k = 0; k < 50; ++k) OneRendering(r);
    for (int batch = 0; batch < 50; ++batch, ++n) {
      int status = 0;
      const int files = OneNote(r, &status);
      if (status != 0 && (status & OC_MSG_FAILURE) == 0) Fail("a failure of the task, not of the note: " + std::to_string(status));
      if (status != 0 || r.body.empty()) continue;
      const std::string name = out + "/" + std::to_string(n);
      std::ofstream(name + ".eml", std::ios::binary) << "Subject: fuzz\r\n" << (r.mime ? "" : "\r\n") << r.body;
      if (files >= 0) std::ofstream(name + ".files") << files;
      ++checked;
    }
    if (python && OchRun({"/usr/bin/python3", check + "/fuzz_check.py", out}) != 0)
      Fail("a message Python's email package does not read cleanly, in " + out);
    std::system(("rm -rf " + out).c_str());
  }
  // Nothing the conversion made may stay behind in the work directory.
  for (const auto& e : std::filesystem::directory_iterator(r.dir))
    if (e.path().filename().string().rfind("och", 0) == 0) Fail("temporary file left: " + e.path().string());
  QDBDbClose(r.db);
  QDBTerm();
  ArenaDestroy();
  RemoveTree(r.dir);
  std::printf("fuzz_ocmime: %ld notes, %ld messages checked\n", n, checked);
  return 0;
}
