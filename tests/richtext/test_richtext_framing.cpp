// Record framing: the three header forms, the pad byte, refusal of short and lying records.
#include <gtest/gtest.h>

#include "tests/richtext/richtext_bytes.h"

using namespace rttest;

namespace {

// The high byte of the first little-endian word picks the form: 0x00 means a 6-byte header with a
// 32-bit length, 0xFF a 4-byte header with a 16-bit length, and anything between is the length
// itself. That is why the byte form stops at 254 and why its signature may be 0x00 or 0xFF without
// being mistaken for another form.
TEST(RichTextFraming, EachHeaderFormGivesItsSignatureLengthAndStep) {
  struct Case {
    const char* name;
    Bytes bytes;
    u16 signature;
    u8 header;
    // The length counts the header but not the pad: the text run is 4 header bytes, 4 font bytes
    // and 5 characters, so 13.
    u32 length;
    u32 step;  // where the next record starts
  } cases[] = {
      // The word 0x0581: byte form, signature 0x81, length 5, a pad, the next record at 6.
      {"byte form, odd", Cat({{0x81, 0x05, 1, 2, 3, 0}, {0x81, 0x02}}), 0x81, 2, 5, 6},
      {"byte form, signature 0", {0x00, 0x03, 9, 0}, 0x00, 2, 3, 4},
      {"byte form, longest", Cat({{0xFF, 0xFE}, Zeros(252)}), 0xFF, 2, 254, 254},
      {"long form 0x0094", Long(0x94, Zeros(4)), 0x94, 6, 10, 10},
      {"long form, odd unknown", Cat({Long(0x42, {1}), {0}}), 0x42, 6, 7, 8},
      {"word form 0xFF93", Word(0xFF93, Zeros(14)), 0xFF93, 4, 18, 18},
      {"word form 0xFFFE", Word(0xFFFE, {}), 0xFFFE, 4, 4, 4},
      {"odd text run at the end, no pad", Word(0xFF85, Cat({U16s({1, 0x0A00}), Str("Hello")})),
       0xFF85, 4, 13, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTREADER r;
    ASSERT_EQ(RTReaderInit(&r, c.bytes.data(), static_cast<u32>(c.bytes.size()), 0), RT_OK);
    RTRECORD rec{};
    // Starts as true so that the check below proves the reader cleared it.
    bool end = true;
    ASSERT_EQ(RTReadRecord(&r, &rec, &end), RT_OK) << RTReaderError(r);
    ASSERT_FALSE(end);
    EXPECT_EQ(rec.signature, c.signature);
    EXPECT_EQ(rec.header_size, c.header);
    EXPECT_EQ(rec.length, c.length);
    EXPECT_EQ(rec.step, c.step);
    EXPECT_EQ(rec.offset, 0u);
    // The position moves by the step, not the length. An odd record takes its pad along, 5
    // becoming 6, but the 13-byte run that ends the input stays at 13, as there is no pad byte to
    // skip.
    EXPECT_EQ(r.pos, c.step);
  }
  // The record after the padded one is read from offset 6.
  const Walk w = ReadAll(cases[0].bytes);
  // These must be asserts, because the second record is indexed next.
  ASSERT_EQ(w.status, RT_OK);
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_EQ(w.records[1].offset, 6u);
  EXPECT_EQ(w.records[1].length, 2u);
}

// The form follows from the signature and, for an unknown low signature, from the total size. A
// 252-byte body plus 2 is 254 and still fits the byte form; 253 bytes would need 255, so the long
// form is taken: 253 + 6 = 259, stored as 03 01 00 00, with a pad making 260. A signature tied to
// one form does not move to a larger one when the body is too big; 65532 + 4 = 65536 is refused in
// the word form.
TEST(RichTextFraming, WriterChoosesTheFormAndPadsOddRecords) {
  struct Case {
    const char* name;
    u16 signature;
    u32 body;
    RTSTATUS status;
    // Holds the complete header, as the length check further down uses its size as the header
    // size. It is empty for a refused record.
    Bytes header;      // the first bytes written
    std::size_t size;  // bytes written, pad included
  } cases[] = {
      {"paragraph", RT_PARAGRAPH, 0, RT_OK, {0x81, 0x02}, 2},
      {"odd byte form gets a pad", RT_PARAGRAPH, 3, RT_OK, {0x81, 0x05}, 6},
      {"unknown, 254 bytes: byte form", 0x42, 252, RT_OK, {0x42, 0xFE}, 254},
      {"unknown, 255 bytes: long form", 0x42, 253, RT_OK, {0x42, 0x00, 0x03, 0x01, 0, 0}, 260},
      {"word form", 0xFF77, 4, RT_OK, {0x77, 0xFF, 0x08, 0x00}, 8},
      {"long form by signature", 0x97, 3, RT_OK, {0x97, 0x00, 0x09, 0, 0, 0}, 10},
      {"no such signature", 0x0100, 0, RT_FAILURE, {}, 0},
      {"byte-form signature over 254", RT_TABLE_END, 300, RT_FAILURE, {}, 0},
      {"word form over 65535", 0xFF77, 65532, RT_FAILURE, {}, 0},
      {"a defined record that lies", RT_PARADEF_REF, 0, RT_INVALID_DATA, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTWRITER w;
    const Bytes body(c.body, 0);
    EXPECT_EQ(RTWriteRecord(&w, c.signature, body.data(), c.body), c.status);
    ASSERT_EQ(w.bytes.size(), c.size);
    // The size assert above keeps this slice inside the buffer; for a refused record both sides
    // are empty.
    EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.begin() + static_cast<long>(c.header.size())),
              c.header);
    // A plain paragraph would succeed on a fresh writer, so getting the earlier status back shows
    // that the writer remembers its first failure.
    if (c.status != RT_OK) {
      // The failure sticks.
      EXPECT_EQ(RTWriteParagraph(&w), c.status);
      EXPECT_TRUE(w.bytes.empty());
      continue;
    }
    // The running count includes the pad, unlike the length stored in the record.
    EXPECT_EQ(w.written, c.size);
    const Walk read = ReadAll(w.bytes);
    ASSERT_EQ(read.status, RT_OK) << read.error;
    ASSERT_EQ(read.records.size(), 1u);
    EXPECT_EQ(read.records[0].length, c.body + c.header.size());
    // True only where a pad was added: a 3-byte body gives 2 + 3 = 5, and 6 bytes are written.
    if (c.size % 2 == 0 && (c.body + c.header.size()) % 2 == 1) {
      EXPECT_EQ(w.bytes.back(), 0);
    }
  }
}

// Two statuses are kept apart: RT_TRUNCATED when the input ends before the header or the claimed
// length does, RT_INVALID_DATA when the record is all there but contradicts itself. The
// contradictions include inner counts, such as a choice label claiming 40 bytes where two remain.
TEST(RichTextFraming, ShortAndLyingRecordsAreRefusedAndNeverReadPast) {
  // Fills the 36-byte text field to its last byte, leaving no room for the NUL. The record is
  // otherwise complete at 2 + 42 = 44 bytes, so the missing NUL is the only ground for refusal.
  const Bytes item_text_full = Cat({{0}, Zeros(3), U16s({5}), Bytes(36, 'x')});
  // Long enough to get past the length check, so the refusal comes from the tab count. Body index
  // 16 is record offset 20 once the 4-byte header is added.
  Bytes paradef = Zeros(66);
  paradef[16] = 21;  // tab count at +20
  // 894 bytes are 298 whole triplets, so the table fails on its number of colours and not on a
  // broken triplet. With the 6-byte header the record has 900 bytes.
  Bytes colours900 = Long(RT_BITMAP_COLOURS, Zeros(894));
  struct Case {
    const char* name;
    Bytes bytes;
    RTSTATUS status;
    // A fragment of the expected error text. It tells apart cases that share a status, so
    // rewording a reader message can break a row here.
    const char* reason;
  } cases[] = {
      {"one byte", {0x81}, RT_TRUNCATED, "past the end"},
      {"long header cut short", {0x94, 0x00, 0x0A, 0x00}, RT_TRUNCATED, "past the end"},
      {"4 GB length", Cat({{0x94, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, Zeros(8)}), RT_TRUNCATED,
       "past the end"},
      {"record longer than the input", {0x81, 0x08, 0, 0}, RT_TRUNCATED, "past the end"},
      {"byte length below its header", {0x81, 0x01}, RT_INVALID_DATA, "below its header"},
      {"word length below its header", Word(RT_TEXT, {}, -2), RT_INVALID_DATA, "below its header"},
      {"10-byte item record", Byte(0xA6, Zeros(8)), RT_INVALID_DATA, "shorter than its fields"},
      {"item text without NUL", Byte(0xA6, item_text_full), RT_INVALID_DATA, "without its NUL"},
      {"item extra word missing", Byte(0xA6, Cat({{1}, Zeros(41)})), RT_INVALID_DATA, "extra"},
      {"paragraph in the long form", Long(RT_PARAGRAPH, {}), RT_INVALID_DATA, "wrong header form"},
      {"definition reference without its id", Byte(0x83, {}), RT_INVALID_DATA, "shorter"},
      {"definition of 60 bytes", Word(RT_PARADEF, Zeros(56)), RT_INVALID_DATA, "shorter"},
      {"21 tab stops", Word(RT_PARADEF, paradef), RT_INVALID_DATA, "tab stops"},
      {"table begin of 12 bytes", Byte(0xA3, Zeros(10)), RT_INVALID_DATA, "shorter"},
      {"cell of 12 bytes", Byte(0xA4, Zeros(10)), RT_INVALID_DATA, "shorter"},
      {"choice states past the record",
       Word(RT_CHOICE_LIST, Cat({Zeros(4), U16s({9, 0}), {'1', '0'}})), RT_INVALID_DATA, "states"},
      {"choice with fewer labels",
       Word(RT_CHOICE_LIST, Cat({Zeros(4), U16s({2, 0}), {'1', '0'}, U16s({1, 1}), {'a'}})),
       RT_INVALID_DATA, "fewer labels"},
      {"choice label lengths lie",
       Word(RT_CHOICE_LIST, Cat({Zeros(4), U16s({1, 0}), {'1'}, U16s({1, 40}), {'a', 'b'}})),
       RT_INVALID_DATA, "labels run past"},
      {"region data past the record",
       Word(RT_REGION, Cat({U16s({1}), Zeros(4), U16s({20}), {'a', 0}})), RT_INVALID_DATA,
       "past the record"},
      {"region text without NUL",
       Word(RT_REGION, Cat({U16s({1}), Zeros(4), U16s({2}), {'a', 'b'}})), RT_INVALID_DATA,
       "without its NUL"},
      {"attachment with one name",
       Word(RT_ATTACHMENT, Cat({U16s({0}), Zeros(4), U16s({2}), {'a', 0}})), RT_INVALID_DATA,
       "two names"},
      {"file region with one name",
       Word(RT_REGION, Cat({U16s({4}), Zeros(4), U16s({2}), {'a', 0}})), RT_INVALID_DATA,
       "two names"},
      {"link text without NUL", Word(RT_LINK_TEXT, Cat({U16s({0}), {'a', 'b'}})), RT_INVALID_DATA,
       "without its NUL"},
      {"bitmap of 24 bits", Long(RT_BITMAP, Cat({Zeros(16), U16s({10, 2, 24, 3, 8, 1, 0, 0})})),
       RT_INVALID_DATA, "depth"},
      {"bitmap without pixels", Long(RT_BITMAP, Cat({Zeros(16), U16s({0, 2, 1, 1, 1, 1, 0, 0})})),
       RT_INVALID_DATA, "without pixels"},
      {"900-byte colour table", colours900, RT_INVALID_DATA, "over 256"},
      {"colour table of broken triplets", Long(RT_BITMAP_COLOURS, Zeros(4)), RT_INVALID_DATA,
       "whole number"},
      {"segment data past the record",
       Long(RT_BITMAP_SEGMENT, Cat({Zeros(8), U16s({1, 9}), {0xC1, 0}})), RT_INVALID_DATA,
       "past the record"},
      {"picture without its reserved bytes", Long(RT_PICTURE, {1, 2}), RT_INVALID_DATA, "shorter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good record first: the refusal names the offset of the bad one.
    const Bytes bytes = Cat({{0x81, 0x02}, c.bytes});
    // Exactly the bytes on the heap, so a sanitizer sees any read past them.
    const Walk w = ReadAll(bytes);
    EXPECT_EQ(w.status, c.status);
    // The good paragraph is counted and the refused record is not added.
    EXPECT_EQ(w.records.size(), 1u);
    EXPECT_NE(w.error.find("offset 2: "), std::string::npos) << w.error;
    EXPECT_NE(w.error.find(c.reason), std::string::npos) << w.error;
  }
}

// The first record claims length 1, less than its own 2-byte header. A valid paragraph follows at
// offset 2, yet the second read repeats the error and does not resume there.
TEST(RichTextFraming, ARefusedStreamStaysRefused) {
  const Bytes bytes{0x81, 0x01, 0x81, 0x02};
  RTREADER r;
  ASSERT_EQ(RTReaderInit(&r, bytes.data(), 4, 0), RT_OK);
  RTRECORD rec{};
  bool end = false;
  EXPECT_EQ(RTReadRecord(&r, &rec, &end), RT_INVALID_DATA);
  EXPECT_EQ(RTReadRecord(&r, &rec, &end), RT_INVALID_DATA);
  // A failure is not reported as the end of the input, so callers must check the status before the
  // flag.
  EXPECT_FALSE(end);
  // No record was read successfully, so there is none to give back.
  EXPECT_EQ(RTUnreadRecord(&r), RT_FAILURE);
}

TEST(RichTextFraming, TheLastRecordCanBeGivenBackOnce) {
  // A 2-byte paragraph, then a 4-byte definition reference at offset 2 that carries id 4.
  const Bytes bytes = Cat({{0x81, 0x02}, {0x83, 0x04, 0x04, 0x00}});
  RTREADER r;
  ASSERT_EQ(RTReaderInit(&r, bytes.data(), static_cast<u32>(bytes.size()), 0), RT_OK);
  RTRECORD first{}, second{}, again{};
  bool end = false;
  EXPECT_EQ(RTUnreadRecord(&r), RT_FAILURE);  // nothing read yet
  ASSERT_EQ(RTReadRecord(&r, &first, &end), RT_OK);
  ASSERT_EQ(RTReadRecord(&r, &second, &end), RT_OK);
  ASSERT_EQ(RTUnreadRecord(&r), RT_OK);
  // The reader remembers one record only; a second step back, to the paragraph, is refused.
  EXPECT_EQ(RTUnreadRecord(&r), RT_FAILURE);
  ASSERT_EQ(RTReadRecord(&r, &again, &end), RT_OK);
  EXPECT_EQ(again.offset, second.offset);
  EXPECT_EQ(again.signature, RT_PARADEF_REF);
  // The record given back is consumed again by now, so this read finds the end and still returns
  // RT_OK.
  ASSERT_EQ(RTReadRecord(&r, &again, &end), RT_OK);
  EXPECT_TRUE(end);
  EXPECT_EQ(RTUnreadRecord(&r), RT_FAILURE);  // the end gives nothing back
}

// The value opens with the word 0x0001, so the first record sits at offset 2. It has length 5 and
// a pad at offset 7, which puts the next record at 8.
TEST(RichTextFraming, AnItemValueStartsWithItsTypeWord) {
  const Bytes value{0x01, 0x00, 0x81, 0x05, 0, 0, 0, 0, 0x81, 0x02};
  const Walk w = ReadAll(value, RT_READ_ITEM_VALUE);
  ASSERT_EQ(w.status, RT_OK) << w.error;
  ASSERT_EQ(w.records.size(), 2u);
  EXPECT_EQ(w.records[0].offset, 2u);
  EXPECT_EQ(w.records[0].step, 6u);  // the parity counts from the value's start
  EXPECT_EQ(w.records[1].offset, 8u);
  // The type word here is 0x0500, which is refused although a valid record follows it.
  EXPECT_EQ(ReadAll(Bytes{0x00, 0x05, 0x81, 0x02}, RT_READ_ITEM_VALUE).status, RT_INVALID_DATA);
  // A single byte cannot hold the type word. This counts as invalid data, not as truncation.
  EXPECT_EQ(ReadAll(Bytes{0x01}, RT_READ_ITEM_VALUE).status, RT_INVALID_DATA);
}

TEST(RichTextFraming, AFileReaderChecksTheLengthAgainstTheFileBeforeTakingIt) {
  // Six bytes in the buffer; the file has 100 bytes left, the record claims 4 GB.
  const u8 head[] = {0x94, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  RTHEADER h{};
  EXPECT_EQ(RTDecodeHeader(head, 6, 100, &h), RT_TRUNCATED);
  // The claimed length equals what is left, and an exact fit is accepted. Only the header is
  // decoded, so the body need not be in the buffer.
  EXPECT_EQ(RTDecodeHeader(head, 6, 0xFFFFFFFFull, &h), RT_OK);
  EXPECT_EQ(h.length, 0xFFFFFFFFu);
  EXPECT_EQ(RTDecodeHeader(head, 4, 100, &h), RT_TRUNCATED);  // the header itself is cut
}

}  // namespace
