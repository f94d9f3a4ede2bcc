// The inbound record writers: the byte layout of the body-part header and the file item, the
// pad byte, the split rule, decimal texts, and over-long texts cut to the region's length.
#include <climits>
#include <string>
#include <vector>

#include "tests/conversion/cvs_inbound_fixture.h"

namespace {

// Compares what the inbound writers put out, byte for byte where the layout matters and as
// readable records elsewhere. Some tests write straight into a memory stream from NewStream and
// take its bytes from Finish; others run a whole conversion and read its result. The pictures come
// from the loaded resource file, so expected bytes are fetched from there, and the test that
// unloads the file has to load it again.
class CvsInWriterTest : public CvsSessionTest {
 protected:
  CVSHANDLE NewStream() {
    CVSHANDLE stream = CVSHANDLE_NONE;
    EXPECT_EQ(cvsOutStreamCreate(session_, CVS_OUT_MEMORY, 3, FALSE, &stream), 0u);
    return stream;
  }
  InBytes Finish(CVSHANDLE stream) {
    CVSTextDescriptor d{};
    EXPECT_EQ(cvsFinishStream(stream, 0, &d), 0u);
    InBytes bytes;
    // A stream without data has no memory block, so there is nothing to lock or free.
    if (d.data == 0) return bytes;
    void* address = nullptr;
    EXPECT_EQ(cvsMemLock(static_cast<CMHANDLE>(d.data), &address), 0u);
    const auto* p = static_cast<const unsigned char*>(address);
    // The bytes are copied out before the unlock because the block is freed right after; the
    // caller owns just the copy.
    bytes.assign(p, p + d.length);
    cvsMemUnlock(static_cast<CMHANDLE>(d.data));
    cvsMemFree(static_cast<CMHANDLE>(d.data));
    return bytes;
  }
};

std::size_t Find(const InBytes& hay, const InBytes& needle) {
  // Adding on the left instead of subtracting on the right keeps the unsigned sizes from wrapping
  // when the needle is longer than the text.
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) return i;
  }
  return std::string::npos;
}

TEST_F(CvsInWriterTest, TheBodyPartHeaderAndTheFileItemHaveTheirExactBytes) {
  // The lengths are given because the texts contain zero bytes, which would otherwise end them: 21
  // + 29 + 22 = 72. The literals are split after "\0" because "\010" would be read as one octal
  // character.
  const std::string desc_data = std::string("non-mime text body\r\n\0", 21) +
                                std::string("|BPDesc|\0" "10\0" "0\0" "31\0" "-2147483647\0", 29) +
                                std::string("non-mime text body\0\0\0\0", 22);
  // The numbers are stored low byte first: the record length 0x54 is 84, the 12 bytes of this
  // header plus 0x48, or 72, of data.
  InBytes description = {0xA9, 0xFF, 0x54, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x48, 0x00};
  description.insert(description.end(), desc_data.begin(), desc_data.end());
  ASSERT_EQ(desc_data.size(), 72u);

  // Text conversion of an empty body: the opening paragraph, then the header.
  const CVSStyleRecord text_style = InStyle(10, 31, 0x80000001, "non-mime text body");
  u32 code = 0;
  const InBytes header = InConvertText(session_, "", text_style, 0, &code);
  ASSERT_EQ(code, 0u);
  const std::size_t at = Find(header, description);
  ASSERT_NE(at, std::string::npos) << "the region record and its 72 data bytes";
  EXPECT_EQ(InRecords(header),
            (std::vector<std::string>{"81", "def 4 align 0 left 1440 first 1440", "ref 4",
                                      "region 1 13 " + InShowBytes(description.data() + 12, 72),
                                      "text 0A000001 ", "picture", "aa", "text 0A000001 ", "81"}));

  // The file item of an attached file without a picture of its own.
  CVSStyleRecord file_style = InStyle(1, 31, 0, nullptr);
  // The record holds addresses as integers, so the text must outlive the conversion; a literal
  // does. Both fields carry the name, which is why it stands twice in the item's data.
  file_style.text[2] = file_style.text[3] = reinterpret_cast<std::uintptr_t>("a.txt");
  CVSHANDLE result = CVSHANDLE_NONE;
  ASSERT_EQ(gnCVSConvertFileToRichText(session_, nullptr, &file_style, gnkCVSConvNoPartHeader,
                                       &result),
            0u);
  const InBytes item = InResultBytes(result);
  const u8* resource = nullptr;
  u32 resource_size = 0;
  ASSERT_EQ(cvsResGetData(1, &resource, &resource_size), 0u);
  // Length 0x18 is 24: 12 bytes of header and 12 for the two names with their zero bytes.
  InBytes expected = {0xA9, 0xFF, 0x18, 0x00, 0x04, 0x00, 0x09, 0x00, 0x00, 0x00, 0x0C, 0x00};
  const std::string names("a.txt\0a.txt\0", 12);
  expected.insert(expected.end(), names.begin(), names.end());
  // The first two bytes of the resource do not go into the item; its content starts at offset 2.
  expected.insert(expected.end(), resource + 2, resource + resource_size);
  const std::string heading = "Attached file: a.txt";
  // The heading has 20 characters, so the length byte is 28. As that is even, no pad byte follows.
  const InBytes run = {0x85, 0xFF, static_cast<u8>(8 + heading.size()), 0x00, 0x01, 0x00, 0x00,
                       0x0A};
  expected.insert(expected.end(), run.begin(), run.end());
  expected.insert(expected.end(), heading.begin(), heading.end());
  // The end of the region, then an empty text run: its length of 8 is the run's header alone.
  const InBytes tail = {0xAA, 0x02, 0x85, 0xFF, 0x08, 0x00, 0x01, 0x00, 0x00, 0x0A};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(item, expected);
}

