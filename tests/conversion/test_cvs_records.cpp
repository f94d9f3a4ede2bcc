// The paragraph definitions the engine builds and writes into its output streams, read back
// through the rich-text reader.
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvsrecord.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds paragraph definition images from the session's settings, sends them through an output
// stream and compares the finished bytes with those of the platform's own writer and reader. A
// stream is created, written to and then destroyed, and only the destroy call hands over the
// result. The id in an image is not kept: the stream numbers distinct definitions itself, from 4
// up, and refers to them by that number. A refused definition marks the stream for good, so the
// error returns from later writes and from the destroy call. 16-bit values are read low byte
// first.
u16 Word(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }

class CvsRecordsTest : public CvsSessionTest {
 protected:
  // The bytes of a finished stream (a file's contents for a file result); frees the result.
  Bytes Finish(CVSHANDLE stream) {
    CVSTextDescriptor d{};
    EXPECT_EQ(cvsOutStreamDestroy(stream, &d), 0u);
    Bytes bytes;
    // A stream that failed has no result, so there is nothing to lock or free.
    if (d.data == 0) return bytes;
    void* address = nullptr;
    EXPECT_EQ(cvsMemLock(static_cast<CMHANDLE>(d.data), &address), 0u);
    const auto* p = static_cast<const unsigned char*>(address);
    // For a file result the memory block holds the file's name as a C string, not its contents.
    // The file belongs to the caller, who removes it after reading.
    if (d.kind == CVS_DATA_FILE) {
      const std::string name(reinterpret_cast<const char*>(p));
      bytes = CvsReadFile(name);
      std::remove(name.c_str());
    } else {
      bytes.assign(p, p + d.length);
    }
    cvsMemUnlock(static_cast<CMHANDLE>(d.data));
    cvsMemFree(static_cast<CMHANDLE>(d.data));
    return bytes;
  }

  // A definition image: the engine's default with another left margin.
  std::vector<u8> Definition(u16 left_margin) {
    std::vector<u8> image(RT_PARADEF_LENGTH);
    EXPECT_EQ(cvsBuildParaDefRecord(session_, image.data()), 0u);
    // The left margin sits at offset 14, low byte first: 1440 is 0x05A0 and is stored as A0 05.
    // The other fields follow the session's settings at the time of the call.
    image[14] = static_cast<u8>(left_margin);
    image[15] = static_cast<u8>(left_margin >> 8);
    return image;
  }
};

TEST_F(CvsRecordsTest, TheDefaultDefinitionComesFromTheMarginsAndTheAlignment) {
  struct Case {
    const char* name;
    std::vector<u16> margins;  // empty: the defaults
    u32 alignment;             // caller's numbering, 0 and up; ~0u: the default
    u16 stored_alignment;
    u16 left;
    u16 first_line;
  };
  // The fifth and sixth margins become the left and first-line margins; the first four leave no
  // trace in the record. The alignment codes 2 and 3 change places between the setting and the
  // record.
  const Case cases[] = {
      {"defaults", {}, ~0u, 0, 1440, 1440},
      {"justified is stored as 3", {2, 2, 75, 80, 720, 360}, 2, 3, 720, 360},
      {"centred is stored as 2", {0, 0, 70, 70, 0, 2880}, 3, 2, 0, 2880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before has set, since a case with empty margins or ~0u sets nothing
    // itself.
    ASSERT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELAll), 0u);
    if (!c.margins.empty()) {
      ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, 12, c.margins.data()), 0u);
    }
    if (c.alignment != ~0u) {
      ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELAlignment, 4, &c.alignment), 0u);
    }
    u8 image[RT_PARADEF_LENGTH];
    // Filled with a value that is not expected anywhere, so a byte the builder leaves unwritten
    // shows up in the comparison.
    std::memset(image, 0xEE, sizeof image);
    ASSERT_EQ(cvsBuildParaDefRecord(session_, image), 0u);
    // The signature word, the length word 70 and the id 1, each low byte first; the bytes not
    // named here or below are 0.
    u8 expected[RT_PARADEF_LENGTH] = {0x82, 0xFF, 70, 0, 1, 0};
    expected[6] = static_cast<u8>(c.stored_alignment);
    expected[14] = static_cast<u8>(c.left);
    expected[15] = static_cast<u8>(c.left >> 8);
    expected[18] = static_cast<u8>(c.first_line);
    expected[19] = static_cast<u8>(c.first_line >> 8);
    EXPECT_EQ(std::memcmp(image, expected, sizeof image), 0) << "every other byte is 0";
    RTRECORD record{};
    RTPARADEF definition{};
    ASSERT_EQ(RTRecordAt(image, sizeof image, &record), RT_OK);
    ASSERT_EQ(RTGetParaDef(record, &definition), RT_OK);
    EXPECT_EQ(definition.id, 1);
    EXPECT_EQ(definition.alignment, c.stored_alignment);
    EXPECT_EQ(definition.left_margin, c.left);
    EXPECT_EQ(definition.first_line_margin, c.first_line);
  }
  EXPECT_EQ(cvsBuildParaDefRecord(session_, nullptr), gnkCVSErrFailure);
  u8 image[RT_PARADEF_LENGTH];
  EXPECT_NE(cvsBuildParaDefRecord(CVSHANDLE_NONE, image), 0u) << "no session, no settings";
}

