// Bitmap export through the renderer: PCX and JPEG files from bitmap records, pictures
// written as they are stored, and the bitmaps the export refuses.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvsinbound.h"
#include "conversion/cvsjpeg.h"
#include "tests/conversion/cvs_render_fixture.h"

#include <jpeglib.h>

namespace {

using namespace cvsrendertest;

// Each Rendered is kept until TearDown, so its directory is still there while a test reads the
// files, and it is removed even when an ASSERT leaves the test early.
class CvsBitmapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Rendered& r : rendered_)
      RemoveRendered(r);
    CvsStopEngine();
  }
  // The reference points into rendered_, so it holds only until the next Render call, whose
  // push_back may move the elements. The looping tests therefore take a new reference in each
  // round.
  const Rendered& Render(const std::string& source) {
    rendered_.push_back(RenderSource(source, "bitmap"));
    return rendered_.back();
  }
  std::vector<Rendered> rendered_;
};

// The pixels are packed as three bytes each, rows from top to bottom without padding. ok becomes
// true only after the whole image has been read, so a decode that broke off is told from a
// finished one.
struct Decoded {
  bool ok = false;
  u32 width = 0, height = 0;
  std::vector<u8> rgb;
};

// pub has to stay the first member: libjpeg only knows a pointer to it, and DecodeExit casts that
// pointer back to the whole struct to reach jump.
struct DecodeError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// to the setjmp in DecodeJpeg turns a bad file into a failed expectation instead.
[[noreturn]] void DecodeExit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1);
}

Decoded DecodeJpeg(const std::string& bytes) {
  Decoded d;
  jpeg_decompress_struct c{};
  DecodeError error{};
  c.err = jpeg_std_error(&error.pub);
  error.pub.error_exit = DecodeExit;
  // The jump target must be set before the first library call that can fail, creation included.
  // The zeroed c lets the destroy call work even if creation did not get far. An empty Decoded is
  // returned because d may have changed since setjmp, and its value is then not reliable after the
  // jump.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&c);
    return Decoded{};
  }
  jpeg_create_decompress(&c);
  // The library reads straight from the string's bytes without copying them, so bytes must live
  // until decompression ends.
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&c, TRUE);
  // jpeg_read_header picks a default output colour space, so this has to come after it and before
  // jpeg_start_decompress, which fixes the output format and the output size read below.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  d.width = c.output_width;
  d.height = c.output_height;
  d.rgb.resize(3u * d.width * d.height);
  // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out anew
  // each time. For a width of 10, row 1 starts at byte 30.
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.rgb.data() + 3u * d.width * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  d.ok = true;
  return d;
}

// Reads a 16-bit value stored low byte first: 09 00 gives 9. The casts to u8 keep a byte of 0x80
// or more from being sign-extended into the high half. The caller must make sure that at + 1 is
// inside the string.
u16 Word(const std::string& s, size_t at) {
  return static_cast<u16>(static_cast<u8>(s[at]) | static_cast<u8>(s[at + 1]) << 8);
}

// Sixteen RRGGBB entries, found by position: index 0 is black, 1 white and 2 pure red. The palette
// and JPEG tests below rely on these places.
const char kSixteenColours[] =
    "000000,FFFFFF,FF0000,00FF00,0000FF,FF00FF,FFFF00,00FFFF,800000,008000,000080,800080,"
    "808000,008080,808080,C0C0C0";

// Ten pixels at one bit take two bytes per row. FF and C0 both lie in the range of run codes, so
// each needs a C1 before it, four bytes in all; AA and 80 stand for themselves, two bytes. The
// words at 8 and 10 are the last column and row, one less than the size.
TEST_F(CvsBitmapTest, AOneBitBitmapBecomesAPcxWithoutPalette) {
  const Rendered& r = Render("para\nbitmap 10x2 bpp=1 rows=FFC0,AA80\n");
  ASSERT_EQ(r.status, 0) << r.error;
  const std::string pcx = ReadText(r.dir + "/01.30");
  ASSERT_EQ(pcx.size(), 128u + 4u + 2u);
  EXPECT_EQ(static_cast<u8>(pcx[0]), 10);
  EXPECT_EQ(pcx[1], 3);  // version 3: no palette
  EXPECT_EQ(pcx[3], 1);  // bits per pixel
  EXPECT_EQ(Word(pcx, 8), 9);
  EXPECT_EQ(Word(pcx, 10), 1);
  EXPECT_EQ(Word(pcx, 66), 2);  // bytes per line
  EXPECT_EQ(pcx.substr(128), std::string("\xC1\xFF\xC1\xC0\xAA\x80", 6));
  const std::string type = FileType(r.dir + "/01.30");
  if (!type.empty()) {
    EXPECT_EQ(type,
              "PCX ver. 2.8 image data, without palette bounding box [0, 0] - [9, 1], "
              "1-bit colour, RLE compressed");
  }
}

