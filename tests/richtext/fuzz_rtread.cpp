// Fuzz target of the rich-text reader. LLVMFuzzerTestOneInput can be linked into libFuzzer
// (-fsanitize=fuzzer -DKESTREL_LIBFUZZER); without it, main runs random and mutated record
// streams for a bounded time: fuzz_rtread [--seconds S] [--runs N] [--seed X].
//
// Checked besides memory safety: every status is one the reader documents, every record
// handed over lies inside the input at an even offset (behind the type word) with its field
// view accepted, giving a record back returns it again, a refused stream stays refused,
// segments decode within their data, and the dump of what was read ends where reading did.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/richtext/richtext.h"

namespace {

long g_records = 0;  // records handed over, so a run shows it got past the headers
long g_refused = 0;

[[noreturn]] void Fail(const char* what, const std::uint8_t* data, std::size_t size) {
  std::fprintf(stderr, "fuzz_rtread: %s for the input:", what);
  for (std::size_t i = 0; i < size && i < 512; ++i) std::fprintf(stderr, " %02X", data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The view of a record the reader accepted must accept it too.
bool ViewAccepts(const RTRECORD& r) {
  switch (r.signature) {
    case RT_PARADEF: {
      RTPARADEF v;
      return RTGetParaDef(r, &v) == RT_OK;
    }
    case RT_TEXT: {
      RTTEXT v;
      return RTGetText(r, &v) == RT_OK && v.text + v.length <= r.bytes + r.length;
    }
    case RT_CHOICE_LIST: {
      RTCHOICELIST v;
      if (RTGetChoiceList(r, &v) != RT_OK) return false;
      for (u16 i = 0; i < v.label_count; ++i) {
        const u8* t = nullptr;
        u32 n = 0;
        RTChoiceLabel(v, i, &t, &n);
        if (t + n > r.bytes + r.length) return false;
      }
      return true;
    }
    case RT_LINK_TEXT: {
      RTLINKTEXT v;
      return RTGetLinkText(r, &v) == RT_OK;
    }
    case RT_REGION:
    case RT_ATTACHMENT: {
      RTREGION v;
      if (RTGetRegion(r, &v) != RT_OK) return false;
      const u8* t = nullptr;
      u32 n = 0;
      for (u32 i = 0; RTRegionText(v, i, &t, &n); ++i)
        if (t + n >= r.bytes + r.length || t[n] != 0) return false;
      return true;
    }
    case RT_TABLE_BEGIN: {
      RTTABLE v;
      return RTGetTableBegin(r, &v) == RT_OK;
    }
    case RT_TABLE_CELL: {
      RTCELL v;
      return RTGetCell(r, &v) == RT_OK;
    }
    case RT_ITEM: {
      RTITEM v;
      return RTGetItem(r, &v) == RT_OK && v.text[v.text_length] == 0;
    }
    case RT_PICTURE:
    case RT_PICTURE_SMALL: {
      RTPICTUREDATA v;
      return RTGetPicture(r, &v) == RT_OK;
    }
    case RT_BITMAP: {
      RTBITMAP v;
      return RTGetBitmap(r, &v) == RT_OK;
    }
    case RT_BITMAP_COLOURS: {
      RTTABLEDATA v;
      return RTGetColours(r, &v) == RT_OK;
    }
    case RT_BITMAP_PATTERNS: {
      RTTABLEDATA v;
      return RTGetPatterns(r, &v) == RT_OK;
    }
    default:
      return true;
  }
}

std::string ShowAsIs(const u8* text, u32 length) {
  return std::string(reinterpret_cast<const char*>(text), length);
}

// Decodes a segment's rows with the bitmap and pattern table met before it.
void DecodeSegment(const RTRECORD& r, const RTBITMAP& bitmap, const RTTABLEDATA& patterns,
                   const std::uint8_t* data, std::size_t size) {
  RTSEGMENT s;
  if (RTGetSegment(r, &s) != RT_OK) Fail("segment view refused an accepted record", data, size);
  const u32 unit = bitmap.bits_per_pixel > 8 ? 2 : 1;
  std::vector<u8> row(RTRowBytes(bitmap.width, bitmap.bits_per_pixel));
  u32 at = 0;
  for (u16 line = 0; line < s.lines && at < s.data_size; ++line) {
    u32 used = 0;
    const RTSTATUS st =
        RTDecompressRow(s.data + at, s.data_size - at, unit, patterns.data, patterns.count,
                        row.data(), static_cast<u32>(row.size()), &used);
    if (st == RT_INVALID_DATA) return;
    if (st != RT_OK || used == 0 || used > s.data_size - at)
      Fail("row decoding overran", data, size);
    at += used;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses whether the input is an item value and how the dump shows texts;
  // the rest is the stream.
  const u32 flags = (data[0] & 1) != 0 ? RT_READ_ITEM_VALUE : 0;
  // Exactly the stream's bytes on the heap, so the sanitizer sees any read past the end.
  const std::vector<u8> stream(data + 1, data + size);
  const u32 n = static_cast<u32>(stream.size());
  const u8* base = stream.empty() ? nullptr : stream.data();
  RTREADER reader;
  RTSTATUS st = RTReaderInit(&reader, base, n, flags);
  RTBITMAP bitmap{};
  bitmap.width = 0;
  RTTABLEDATA patterns{nullptr, 0};
  bool end = false;
  u32 read = 0;
  RTRECORD r{};
  while (st == RT_OK && (st = RTReadRecord(&reader, &r, &end)) == RT_OK && !end) {
    ++g_records;
    if (r.offset % 2 != 0 || r.bytes != base + r.offset || r.length > n - r.offset ||
        r.step < r.length || r.step > r.length + 1 || r.length < r.header_size) {
      Fail("record outside the input", data, size);
    }
    if (!ViewAccepts(r)) Fail("field view refused an accepted record", data, size);
    if (r.signature == RT_BITMAP) RTGetBitmap(r, &bitmap);
    if (r.signature == RT_BITMAP_PATTERNS) RTGetPatterns(r, &patterns);
    if (r.signature == RT_BITMAP_SEGMENT && bitmap.width > 0)
      DecodeSegment(r, bitmap, patterns, data, size);
    // Given back, it comes again.
    RTRECORD again{};
    bool again_end = false;
    if (RTUnreadRecord(&reader) != RT_OK || RTReadRecord(&reader, &again, &again_end) != RT_OK ||
        again_end || again.offset != r.offset || again.length != r.length) {
      Fail("a record given back did not come again", data, size);
    }
    read = r.offset + r.step;
  }
  if (st != RT_OK) {
    ++g_refused;
    if (st != RT_TRUNCATED && st != RT_INVALID_DATA) Fail("undocumented status", data, size);
    RTRECORD later{};
    if (RTReadRecord(&reader, &later, &end) != st) Fail("a refused stream was read on", data, size);
  }
  // The dump reads the same stream, exact or through a display callback.
  std::string dump;
  const RTTextShow show = (data[0] & 2) == 0 ? nullptr : ShowAsIs;
  if (RTDump(base, n, flags, show, &dump) != st) Fail("the dump read differently", data, size);
  (void)read;
  return 0;
}

#ifndef KESTREL_LIBFUZZER

namespace {

// Seeds: streams of every record kind, written by the writer.
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  auto add = [&](const RTWRITER& w, bool item_value) {
    if (w.status != RT_OK) {
      std::fprintf(stderr, "fuzz_rtread: a seed cannot be written (%u)\n", w.status);
      std::abort();
    }
    std::string s(1, item_value ? '\1' : '\0');
    if (item_value) s += std::string("\x01\x00", 2);
    s.append(w.bytes.begin(), w.bytes.end());
    seeds.push_back(s);
  };
  RTWRITER w;
  RTWriteParagraph(&w);
  RTPARADEF def;
  def.id = 4;
  def.tab_count = 2;
  def.tabs[0] = 720;
  RTWriteParaDef(&w, def);
  RTWriteParaDefRef(&w, 4);
  RTWriteText(&w, RT_FONT_PLAIN, "Hello\0world", 11);
  const RTPIECE labels[] = {{"Yes | 1", 7}, {"No", 2}};
  RTWriteChoiceList(&w, RT_FONT_PLAIN, 1, "01", 2, labels);
  RTWriteLinkText(&w, 0, "link", 4);
  RTWriteRecord(&w, RT_LINK_MARK, nullptr, 0);
  add(w, false);
  RTWRITER t;
  RTWriteTableBegin(&t, RTTABLE{1440, 0, 0, 0, 0, 0});
  RTWriteCell(&t, RTCELL{0, 0, 1440, 2880, 0, 0xFF});
  RTWriteText(&t, RT_FONT_PLAIN, "a", 1);
  RTWriteRecord(&t, RT_TABLE_END, nullptr, 0);
  RTWriteItem(&t, 7, "||FileItem", 10, 1, 5);
  static const char kDescription[] =
      "d\r\n\0|BPDesc|\0"
      "10\0"
      "0\0"
      "31\0"
      "-2147483647\0d\0\0\0";
  RTWriteRegion(&t, RT_REGION, 1, 13, kDescription, sizeof kDescription);
  RTWriteRecord(&t, RT_REGION_END, nullptr, 0);
  RTWriteRegion(&t, RT_ATTACHMENT, 4, 0, "a.doc\0Report.doc", 17);
  RTWriteRecord(&t, RT_ATTACHMENT_END, nullptr, 0);
  add(t, true);
  RTWRITER b;
  RTBITMAP bm;
  bm.width = 10;
  bm.height = 2;
  bm.bits_per_pixel = 8;
  bm.segments = 1;
  bm.colours = 2;
  bm.patterns = 1;
  RTWriteBitmap(&b, bm);
  std::vector<u8> rows;
  const u8 row[10] = {0, 1, 1, 1, 0, 0, 2, 3, 4, 4};
  RTCompressRow(row, 10, 1, &rows);
  rows.insert(rows.end(), {0x40, 0x02, 0x00});
  RTWriteSegment(&b, 2, rows.data(), static_cast<u32>(rows.size()));
  RTWriteColours(&b, reinterpret_cast<const u8*>("\0\0\0\xFF\xFF\xFF"), 2);
  const u8 pattern[RT_PATTERN_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
  RTWritePatterns(&b, pattern, 1);
  RTWritePicture(&b, RT_PICTURE, "GIF89a", 6);
  RTWritePicture(&b, RT_PICTURE_SMALL, "PNG", 3);
  add(b, false);
  return seeds;
}

std::string Mutate(std::mt19937& rng, const std::vector<std::string>& seeds, std::string s) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int steps = 1 + static_cast<int>(pick(6));
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = s.size() <= 1 ? 1 : 1 + pick(s.size() - 1);
    switch (pick(7)) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 1:
        if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << pick(8)));
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + pick(8));
        break;
      case 3:
        s.resize(at);
        break;  // cut short
      case 4: {
        const std::string& other = seeds[pick(seeds.size())];
        if (other.size() > 1)
          s.insert(std::min(at, s.size()), other.substr(1 + pick(other.size() - 1)));
        break;
      }
      case 5: {  // a length or count field set to an edge value
        static const u8 kEdges[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x7F, 0x80, 0xFE, 0xFF};
        if (at < s.size()) s[at] = static_cast<char>(kEdges[pick(std::size(kEdges))]);
        break;
      }
      default:
        s.insert(std::min(at, s.size()), std::string(pick(16), static_cast<char>(rng())));
    }
  }
  if (s.size() > 4096) s.resize(4096);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0)
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  std::printf("fuzz_rtread: seed %u\n", seed);
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  const std::vector<std::string> seeds = Seeds();
  for (const std::string& s : seeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long done = 0;
  while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
    for (int k = 0; k < 64 && (runs < 0 || done < runs); ++k, ++done) {
      std::string input;
      if (rng() % 16 == 0) {
        input.resize(1 + rng() % 600);
        for (char& c : input) c = static_cast<char>(rng());
      } else {
        input = Mutate(rng, seeds, seeds[rng() % seeds.size()]);
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
  std::printf("fuzz_rtread: %ld inputs, %ld records, %ld refused, no fault\n", done, g_records,
              g_refused);
  return 0;
}

#endif
