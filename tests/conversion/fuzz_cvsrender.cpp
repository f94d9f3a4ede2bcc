// Fuzz target of the renderer: records from the fuzzer through gnCVSRenderRichTextBody with
// the outbound settings (PCX and JPEG export, style codes, per-line conversion, a maximum
// length and enriched markup, by turns). LLVMFuzzerTestOneInput can be linked into libFuzzer
// (-DKESTREL_LIBFUZZER); without it, main renders mutations of a seed stream for a bounded
// time: fuzz_cvsrender [--seconds S] [--runs N] [--seed X] [SEED.rt ...].
// Without seed files it starts from a stream of every record kind the renderer reads.
//
// Checked besides memory safety (and leaks): the bad bitmaps of the export are refused with 8,
// a rendering gives one of the renderer's codes, a successful one a list whose entries can be
// read, and freeing the list leaves no file in the work directory. Between the mutations,
// generated plain texts go through the plain road too: wherever it is taken, its part is the
// renderer's, byte for byte.
#include <dirent.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "conversion/cvsplainfit.h"
#include "conversion/gncvs.h"
#include "platform/richtext/richtext.h"
#include "tests/conversion/plain_records.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_cvsrender: %s\n", what);
  std::abort();
}

struct Engine {
  CVSHANDLE session = CVSHANDLE_NONE;
  std::string work;
  long runs = 0;
};

Engine* TheEngine() {
  static Engine* engine = [] {
    auto* e = new Engine;
    char dir[] = "/tmp/fuzzcvsrender.XXXXXX";
    if (::mkdtemp(dir) == nullptr) Fail("no work directory");
    e->work = dir;
    if (gnCVSStartup() != 0 || gnCVSOpenSession(&e->session) != 0) Fail("engine start-up");
    const u16 app_set = 256;
    const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
    if (gnCVSSetConfig(e->session, gnkCVSSELCharSetApp, sizeof app_set, &app_set) != 0 ||
        gnCVSSetConfig(e->session, gnkCVSSELPghDefMargins, sizeof margins, margins) != 0 ||
        gnCVSSetConfig(e->session, gnkCVSSELWorkPath, static_cast<u32>(e->work.size() + 1),
                       e->work.c_str()) != 0) {
      Fail("engine settings");
    }
    return e;
  }();
  return engine;
}

bool WorkDirectoryEmpty(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.is_regular_file()) return false;
  }
  return true;
}

void CheckList(CVSHANDLE list) {
  void* content = nullptr;
  if (gnCVSObjectLock(list, &content) != 0) Fail("the list cannot be locked");
  const auto* view = static_cast<const CVSPartListView*>(content);
  for (u16 i = 0; i < view->entries; ++i) {
    const CVSPartViewEntry& e = view->array[i];
    if (e.style == nullptr) Fail("an entry without a style record");
    if (e.data != nullptr && e.data->length > 0) {
      const auto* bytes = reinterpret_cast<const volatile u8*>(e.data->data);
      (void)bytes[e.data->length - 1];  // inside its block, or ASan says so
    }
  }
  gnCVSObjectUnlock(list);
}

// Renders one input with the checks above; returns the engine's code.
u32 RenderCode(const std::uint8_t* data, std::size_t size) {
  Engine* e = TheEngine();
  const u32 export_kind = (e->runs++ & 1) != 0 ? 2 : 1;
  gnCVSSetConfig(e->session, gnkCVSSELBitmapExport, sizeof export_kind, &export_kind);
  const u32 style_mode = e->runs % 3;  // no codes, codes in the text, separate markup
  gnCVSSetConfig(e->session, gnkCVSSELStyleCodes, sizeof style_mode, &style_mode);
  // By turns of their own: per-line conversion, a maximum length that splits the text into
  // parts, and enriched markup (whose tags a split closes and opens again).
  const u16 per_line = (e->runs / 3) % 2;
  gnCVSSetConfig(e->session, gnkCVSSELRenderOption36, sizeof per_line, &per_line);
  const u32 max_length = (e->runs / 6) % 2 != 0 ? 300 : 0;
  gnCVSSetConfig(e->session, gnkCVSSELTextLenMax, sizeof max_length, &max_length);
  const u32 markup = (e->runs / 12) % 2 != 0 ? 2 : 0;
  gnCVSSetConfig(e->session, gnkCVSSELMarkup, sizeof markup, &markup);
  static const u8 empty = 0;
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(size),
                                reinterpret_cast<std::uintptr_t>(size > 0 ? data : &empty)};
  CVSHANDLE list = CVSHANDLE_NONE;
  const u32 code = gnCVSRenderRichTextBody(e->session, &input, 256, 0, &list);
  switch (code) {
    case 0:
    case 1:
    case 8:
    case 10:
    case 17:
    case 24: break;
    default: Fail("undocumented code");
  }
  if ((code == 0) != (list != CVSHANDLE_NONE)) Fail("a list without success, or none with it");
  if (list != CVSHANDLE_NONE) {
    CheckList(list);
    if (gnCVSObjectFree(list) != 0) Fail("the list cannot be freed");
  }
  if (!WorkDirectoryEmpty(e->work)) Fail("a file stayed behind in the work directory");
  return code;
}