TEST_F(CvsBitmapTest, AnEightBitBitmapBecomesAPcxWithItsPalette) {
  const Rendered& r = Render(std::string("para\nbitmap 4x2 bpp=8 rows=00010203,0F0E0D0C colours=") +
                             kSixteenColours + "\n");
  ASSERT_EQ(r.status, 0) << r.error;
  const std::string pcx = ReadText(r.dir + "/01.30");
  // Guards the substr below, whose start would wrap around for a file shorter than 769 bytes.
  ASSERT_GT(pcx.size(), 128u + 769u);
  EXPECT_EQ(pcx[1], 5);
  EXPECT_EQ(pcx[3], 8);
  // A 256-colour palette is the last 769 bytes: the marker 0x0C and 256 RGB triples. Only 16
  // colours are given, so the remaining 240 triples must be zero.
  const std::string tail = pcx.substr(pcx.size() - 769);
  EXPECT_EQ(tail[0], 0x0C);
  EXPECT_EQ(tail.substr(1, 6), std::string("\x00\x00\x00\xFF\xFF\xFF", 6));
  EXPECT_EQ(tail.substr(1 + 16 * 3), std::string(768 - 16 * 3, '\0'));
  const std::string type = FileType(r.dir + "/01.30");
  if (!type.empty()) {
    EXPECT_EQ(type,
              "PCX ver. 3.0 image data bounding box [0, 0] - [3, 1], 8-bit colour, RLE "
              "compressed");
  }
}

// A run code is 0xC0 plus a six-bit count, so 63 is the longest run: 70 equal bytes become FF 55
// (63) and C7 55 (7).
TEST_F(CvsBitmapTest, PcxRunsAreCodedAsThePcxFormatSays) {
  // 560 pixels: 70 bytes of 0x55 are one run of 63 and one of 7; a lone 0xC5 is escaped.
  const Rendered& r = Render("para\nbitmap 560x1 bpp=1 rows=" + std::string(140, '5') +
                             "\nbitmap 8x1 bpp=1 rows=C5\n");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(ReadText(r.dir + "/01.30").substr(128), "\xFF\x55\xC7\x55");
  EXPECT_EQ(ReadText(r.dir + "/02.30").substr(128), "\xC1\xC5");
}