// Each distinct definition is written once and referred to by number afterwards; what the
// stream holds reads back through the reader as exactly the records the library writes.
TEST_F(CvsRecordsTest, AWrittenStreamReadsBackAsTheSameRecords) {
  struct Case {
    const char* name;
    u32 mode;
    bool type_word;
  };
  const Case cases[] = {
      {"memory", CVS_OUT_MEMORY, false},
      {"file, behind the type word", CVS_OUT_FILE, true},
  };
  const u16 one = 1;
  // Set for both cases, yet only the stream created with TRUE begins with the word; the memory
  // stream shows that the setting alone does not add it.
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELTypeWord, 2, &one), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVSHANDLE stream = CVSHANDLE_NONE;
    ASSERT_EQ(cvsOutStreamCreate(session_, c.mode, 2, c.type_word ? TRUE : FALSE, &stream), 0u);
    // a, a, b, a, then 16 more distinct ones: the 17th distinct definition grows the table.
    std::vector<u16> writes = {1440, 1440, 2160, 1440};
    for (u16 i = 0; i < 16; ++i) writes.push_back(static_cast<u16>(100 + i));
    // 2160 was numbered before the table grew, so this write shows that growing keeps the old
    // entries: it has to give a reference to 5, not a new definition.
    writes.push_back(2160);
    for (u16 left : writes) ASSERT_EQ(cvsWriteParaDef(stream, Definition(left).data()), 0u);
    const Bytes bytes = Finish(stream);

    RTWRITER expected;
    std::vector<std::pair<u16, u16>> records;  // signature, id
    // Adds to the expected bytes and to the expected list together, so the two cannot drift apart.
    // A new definition is followed at once by a reference to it.
    auto define = [&](u16 id, u16 left) {
      RTPARADEF d{};
      d.id = id;
      d.left_margin = left;
      d.first_line_margin = 1440;
      RTWriteParaDef(&expected, d);
      RTWriteParaDefRef(&expected, id);
      records.push_back({RT_PARADEF, id});
      records.push_back({RT_PARADEF_REF, id});
    };
    auto refer = [&](u16 id) {
      RTWriteParaDefRef(&expected, id);
      records.push_back({RT_PARADEF_REF, id});
    };
    // Four writes, three steps: the second 1440 repeats the definition already in force and writes
    // nothing, while the later return to it after 2160 needs a reference.
    define(4, 1440);
    define(5, 2160);
    refer(4);
    for (u16 i = 0; i < 16; ++i) define(static_cast<u16>(6 + i), static_cast<u16>(100 + i));
    refer(5);
    ASSERT_EQ(expected.status, RT_OK);
    // Put in front after the records are written, low byte first, as the value 1 set above.
    if (c.type_word) expected.bytes.insert(expected.bytes.begin(), {0x01, 0x00});
    EXPECT_EQ(bytes, expected.bytes);

    RTREADER reader;
    ASSERT_EQ(RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()),
                           c.type_word ? RT_READ_ITEM_VALUE : 0),
              RT_OK);
    std::vector<std::pair<u16, u16>> read;
    u16 left_of_last = 0;
    for (;;) {
      RTRECORD record{};
      bool end = false;
      // A malformed record ends the test here, so the loop cannot spin on bad data; the regular
      // way out is the `end` flag.
      ASSERT_EQ(RTReadRecord(&reader, &record, &end), RT_OK) << RTReaderError(reader);
      if (end) break;
      if (record.signature == RT_PARADEF) {
        RTPARADEF d{};
        ASSERT_EQ(RTGetParaDef(record, &d), RT_OK);
        read.push_back({RT_PARADEF, d.id});
        left_of_last = d.left_margin;
      } else {
        ASSERT_EQ(record.signature, RT_PARADEF_REF);
        // A reference is four bytes long: the signature, then the number at offset 2.
        read.push_back({RT_PARADEF_REF, Word(record.bytes + 2)});
      }
    }
    EXPECT_EQ(read, records);
    std::vector<u16> numbers;
    for (const auto& [signature, id] : read) {
      if (signature == RT_PARADEF) numbers.push_back(id);
    }
    // Two definitions from the opening writes and sixteen from the loop. Numbering starts at 4, so
    // index 16 holds 4 + 16 = 20.
    ASSERT_EQ(numbers.size(), 18u);
    EXPECT_EQ(numbers[16], 20) << "the 17th distinct definition, in the grown table";
    EXPECT_EQ(left_of_last, 115) << "the last definition's own fields";
  }
}