TEST_F(CvsInWriterTest, WithoutTheResourceFileAFileItemHasNoPictureAndFails) {
  CVSStyleRecord style = InStyle(1, 31, 0, nullptr);
  style.text[2] = style.text[3] = reinterpret_cast<std::uintptr_t>("a.txt");
  ASSERT_EQ(cvsResUnload(), 0u);
  CVSHANDLE result = CVSHANDLE_NONE;
  EXPECT_EQ(gnCVSConvertFileToRichText(session_, nullptr, &style, gnkCVSConvToFile, &result), 1u);
  EXPECT_EQ(result, CVSHANDLE_NONE);
  // The session's own temporary directory may remain, which accounts for the one entry allowed.
  EXPECT_LE(CvsListDirectory(scratch_).size(), 1u) << "no result file is left";
  // Later calls need the pictures again, so the file is loaded from the path that start-up uses.
  ASSERT_EQ(cvsResLoad(cvsResStartupPath().c_str()), 0u);
}

TEST_F(CvsInWriterTest, OtherPartsShowTheirOwnPictureAndNoParagraphFollows) {
  struct Case {
    u32 format;
    u32 resource;
    bool paragraph_after;
  };
  for (const Case& c : {Case{10, 2, true}, Case{14, 2, true}, Case{20, 2, true},
                        Case{12, 3, false}, Case{1, 3, false}}) {
    SCOPED_TRACE(c.format);
    const CVSStyleRecord style = InStyle(c.format, 31, 0, "d");
    CVSHANDLE stream = NewStream();
    ASSERT_EQ(cvsWriteBodyPartHeader(stream, &style), 0u);
    const InBytes bytes = Finish(stream);
    const u8* picture = nullptr;
    u32 size = 0;
    ASSERT_EQ(cvsResGetData(c.resource, &picture, &size), 0u);
    EXPECT_NE(Find(bytes, InBytes(picture, picture + size)), std::string::npos);
    const std::vector<std::string> records = InRecords(bytes);
    // Comparing the two truth values also fails when a paragraph follows where none should.
    EXPECT_EQ(records.back() == "81", c.paragraph_after);
  }
}

TEST_F(CvsInWriterTest, AnOddRunIsPaddedAndTheSplitRuleOpensParagraphs) {
  CVSHANDLE stream = NewStream();
  CVSTABLE ascii = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CVS_SET_ASCII, &ascii), 0u);
  ASSERT_EQ(cvsWriteTextRun(stream, RT_FONT_PLAIN, "abc", 3, ascii), 0u);
  ASSERT_EQ(cvsWriteParagraph(stream), 0u);
  const InBytes padded = Finish(stream);
  // The length 0x0B counts 8 header bytes and 3 letters but not the zero that pads them, so a
  // reader has to round up to find the next record at an even offset.
  EXPECT_EQ(padded, (InBytes{0x85, 0xFF, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x0A, 'a', 'b', 'c', 0x00,
                             0x81, 0x02}));

  // 901 one-letter runs after a paragraph: the 901st is preceded by a new paragraph.
  stream = NewStream();
  ASSERT_EQ(cvsWriteParagraph(stream), 0u);
  for (int i = 0; i < 901; ++i) ASSERT_EQ(cvsWriteTextRun(stream, RT_FONT_PLAIN, "x", 1, ascii), 0u);
  std::vector<std::string> records = InRecords(Finish(stream));
  // One paragraph, 900 runs, the paragraph put in and the last run make 903, with the added one at
  // index 901.
  ASSERT_EQ(records.size(), 903u);
  EXPECT_EQ(records[901], "81");
  EXPECT_EQ(records[0], "81");

  // Runs of 1000 bytes: once more than 0x8000 bytes follow the last paragraph, one more.
  stream = NewStream();
  ASSERT_EQ(cvsWriteParagraph(stream), 0u);
  const std::string thousand(1000, 'y');
  // Each run takes 1008 bytes with its header. After 32 of them 32257 bytes are counted, still
  // under 0x8000, so the limit is passed with the 33rd and the new paragraph comes before the
  // 34th.
  for (int i = 0; i < 34; ++i) {
    ASSERT_EQ(cvsWriteTextRun(stream, RT_FONT_PLAIN, thousand.data(), 1000, ascii), 0u);
  }
  records = InRecords(Finish(stream));
  // 1 + 33 x 1008 = 33265 bytes > 0x8000 after the 33rd run.
  ASSERT_EQ(records.size(), 36u);
  EXPECT_EQ(records[34], "81");
  // Both streams and the padded run used this table, so it is given back once the writing is done.
  cvsCharTableRelease(session_, ascii);
}

