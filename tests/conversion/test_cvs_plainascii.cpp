// Plain ASCII text by its own road: the records are those of the general converter, byte for
// byte, and the road is taken only for the texts and settings it is made for.
#include <string>
#include <vector>

#include "conversion/cvscfg.h"
#include "conversion/cvsplainascii.h"
#include "tests/conversion/cvs_inbound_fixture.h"

namespace {

// Converts a text twice in one session, with the ASCII road switched off and then on, and expects
// the same bytes and the same decoded records. Equal output alone would also come from a road that
// refused the text, so a direct call to the road first reports through its flag whether it took
// it. The road switch and the shortcut switch take no session: they are shared state, and whoever
// turns one off has to turn it on again. The tests vary one thing at a time (text, flags, line
// end, character set, session setting) against the settings made in SetUp, and a test that changes
// a setting puts it back before its next case.
class CvsPlainAsciiTest : public CvsSessionTest {
 protected:
  void SetUp() override {
    CvsSessionTest::SetUp();
    SetFixtureSettings();
  }
  // Also called after a selector has gone back to its default, so that the next case starts from
  // these margins and both inbound selectors at 0 rather than from the engine's own defaults.
  void SetFixtureSettings() {
    const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
    ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELPghDefMargins, sizeof margins, margins), 0u);
    SetU32(gnkCVSSELInbound32, 0);
    SetU32(gnkCVSSELInbound33, 0);
  }
  // The road switch outlives the session, so it is set on here for whatever test runs next in the
  // process.
  void TearDown() override {
    cvsSetAsciiTextRoad(true);
    CvsSessionTest::TearDown();
  }
  // A failed ASSERT in a void helper leaves only the helper: the test goes on, marked as failed.
  void SetU32(u32 selector, u32 value) {
    ASSERT_EQ(gnCVSSetConfig(session_, selector, 4, &value), 0u);
  }
  void SetLineEnd(const std::string& text) { ASSERT_EQ(SetText(gnkCVSSELLineEnd, text), 0u); }
  // Only the character set varies between callers. Part type, style number and name stay fixed, so
  // a change in what the road accepts comes from the set.
  static CVSStyleRecord Style(u16 set = 31) {
    return InStyle(gnkCVSPartText, set, gnkCVSStyleOpeningParagraph, "non-mime text body");
  }
  // Leaves the road switched on whatever `road` was, so a caller can convert either way in any
  // order. An error code is recorded without stopping, and the bytes are returned for comparison.
  InBytes Convert(const std::string& text, u32 flags, bool road, const CVSStyleRecord& style) {
    cvsSetAsciiTextRoad(road);
    u32 code = 0;
    InBytes bytes = InConvertText(session_, text, style, flags, &code);
    cvsSetAsciiTextRoad(true);
    EXPECT_EQ(code, 0u);
    return bytes;
  }
  // Calls the road itself, not the converter that falls back from it. A refusal is not an error:
  // the code is 0 either way and only `taken` tells. The descriptor holds the address of `text`,
  // which must live until the call returns.
  bool Taken(const std::string& text, u32 flags, const CVSStyleRecord& style) {
    const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(text.size()),
                                  reinterpret_cast<std::uintptr_t>(text.data())};
    CVSTextDescriptor produced{};
    bool taken = false;
    EXPECT_EQ(cvsAsciiTextToRichText(session_, &input, &style, flags, CVS_OUT_MEMORY, &taken,
                                     &produced),
              0u);
    // With memory output `data` is a memory handle owned by the caller. It starts at 0, so a
    // refusal that produces nothing leaves nothing to free.
    if (produced.data != 0) cvsMemFree(static_cast<CMHANDLE>(produced.data));
    return taken;
  }
  // Both roads give the same bytes; the ASCII road is taken when `taken`.
  void ExpectSameOnBothRoads(const std::string& text, bool taken, u32 flags,
                             const CVSStyleRecord& style) {
    EXPECT_EQ(Taken(text, flags, style), taken);
    const InBytes general = Convert(text, flags, false, style);
    const InBytes ascii = Convert(text, flags, true, style);
    EXPECT_EQ(ascii, general);
    // Adds nothing when the bytes agree; when they differ it shows the difference as records
    // instead of raw bytes.
    EXPECT_EQ(InRecords(ascii), InRecords(general));
  }
};

std::string Words(std::size_t length) {
  std::string out;
  // Both pieces are six characters long and the result is cut to the exact length, if need be
  // inside a word: Words(10) is "Word. word", while Words(12) ends in a blank.
  for (std::size_t i = 0; out.size() < length; ++i) out += (i % 7 == 0) ? "Word. " : "words ";
  out.resize(length);
  return out;
}

