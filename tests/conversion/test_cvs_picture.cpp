// Picture import through the picture filters: PCX and JPEG files become bitmap records whose
// rows decode back to the picture; other types fail as they should and leave no file behind.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <string>
#include <vector>

#include "tests/conversion/cvs_inbound_fixture.h"

namespace {

using Rows = std::vector<std::vector<u8>>;

// Stores v low byte first, as PCX header words are, so 9 becomes 09 00. The vector does not grow
// here: at + 1 must already lie inside it.
void Put16(InBytes* b, std::size_t at, u16 v) {
  (*b)[at] = static_cast<u8>(v);
  (*b)[at + 1] = static_cast<u8>(v >> 8);
}

// A PCX file of the given rows (each bytes_per_line * planes bytes), run-length coded.
InBytes Pcx(u16 width, u16 height, u8 bits, u8 planes, u16 bytes_per_line, const Rows& rows,
            const InBytes& trailing_palette = {}) {
  // The 128 header bytes start as zeros, so fields not set below, such as the left and top edges
  // at offsets 4 to 7, read as 0.
  InBytes file(128, 0);
  file[0] = 0x0A;
  file[1] = 5;
  file[2] = 1;
  file[3] = bits;
  // The header holds the last column and row, not the size: a width of 10 is stored as 9. Both
  // sizes must be at least 1, since 0 would wrap to 65535.
  Put16(&file, 8, static_cast<u16>(width - 1));
  Put16(&file, 10, static_cast<u16>(height - 1));
  for (int i = 0; i < 48; ++i) file[16 + i] = static_cast<u8>(i * 5);  // a 16-colour palette
  file[65] = planes;
  Put16(&file, 66, bytes_per_line);
  for (const auto& row : rows) {
    for (u8 b : row) {
      // In PCX data a byte with both top bits set is a run count, so such a value needs a count of
      // one before it: C5 is written as C1 C5, while 03 stands for itself. Equal neighbours are
      // not gathered into longer runs.
      if (b >= 0xC0) file.push_back(0xC1);
      file.push_back(b);
    }
  }
  // The 256-colour palette follows the data behind the marker 0C. Callers pass 768 bytes for it,
  // three per entry.
  if (!trailing_palette.empty()) {
    file.push_back(0x0C);
    file.insert(file.end(), trailing_palette.begin(), trailing_palette.end());
  }
  return file;
}

// A greyscale or RGB JPEG of width x height from libjpeg.
InBytes Jpeg(u32 width, u32 height, bool grey) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The standard error manager ends the process on a fatal error, so the calls below have no
  // failure code to check. It must be set before jpeg_create_compress, which can already report
  // through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = grey ? 1 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space, so that must be set before this call, and the
  // quality after it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<u8> row(width * info.input_components);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < height) {
    for (u32 x = 0; x < width; ++x) {
      for (int c = 0; c < info.input_components; ++c) {
        // Grey rises by 16 per column, from 0 to 240 over 16 columns; a 17th would wrap to 0. The
        // colour picture is pure red throughout.
        row[x * info.input_components + c] = static_cast<u8>(grey ? x * 16 : (c == 0 ? 255 : 0));
      }
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // The bytes are copied before the buffer is freed. Destroying the compressor does not release a
  // memory destination's buffer, hence the separate free.
  InBytes bytes(out, out + size);
  jpeg_destroy_compress(&info);
  free(out);
  return bytes;
}

// What DecodeBitmap gathers from one stream. Rows run on across segments and the palette has three
// bytes per colour; without a colour record the count stays 0, as the monochrome case expects.
struct Decoded {
  RTBITMAP header{};
  Rows rows;
  u32 colours = 0;
  std::vector<u8> palette;
};

// The bitmap of a record stream (behind the type word when skip_type_word), rows decoded.
Decoded DecodeBitmap(const InBytes& bytes, bool skip_type_word) {
  Decoded d;
  RTREADER reader;
  EXPECT_EQ(RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()),
                         skip_type_word ? RT_READ_ITEM_VALUE : 0),
            RT_OK);
  for (bool end = false;;) {
    RTRECORD r{};
    // A failed read stops the loop just as the end does, and what was gathered so far is returned;
    // callers notice by comparing the rows.
    if (RTReadRecord(&reader, &r, &end) != RT_OK || end) break;
    if (r.signature == RT_BITMAP) {
      RTGetBitmap(r, &d.header);
    } else if (r.signature == RT_BITMAP_SEGMENT) {
      RTSEGMENT s{};
      EXPECT_EQ(RTGetSegment(r, &s), RT_OK);
      // The row size comes from the header read earlier, so the bitmap record has to precede its
      // segments.
      const u32 row_bytes = RTRowBytes(d.header.width, d.header.bits_per_pixel);
      u32 pos = 0;
      for (u16 line = 0; line < s.lines; ++line) {
        std::vector<u8> row(row_bytes);
        u32 used = 0;
        EXPECT_EQ(RTDecompressRow(s.data + pos, s.data_size - pos, 1, nullptr, 0, row.data(),
                                  row_bytes, &used),
                  RT_OK);
        // Compressed rows lie back to back with no length of their own; the bytes used by one row
        // tell where the next begins.
        pos += used;
        d.rows.push_back(row);
      }
    } else if (r.signature == RT_BITMAP_COLOURS) {
      RTTABLEDATA c{};
      RTGetColours(r, &c);
      d.colours = c.count;
      d.palette.assign(c.data, c.data + 3 * c.count);
    }
  }
  return d;
}