#ifndef KESTREL_LIBFUZZER
// A generated plain text through the plain road and through the renderer.
void CheckPlainRoad(std::mt19937& rng) {
  Engine* e = TheEngine();
  const u32 none = 0;
  const u16 off = 0;
  gnCVSSetConfig(e->session, gnkCVSSELStyleCodes, sizeof none, &none);
  gnCVSSetConfig(e->session, gnkCVSSELRenderOption36, sizeof off, &off);
  gnCVSSetConfig(e->session, gnkCVSSELMarkup, sizeof none, &none);
  const u32 max_length = rng() % 3 == 0 ? 100 + rng() % 500 : 0;
  gnCVSSetConfig(e->session, gnkCVSSELTextLenMax, sizeof max_length, &max_length);
  CVSPlainLayout layout;
  bool simple = false;
  if (cvsPlainLayoutOf(e->session, 0, 256, &simple, &layout) != 0 || !simple) {
    Fail("the outbound settings refuse the plain road");
  }
  static const char kCommon[] = "abcdefghij.,-()/    \n\n";
  static const char kRare[] = "\t\r\xE9\x01";
  std::string text;
  const u32 length = rng() % 700;
  while (text.size() < length) {
    const u32 pick = rng() % 1000;
    if (pick == 0) {
      text.append(60 + rng() % 30, 'w');  // about as wide as the margin
    } else if (pick < 3) {
      text += kRare[rng() % (sizeof kRare - 1)];
    } else if (pick < 60) {
      text += "\r\n";
    } else {
      text += kCommon[rng() % (sizeof kCommon - 1)];
    }
  }
  const bool leading = (rng() & 1) != 0;
  std::string part;
  if (!cvsLayOutPlainLines(layout, text.data(), static_cast<u32>(text.size()), leading, &part)) return;
  std::vector<u8> records = PlainTextRecords(text, leading);
  records.reserve(1);
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(records.size()),
                                reinterpret_cast<std::uintptr_t>(records.data())};
  CVSHANDLE list = CVSHANDLE_NONE;
  if (gnCVSRenderRichTextBody(e->session, &input, 256, 0, &list) != 0) Fail("a plain text did not render");
  void* content = nullptr;
  if (gnCVSObjectLock(list, &content) != 0) Fail("the list cannot be locked");
  const auto* view = static_cast<const CVSPartListView*>(content);
  const bool same =
      part.empty() ? view->entries == 0
                   : view->entries == 1 && view->array[0].data != nullptr &&
                         std::string(reinterpret_cast<const char*>(view->array[0].data->data),
                                     view->array[0].data->length) == part;
  gnCVSObjectUnlock(list);
  gnCVSObjectFree(list);
  if (!same) Fail("the plain road's part is not the renderer's");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  RenderCode(data, size);
  return 0;
}