// Lines of `columns` characters, an empty line after every `paragraph` lines (0: none).
std::string Lines(std::size_t count, std::size_t columns, std::size_t paragraph,
                  const std::string& end) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += Words(columns) + end;
    // For 58 lines and a paragraph of 9, i = 8, 17, 26, 35, 44 and 53 get a second line end. With
    // 70 columns and CR LF that makes 58 * 72 + 12 = 4188 bytes.
    if (paragraph != 0 && i % paragraph == paragraph - 1) out += end;
  }
  return out;
}

struct TextCase {
  const char* name;
  std::string text;
  bool taken;  // with CR LF line ends and the working text in memory
};

// The NUL case passes its length, since a string built from the bare literal would stop at the
// zero byte. "\x01" and "b" are separate literals because a hex escape would swallow the b as
// another digit. The long cases enclose the line limit: 1990 lines with 3 empty ones between them
// are still taken, 2100 are not.
std::vector<TextCase> TextCases() {
  return {
      {"lines and a paragraph", "a\r\nb\r\n\r\nc", true},
      {"a 4 KB message", Lines(58, 70, 9, "\r\n"), true},
      {"a line past the run limit, cut at words", Words(3000) + "\r\nend", true},
      {"one word past the run limit", std::string(1300, 'x') + "\r\n", true},
      {"a run that ends at a line break", std::string(511, 'y') + "\r\n" + Words(600), true},
      {"tabs", "a\tb\t\r\n\tc\t\t", true},
      {"trailing blanks", "a   \r\nb \t \r\n   \r\n  x  ", true},
      {"only blanks", "   ", true},
      {"empty lines only", "\r\n\r\n\r\n", true},
      {"empty lines at the start", "\r\n\r\nabc", true},
      {"a last line without its line end", "abc\r\ndef", true},
      {"a paragraph past the split limits", Lines(1900, 76, 0, "\r\n"), true},
      {"long paragraphs with empty lines", Lines(1990, 70, 600, "\r\n"), true},
      {"more lines than one block", Lines(2100, 10, 0, "\r\n"), false},
      {"a lone LF", "a\nb", false},
      {"a lone CR", "a\rb\r\n", false},
      {"CR CR LF", "a\r\r\nb", false},
      {"a text ending in CR", "abc\r", false},
      {"an 8-bit byte", "caf\xE9\r\n", false},
      {"a control byte", "a\x01" "b", false},
      {"DEL", "a\x7F" "b", false},
      {"NUL", std::string("a\0b\r\n", 5), false},
      {"empty", "", false},
  };
}

TEST_F(CvsPlainAsciiTest, TextsGiveTheGeneralRoadsRecords) {
  struct Flags {
    u32 flags;
    // False for the flags that let the output go to a file; no text is taken with those.
    bool memory;
  };
  const Flags flag_sets[] = {{gnkCVSConvNoPartHeader, true},
                             {0, true},
                             {gnkCVSConvMaySpill, false},
                             {gnkCVSConvToFile, false}};
  for (const TextCase& c : TextCases()) {
    for (const Flags& f : flag_sets) {
      SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(f.flags));
      // Both the text and the flags must suit the road. "tabs" with gnkCVSConvToFile is expected
      // to be refused, and the bytes are compared all the same.
      ExpectSameOnBothRoads(c.text, c.taken && f.memory, f.flags, Style());
    }
  }
}

TEST_F(CvsPlainAsciiTest, OtherLineEndsAndSetsGiveTheSameRecords) {
  struct Case {
    const char* name;
    std::string line_end;
    std::string text;
    u16 set;
    bool taken;
  };
  // What counts as a stray control byte depends on the line end set: "a\r\nb" is refused under LF
  // because its CR is then left over. Under LF CR, "a\n\rb\n\r\n\rc" reads as a, b, an empty line
  // and c.
  const Case cases[] = {
      {"LF line ends", "\n", "a\nb\n\nc  \n", 31, true},
      {"LF line ends, a CR in the text", "\n", "a\r\nb", 31, false},
      {"CR line ends", "\r", "a\rb\r\rc", 31, true},
      {"LF CR line ends", "\n\r", "a\n\rb\n\r\n\rc", 31, true},
      {"a printable line end", "|", "a|b", 31, false},
      {"the platform set", "\r\n", "a\r\nb\r\n\r\nc", CVS_SET_QMCS, true},
      {"Unicode in", "\r\n", std::string("a\0\r\0\n\0", 6), CVS_SET_UNICODE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, so no line end carries over from the case before.
    SetLineEnd(c.line_end);
    ExpectSameOnBothRoads(c.text, c.taken, gnkCVSConvNoPartHeader, Style(c.set));
  }
}

TEST_F(CvsPlainAsciiTest, SettingsThatNeedTheGeneralRoadTurnItOff) {
  struct Case {
    const char* name;
    u32 selector;
    u32 value;
    u32 flags;
  };
  const Case cases[] = {
      {"line mode 1", gnkCVSSELInbound32, 1, gnkCVSConvNoPartHeader},
      {"grouping 1", gnkCVSSELInbound33, 1, gnkCVSConvNoPartHeader},
      {"grouping 3", gnkCVSSELInbound33, 3, gnkCVSConvNoPartHeader},
      {"style codes 1", gnkCVSSELStyleCodes, 1, gnkCVSConvNoPartHeader},
      {"relative indentation", gnkCVSSELInbound33, 0,
       gnkCVSConvNoPartHeader | gnkCVSConvRelativeIndent},
  };
  // Printable ASCII with CR LF line ends, the kind of text the road takes under the fixture's
  // settings, so a refusal points to the setting or the flag.
  const std::string text = "  a^C12 b\r\n  Sentence one.  Two\r\n\r\n   c";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetU32(c.selector, c.value);
    ExpectSameOnBothRoads(text, false, c.flags, Style());
    // Keeps the cases apart: only one setting is away from 0 at a time. The last case changes
    // nothing but the flag.
    SetU32(c.selector, 0);
  }
}