TEST_F(CvsRecordsTest, ARecordAfterAnOddLengthStartsAtAnEvenOffset) {
  CVSHANDLE stream = CVSHANDLE_NONE;
  ASSERT_EQ(cvsOutStreamCreate(session_, CVS_OUT_MEMORY, 2, FALSE, &stream), 0u);
  const u8 odd = 0x7F;
  ASSERT_EQ(cvsOutStreamWrite(stream, &odd, 1), 0u);
  ASSERT_EQ(cvsWriteParaDef(stream, Definition(1440).data()), 0u);
  const Bytes bytes = Finish(stream);
  // One byte of data, one pad byte, the definition at offset 2 and its reference at offset 72.
  ASSERT_EQ(bytes.size(), 2u + 70u + 4u);
  EXPECT_EQ(bytes[1], 0) << "the pad byte";
  EXPECT_EQ(Word(&bytes[2]), RT_PARADEF);
}

TEST_F(CvsRecordsTest, ARefusedDefinitionLeavesTheStreamWithoutAResult) {
  std::vector<u8> tabs = Definition(1440);
  // Offset 20 holds the low byte of the number of tab stops; the rest of the image stays a valid
  // definition.
  tabs[20] = 21;  // more tab stops than the record holds
  std::vector<u8> other = Definition(1440);
  other[0] = 0x85;  // a text run's signature
  struct Case {
    const char* name;
    const u8* image;
    u32 code;
  };
  const Case cases[] = {
      {"no image", nullptr, gnkCVSErrFailure},
      {"too many tab stops", tabs.data(), gnkCVSErrInvalidData},
      {"not a definition", other.data(), gnkCVSErrInvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVSHANDLE stream = CVSHANDLE_NONE;
    ASSERT_EQ(cvsOutStreamCreate(session_, CVS_OUT_MEMORY, 2, FALSE, &stream), 0u);
    // Gives the stream good contents first, so the test also shows that an error discards what was
    // already written.
    ASSERT_EQ(cvsWriteParaDef(stream, Definition(720).data()), 0u);
    EXPECT_EQ(cvsWriteParaDef(stream, c.image), c.code);
    // The definition is a good one, so the code can only be the one the stream remembers from the
    // refusal.
    EXPECT_EQ(cvsWriteParaDef(stream, Definition(720).data()), c.code) << "the stream stays failed";
    CVSTextDescriptor d{};
    EXPECT_EQ(cvsOutStreamDestroy(stream, &d), c.code);
    EXPECT_EQ(d.data, 0u) << "no result";
  }
  // The image is a bad one too, yet the code is that of the handle: the handle is checked before
  // the image.
  EXPECT_EQ(cvsWriteParaDef(CVSHANDLE_NONE, tabs.data()), gnkCVSErrInvalidHandle);
}

}  // namespace
