// Decoded pictures written as bitmap records: the header, segments of compressed rows (each
// below the 16-bit data size), the colour table.
#include <cstdio>

#include "conversion/filters/qifilter.h"
#include "platform/richtext/richtext.h"

namespace {

// Writes a decoded picture to a file as bitmap records, and also offers whole-file reading and a
// fixed palette of 216 colours. Rows are compressed into segments, then header, segments and
// colours are built in memory, and the file is opened only once all that has succeeded. The
// palette's index and colour functions share one order, with blue changing fastest.
constexpr u32 kSegmentData = 0xF000;  // room for one more row's worst case below 0xFFFF

// Rows compressed into segments: {lines, data}.
struct Segment {
  u16 lines = 0;
  std::vector<u8> data;
};

u16 Segments(const QIPicture& p, std::vector<Segment>* out) {
  const u32 row_bytes = RTRowBytes(p.width, p.bits);
  out->emplace_back();
  for (u32 y = 0; y < p.height; ++y) {
    std::vector<u8> row;
    if (RTCompressRow(p.rows.data() + std::size_t{y} * row_bytes, row_bytes, 1, &row) != RT_OK) {
      return QI_TOO_LARGE;
    }
    if (row.size() > kSegmentData) return QI_TOO_LARGE;
    // A row is never divided between segments. With 61000 bytes held, a row of 500 would make
    // 61500, above 61440, so it opens a new segment. A full 16-bit line count does the same.
    if (out->back().data.size() + row.size() > kSegmentData || out->back().lines == 0xFFFF) {
      out->emplace_back();
    }
    out->back().data.insert(out->back().data.end(), row.begin(), row.end());
    ++out->back().lines;
  }
  return out->size() > 0xFFFF ? QI_TOO_LARGE : QI_OK;
}

}  // namespace

// Appends to out without clearing it, and the size limit covers what was already there. On failure
// the bytes read so far remain.
u16 QIReadFile(const char* path, std::vector<u8>* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return QI_READ_FAILED;
  u8 chunk[65536];
  std::size_t n = 0;
  u16 status = QI_OK;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (out->size() + n > QI_MAX_PIXELS) {
      status = QI_TOO_LARGE;
      break;
    }
    out->insert(out->end(), chunk, chunk + n);
  }
  if (std::ferror(f)) status = QI_READ_FAILED;
  std::fclose(f);
  return status;
}

u16 QIWritePicture(const char* path, const QIPicture& p) {
  if (p.width == 0 || p.height == 0 || (p.bits != 1 && p.bits != 8) ||
      p.rows.size() != std::size_t{RTRowBytes(p.width, p.bits)} * p.height ||
      p.colours.size() % 3 != 0 || p.colours.size() > 3 * RT_BITMAP_COLOURS_MAX) {
    return QI_BAD_ARGUMENT;
  }
  std::vector<Segment> segments;
  if (u16 status = Segments(p, &segments); status != QI_OK) return status;
  RTWRITER w;
  w.bytes = {RT_ITEM_TYPE_WORD & 0xFF, RT_ITEM_TYPE_WORD >> 8};
  RTBITMAP header;
  header.width = p.width;
  header.height = p.height;
  header.bits_per_pixel = p.bits;
  header.samples_per_pixel = 1;
  header.bits_per_sample = p.bits;
  header.segments = static_cast<u16>(segments.size());
  header.colours = static_cast<u16>(p.colours.size() / 3);
  RTWriteBitmap(&w, header);
  for (const Segment& s : segments) {
    RTWriteSegment(&w, s.lines, s.data.data(), static_cast<u32>(s.data.size()));
  }
  if (!p.colours.empty()) RTWriteColours(&w, p.colours.data(), header.colours);
  // Checked once, after the last record and before the file is created.
  if (w.status != RT_OK) return QI_TOO_LARGE;
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return QI_WRITE_FAILED;
  const bool written = std::fwrite(w.bytes.data(), 1, w.bytes.size(), f) == w.bytes.size();
  // Buffered bytes may reach the file only on closing, so a failed close counts as a failed write.
  const bool closed = std::fclose(f) == 0;
  return written && closed ? QI_OK : QI_WRITE_FAILED;
}

u8 QICubeIndex(u8 r, u8 g, u8 b) {
  // Rounds to the nearest of six levels: 127 gives 762 / 255 = 2, and 128 gives 767 / 255 = 3.
  auto level = [](u8 v) { return static_cast<u32>((v * 5 + 127) / 255); };
  return static_cast<u8>(level(r) * 36 + level(g) * 6 + level(b));
}

void QICubeColours(std::vector<u8>* out) {
  out->clear();
  for (u32 r = 0; r < 6; ++r) {
    for (u32 g = 0; g < 6; ++g) {
      for (u32 b = 0; b < 6; ++b) {
        out->push_back(static_cast<u8>(r * 51));
        out->push_back(static_cast<u8>(g * 51));
        out->push_back(static_cast<u8>(b * 51));
      }
    }
  }
}