TEST_F(CvsInWriterTest, DecimalTextsAreSignedAndBounded) {
  struct Case {
    i32 value;
    u32 size;
    u32 code;
    const char* text;
  };
  // The size includes the closing zero: "10" needs 3 bytes, and the 11 characters of INT_MIN need
  // 12. One byte less gives code 1, not a shortened number.
  for (const Case& c : {Case{-1, 12, 0, "-1"}, Case{10, 2, 1, ""}, Case{10, 3, 0, "10"},
                        Case{INT_MIN, 12, 0, "-2147483648"}, Case{INT_MIN, 11, 1, ""},
                        Case{static_cast<i32>(0x80000001u), 12, 0, "-2147483647"}}) {
    SCOPED_TRACE(c.value);
    char buffer[16] = {};
    EXPECT_EQ(cvsDecimalText(c.value, buffer, c.size), c.code);
    if (c.code == 0) {
      EXPECT_STREQ(buffer, c.text);
    }
  }
  EXPECT_EQ(cvsDecimalText(1, nullptr, 12), 1u);
}

TEST_F(CvsInWriterTest, ATextTooLongForTheRegionLengthIsCutNotWrapped) {
  // 70000 is more than a 16-bit length can hold, the largest being 65535.
  const std::string long_text(70000, 'd');
  CVSStyleRecord style = InStyle(10, 31, 0, long_text.c_str());
  style.text[2] = reinterpret_cast<std::uintptr_t>(long_text.c_str());
  CVSHANDLE stream = NewStream();
  ASSERT_EQ(cvsWriteBodyPartHeader(stream, &style), 0u);
  const InBytes bytes = Finish(stream);
  RTRECORD region{};
  ASSERT_EQ(RTRecordAt(bytes.data(), static_cast<u32>(bytes.size()), &region), RT_OK);
  RTREGION data{};
  ASSERT_EQ(RTGetRegion(region, &data), RT_OK);
  EXPECT_EQ(region.length, 12u + data.data_length);
  // A wrapped length would be small, 70000 - 65536 = 4464 for one text, so a value above 30000
  // tells a cut from a wrap.
  EXPECT_GT(data.data_length, 30000u);
  const u8* text = nullptr;
  u32 length = 0;
  // Index 1 is the second text, right behind the long description; it can be found just if the cut
  // text still ends in its zero byte.
  ASSERT_TRUE(RTRegionText(data, 1, &text, &length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), length), "|BPDesc|");
  // The whole stream still reads: the empty run, picture, region end follow.
  const std::vector<std::string> records = InRecords(bytes);
  EXPECT_EQ(records.back(), "81");

  CVSStyleRecord file = InStyle(1, 31, 0, nullptr);
  file.text[2] = file.text[3] = reinterpret_cast<std::uintptr_t>(long_text.c_str());
  CVSHANDLE result = CVSHANDLE_NONE;
  ASSERT_EQ(gnCVSConvertFileToRichText(session_, nullptr, &file, gnkCVSConvNoPartHeader, &result),
            0u);
  // The names are cut in the same way and the conversion still succeeds. Reading on to the empty
  // run at the end shows that the lengths before it are consistent.
  const std::vector<std::string> item = InRecords(InResultBytes(result));
  ASSERT_FALSE(item.empty());
  EXPECT_EQ(item.back(), "text 0A000001 ");
}

}  // namespace
