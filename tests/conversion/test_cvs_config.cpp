// Configuration selectors: sizes, ranges, renumbering, texts and restore.
#include <cstring>
#include <string>
#include <vector>

#include "conversion/cvscfg.h"
#include "conversion/cvsfile.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

// Sets, queries and restores a session's settings through the public calls, and compares what a
// caller reads back with what the engine stores. Some settings have one numbering for callers and
// another inside, so cvsConfigGet is read beside the public query. Values stay in the session from
// one call to the next, so the order of steps counts: later checks build on earlier sets, and a
// refused set is followed by a query that must still give the old value. Texts also pass through
// the table of the application set, which ties them to that setting and to the locale.
class CvsConfigTest : public CvsSessionTest {
 protected:
  template <typename T>
  u32 Set(u32 selector, const T& value) {
    // The size sent is that of T, so the caller's type has to match the setting: u16{256} for a
    // character set, u32{4} for the alignment. Another width is refused as a wrong buffer size.
    return gnCVSSetConfig(session_, selector, sizeof value, &value);
  }
  template <typename T>
  T Query(u32 selector) {
    // The value starts at zero, so a failed query returns zeros and not leftover memory. The
    // failure itself is reported by the EXPECT, as a function with a result cannot use ASSERT.
    T value{};
    EXPECT_EQ(gnCVSQueryConfig(session_, selector, sizeof value, &value), 0u);
    return value;
  }
  std::string QueryText(u32 selector) {
    // The zero fill keeps the text terminated even when the query fails and writes nothing.
    char text[300] = {};
    EXPECT_EQ(gnCVSQueryConfig(session_, selector, sizeof text, text), 0u);
    return text;
  }
};

struct NumberCase {
  const char* name;
  u32 selector;
  // The size passed to the call, which may differ from the four bytes of value. With size 2 the
  // call reads the first half of value, which is its low word on a little-endian machine.
  u32 size;
  u32 value;
  u32 code;
  u32 queried;  // what a query then returns (when code is 0)
};