#ifndef KESTREL_LIBFUZZER
namespace {

// A stream of every record kind the renderer reads.
std::vector<u8> BuiltInSeed() {
  RTWRITER w;
  RTPARADEF def;
  def.id = 4;
  def.alignment = RT_ALIGN_JUSTIFY;
  def.left_margin = 2160;
  def.first_line_margin = 1440;
  def.tab_count = 2;
  def.tabs[0] = 2880;
  def.tabs[1] = 4320;
  RTWriteParaDef(&w, def);
  RTWriteParagraph(&w);
  RTWriteParaDefRef(&w, 4);
  const char text[] =
      "Justified words\tand tabs over a line that is long enough to wrap twice "
      "with a verylongwordthatmustbesplitsomewhereinthemiddleofitself\0end";
  RTWriteText(&w, RTFontWord(1, RT_ATTR_STRIKE, 2, 10), text, sizeof text - 1);
  RTWriteParagraph(&w);
  const char wide[] = "\x10\x93\xfa\x10\x96\x7b abc";
  RTWriteText(&w, RT_FONT_PLAIN, wide, sizeof wide - 1);
  RTWriteLinkText(&w, 0, "link", 4);
  RTTABLE table;
  table.left = 1440;
  RTWriteTableBegin(&w, table);
  for (u8 col = 0; col < 3; ++col) {
    RTCELL cell;
    cell.column = col;
    cell.left = static_cast<u16>(1440 + col * 2000);
    cell.right = static_cast<u16>(3440 + col * 2000);
    cell.borders = 0xFF;
    RTWriteCell(&w, cell);
    RTWriteParagraph(&w);
    RTWriteText(&w, RT_FONT_PLAIN, "cell text", 9);
  }
  const RTPIECE labels[] = {{"Yes | 1", 7}, {"No", 2}};
  RTWriteChoiceList(&w, RT_FONT_PLAIN, 0, "10", 2, labels);
  RTWriteRecord(&w, RT_TABLE_END, nullptr, 0);
  RTBITMAP bitmap;
  bitmap.width = 12;
  bitmap.height = 2;
  bitmap.bits_per_pixel = 8;
  bitmap.segments = 1;
  bitmap.colours = 2;
  RTWriteBitmap(&w, bitmap);
  std::vector<u8> rows;
  const u8 row[12] = {0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  RTCompressRow(row, 12, 1, &rows);
  RTCompressRow(row, 12, 1, &rows);
  RTWriteSegment(&w, 2, rows.data(), static_cast<u32>(rows.size()));
  const u8 rgb[6] = {0, 0, 0, 255, 128, 0};
  RTWriteColours(&w, rgb, 2);
  RTWritePicture(&w, RT_PICTURE, "GIF89a", 6);
  RTWriteRegion(&w, RT_ATTACHMENT, 0, 0, "a.doc\0Report.doc", 17);
  const char desc[] =
      "lead\r\n\0|BPDesc|\0"
      "30\0"
      "0\0"
      "256\0"
      "0\0"
      "d\0n\0f\0s";
  RTWriteRegion(&w, RT_REGION, RT_REGION_DESCRIPTION, RT_REGION_OPTIONS_DESCRIPTION, desc,
                sizeof desc);
  RTWriteRecord(&w, RT_REGION_END, nullptr, 0);
  RTWriteItem(&w, 5, "||FileItem", 10, 0, 0);
  return w.bytes;
}

RTBITMAP Bitmap(u16 width, u16 height, u16 bpp, u16 segments, u16 colours, u16 patterns) {
  RTBITMAP b;
  b.width = width;
  b.height = height;
  b.bits_per_pixel = bpp;
  b.bits_per_sample = bpp;
  b.segments = segments;
  b.colours = colours;
  b.patterns = patterns;
  return b;
}

// Bitmaps the export must refuse with 8: rendered whole, under the sanitizers, before the
// mutations start.
std::vector<std::vector<u8>> RefusedBitmaps() {
  std::vector<std::vector<u8>> out;
  auto start = [](RTWRITER* w) {
    RTWriteParagraph(w);
    RTWriteText(w, RT_FONT_PLAIN, "x", 1);
  };
  {  // 24 bits per pixel
    RTWRITER w;
    start(&w);
    u8 body[32] = {};
    const u16 fields[] = {10, 1, 24, 1, 24, 1, 0, 0};
    for (int i = 0; i < 8; ++i) {
      body[16 + 2 * i] = static_cast<u8>(fields[i]);
      body[17 + 2 * i] = static_cast<u8>(fields[i] >> 8);
    }
    // The writer keeps to the format, so the header goes in as bytes.
    const u8 header[6] = {0x95, 0x00, 38, 0, 0, 0};
    w.bytes.insert(w.bytes.end(), header, header + sizeof header);
    w.bytes.insert(w.bytes.end(), body, body + sizeof body);
    RTWriteSegment(&w, 1, "\x00", 1);
    out.push_back(w.bytes);
  }
  {  // a colour table of 900 bytes
    RTWRITER w;
    start(&w);
    RTWriteBitmap(&w, Bitmap(2, 1, 8, 1, 2, 0));
    RTWriteSegment(&w, 1, "\x01\x00", 2);
    const u8 header[6] = {0x97, 0x00, 0x8A, 0x03, 0, 0};  // 6 + 900 bytes
    w.bytes.insert(w.bytes.end(), header, header + sizeof header);
    w.bytes.insert(w.bytes.end(), 900, 0xAA);
    out.push_back(w.bytes);
  }
  {  // a run code past its segment
    RTWRITER w;
    start(&w);
    RTWriteBitmap(&w, Bitmap(16, 1, 1, 1, 0, 0));
    RTWriteSegment(&w, 1, "\x02\xFF", 2);
    out.push_back(w.bytes);
  }
  {  // a pattern index past the pattern table
    RTWRITER w;
    start(&w);
    RTWriteBitmap(&w, Bitmap(16, 1, 1, 1, 0, 1));
    RTWriteSegment(&w, 1, "\x40\x02\x05", 3);
    const u8 pattern[RT_PATTERN_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    RTWritePatterns(&w, pattern, 1);
    out.push_back(w.bytes);
  }
  {  // a second picture before the first is complete
    RTWRITER w;
    start(&w);
    RTWriteBitmap(&w, Bitmap(8, 2, 1, 2, 0, 0));
    RTWriteSegment(&w, 1, "\x01\xFF", 2);
    RTWriteBitmap(&w, Bitmap(8, 1, 1, 1, 0, 0));
    RTWriteSegment(&w, 1, "\x01\xFF", 2);
    out.push_back(w.bytes);
  }
  return out;
}

// The records of a stream, as byte ranges (the reader's steps).
std::vector<std::vector<u8>> Records(const std::vector<u8>& stream) {
  std::vector<std::vector<u8>> out;
  RTREADER reader;
  if (RTReaderInit(&reader, stream.data(), static_cast<u32>(stream.size()), 0) != RT_OK) return out;
  RTRECORD r;
  bool end = false;
  while (RTReadRecord(&reader, &r, &end) == RT_OK && !end) {
    out.emplace_back(r.bytes,
                     r.bytes + std::min<u32>(r.step, static_cast<u32>(stream.size()) - r.offset));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::vector<std::vector<u8>> pool;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atol(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      std::ifstream in(arg, std::ios::binary);
      const std::vector<u8> bytes(std::istreambuf_iterator<char>(in), {});
      for (auto& r : Records(bytes))
        pool.push_back(std::move(r));
    }
  }
  for (auto& r : Records(BuiltInSeed()))
    pool.push_back(std::move(r));
  for (const std::vector<u8>& bad : RefusedBitmaps()) {
    const u32 code = RenderCode(bad.data(), bad.size());
    if (code != gnkCVSErrInvalidData) {
      std::fprintf(stderr, "fuzz_cvsrender: refused bitmap %zu gave %u\n", pool.size(), code);
      Fail("a bad bitmap was taken");
    }
    for (auto& r : Records(bad))
      pool.push_back(std::move(r));
  }
  std::printf("fuzz_cvsrender: seed %u, %zu seed records\n", seed, pool.size());
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0;
  while ((runs < 0 || n < runs) && std::chrono::steady_clock::now() < end) {
    std::vector<u8> input;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count && !pool.empty(); ++i) {
      const auto& r = pool[rng() % pool.size()];
      input.insert(input.end(), r.begin(), r.end());
    }
    const int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = rng() % input.size();
      switch (rng() % 5) {
        case 0: input[at] = static_cast<u8>(rng()); break;
        case 1: input.resize(at); break;
        case 2: input[at] ^= static_cast<u8>(1u << (rng() % 8)); break;
        case 3: input[at] = static_cast<u8>(rng() % 2 ? 0xFF : 0x00); break;
        default: input.insert(input.begin() + static_cast<long>(at), static_cast<u8>(rng())); break;
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    if (n % 4 == 3) CheckPlainRoad(rng);
    ++n;
  }
  std::printf("fuzz_cvsrender: %ld runs\n", n);
  Engine* e = TheEngine();
  gnCVSCloseSession(e->session);
  gnCVSShutdown();
  std::error_code error;
  std::filesystem::remove_all(e->work, error);
  delete e;
  return 0;
}
#endif
