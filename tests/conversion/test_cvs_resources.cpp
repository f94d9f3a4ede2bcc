// The resource file: the shipped file's fixed texts, and the loader's checks against the file.
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvsres.h"
#include "platform/richtext/richtext.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Put32(Bytes* b, u32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void Put16(Bytes* b, u32 v) {
  b->push_back(static_cast<unsigned char>(v));
  b->push_back(static_cast<unsigned char>(v >> 8));
}

// One record: header of 32 bytes, the data, padding to 4.
void Record(Bytes* b, u32 type, u32 name, const Bytes& data, bool named_type = false) {
  Put32(b, static_cast<u32>(data.size()));
  Put32(b, 32);
  Put16(b, named_type ? 'A' : 0xFFFF);
  Put16(b, type);
  Put16(b, 0xFFFF);
  Put16(b, name);
  for (int i = 0; i < 16; ++i) b->push_back(0);
  b->insert(b->end(), data.begin(), data.end());
  while (b->size() % 4 != 0) b->push_back(0);
}

// A string block: 16 strings, the given ones first, the rest empty.
Bytes Strings(const std::vector<std::u16string>& texts) {
  Bytes b;
  for (int i = 0; i < 16; ++i) {
    const std::u16string t = i < static_cast<int>(texts.size()) ? texts[i] : u"";
    Put16(&b, static_cast<u32>(t.size()));
    for (char16_t c : t) Put16(&b, c);
  }
  return b;
}

Bytes Empty() {
  Bytes b;
  Record(&b, 0, 0, {});
  return b;
}

// Reads a stream through the rich-text reader as pictures only: image records (0x94, 0xFF93)
// and bitmaps, each a header, its segments (every row decodes, the lines add up to the
// height, the data is used up), then the colour and pattern tables it counts. Returns what is
// wrong, or "" with *pictures set.
std::string ReadPictureStream(const u8* data, u32 size, u32 flags, u32* pictures) {
  RTREADER reader;
  if (RTReaderInit(&reader, data, size, flags) != RT_OK) return "no stream";
  *pictures = 0;
  RTRECORD record{};
  bool end = false;
  auto next = [&]() {
    end = false;
    return RTReadRecord(&reader, &record, &end) == RT_OK && !end;
  };
  while (next()) {
    ++*pictures;
    RTPICTUREDATA image{};
    if (record.signature == RT_PICTURE || record.signature == RT_PICTURE_SMALL) {
      if (RTGetPicture(record, &image) != RT_OK || image.length == 0) return "an empty image";
      continue;
    }
    RTBITMAP bitmap{};
    if (RTGetBitmap(record, &bitmap) != RT_OK) {
      return "record " + std::to_string(record.signature) + " is no picture";
    }
    std::vector<RTSEGMENT> segments;
    for (u16 i = 0; i < bitmap.segments; ++i) {
      RTSEGMENT segment{};
      if (!next() || RTGetSegment(record, &segment) != RT_OK) return "a segment is missing";
      segments.push_back(segment);
    }
    RTTABLEDATA colours{};
    RTTABLEDATA patterns{};
    if (bitmap.colours > 0 &&
        (!next() || RTGetColours(record, &colours) != RT_OK || colours.count != bitmap.colours)) {
      return "the colour table is missing";
    }
    if (bitmap.patterns > 0 && (!next() || RTGetPatterns(record, &patterns) != RT_OK ||
                                patterns.count != bitmap.patterns)) {
      return "the pattern table is missing";
    }
    const u32 unit = bitmap.bits_per_pixel > 8 ? 2 : 1;
    std::vector<u8> row(RTRowBytes(bitmap.width, bitmap.bits_per_pixel));
    u32 lines = 0;
    for (const RTSEGMENT& segment : segments) {
      u32 at = 0;
      for (u16 line = 0; line < segment.lines; ++line) {
        u32 used = 0;
        if (RTDecompressRow(segment.data + at, segment.data_size - at, unit, patterns.data,
                            patterns.count, row.data(), static_cast<u32>(row.size()),
                            &used) != RT_OK) {
          return "row " + std::to_string(lines + line) + " does not decode";
        }
        at += used;
      }
      if (at != segment.data_size) return "a segment holds more than its rows";
      lines += segment.lines;
    }
    if (lines != bitmap.height) return "the rows do not fill the bitmap";
  }
  if (reader.status != RT_OK) return "refused: " + RTReaderError(reader);
  if (!end) return "the stream ends inside a bitmap";
  return *pictures == 0 ? "no picture" : "";
}