// The road keeps what it read of the settings between calls: a setting changed after a text
// was converted shows in the next one's records as on the general road.
TEST_F(CvsPlainAsciiTest, ASettingChangedBetweenTwoTextsShowsInTheNextOnesRecords) {
  struct Case {
    const char* name;
    u32 selector;
    // Raw bytes, because the widths differ: twelve for the margins, four for the others, low byte
    // first.
    std::vector<u8> value;
    bool taken;
  };
  const u16 margins[6] = {0, 0, 75, 75, 720, 360};
  const u8* m = reinterpret_cast<const u8*>(margins);
  const Case cases[] = {
      {"margins", gnkCVSSELPghDefMargins, std::vector<u8>(m, m + sizeof margins), true},
      {"alignment", gnkCVSSELAlignment, {2, 0, 0, 0}, true},
      {"line mode", gnkCVSSELInbound32, {1, 0, 0, 0}, false},
      {"line end", gnkCVSSELLineEnd, {'\n', 0, 0, 0}, false},
  };
  const std::string text = Lines(6, 50, 3, "\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the setting changes. It makes the road read and keep the old settings,
    // without which a stale copy could not show.
    const InBytes before = Convert(text, 0, true, Style());
    ASSERT_EQ(gnCVSSetConfig(session_, c.selector, static_cast<u32>(c.value.size()),
                             c.value.data()),
              0u);
    ExpectSameOnBothRoads(text, c.taken, 0, Style());
    if (c.taken) {
      // Proves that the new setting reaches the records at all; agreement between the roads would
      // also hold if both ignored it.
      EXPECT_NE(Convert(text, 0, true, Style()), before);
    }
    // The default comes first because SetFixtureSettings does not touch the alignment or the line
    // end; it then restores the margins and the inbound selectors.
    ASSERT_EQ(gnCVSSetDefaultConfig(session_, c.selector), 0u);
    SetFixtureSettings();
  }
}

TEST_F(CvsPlainAsciiTest, AnUnknownSetOrAllShortcutsOffTakeTheGeneralRoad) {
  EXPECT_FALSE(Taken("a\r\nb", gnkCVSConvNoPartHeader, Style(1)));
  cvsSetShortcuts(false);
  EXPECT_FALSE(Taken("a\r\nb", gnkCVSConvNoPartHeader, Style()));
  // Reached even when a check above fails, since EXPECT does not leave the test. The last check
  // shows that the switch caused the refusal, not the text.
  cvsSetShortcuts(true);
  EXPECT_TRUE(Taken("a\r\nb", gnkCVSConvNoPartHeader, Style()));
}

// A text handed over in pieces, a CR LF split between two of them, as inxlat does with a long
// body: each piece converts alike on both roads.
TEST_F(CvsPlainAsciiTest, PiecesSplitInsideALineEndGiveTheSameRecords) {
  const std::string text = Lines(40, 70, 5, "\r\n");
  // Falls between CR and LF. Five lines and an empty one take 362 bytes, so the first CR LF from
  // 1000 on is at 1010 and the cut at 1011: one piece ends in a lone CR, the next starts with a
  // lone LF, and the road refuses both.
  const std::size_t cut = text.find("\r\n", 1000) + 1;
  const std::string pieces[] = {text.substr(0, cut), text.substr(cut)};
  u32 flags = 0;
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(piece.substr(0, 20));
    ExpectSameOnBothRoads(piece, false, flags, Style());
    // The first piece converts with flags 0, the one after it as a continuation without a part
    // header.
    flags = gnkCVSConvNoPartHeader;
  }
}

}  // namespace