class CvsPictureTest : public CvsSessionTest {
 protected:
  // Imports bytes as a picture of the type; the result's bytes (kind 0).
  u32 Import(const InBytes& picture, u32 type, InBytes* out) {
    // The descriptor holds the address of the caller's bytes, so the picture must outlive the
    // import.
    const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(picture.size()),
                                  reinterpret_cast<std::uintptr_t>(picture.data())};
    CVSTextDescriptor result{};
    const u32 code = cvsPictureImport(session_, &input, type, CVS_PICTURE_BYTES, &result);
    // The result is a memory handle: its bytes are copied while it is locked, then it is unlocked
    // and freed. On failure out keeps its old contents.
    if (code == 0 && result.data != 0) {
      void* address = nullptr;
      cvsMemLock(static_cast<CMHANDLE>(result.data), &address);
      const auto* p = static_cast<const u8*>(address);
      out->assign(p, p + result.length);
      cvsMemUnlock(static_cast<CMHANDLE>(result.data));
      cvsMemFree(static_cast<CMHANDLE>(result.data));
    }
    return code;
  }
  std::size_t FilesLeft() { return CvsListDirectory(scratch_).size(); }
  void TearDown() override {
    // The filter directory is set without a session, so it would outlast this test. TearDown also
    // runs after a fatal assertion, which makes this the place to reset it.
    cvsPictureSetFilterDirectory(nullptr);
    CvsSessionTest::TearDown();
  }
};

TEST_F(CvsPictureTest, PcxPicturesBecomeBitmapsWhoseRowsDecodeBack) {
  struct Case {
    const char* name;
    InBytes pcx;
    u16 width, height, bits;
    Rows rows;  // as the bitmap holds them
    u32 colours;
  };
  InBytes palette(768);
  // Entry k is the grey 255 - k, since three successive bytes share one value of i / 3.
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<u8>(255 - i / 3);
  // In the 4-plane case the planes are A0, 40, 00 and 20, lowest bit first: pixel 0 is set in
  // plane 0 (1), pixel 1 in plane 1 (2), pixel 2 in planes 0 and 3 (1 + 8 = 9). In 24 bits the
  // index is 36 * red + 6 * green + blue with levels 0 to 5, so red gives 180 and green 30.
  const Case cases[] = {
      {"10x2 monochrome", Pcx(10, 2, 1, 1, 2, {{0xFF, 0xC0}, {0xAA, 0x80}}), 10, 2, 1,
       {{0xFF, 0xC0}, {0xAA, 0x80}}, 0},
      {"4x3 with 256 colours", Pcx(4, 3, 8, 1, 4, {{0, 1, 2, 3}, {200, 200, 200, 200},
                                                   {9, 9, 0xC5, 255}}, palette),
       4, 3, 8, {{0, 1, 2, 3}, {200, 200, 200, 200}, {9, 9, 0xC5, 255}}, 256},
      {"3x1 in 16 colours of 4 planes", Pcx(3, 1, 1, 4, 2, {{0xA0, 0, 0x40, 0, 0, 0, 0x20, 0}}),
       3, 1, 8, {{1, 2, 9}}, 16},
      {"2x1 in 24 bits", Pcx(2, 1, 8, 3, 2, {{255, 0, 0, 255, 0, 0}}), 2, 1, 8, {{180, 30}}, 216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InBytes out;
    ASSERT_EQ(Import(c.pcx, CVS_PICTURE_PCX, &out), 0u);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 0) << "the type word the file conversion skips";
    const Decoded d = DecodeBitmap(out, true);
    EXPECT_EQ(d.header.width, c.width);
    EXPECT_EQ(d.header.height, c.height);
    EXPECT_EQ(d.header.bits_per_pixel, c.bits);
    EXPECT_EQ(d.rows, c.rows);
    EXPECT_EQ(d.colours, c.colours);
  }
  EXPECT_LE(FilesLeft(), 1u) << "the input and output files are gone";
}