std::u16string Get(u32 id) {
  const char16_t* text = nullptr;
  u32 units = 0;
  if (cvsResGetString(id, &text, &units) != 0) return u"<none>";
  EXPECT_EQ(text[units], 0) << "every string is terminated";
  return std::u16string(text, units);
}

class CvsResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cMemInit(), 0); }
  void TearDown() override {
    cvsResUnload();
    cMemDeinit();
  }
  u32 Load(const Bytes& b) { return cvsResLoadImage(b.data(), static_cast<u32>(b.size())); }
};

TEST_F(CvsResourceTest, TheShippedFileHoldsTheTextsBothSidesRelyOn) {
  const Bytes file = CvsReadFile(CvsProgramFile("cvs201.res"));
  ASSERT_GE(file.size(), 32u);
  const Bytes empty_record = {0, 0, 0, 0, 0x20, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0};
  EXPECT_TRUE(std::equal(empty_record.begin(), empty_record.end(), file.begin()));
  ASSERT_EQ(cvsResLoad(CvsProgramFile("cvs201.res").c_str()), 0u);
  EXPECT_EQ(Get(0), u"\r\n");
  for (u32 id = 0; id < CVS_RES_STRINGS; ++id) {
    SCOPED_TRACE(id);
    EXPECT_NE(Get(id), u"<none>");
  }
  for (u32 kind_prefix : {13u, 15u, 17u, 19u, 21u, 23u, 70u, 72u}) {
    SCOPED_TRACE(kind_prefix);
    EXPECT_LE(Get(kind_prefix).size(), 8u);
    EXPECT_EQ(Get(kind_prefix + 1)[0], u'.');
  }
  EXPECT_EQ(Get(25), u"flushleft");
  EXPECT_EQ(Get(29), u"center");
  EXPECT_EQ(Get(35), u"color");
  EXPECT_EQ(Get(42), u"param");
  EXPECT_EQ(Get(47), u"red");
  EXPECT_EQ(Get(61) + Get(62) + Get(63), u"<>/");
  for (u32 id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    const u8* data = nullptr;
    u32 size = 0;
    ASSERT_EQ(cvsResGetData(id, &data, &size), 0u);
    const u32 skip = id == 1 ? 2 : 0;
    ASSERT_EQ(size, 72u + skip);
    EXPECT_EQ(data[skip], 0x95) << "a bitmap header begins the picture";
    EXPECT_EQ(data[skip + 38], 0x96) << "its segment follows";
  }
  EXPECT_EQ(cvsResLoad(CvsProgramFile("cvs201.res").c_str()), gnkCVSErrAlreadyStarted);
  EXPECT_EQ(cvsResUnload(), 0u);
  EXPECT_EQ(cvsResUnload(), gnkCVSErrNotStarted);
}

// The inbound side writes data resources 1-3 as the pictures of attached files and body
// parts: each must read back through the rich-text reader as pictures and nothing else
// (resource 1 behind the item value's type word), and none may close the region it sits in.
TEST_F(CvsResourceTest, TheShippedPicturesReadBackAsPictureStreams) {
  ASSERT_EQ(cvsResLoad(CvsProgramFile("cvs201.res").c_str()), 0u);
  for (u32 id = 1; id <= 3; ++id) {
    SCOPED_TRACE(id);
    const u8* data = nullptr;
    u32 size = 0;
    ASSERT_EQ(cvsResGetData(id, &data, &size), 0u);
    u32 pictures = 0;
    EXPECT_EQ(ReadPictureStream(data, size, id == 1 ? RT_READ_ITEM_VALUE : 0, &pictures), "");
    EXPECT_EQ(pictures, 1u);
  }
  // The checker itself: a stream that is not only pictures, or cut inside one, is no picture.
  const u8* data = nullptr;
  u32 size = 0;
  ASSERT_EQ(cvsResGetData(2, &data, &size), 0u);
  u32 pictures = 0;
  const u8 region_end[] = {0xAA, 0x02};
  EXPECT_NE(ReadPictureStream(region_end, sizeof region_end, 0, &pictures), "");
  EXPECT_NE(ReadPictureStream(data, RT_BITMAP_LENGTH, 0, &pictures), "") << "no segment";
  EXPECT_NE(ReadPictureStream(data, size - 2, 0, &pictures), "") << "a cut segment";
  EXPECT_NE(ReadPictureStream(data, size, RT_READ_ITEM_VALUE, &pictures), "")
      << "resource 2 has no type word";
  cvsResUnload();
}