TEST_F(CvsConfigTest, NumbersAreCheckedForSizeAndRangeAndRenumbered) {
  // The rows share one session and run in order. "input set 32 keeps 256" needs the row before it,
  // and the check after the loop needs the last accepted alignment to be 3.
  const NumberCase cases[] = {
      {"alignment 2 is stored as 3", gnkCVSSELAlignment, 4, 2, 0, 2},
      {"alignment 3 is stored as 2", gnkCVSSELAlignment, 4, 3, 0, 3},
      {"alignment 5", gnkCVSSELAlignment, 4, 5, gnkCVSErrInvalidData, 0},
      {"alignment of a wrong size", gnkCVSSELAlignment, 2, 1, gnkCVSErrInvalidBufferSize, 0},
      {"JPEG export", gnkCVSSELBitmapExport, 4, 2, 0, 2},
      {"export 3", gnkCVSSELBitmapExport, 4, 3, gnkCVSErrInvalidData, 0},
      {"export 0", gnkCVSSELBitmapExport, 4, 0, gnkCVSErrInvalidData, 0},
      {"markup 2", gnkCVSSELMarkup, 4, 2, 0, 2},
      {"markup 3", gnkCVSSELMarkup, 4, 3, gnkCVSErrInvalidData, 0},
      {"style codes 3", gnkCVSSELStyleCodes, 4, 3, 0, 3},
      {"style codes 4", gnkCVSSELStyleCodes, 4, 4, gnkCVSErrInvalidData, 0},
      {"inbound 33 at 3", gnkCVSSELInbound33, 4, 3, 0, 3},
      {"inbound 52 at 0", gnkCVSSELInbound52, 4, 0, gnkCVSErrInvalidData, 0},
      {"inbound 52 at 5: no picture type", gnkCVSSELInbound52, 4, 5, gnkCVSErrInvalidData, 0},
      {"inbound 52 at 4", gnkCVSSELInbound52, 4, 4, 0, 4},
      {"maximum length takes anything", gnkCVSSELTextLenMax, 4, 60416, 0, 60416},
      {"type word 1", gnkCVSSELTypeWord, 2, 1, 0, 1},
      {"type word 2", gnkCVSSELTypeWord, 2, 2, gnkCVSErrInvalidData, 0},
      {"option 70 of size 4", gnkCVSSELRenderOption70, 4, 1, gnkCVSErrInvalidBufferSize, 0},
      {"platform set is read-only", gnkCVSSELCharSetPlatform, 2, 256, gnkCVSErrInvalidSelector, 0},
      {"selector 37", gnkCVSSELUnimplemented, 4, 0, gnkCVSErrNotImplemented, 0},
      {"unknown selector", 99, 4, 0, gnkCVSErrInvalidSelector, 0},
      {"input set 160", gnkCVSSELCharSetInput, 2, 160, gnkCVSErrNotImplemented, 0},
      {"input set 256", gnkCVSSELCharSetInput, 2, 256, 0, 256},
      {"input set 32 keeps 256", gnkCVSSELCharSetInput, 2, 32, 0, 256},
      {"application set 256", gnkCVSSELCharSetApp, 2, 256, 0, 256},
      {"an unknown set", gnkCVSSELCharSetApp, 2, 9999, gnkCVSErrCharTableUnavailable, 0},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    u32 before = 0;
    // The status is ignored because some rows name selectors that cannot be queried. Both before
    // and after start at 0, so they still compare equal when neither query writes.
    gnCVSQueryConfig(session_, c.selector, 4, &before);
    u32 value = c.value;
    EXPECT_EQ(gnCVSSetConfig(session_, c.selector, c.size, &value), c.code);
    u32 after = 0;
    gnCVSQueryConfig(session_, c.selector, 4, &after);
    // A two-byte setting fills only part of the four-byte variable, so just the low 16 bits are
    // compared with the expected value. After a refusal all 32 bits must match.
    const u32 mask = c.size == 2 || c.selector == gnkCVSSELCharSetApp ||
                             c.selector == gnkCVSSELCharSetInput || c.selector == gnkCVSSELTypeWord
                         ? 0xFFFF : 0xFFFFFFFF;
    if (c.code == 0) {
      EXPECT_EQ(after & mask, c.queried);
    } else {
      EXPECT_EQ(after, before) << "a refused value changes nothing";
    }
  }
  // The last accepted alignment was the caller's 3, as 5 and the wrong size were refused. The
  // public query gives 3 where this read gives 2.
  u32 internal = 0;
  ASSERT_EQ(cvsConfigGet(session_, gnkCVSSELAlignment, &internal, sizeof internal), 0u);
  EXPECT_EQ(internal, 2u) << "the engine reads the internal numbering (caller's 3)";
  EXPECT_EQ(Query<u16>(gnkCVSSELCharSetPlatform), 256);
  // The platform set can be queried, but it can neither be set nor restored to a default.
  EXPECT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELCharSetPlatform), gnkCVSErrNoDefault);
  u16 small = 0;
  // The variable has two bytes and the call is told three, so the size must be refused before
  // anything is written.
  EXPECT_EQ(gnCVSQueryConfig(session_, gnkCVSSELAlignment, 3, &small), gnkCVSErrInvalidBufferSize);
  EXPECT_EQ(gnCVSQueryConfig(CVSHANDLE_NONE, gnkCVSSELAlignment, 4, &internal),
            gnkCVSErrInvalidHandle);
  EXPECT_EQ(gnCVSQueryConfig(session_, gnkCVSSELAlignment, 4, nullptr), gnkCVSErrInvalidParameter);
}