TEST_F(CvsPictureTest, JpegPicturesBecomeIndexedBitmaps) {
  InBytes out;
  ASSERT_EQ(Import(Jpeg(16, 8, true), CVS_PICTURE_JPEG, &out), 0u);
  Decoded d = DecodeBitmap(out, true);
  EXPECT_EQ(d.header.width, 16);
  EXPECT_EQ(d.header.height, 8);
  EXPECT_EQ(d.header.bits_per_pixel, 8);
  ASSERT_EQ(d.rows.size(), 8u);
  EXPECT_EQ(d.colours, 256u);
  for (u32 x = 0; x < 16; ++x) {
    // JPEG is lossy, so the index is compared with the grey level within 12: column 4 was drawn as
    // 64 and may read 52 to 76.
    EXPECT_NEAR(d.rows[3][x], static_cast<int>(x * 16), 12) << x;
  }
  // Neither 9 nor 5 is a multiple of 8, so the picture ends inside JPEG blocks.
  ASSERT_EQ(Import(Jpeg(9, 5, false), CVS_PICTURE_JPEG, &out), 0u);
  d = DecodeBitmap(out, true);
  ASSERT_EQ(d.rows.size(), 5u);
  EXPECT_EQ(d.colours, 216u);
  const u8 index = d.rows[2][4];
  // The limits allow one step of 51 away from pure red: 204 for 255 and 51 for 0.
  EXPECT_GE(d.palette[index * 3], 204) << "red";
  EXPECT_LE(d.palette[index * 3 + 1], 51);
  EXPECT_LE(FilesLeft(), 1u);
}

TEST_F(CvsPictureTest, ImportFailuresHaveTheirCodesAndLeaveNoFile) {
  const InBytes pcx = Pcx(10, 2, 1, 1, 2, {{0xFF, 0xC0}, {0xAA, 0x80}});
  InBytes truncated = pcx;
  // The whole file has 128 + 6 bytes; 130 keeps the header and C1 FF, one data byte of the four
  // that the header calls for.
  truncated.resize(130);
  InBytes not_jpeg(64, 0x55);
  struct Case {
    const char* name;
    InBytes picture;
    u32 type;
    const char* directory;  // null: the program directory
    u32 code;
  };
  // Code 9 answers an unknown type, 16 a filter that is not found and 1 a filter that cannot read
  // the picture. The directory cases use a good PCX, so the directory alone makes them fail.
  const Case cases[] = {
      {"type 21", pcx, 21, nullptr, 9},
      {"TIFF: no filter installed", pcx, CVS_PICTURE_TIFF, nullptr, 16},
      {"GIF: no filter installed", pcx, CVS_PICTURE_GIF, nullptr, 16},
      {"a truncated PCX", truncated, CVS_PICTURE_PCX, nullptr, 1},
      {"not a JPEG", not_jpeg, CVS_PICTURE_JPEG, nullptr, 1},
      {"a PCX as a JPEG", pcx, CVS_PICTURE_JPEG, nullptr, 1},
      {"a relative filter directory is not searched", pcx, CVS_PICTURE_PCX, "bin", 16},
      {"a directory without filters", pcx, CVS_PICTURE_PCX, "/nonexistent", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cvsPictureSetFilterDirectory(c.directory);
    InBytes out;
    EXPECT_EQ(Import(c.picture, c.type, &out), c.code);
    EXPECT_LE(FilesLeft(), 1u);
  }
  // The last case left a directory without filters, which would turn the next two results into 16.
  cvsPictureSetFilterDirectory(nullptr);
  // Type 1 takes selector 52's type: 3 is JPEG, which a PCX is not.
  const u32 jpeg = 3;
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELInbound52, 4, &jpeg), 0u);
  InBytes out;
  EXPECT_EQ(Import(pcx, CVS_PICTURE_DEFAULT, &out), 1u);
  // The same bytes now succeed, so the selector is consulted at each import and not fixed when the
  // session starts.
  const u32 pcx_type = 1;
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELInbound52, 4, &pcx_type), 0u);
  EXPECT_EQ(Import(pcx, CVS_PICTURE_DEFAULT, &out), 0u);
}