TEST_F(CvsResourceTest, RecordsAreIndexedByTypeAndName) {
  Bytes b = Empty();
  Record(&b, 10, 1, {1, 2, 3});  // odd size: the next record starts at a multiple of 4
  Record(&b, 6, 2, Strings({u"sixteen", u"", u"eighteen"}));
  Record(&b, 10, 7, {9});  // ids other than 1-3 are not kept
  ASSERT_EQ(Load(b), 0u);
  EXPECT_EQ(Get(16), u"sixteen");
  EXPECT_EQ(Get(17), u"") << "an empty string is found";
  EXPECT_EQ(Get(18), u"eighteen");
  EXPECT_EQ(Get(0), u"<none>");
  EXPECT_EQ(Get(CVS_RES_STRINGS), u"<none>");
  const u8* data = nullptr;
  u32 size = 0;
  ASSERT_EQ(cvsResGetData(1, &data, &size), 0u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(data[2], 3);
  EXPECT_EQ(cvsResGetData(2, &data, &size), gnkCVSErrFailure);
  EXPECT_EQ(cvsResGetData(7, &data, &size), gnkCVSErrFailure);
}

TEST_F(CvsResourceTest, AFileThatLiesAboutItsSizesIsRefused) {
  Bytes good = Empty();
  Record(&good, 6, 1, Strings({u"\r\n", u"one"}));
  Record(&good, 10, 2, {1, 2, 3, 4, 5});
  struct Case {
    const char* name;
    Bytes bytes;
    u32 code;
  };
  std::vector<Case> cases;
  {
    Bytes b = Empty();
    Record(&b, 6, 1, Strings({u"x"}));
    b[32 + 32] = 200;  // the first string's length runs past its block
    cases.push_back({"string past its block", b, gnkCVSErrFileReadFailure});
  }
  {
    Bytes b = good;
    b[32] = 0xFF;  // the string table's data size runs past the file
    b[33] = 0xFF;
    cases.push_back({"data past the file", b, gnkCVSErrFileReadFailure});
  }
  {
    Bytes b = good;
    b[36] = 0xF0;  // the header size runs past the file
    cases.push_back({"header past the file", b, gnkCVSErrFileReadFailure});
  }
  {
    Bytes b = Empty();
    Record(&b, 6, 1, Strings({u"x"}), true);
    cases.push_back({"named type", b, gnkCVSErrInvalidData});
  }
  {
    Bytes b = Empty();
    Record(&b, 10, 1, {1});
    b[36] = 8;  // a header too short for type and name
    cases.push_back({"short header", b, gnkCVSErrInvalidData});
  }
  {
    Bytes b = Empty();
    Put32(&b, 0);
    Put32(&b, 0);  // an empty record of no header at all: the walk would stand still
    cases.push_back({"header of size 0", b, gnkCVSErrInvalidData});
  }
  cases.push_back({"only the empty record", Empty(), 0});
  cases.push_back({"a good file", good, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.bytes), c.code);
    EXPECT_EQ(cvsResIsLoaded(), c.code == 0) << "a refused file leaves nothing loaded";
    cvsResUnload();
  }
  // Cut anywhere inside a record, the file is refused; cut at a record's end, it loads.
  for (std::size_t cut = 1; cut < good.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
    const u32 code = Load(part);
    // Only padding missing still loads: the records themselves are whole.
    const std::size_t strings_end = 32 + 32 + Strings({u"\r\n", u"one"}).size();
    const bool boundary = cut == 32 || (cut >= strings_end && cut <= strings_end + 2) ||
                          cut >= good.size() - 3;
    EXPECT_EQ(code, boundary ? 0u : gnkCVSErrFileReadFailure);
    cvsResUnload();
  }
}

TEST_F(CvsResourceTest, AFileOfOnlyTheEmptyRecordCannotOpenASession) {
  cMemDeinit();
  const std::string path = ::testing::TempDir() + "/cvs_empty.res";
  CvsWriteFile(path, Empty());
  cvsResSetStartupPath(path.c_str());
  ASSERT_EQ(gnCVSStartup(), 0u);
  CVSHANDLE session = CVSHANDLE_NONE;
  EXPECT_EQ(gnCVSOpenSession(&session), gnkCVSErrFailure) << "the defaults need strings 0, 8-11";
  EXPECT_EQ(gnCVSShutdown(), 0u);
  cvsResSetStartupPath(nullptr);
  ASSERT_EQ(cMemInit(), 0);
}

}  // namespace