TEST_F(CvsConfigTest, StructuredValuesAreCheckedFieldByField) {
  struct Margins {
    u16 w[6];
  };
  // The refused rows differ in one place each: 5 in the first word, 6 in the second, and a fourth
  // word of 4 below a third of 5. The last two words stay at 1440 in all three.
  EXPECT_EQ(Set(gnkCVSSELPghDefMargins, Margins{{5, 0, 5, 5, 1440, 1440}}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELPghDefMargins, Margins{{0, 6, 5, 5, 1440, 1440}}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELPghDefMargins, Margins{{0, 0, 5, 4, 1440, 1440}}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELPghDefMargins, Margins{{0, 0, 75, 75, 720, 2160}}), 0u);
  EXPECT_EQ(Query<Margins>(gnkCVSSELPghDefMargins).w[5], 2160);

  EXPECT_EQ(Query<CVSFormat66>(gnkCVSSELFormat66).mode, 3u) << "default: caller's 3";
  // Two of the four fields are renumbered on the way in: mode 1 is stored as 0 and colour 9 as 4.
  // The query turns both back, so only the read through cvsConfigGet shows the difference.
  EXPECT_EQ(Set(gnkCVSSELFormat66, CVSFormat66{1, 16, 9, 7}), 0u);
  const CVSFormat66 f = Query<CVSFormat66>(gnkCVSSELFormat66);
  EXPECT_EQ(f.mode, 1u);
  EXPECT_EQ(f.second, 16u);
  EXPECT_EQ(f.colour, 9u) << "colour 9 is stored as 4 and reported as 9";
  EXPECT_EQ(f.last, 7);
  CVSFormat66 stored{};
  ASSERT_EQ(cvsConfigGet(session_, gnkCVSSELFormat66, &stored, sizeof stored), 0u);
  EXPECT_EQ(stored.colour, 4u);
  EXPECT_EQ(stored.mode, 0u);
  // One field is out of range in each row: 9 in second, where 16 passed above, then mode 4, then
  // colour 16.
  EXPECT_EQ(Set(gnkCVSSELFormat66, CVSFormat66{3, 9, 0, 0}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELFormat66, CVSFormat66{4, 0, 0, 0}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELFormat66, CVSFormat66{2, 0, 16, 0}), gnkCVSErrInvalidData);

  struct Eight {
    u32 v[8];
  };
  // The first seven values are the same in both rows, so the last one decides: 9 is refused and 16
  // is taken. One bad value out of eight refuses the whole set.
  EXPECT_EQ(Set(gnkCVSSELColours69, Eight{{0, 1, 2, 3, 4, 5, 6, 9}}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELColours69, Eight{{0, 1, 2, 3, 4, 5, 6, 16}}), 0u);
  EXPECT_EQ(Set(gnkCVSSELColours67, Eight{{0, 1, 2, 3, 4, 5, 6, 8}}), gnkCVSErrInvalidData);
  struct Two {
    u32 v[2];
  };
  // The second word accepts 255 but not 16, so its check is more than an upper limit.
  EXPECT_EQ(Set(gnkCVSSELFormat65, Two{{7, 255}}), 0u);
  EXPECT_EQ(Set(gnkCVSSELFormat65, Two{{8, 0}}), gnkCVSErrInvalidData);
  EXPECT_EQ(Set(gnkCVSSELFormat65, Two{{0, 16}}), gnkCVSErrInvalidData);
}

