// cvsrender: see cvsrender.h.
#include "tools/cvsrender/cvsrender.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "conversion/cvsfile.h"
#include "conversion/gncvs.h"
#include "platform/charset/charset.h"

namespace {

inline constexpr u32 kSeed = 1;

// A null text comes out as an empty pair of quotes. Escaping byte by byte is sound in UTF-8, since
// neither '"' nor '\' occurs inside a multi-byte character.
std::string Quoted(const char* qmcs) {
  std::string utf8;
  if (qmcs != nullptr) {
    CSTranslateString(CS_QMCS, CS_UTF8, nullptr, qmcs, CS_NUL_TERMINATED, &utf8, nullptr);
  }
  std::string out = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool ReadAll(const std::string& path, std::vector<char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

bool WriteAll(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

// Passes the settings to the session one at a time; the first refusal skips the remaining ones and
// its code is returned.
u32 Configure(CVSHANDLE session, unsigned line, bool jpeg, unsigned max_length,
              const std::string& work, bool enriched, unsigned style_mode, bool per_line) {
  const u16 app_set = 256;
  const u32 text_max = max_length;
  // The line length fills two of the six slots. CvsRenderMain admits at most 1000, so the cast to
  // 16 bits keeps its value.
  const u16 margins[6] = {0, 0, static_cast<u16>(line), static_cast<u16>(line), 1440, 1440};
  const u32 export_kind = jpeg ? 2 : 1;
  u32 code = gnCVSSetConfig(session, gnkCVSSELCharSetApp, sizeof app_set, &app_set);
  if (code == 0) code = gnCVSSetConfig(session, gnkCVSSELTextLenMax, sizeof text_max, &text_max);
  if (code == 0) code = gnCVSSetConfig(session, gnkCVSSELPghDefMargins, sizeof margins, margins);
  if (code == 0) {
    code = gnCVSSetConfig(session, gnkCVSSELBitmapExport, sizeof export_kind, &export_kind);
  }
  const u32 markup = enriched ? 2 : 0, style = style_mode;
  if (code == 0) code = gnCVSSetConfig(session, gnkCVSSELMarkup, sizeof markup, &markup);
  if (code == 0) code = gnCVSSetConfig(session, gnkCVSSELStyleCodes, sizeof style, &style);
  const u16 line_convert = per_line ? 1 : 0;
  if (code == 0) {
    code = gnCVSSetConfig(session, gnkCVSSELRenderOption36, sizeof line_convert, &line_convert);
  }
  if (code == 0) {
    // The size passed for the path counts its closing NUL.
    code =
        gnCVSSetConfig(session, gnkCVSSELWorkPath, static_cast<u32>(work.size() + 1), work.c_str());
  }
  return code;
}

// One entry's data as bytes: a memory block's, or the file it names.
bool EntryBytes(const CVSTextDescriptor* d, std::vector<char>* out, std::string* kind) {
  out->clear();
  // An entry without a descriptor is no error: kind "none" makes WriteParts list it with length 0
  // and write no file for it.
  if (d == nullptr) {
    *kind = "none";
    return true;
  }
  // The data field holds an address in both cases: that of a file name for CVS_DATA_FILE,
  // otherwise that of the bytes themselves.
  const char* address = reinterpret_cast<const char*>(d->data);
  if (d->kind == CVS_DATA_FILE) {
    *kind = "file";
    return address != nullptr && ReadAll(address, out);
  }
  *kind = "memory";
  // A memory entry with a null address leaves the bytes empty but still succeeds, so an empty file
  // is written for it.
  if (address != nullptr) out->assign(address, address + d->length);
  return true;
}

// Locks the list, writes each entry's bytes to its own file and gathers the listing on the way.
// The first failure ends the loop, and parts.txt is written last and only when every entry
// succeeded; files written before a failure stay.
int WriteParts(CVSHANDLE list, const std::string& out_dir, std::string* error) {
  void* content = nullptr;
  if (u32 code = gnCVSObjectLock(list, &content); code != 0) {
    *error = "cannot lock the body-part list";
    return static_cast<int>(code);
  }
  const auto* view = static_cast<const CVSPartListView*>(content);
  std::string listing;
  int status = 0;
  for (u16 i = 0; i < view->entries && status == 0; ++i) {
    const CVSPartViewEntry& e = view->array[i];
    char name[32];
    // Entry 3 of part type 14 gets the name "03.14".
    std::snprintf(name, sizeof name, "%02u.%u", static_cast<unsigned>(i),
                  static_cast<unsigned>(e.style->partType));
    std::vector<char> bytes;
    std::string kind;
    if (!EntryBytes(e.data, &bytes, &kind)) {
      *error = std::string("cannot read the data of entry ") + name;
      status = 2;
      // Leaves the loop rather than the function, so that the unlock below is still reached.
      break;
    }
    if (kind != "none" && !WriteAll(out_dir + "/" + name, bytes.data(), bytes.size())) {
      *error = "cannot write " + out_dir + "/" + name;
      status = 2;
    }
    char head[96];
    std::snprintf(head, sizeof head, "%02u part=%u type=%u b=%u", static_cast<unsigned>(i),
                  static_cast<unsigned>(e.part), static_cast<unsigned>(e.style->partType),
                  static_cast<unsigned>(e.style->valueB));
    listing += head;
    for (int t = 0; t < 4; ++t) {
      listing += " text" + std::to_string(t + 1) + "=" +
                 Quoted(reinterpret_cast<const char*>(e.style->text[t]));
    }
    listing += " data=" + kind + " length=" + std::to_string(bytes.size()) + "\n";
  }
  // The view points into the locked object, so nothing after this line may use it.
  gnCVSObjectUnlock(list);
  if (status == 0 && !WriteAll(out_dir + "/parts.txt", listing.data(), listing.size())) {
    *error = "cannot write " + out_dir + "/parts.txt";
    status = 2;
  }
  return status;
}

// Takes a decimal number only when it fills the whole text: "75" passes, "75x" and "" do not.
// strtoul turns "-1" into a huge value, which the upper limit refuses. On failure *out keeps its
// old value.
bool ParseCount(const char* text, unsigned* out) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 0xFFFFFFu) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

}  // namespace

// Reads the input, runs one engine session from start to shutdown and writes the resulting list
// out. Each engine step runs only if the ones before it returned 0, and the first other code
// becomes the result.
int CvsRenderFile(const std::string& in_path, const std::string& out_dir, unsigned line_length,
                  bool jpeg, unsigned max_length, bool inline_parts, std::string* error,
                  bool enriched, unsigned style_mode, bool per_line) {
  std::vector<char> input;
  if (!ReadAll(in_path, &input)) {
    *error = "cannot read " + in_path;
    return 2;
  }
  std::error_code fs_error;
  // An error here is not reported at once; a directory that could not be made shows up as a failed
  // write in WriteParts.
  std::filesystem::create_directories(out_dir, fs_error);
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char work[] = "/tmp/cvsrender.XXXXXX";
  if (::mkdtemp(work) == nullptr) {
    *error = "cannot make a work directory";
    return 2;
  }
  cvsTempNameSeed(kSeed);
  u32 code = gnCVSStartup();
  // Keeps its empty value when startup or opening fails, which tells the cleanup that there is no
  // session to close.
  CVSHANDLE session = CVSHANDLE_NONE;
  if (code == 0) code = gnCVSOpenSession(&session);
  if (code == 0) {
    code = Configure(session, line_length, jpeg, max_length, work, enriched, style_mode, per_line);
  }
  CVSHANDLE list = CVSHANDLE_NONE;
  if (code == 0) {
    // The descriptor carries only the address of the input, so the vector has to stay unchanged
    // while rendering.
    const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(input.size()),
                               reinterpret_cast<std::uintptr_t>(input.data())};
    const u32 flags = inline_parts ? gnkCVSRenderInline : 0;
    code = gnCVSRenderRichTextBody(session, &in, 256, flags, &list);
  }
  int status = static_cast<int>(code);
  if (code != 0) {
    *error = "CVS: engine code " + std::to_string(code);
  } else {
    // Has to run before the cleanup below: entries of kind "file" are read from disk here, and the
    // work directory given to the engine is deleted at the end.
    status = WriteParts(list, out_dir, error);
    gnCVSObjectFree(list);
  }
  if (session != CVSHANDLE_NONE) gnCVSCloseSession(session);
  gnCVSShutdown();
  std::filesystem::remove_all(work, fs_error);
  return status;
}

// Reads options and paths in any order. A bad number only sets a flag, so the usage text is
// printed in one place, after the loop.
int CvsRenderMain(int argc, char** argv) {
  unsigned line = 75;
  unsigned max_length = 0;
  bool jpeg = false;
  bool inline_parts = false;
  bool enriched = false;
  unsigned style_mode = 0;
  bool per_line = false;
  std::vector<std::string> paths;
  bool bad = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--line" || arg == "--maxlen") && i + 1 < argc) {
      // The increment consumes the option's value, so the loop does not take it for a path.
      if (!ParseCount(argv[++i], arg == "--line" ? &line : &max_length)) bad = true;
    } else if (arg == "--jpeg") {
      jpeg = true;
    } else if (arg == "--inline") {
      inline_parts = true;
    } else if (arg == "--enriched") {
      enriched = true;
    } else if (arg == "--per-line") {
      per_line = true;
    } else if (arg == "--style" && i + 1 < argc) {
      if (!ParseCount(argv[++i], &style_mode) || style_mode > 3) bad = true;
    } else {
      // Whatever matched no option counts as a path, a misspelt option too: "--jpg in.rt out"
      // gives three paths and so the usage text.
      paths.push_back(arg);
    }
  }
  // A line length of 0 or above 1000 is refused, while a maximum length of 0 is let through
  // because it means unlimited.
  if (bad || paths.size() != 2 || line == 0 || line > 1000) {
    std::fprintf(stderr,
                 "usage: cvsrender [--line N] [--jpeg] [--maxlen N] [--inline] [--enriched] "
                 "[--style N] [--per-line] IN.rt OUTDIR\n");
    return 2;
  }
  std::string error;
  const int status =
      CvsRenderFile(paths[0], paths[1], line, jpeg, max_length, inline_parts, &error, enriched,
                    style_mode, per_line);
  if (status != 0) std::fprintf(stderr, "cvsrender: %s\n", error.c_str());
  return status;
}