// The 16-bit pixels are stored low byte first, so 00F8 is 0xF800, the five red bits all set. In
// the 8-bit case index 2 picks FF0000 from the colour list.
TEST_F(CvsBitmapTest, WithJpegTheBitmapDecodesToItsSizeAndPixels) {
  struct Case {
    const char* name;
    std::string source;
    u32 width, height;
    std::vector<u8> first_pixels;  // RGB of the first row's first pixels
  };
  const Case cases[] = {
      {"one bit: set bits are white",
       "bitmap 10x2 bpp=1 rows=F000,0FC0",
       10,
       2,
       {255, 255, 255, 255, 255, 255}},
      {"eight bits through the palette",
       std::string("bitmap 4x2 bpp=8 rows=02020202,02020202 colours=") + kSixteenColours,
       4,
       2,
       {255, 0, 0, 255, 0, 0}},
      {"sixteen bits are RGB 5-6-5", "bitmap 2x1 bpp=16 rows=00F800F8", 2, 1, {255, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered& r = Render("# cvsrender: --jpeg\npara\n" + c.source + "\n");
    ASSERT_EQ(r.status, 0) << r.error;
    const std::string jpeg = ReadText(r.dir + "/01.32");
    const Decoded d = DecodeJpeg(jpeg);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    for (size_t i = 0; i < c.first_pixels.size(); ++i) {
      // JPEG is lossy, so pixels are compared within 24 steps, not exactly.
      EXPECT_NEAR(d.rgb[i], c.first_pixels[i], 24) << "byte " << i;
    }
    const std::string type = FileType(r.dir + "/01.32");
    if (!type.empty()) {
      EXPECT_EQ(type.rfind("JPEG image data", 0), 0u) << type;
      EXPECT_NE(type.find(std::to_string(c.width) + "x" + std::to_string(c.height)),
                std::string::npos)
          << type;
    }
  }
}

// The two kinds of picture get different extensions, 31 and 34, while the number before it goes on
// counting through the body. Hex 70 is the letter p, so the first file must equal the 100 letters.
TEST_F(CvsBitmapTest, StoredPicturesAreWrittenAsTheyAre) {
  const std::string data(100, 'p');
  std::string hex;
  for (size_t i = 0; i < data.size(); ++i)
    hex += "70";
  const Rendered& r = Render("para\npicture hex=\"" + hex + "\"\npicture small hex=\"0102\"\n");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(ReadText(r.dir + "/01.31"), data);
  EXPECT_EQ(ReadText(r.dir + "/02.34"), "\x01\x02");
}

// Fields in the raw headers are low byte first: 1800 is 24 bits and 2C01 is 300 colours. In the
// run-code case 02 asks for two bytes but one follows. The 16-bit bitmap is the one that converts
// with --jpeg above, so here the refusal comes from the PCX output, not from the records.
TEST_F(CvsBitmapTest, BadBitmapsAreRefused) {
  const std::string reserved(32, '0');
  struct Case {
    const char* name;
    std::string records;
    int code;
  } cases[] = {
      {"24 bits per pixel",
       "record sig=0x95 form=long hex=\"" + reserved + "0A00010018000100180001000000" +
           "0000\"\nsegment lines=1 hex=\"00\"",
       8},
      {"a colour table of 900 bytes",
       "bitmap-header width=2 height=1 bpp=8 segments=1 colours=2\nsegment lines=1 hex=\"0100\"\n"
       "record sig=0x97 form=long hex=\"" +
           std::string(1800, 'A') + "\"",
       8},
      {"300 colours",
       "record sig=0x95 form=long hex=\"" + reserved + "0200010008000100080001002C010000\"", 8},
      {"a run code past its segment",
       "bitmap-header width=16 height=1 bpp=1 segments=1\nsegment lines=1 hex=\"02FF\"", 8},
      {"a pattern index past the table",
       "bitmap-header width=16 height=1 bpp=1 segments=1 patterns=1\nsegment lines=1 "
       "hex=\"400205\"\npatterns hex=\"" +
           std::string(16, 'F') + std::string(32, '0') + "\"",
       8},
      {"sixteen bits as PCX", "bitmap 2x1 bpp=16 rows=00F800F8", 8},
      {"a second picture before the first is complete",
       "bitmap-header width=8 height=2 bpp=1 segments=2\nsegment lines=1 hex=\"01FF\"\n"
       "bitmap 8x1 bpp=1 rows=FF",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendered& r = Render(std::string("para\ntext \"x\"\n") + c.records + "\n");
    EXPECT_EQ(r.status, c.code) << r.error;
    // Text precedes each bad record, so this also shows that a refused body leaves no part list
    // for what came before the error.
    EXPECT_FALSE(std::filesystem::exists(r.dir + "/parts.txt"));
  }
}

// The segment holds three rows, FF, AA and 55, for a height of 1: only FF is written. The surplus
// must not disturb the next bitmap, which gets a file of its own.
TEST_F(CvsBitmapTest, RowsBeyondTheHeightAreNotWrittenAndEachPictureHasItsFile) {
  const Rendered& r = Render(
      "para\nbitmap-header width=8 height=1 bpp=1 segments=1\nsegment lines=3 "
      "hex=\"01FF01AA0155\"\nbitmap 8x1 bpp=1 rows=0F\n");
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(ReadText(r.dir + "/01.30").substr(128), "\xC1\xFF");
  EXPECT_EQ(ReadText(r.dir + "/02.30").substr(128), "\x0F");
}

}  // namespace

namespace {

// Bitmaps written by the inbound side's picture import, exported again by the renderer: the
// two sides read the bitmap records alike.
class CvsPictureRoundTripTest : public CvsSessionTest {
 protected:
  void SetUp() override {
    CvsSessionTest::SetUp();
    const u16 app_set = 256;
    const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELCharSetApp, sizeof app_set, &app_set), 0u);
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
  }
  void TearDown() override {
    cvsPictureSetFilterDirectory(nullptr);
    CvsSessionTest::TearDown();
  }
  // The picture imported, then rendered: the exported file's bytes.
  std::string ImportAndExport(const std::string& picture, u32 type) {
    const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(picture.size()),
                                  reinterpret_cast<std::uintptr_t>(picture.data())};
    CVSTextDescriptor result{};
    // A failed import or render gives an empty string, which the caller's size check reports.
    if (cvsPictureImport(session_, &input, type, CVS_PICTURE_BYTES, &result) != 0) return "";
    void* address = nullptr;
    // The result is a memory handle, not an address: it is locked for reading, copied into body,
    // then unlocked and freed.
    cvsMemLock(static_cast<CMHANDLE>(result.data), &address);
    const auto* p = static_cast<const u8*>(address);
    std::string body("\x81\x02", 2);  // a paragraph, then the picture's records behind
    // Also keeps length - 2 from wrapping around when the result holds nothing but the type word.
    if (result.length > 2) {          // their type word
      body.append(reinterpret_cast<const char*>(p) + 2, result.length - 2);
    }
    cvsMemUnlock(static_cast<CMHANDLE>(result.data));
    cvsMemFree(static_cast<CMHANDLE>(result.data));
    const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(body.size()),
                               reinterpret_cast<std::uintptr_t>(body.data())};
    CVSHANDLE list = CVSHANDLE_NONE;
    if (gnCVSRenderRichTextBody(session_, &in, 256, 0, &list) != 0) return "";
    std::string file;
    void* content = nullptr;
    gnCVSObjectLock(list, &content);
    const auto* view = static_cast<const CVSPartListView*>(content);
    for (u16 i = 0; i < view->entries; ++i) {
      // For these two part types the entry's data is the path of the exported file, not its
      // content. The file is read while the list is still locked, as the path belongs to it.
      if (view->array[i].style->partType == 30 || view->array[i].style->partType == 32) {
        file = ReadText(reinterpret_cast<const char*>(view->array[i].data->data));
      }
    }
    gnCVSObjectUnlock(list);
    gnCVSObjectFree(list);
    return file;
  }
};