TEST_F(CvsConfigTest, TextsAreBoundedAndKeptInTheEngineSet) {
  EXPECT_EQ(QueryText(gnkCVSSELLineEnd), "\r\n") << "resource string 0";
  EXPECT_EQ(SetText(gnkCVSSELLineEnd, "\n"), 0u);
  EXPECT_EQ(QueryText(gnkCVSSELLineEnd), "\n");
  EXPECT_EQ(SetText(gnkCVSSELLineEnd, "123456789"), gnkCVSErrInvalidBufferSize)
      << "ten bytes with the terminator";
  // Four characters and the terminator are five bytes, which pass the check on the caller's size.
  // The refusal comes from the length after conversion, so a text is bounded twice.
  EXPECT_EQ(SetText(gnkCVSSELLineEnd, "1234"), gnkCVSErrInvalidBufferSize)
      << "fits the caller's bound but not the 9-byte field in the engine set";
  // Two refused sets lie between this query and the accepted "\n", which must have survived both.
  EXPECT_EQ(QueryText(gnkCVSSELLineEnd), "\n");
  char tiny[2];
  // "\n" and its terminator need two bytes, so a size of 1 is refused and the text is not cut to
  // fit.
  EXPECT_EQ(gnCVSQueryConfig(session_, gnkCVSSELLineEnd, 1, tiny), gnkCVSErrInvalidBufferSize);

  const std::string path = scratch_ + "/";
  EXPECT_EQ(QueryText(gnkCVSSELWorkPath), scratch_);
  EXPECT_EQ(SetText(gnkCVSSELWorkPath, std::string(257, 'a')), gnkCVSErrInvalidBufferSize);
  EXPECT_EQ(QueryText(gnkCVSSELWorkPath), scratch_) << "the old path is kept";

  EXPECT_EQ(SetText(gnkCVSSELCountry, "JP"), 0u);
  EXPECT_EQ(SetText(gnkCVSSELLanguage, "ja"), 0u);
  EXPECT_EQ(QueryText(gnkCVSSELCountry), "JP");
  EXPECT_EQ(SetText(gnkCVSSELCountry, "JPN"), gnkCVSErrInvalidBufferSize);

  // The buffer is filled with 1 so that a field the query leaves unwritten cannot pass as an empty
  // text.
  std::vector<char> back(2200, 1);
  ASSERT_EQ(gnCVSQueryConfig(session_, gnkCVSSELAttributeTexts, 2200, back.data()), 0u);
  // The 2200 bytes are 22 texts of 100 bytes, two to a pair, so pair n starts at 200 * n: pair 8
  // has its texts at 1600 and 1700.
  EXPECT_STREQ(&back[1600], "*") << "pair 8 defaults to resource strings 8 and 11";
  EXPECT_STREQ(&back[1700], "*");
  EXPECT_STREQ(&back[0], "");
  std::vector<char> texts(2200, 0);
  std::strcpy(&texts[0], "<b>");
  std::strcpy(&texts[100], "</b>");
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELAttributeTexts, 2200, texts.data()), 0u);
  ASSERT_EQ(gnCVSQueryConfig(session_, gnkCVSSELAttributeTexts, 2200, back.data()), 0u);
  EXPECT_STREQ(&back[0], "<b>");
  EXPECT_STREQ(&back[100], "</b>");
  EXPECT_STREQ(&back[1600], "") << "the whole table is replaced";
  // No field has a terminator within its 100 bytes, which is enough to refuse the table.
  std::vector<char> unterminated(2200, 'x');
  EXPECT_EQ(gnCVSSetConfig(session_, gnkCVSSELAttributeTexts, 2200, unterminated.data()),
            gnkCVSErrInvalidBufferSize);
  ASSERT_EQ(gnCVSQueryConfig(session_, gnkCVSSELAttributeTexts, 2200, back.data()), 0u);
  EXPECT_STREQ(&back[0], "<b>") << "a failed set leaves the whole table";
}