TEST_F(CvsPictureTest, DamagedPicturesAreRefusedOrReadNeverOverrun) {
  // Every header byte and the data set to telling values, one at a time: the import succeeds
  // or fails with 1, within the picture's bounds (ASan and the sizes say so).
  const InBytes palette(768, 7);
  // No pixel here reaches C0, so the data is one byte per pixel: offset 128 is the first pixel and
  // 131 the last of row 0. There FF becomes a run of 63, longer than the whole picture, and C0 a
  // run of none.
  const InBytes good = Pcx(4, 3, 8, 1, 4, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}}, palette);
  const u8 values[] = {0, 1, 8, 0xC0, 0xFF};
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at < 12; ++at) places.push_back(at);  // kind, coding, depth, extent
  for (std::size_t at : {65u, 66u, 67u, 128u, 129u, 131u}) places.push_back(at);
  for (std::size_t at : places) {
    for (u8 v : values) {
      InBytes damaged = good;
      damaged[at] = v;
      InBytes out;
      const u32 code = Import(damaged, CVS_PICTURE_PCX, &out);
      ASSERT_TRUE(code == 0 || code == 1) << at << " " << int{v};
      if (code == 0) {
        const Decoded d = DecodeBitmap(out, true);
        // An accepted picture must deliver as many rows as its own header announces, even where
        // the damage changed the height.
        ASSERT_EQ(d.rows.size(), d.header.height) << at << " " << int{v};
      }
    }
  }
  EXPECT_LE(FilesLeft(), 1u);
}

TEST_F(CvsPictureTest, ANamedResultKeepsItsFileAndAFileItemShowsThePicture) {
  const InBytes pcx = Pcx(10, 2, 1, 1, 2, {{0xFF, 0xC0}, {0xAA, 0x80}});
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(pcx.size()),
                                reinterpret_cast<std::uintptr_t>(pcx.data())};
  CVSTextDescriptor result{};
  ASSERT_EQ(cvsPictureImport(session_, &input, CVS_PICTURE_PCX, CVS_PICTURE_NAME, &result), 0u);
  EXPECT_EQ(result.kind, CVS_DATA_FILE);
  void* address = nullptr;
  ASSERT_EQ(cvsMemLock(static_cast<CMHANDLE>(result.data), &address), 0u);
  // The name is copied because the address holds only while the handle is locked.
  const std::string name = static_cast<const char*>(address);
  cvsMemUnlock(static_cast<CMHANDLE>(result.data));
  const InBytes kept = CvsReadFile(name);
  EXPECT_EQ(DecodeBitmap(kept, true).header.width, 10);
  // The same picture named by its file, in an attached file's item.
  CVSStyleRecord style = InStyle(1, 31, 0, nullptr);
  style.text[2] = style.text[3] = reinterpret_cast<std::uintptr_t>("p.pcx");
  CvsWriteFile(scratch_ + "/p.pcx", pcx);
  const std::string path = scratch_ + "/p.pcx";
  // For a file the length counts the name's closing NUL, unlike the memory descriptor above, which
  // counts picture bytes only.
  const CVSTextDescriptor file{CVS_DATA_FILE, static_cast<u32>(path.size() + 1),
                               reinterpret_cast<std::uintptr_t>(path.c_str())};
  CVSHANDLE object = CVSHANDLE_NONE;
  ASSERT_EQ(gnCVSConvertFileToRichText(session_, &file, &style, gnkCVSConvNoPartHeader, &object),
            0u);
  u16 kind = 0;
  const InBytes item = InResultBytes(object, &kind);
  EXPECT_EQ(kind, CVS_DATA_FILE) << "a file picture makes a file result";
  EXPECT_EQ(InRecords(item, false),
            (std::vector<std::string>{"region 4 9 p.pcx\\0p.pcx\\0", "bitmap 10x2 bpp 1",
                                      "segment 2", "text 0A000001 Attached file: p.pcx", "aa",
                                      "text 0A000001 "}));
  // With CVS_PICTURE_NAME the caller owns both the kept file and the handle holding its name, so
  // both are released here.
  std::remove(name.c_str());
  cvsMemFree(static_cast<CMHANDLE>(result.data));
}

}  // namespace