// The rows of a PCX file, run-length decoding undone.
std::vector<std::string> PcxRows(const std::string& pcx, size_t rows, size_t row_bytes) {
  std::vector<std::string> out;
  // The pixel data starts behind the fixed 128-byte header.
  size_t at = 128;
  for (size_t r = 0; r < rows; ++r) {
    std::string row;
    while (row.size() < row_bytes && at < pcx.size()) {
      const u8 b = static_cast<u8>(pcx[at++]);
      // The low six bits are the count and the next byte the value: C1 FF is one FF. A file that
      // ends early gives short rows, and a run crossing a row's end a long one, so both show up in
      // the comparison.
      if (b >= 0xC0 && at < pcx.size()) {
        row.append(b & 0x3F, pcx[at++]);
      } else {
        row.push_back(static_cast<char>(b));
      }
    }
    out.push_back(row);
  }
  return out;
}

// Builds a one-plane PCX file. Only the low bytes of the header words are filled, so it suits
// small pictures: width and height up to 256 and at most 255 bytes per row. Each row must already
// have (bits * width + 7) / 8 bytes, which is 2 for ten pixels at one bit.
std::string PcxFile(u16 width, u16 height, u8 bits, const std::vector<std::string>& rows,
                    const std::string& palette) {
  std::string file(128, '\0');
  file[0] = 0x0A;
  file[1] = 5;
  file[2] = 1;
  file[3] = static_cast<char>(bits);
  file[8] = static_cast<char>(width - 1);
  file[10] = static_cast<char>(height - 1);
  file[65] = 1;
  file[66] = static_cast<char>((bits * width + 7) / 8);
  for (const std::string& row : rows) {
    for (char b : row) {
      // Every byte from 0xC0 up is escaped as a run of one, and equal bytes are not joined. The
      // exporter may code the same row in fewer bytes, which is why the test compares decoded rows
      // and not files.
      if (static_cast<u8>(b) >= 0xC0) file.push_back('\xC1');
      file.push_back(b);
    }
  }
  if (!palette.empty()) file += "\x0C" + palette;
  return file;
}

