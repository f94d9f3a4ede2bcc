// The PCX importer (picture types 20 and 30): monochrome, 2-, 4- and 8-bit indexed pictures,
// 16-colour planar pictures and 24-bit pictures (3 planes), run-length coded or plain.
// Monochrome pictures stay 1 bit; the others become 8-bit indexed (24-bit ones through a
// 6 x 6 x 6 colour cube).
#include <cstring>
#include <new>

#include "conversion/filters/qifilter.h"
#include "platform/richtext/richtext.h"

namespace {

constexpr u32 kHeader = 128;
constexpr u8 kManufacturer = 0x0A;
constexpr u8 kPaletteMark = 0x0C;
// The mark byte and the 256 RGB triplets behind it: 1 + 3 * 256.
constexpr u32 kTrailingPalette = 769;

// Low byte first: the bytes 0x80 0x02 give 0x0280, 640.
u16 Word(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

struct PcxHeader {
  u32 width, height;
  u32 bits;        // per pixel and plane
  u32 planes;
  u32 lineBytes;   // per plane
  bool rle;
  // Points into the file's buffer, so that vector must stay alive and unchanged while the header
  // is in use.
  const u8* egaPalette;
};

u16 ReadHeader(const std::vector<u8>& file, PcxHeader* h) {
  if (file.size() < kHeader || file[0] != kManufacturer || file[2] > 1) return QI_BROKEN;
  const u8* p = file.data();
  const u32 xmin = Word(p + 4), ymin = Word(p + 6), xmax = Word(p + 8), ymax = Word(p + 10);
  if (xmax < xmin || ymax < ymin) return QI_BROKEN;
  // Both corners belong to the picture: 0 to 639 is 640 wide. In 32 bits 0 to 65535 gives 65536,
  // which the side limit below refuses, instead of wrapping to 0.
  h->width = xmax - xmin + 1;
  h->height = ymax - ymin + 1;
  h->bits = p[3];
  h->planes = p[65];
  h->lineBytes = Word(p + 66);
  h->rle = p[2] == 1;
  h->egaPalette = p + 16;
  const bool packed = h->planes == 1 && (h->bits == 1 || h->bits == 2 || h->bits == 4 ||
                                         h->bits == 8);
  const bool planar = h->bits == 1 && h->planes == 4;
  const bool rgb = h->bits == 8 && h->planes == 3;
  if (!packed && !planar && !rgb) return QI_NOT_SUPPORTED;
  if (h->width > QI_MAX_SIDE || h->height > QI_MAX_SIDE ||
      std::uint64_t{h->width} * h->height > QI_MAX_PIXELS) {
    return QI_TOO_LARGE;
  }
  // A line holds its pixels, padded (PCX pads to an even count); a wider one is no PCX.
  const std::uint64_t needed = (std::uint64_t{h->width} * h->bits + 7) / 8;
  // Ten pixels of 1 bit need (10 + 7) / 8 = 2 bytes. The lower bound keeps Convert's pixel reads
  // inside their own plane's line.
  if (h->lineBytes < needed || h->lineBytes > needed + 64) return QI_BROKEN;
  return QI_OK;
}

// The decoded scan lines, planes one after the other in each.
u16 Decode(const std::vector<u8>& file, const PcxHeader& h, std::vector<u8>* out) {
  const std::size_t total = std::size_t{h.lineBytes} * h.planes * h.height;
  out->assign(total, 0);
  std::size_t at = 0, pos = kHeader;
  // The output is filled as one stretch of bytes, so a coded run may cross into the next plane or
  // line.
  while (at < total) {
    if (pos >= file.size()) return QI_BROKEN;
    const u8 b = file[pos++];
    // The low six bits are the count: 0xC5 0x07 gives five bytes of 7, and a literal of 0xC0 or
    // more has to come as a run, 0xC1 0xFF. A count of 0 writes nothing but still uses up two
    // bytes.
    if (h.rle && b >= 0xC0) {
      if (pos >= file.size()) return QI_BROKEN;
      const std::size_t count = b & 0x3F;
      const u8 value = file[pos++];
      for (std::size_t i = 0; i < count && at < total; ++i) (*out)[at++] = value;
    } else {
      (*out)[at++] = b;
    }
  }
  return QI_OK;
}

// Pixels are packed from the high bit down. With 2 bits, x = 5 starts at bit 10: byte 1, shifted
// right by 8 - 2 - 2 = 4, masked with 3. Depths of 1, 2, 4 and 8 divide a byte, so no pixel spans
// two.
u32 PackedIndex(const u8* line, u32 bits, u32 x) {
  const u32 bit = x * bits;
  return (line[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

void Colours(const std::vector<u8>& file, const PcxHeader& h, QIPicture* p) {
  if (h.bits == 8 && h.planes == 1) {
    // The size test keeps the mark from being looked for inside the header. Without a mark the
    // indexes stand for 256 greys.
    if (file.size() >= kHeader + kTrailingPalette &&
        file[file.size() - kTrailingPalette] == kPaletteMark) {
      p->colours.assign(file.end() - 768, file.end());
    } else {
      for (u32 i = 0; i < 256; ++i) p->colours.insert(p->colours.end(), 3, static_cast<u8>(i));
    }
  } else {
    // 4 colours for 2 bits, 16 for 4 bits or four planes: at most 48 bytes from offset 16, which
    // stay inside the header.
    const u32 count = 1u << (h.bits * h.planes);
    p->colours.assign(h.egaPalette, h.egaPalette + 3 * count);
  }
}

u16 Convert(const std::vector<u8>& file, const PcxHeader& h, const std::vector<u8>& lines,
            QIPicture* p) {
  p->width = static_cast<u16>(h.width);
  p->height = static_cast<u16>(h.height);
  const std::size_t stride = std::size_t{h.lineBytes} * h.planes;
  if (h.bits == 1 && h.planes == 1) {
    p->bits = 1;
    const u32 row = RTRowBytes(p->width, 1);
    p->rows.resize(std::size_t{row} * h.height);
    for (u32 y = 0; y < h.height; ++y) {
      std::memcpy(p->rows.data() + std::size_t{y} * row, lines.data() + y * stride, row);
    }
    return QI_OK;
  }
  p->bits = 8;
  p->rows.resize(std::size_t{h.width} * h.height);
  for (u32 y = 0; y < h.height; ++y) {
    const u8* line = lines.data() + y * stride;
    u8* out = p->rows.data() + std::size_t{y} * h.width;
    for (u32 x = 0; x < h.width; ++x) {
      if (h.planes == 3) {
        out[x] = QICubeIndex(line[x], line[h.lineBytes + x], line[2 * h.lineBytes + x]);
      } else if (h.planes == 4) {
        u32 index = 0;
        for (u32 plane = 0; plane < 4; ++plane) {
          // Plane 0 gives the lowest bit: a pixel set in planes 0 and 2 only has index 1 + 4 = 5.
          index |= PackedIndex(line + plane * h.lineBytes, 1, x) << plane;
        }
        out[x] = static_cast<u8>(index);
      } else {
        out[x] = static_cast<u8>(PackedIndex(line, h.bits, x));
      }
    }
  }
  if (h.planes == 3) {
    QICubeColours(&p->colours);
  } else {
    Colours(file, h, p);
  }
  return QI_OK;
}

// Each step relies on the one before having returned QI_OK, and the output is written only after
// the whole picture has been converted.
u16 Import(const char* output, const char* input) {
  std::vector<u8> file;
  if (u16 status = QIReadFile(input, &file); status != QI_OK) return status;
  PcxHeader header{};
  if (u16 status = ReadHeader(file, &header); status != QI_OK) return status;
  std::vector<u8> lines;
  if (u16 status = Decode(file, header, &lines); status != QI_OK) return status;
  QIPicture picture;
  if (u16 status = Convert(file, header, lines, &picture); status != QI_OK) return status;
  return QIWritePicture(output, picture);
}

}  // namespace

extern "C" u16 QIFilterEntry(const char* output, u16 mode, u32, u32, const char* input) {
  if (output == nullptr || input == nullptr || mode != QI_FILTER_MODE) return QI_BAD_ARGUMENT;
  try {
    return Import(output, input);
  } catch (const std::bad_alloc&) {
    return QI_TOO_LARGE;  // nothing may leave the filter but its status
  }
}