TEST_F(CvsConfigTest, RestoreBringsBackEveryDefault) {
  // These settings are moved off their defaults first, or the restore would have nothing visible
  // to do.
  ASSERT_EQ(Set(gnkCVSSELAlignment, u32{4}), 0u);
  ASSERT_EQ(Set(gnkCVSSELBitmapExport, u32{2}), 0u);
  ASSERT_EQ(Set(gnkCVSSELCharSetApp, u16{256}), 0u);
  ASSERT_EQ(SetText(gnkCVSSELCountry, "DE"), 0u);
  ASSERT_EQ(SetText(gnkCVSSELLineEnd, "\n"), 0u);
  // Restoring one selector must leave the others alone: the export goes back to 1 while the
  // alignment stays at 4 until everything is restored.
  ASSERT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELBitmapExport), 0u);
  EXPECT_EQ(Query<u32>(gnkCVSSELBitmapExport), 1u);
  EXPECT_EQ(Query<u32>(gnkCVSSELAlignment), 4u);
  ASSERT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELAll), 0u);
  EXPECT_EQ(Query<u32>(gnkCVSSELAlignment), 0u);
  EXPECT_EQ(Query<u16>(gnkCVSSELCharSetApp), 31);
  EXPECT_EQ(Query<u16>(gnkCVSSELCharSetInput), 256);
  EXPECT_EQ(QueryText(gnkCVSSELCountry), "US");
  EXPECT_EQ(QueryText(gnkCVSSELLanguage), "**");
  EXPECT_EQ(QueryText(gnkCVSSELLineEnd), "\r\n");
  // The default work path is empty, so a full restore also drops a path set earlier in the
  // session.
  EXPECT_EQ(QueryText(gnkCVSSELWorkPath), "");
  struct Margins {
    u16 w[6];
  };
  const Margins m = Query<Margins>(gnkCVSSELPghDefMargins);
  const u16 expected[6] = {2, 2, 75, 80, 1440, 1440};
  // Six u16 values leave no padding in the struct, so comparing the bytes compares the values.
  EXPECT_EQ(std::memcmp(m.w, expected, sizeof expected), 0);
  EXPECT_EQ(Query<u32>(gnkCVSSELInbound33), 3u);
  EXPECT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELUnimplemented), gnkCVSErrNotImplemented);
  EXPECT_EQ(gnCVSSetDefaultConfig(session_, 99), gnkCVSErrInvalidSelector);
  EXPECT_EQ(gnCVSSetDefaultConfig(CVSHANDLE_NONE, gnkCVSSELAll), gnkCVSErrInvalidHandle);
}

}  // namespace

namespace {

// Texts of the settings pass through the application set's table. The locale's tables are
// kept while the same locale and set are set again; every real change of either must still
// reach the table a text then passes through.
TEST_F(CvsConfigTest, TextsFollowTheApplicationSetAcrossRestoresAndRepeatedSettings) {
  const std::string e_acute = "\xE9";
  // The set and the locale come first, because the text is converted with the table they select,
  // both when it is set and when it is read back.
  auto round_trip = [&](u16 set) {
    EXPECT_EQ(Set(gnkCVSSELCharSetApp, set), 0u);
    EXPECT_EQ(SetText(gnkCVSSELCountry, "US"), 0u);
    EXPECT_EQ(SetText(gnkCVSSELLanguage, "en"), 0u);
    // The status is not checked. Should a set refuse the byte, the query returns the line end
    // already in force, which is why a restore comes before each call with 31.
    SetText(gnkCVSSELLineEnd, e_acute);
    return QueryText(gnkCVSSELLineEnd);
  };
  ASSERT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELAll), 0u);
  // Both results are recorded before the loop, and each later pass must reproduce them.
  const std::string ascii = round_trip(31);
  const std::string platform = round_trip(256);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELAll), 0u);
    EXPECT_EQ(round_trip(31), ascii);
    EXPECT_EQ(round_trip(256), platform);
    // The restore puts the application set back to 31, so the first call below is a real change to
    // 256. The second sets the same values again and must give the same text.
    ASSERT_EQ(gnCVSSetDefaultConfig(session_, gnkCVSSELAll), 0u);
    EXPECT_EQ(round_trip(256), platform);
    EXPECT_EQ(round_trip(256), platform);
  }
  EXPECT_NE(ascii, platform) << "the two sets must tell apart for this to prove anything";
}

}  // namespace