TEST_F(CvsPictureRoundTripTest, AnImportedPcxExportsWithItsRowsAndPalette) {
  // Entry i is (i, 255 - i, i / 2), so all entries differ, and shifted entries or swapped channels
  // would be noticed.
  std::string palette;
  for (int i = 0; i < 256; ++i)
    palette += std::string{char(i), char(255 - i), char(i / 2)};
  struct Case {
    const char* name;
    u16 width, height;
    u8 bits;
    std::vector<std::string> rows;
    std::string palette;
  } cases[] = {
      {"10x2 monochrome", 10, 2, 1, {"\xFF\xC0", "\xAA\x80"}, ""},
      {"4x3 in 256 colours",
       4,
       3,
       8,
       {std::string("\0\1\2\3", 4), "\xC8\xC8\xC8\xC8", "\x09\x09\xC5\xFF"},
       palette},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pcx =
        ImportAndExport(PcxFile(c.width, c.height, c.bits, c.rows, c.palette), CVS_PICTURE_PCX);
    ASSERT_GT(pcx.size(), 128u);
    EXPECT_EQ(static_cast<u8>(pcx[3]), c.bits);
    EXPECT_EQ(Word(pcx, 8), c.width - 1);
    EXPECT_EQ(Word(pcx, 10), c.height - 1);
    EXPECT_EQ(PcxRows(pcx, c.height, c.rows[0].size()), c.rows);
    if (!c.palette.empty()) {
      EXPECT_EQ(pcx.substr(pcx.size() - 768), c.palette);
    }
  }
}

}  // namespace

namespace {

// The JPEG adapter's error manager hands control back with an engine code, never exit().
class CvsJpegTest : public CvsSessionTest {};

TEST_F(CvsJpegTest, LibraryErrorsComeBackAsEngineCodes) {
  CVSHANDLE stream = CVSHANDLE_NONE;
  ASSERT_EQ(cvsOutStreamCreate(session_, CVS_OUT_MEMORY, 7, FALSE, &stream), 0u);
  CVSJpegState state;
  EXPECT_EQ(cvsJpegStart(&state, stream, 0, 0), gnkCVSErrInvalidData);  // an empty image
  // After a failed start no compressor is left behind, so the test has nothing to finish for this
  // state.
  EXPECT_FALSE(state.created);
  CVSTextDescriptor d{};
  // Destroying the stream hands its memory over through d, and the test then has to free it.
  cvsOutStreamDestroy(stream, &d);
  if (d.data != 0) cvsMemFree(static_cast<CMHANDLE>(d.data));

  // A destination that cannot be written: the first full block fails the compression.
  const CVSHANDLE gone = 0x7FFFFFF0;
  // Starting succeeds even with a handle that names no stream, because the handle is not used
  // until output is written.
  ASSERT_EQ(cvsJpegStart(&state, gone, 256, 256), 0u);
  std::vector<u8> row(3 * 256);
  u32 code = 0;
  for (u32 y = 0; y < 256 && code == 0; ++y) {
    // Neighbouring bytes differ by about 990 modulo 256, a pattern that compresses badly and so
    // fills the output buffer soon.
    for (size_t x = 0; x < row.size(); ++x)
      row[x] = static_cast<u8>((x * 7919 + y * 104729) >> 3);
    JSAMPROW rows[1] = {row.data()};
    code = cvsJpegWriteRows(&state, rows, 1);
  }
  // Finishing writes out what is still buffered, so the error must appear here at the latest. It
  // is skipped once a row has failed, as the compressor is then already gone.
  if (code == 0) code = cvsJpegFinish(&state);
  EXPECT_EQ(code, gnkCVSErrInvalidHandle);
  EXPECT_FALSE(state.created);
}

}  // namespace
