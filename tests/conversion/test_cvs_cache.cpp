// The charset table cache of a session: slots, uses and users, eviction, locale, retries.
#include <vector>

#include "conversion/cvsnls.h"
#include "platform/charset/charset.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

// Gets and releases charset tables through a live session, then copies the cache's slots to check
// what those calls left in the counts, the order and the size. Each table got has to be released,
// because a slot with users is not open to eviction and a leftover hold changes what the next get
// does. The loader is not set per session, so the test that swaps it puts it back itself. Later
// tests use held tables as arguments to convert runs, find words and count characters. The status
// mapping needs no session and runs without the fixture.
class CvsCacheTest : public CvsSessionTest {
 protected:
  // A copy of the cache's used slots and its allocated count.
  std::vector<CVSCacheSlot> Slots(u16* allocated = nullptr) {
    // Two locks nest here: the cache part first, then the memory of its slot array, and they are
    // undone in reverse. The checks are EXPECT rather than ASSERT because an ASSERT cannot be used
    // in a function that returns a value.
    CVSHANDLE handle = CVSHANDLE_NONE;
    void* address = nullptr;
    EXPECT_EQ(cvsSessionLockPart(session_, CVS_TAG_CHARCACHE, CVS_LOCK_EXCLUSIVE, &handle,
                                 &address), 0u);
    auto* cache = static_cast<CVSCharCache*>(address);
    void* slots = nullptr;
    EXPECT_EQ(cvsMemLock(cache->slots, &slots), 0u);
    // The copy ends at used, not at allocated, so its size is the number of slots in use. Being a
    // copy, it can be read after the unlock and compared with a later state of the cache.
    std::vector<CVSCacheSlot> copy(static_cast<CVSCacheSlot*>(slots),
                                   static_cast<CVSCacheSlot*>(slots) + cache->used);
    if (allocated != nullptr) *allocated = cache->allocated;
    cvsMemUnlock(cache->slots);
    cvsObjUnlock(handle, address);
    return copy;
  }
  // The result points into the vector passed in, so that vector must outlive it. Null means that
  // no used slot has the set.
  const CVSCacheSlot* Find(const std::vector<CVSCacheSlot>& slots, u16 set) {
    for (const CVSCacheSlot& s : slots) {
      // A slot keeps its set as i16. Without the cast, a set above 32767 would be negative in the
      // slot and positive in the argument, and the two would never match.
      if (s.set == static_cast<i16>(set)) return &s;
    }
    return nullptr;
  }
};

TEST_F(CvsCacheTest, TheSameSetIsOneTableWithItsUsesAndUsersCounted) {
  CVSTABLE a = CVSTABLE_NONE, b = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CS_ISO_8859_1, &a), 0u);
  ASSERT_EQ(cvsCharTableGet(session_, CS_ISO_8859_1, &b), 0u);
  EXPECT_EQ(a, b);
  const CVSCacheSlot* slot = nullptr;
  std::vector<CVSCacheSlot> slots = Slots();
  // The assignment sits inside the ASSERT so that a missing slot ends the test before the lines
  // below dereference it. It is done again after the second copy, since the old pointer went into
  // the replaced vector.
  ASSERT_NE(slot = Find(slots, CS_ISO_8859_1), nullptr);
  EXPECT_EQ(slot->uses, 2u);
  EXPECT_EQ(slot->users, 2u);
  EXPECT_EQ(cvsCharTableRelease(session_, a), 0u);
  EXPECT_EQ(cvsCharTableRelease(session_, b), 0u);
  // Two gets allow two releases. The third finds users at 0 and is refused, and the 0 read
  // afterwards shows that the count did not wrap.
  EXPECT_EQ(cvsCharTableRelease(session_, b), gnkCVSErrFailure) << "no holder left";
  slots = Slots();
  ASSERT_NE(slot = Find(slots, CS_ISO_8859_1), nullptr);
  EXPECT_EQ(slot->users, 0u);
  EXPECT_EQ(slot->table, a) << "the table stays loaded for later use";
  // A table the cache does not hold fails with the same code as one release too many.
  EXPECT_EQ(cvsCharTableRelease(session_, 0x7777), gnkCVSErrFailure);
}

TEST_F(CvsCacheTest, SlotsGrowOnlyWhenAllAreHeldAndTheLeastUsedFreeSlotIsEvicted) {
  // The session's own holders use three slots: sets 160, 31 and the file system's.
  u16 allocated = 0;
  ASSERT_EQ(Slots(&allocated).size(), 3u);
  EXPECT_EQ(allocated, 5u);
  CVSTABLE held[3];
  const u16 sets[3] = {CS_ISO_8859_1, u16{33}, u16{34}};
  // None of the three is released yet, so no slot can be evicted. With 3 of 5 entries taken, the
  // first two sets fill the free entries and the third makes the array grow by one: 3 + 3 = 6
  // used, 6 allocated.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(cvsCharTableGet(session_, sets[i], &held[i]), 0u);
  EXPECT_EQ(Slots(&allocated).size(), 6u);
  EXPECT_EQ(allocated, 6u) << "six sets held at once";

  // Released, 8859-1 used twice and 8859-3 once: a new set evicts 8859-3, the least used
  // without users, and the slots before it keep their order.
  CVSTABLE again = CVSTABLE_NONE;
  // Every set has one use from the loop above. These extra gets bring 8859-1 and 33 to two,
  // leaving 34 alone at one, so the choice does not depend on how a tie is broken.
  ASSERT_EQ(cvsCharTableGet(session_, CS_ISO_8859_1, &again), 0u);
  ASSERT_EQ(cvsCharTableRelease(session_, again), 0u);
  ASSERT_EQ(cvsCharTableGet(session_, u16{33}, &again), 0u);
  ASSERT_EQ(cvsCharTableRelease(session_, again), 0u);
  for (CVSTABLE t : held) ASSERT_EQ(cvsCharTableRelease(session_, t), 0u);
  // The copy must be taken before the next get, because the expected order is built from it.
  const std::vector<CVSCacheSlot> before = Slots();
  CVSTABLE fresh = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CS_KOI8_R, &fresh), 0u);
  const std::vector<CVSCacheSlot> after = Slots(&allocated);
  EXPECT_EQ(allocated, 6u);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(Find(after, u16{34}), nullptr);
  std::vector<i16> expected;
  // The evicted set is left out and the new one goes last, so the expectation holds wherever 34
  // stood. Five sets remain and one is added, which keeps the count at 6.
  for (const CVSCacheSlot& s : before) {
    if (s.set != u16{34}) expected.push_back(s.set);
  }
  expected.push_back(CS_KOI8_R);
  std::vector<i16> order;
  for (const CVSCacheSlot& s : after) order.push_back(s.set);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(cvsCharTableRelease(session_, fresh), 0u);
}

TEST_F(CvsCacheTest, ANewLocaleLoadsANewTable) {
  CVSTABLE us = CVSTABLE_NONE, jp = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CS_SHIFT_JIS, &us), 0u);
  ASSERT_EQ(cvsCharTableSetLocale(session_, "JP", "ja"), 0u);
  // The set is the same as before, so only the locale can make this a different table. The first
  // table is still held, which leaves two tables for one set, and each is released by its own
  // handle.
  ASSERT_EQ(cvsCharTableGet(session_, CS_SHIFT_JIS, &jp), 0u);
  EXPECT_NE(us, jp);
  // Two letters of country, two of language and a terminator make five bytes. The zero fill ends
  // the text even if only four are written.
  char locale[5] = {};
  ASSERT_EQ(CSGetTableInfo(jp, nullptr, locale), 0);
  EXPECT_STREQ(locale, "JPja");
  EXPECT_EQ(cvsCharTableRelease(session_, us), 0u);
  EXPECT_EQ(cvsCharTableRelease(session_, jp), 0u);
  EXPECT_EQ(cvsCharTableCheckSet(session_, CS_UTF8), 0u);
  EXPECT_EQ(cvsCharTableCheckSet(session_, 9999), gnkCVSErrCharTableUnavailable);
}

// The loader is a plain function without a context argument, so its calls are counted in a global,
// which the test sets to 0 before use.
int g_loads = 0;
u16 RefusingLoader(CVSTABLE*, i32, const char*, u16) {
  ++g_loads;
  return NLS_UNSUPPORTED;
}

TEST_F(CvsCacheTest, ALoaderThatKeepsRefusingIsAskedTenTimes) {
  g_loads = 0;
  cvsNlsSetLoader(RefusingLoader);
  CVSTABLE table = CVSTABLE_NONE;
  // The code is kept in a variable so that the refusing loader is taken out before anything is
  // checked. Set 36 must not be cached yet, or the loader would not be asked. The ten calls are
  // the first try and nine more.
  const u32 code = cvsCharTableGet(session_, u16{36}, &table);
  cvsNlsSetLoader(nullptr);
  EXPECT_EQ(code, gnkCVSErrCharTableUnavailable);
  EXPECT_EQ(g_loads, 10);
  EXPECT_EQ(Find(Slots(), u16{36}), nullptr) << "the failed slot stays empty";
}

TEST(CvsNlsStatus, PlatformStatusesMapToEngineCodes) {
  struct Case {
    u16 status;
    u32 code;
    QBOOL yes;
  };
  const Case cases[] = {{0, 0, FALSE},     {1541, 0, FALSE}, {1537, 24, FALSE},
                        {1548, 14, FALSE}, {1550, 0, TRUE},  {1551, 1, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // 7 is neither TRUE nor FALSE, so a mapping that leaves the flag unwritten fails, also in the
    // rows that return an error.
    QBOOL yes = 7;
    EXPECT_EQ(cvsMapNlsStatusFlag(c.status, &yes), c.code);
    EXPECT_EQ(yes, c.yes);
    // 1550 is the one status on which the two forms differ: code 0 with the flag TRUE here, but 1
    // from the plain form.
    if (c.status != 1550) {
      EXPECT_EQ(cvsMapNlsStatus(c.status), c.code);
    }
  }
  EXPECT_EQ(cvsMapNlsStatus(1550), 1u) << "only the flag form reads a yes";
}

TEST_F(CvsCacheTest, RunsConvertAndWordsAreScannedByClass) {
  CVSTABLE qmcs = CVSTABLE_NONE, unicode = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CS_QMCS, &qmcs), 0u);
  ASSERT_EQ(cvsCharTableGet(session_, CS_UNICODE, &unicode), 0u);
  std::string text;
  // The literal is split before b because b is a hex digit and would be read as part of the escape
  // \xA5.
  ASSERT_EQ(QMCSFromUTF8("a\xE6\x97\xA5" "b", QMCS_NUL_TERMINATED, QMCSScript::Default, &text,
                         nullptr), 0);
  CVSConvertedRun run{};
  ASSERT_EQ(cvsConvertRun(unicode, qmcs, text.data(), static_cast<u32>(text.size()), 0, 0, &run), 0u);
  // Three characters of two bytes each give 6 bytes.
  ASSERT_EQ(run.bytesWritten, 6u);
  const char16_t* units = static_cast<const char16_t*>(run.address);
  EXPECT_EQ(units[0], u'a');
  EXPECT_EQ(units[1], u'\u65E5');
  EXPECT_EQ(units[2], u'b');
  EXPECT_EQ(run.charsRead, 3u);
  EXPECT_EQ(run.charsWritten, 3u);
  // The units read above lie in the run's own memory, so the free has to come after the last read.
  cvsConvertRunFree(&run);
  EXPECT_EQ(cvsConvertRun(qmcs, qmcs, "abc", 3, 2, 0, &run), gnkCVSErrConvNotSupported);

  // By index: blank 0, ideographic space 1, the style code 2 to 5, then "Hello," from 6 to 11 with
  // its comma counted in the word. Sizes and positions are in units, not bytes.
  const std::u16string words = u" \u3000^C12Hello, w\u00F6rld";
  u32 pos = 0, length = 0, chars = 0;
  ASSERT_EQ(cvsNextWord(unicode, words.data(), static_cast<u32>(words.size()), TRUE, &pos,
                        &length, &chars), 0u);
  EXPECT_EQ(pos, 6u) << "blanks (the ideographic space too) and a style code are skipped";
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(chars, 6u);
  // The scan moves pos to the start of the word, not past it, so the caller adds the length: 6 + 6
  // = 12, the blank before the second word.
  pos += length;
  ASSERT_EQ(cvsNextWord(unicode, words.data(), static_cast<u32>(words.size()), TRUE, &pos,
                        &length, &chars), 0u);
  EXPECT_EQ(std::u16string(words.data() + pos, length), u"w\u00F6rld");
  u32 at = 0;
  // The offset is in bytes and the step in characters. Since a and b take one byte each, the Han
  // character takes size - 2, and the check need not know its length in QMCS.
  EXPECT_EQ(cvsNlsAdvance(qmcs, text.data(), static_cast<u32>(text.size()), &at, 2), 0u);
  EXPECT_EQ(at, 1u + static_cast<u32>(text.size() - 2)) << "past 'a' and the Han character";
  EXPECT_EQ(cvsCharTableRelease(session_, qmcs), 0u);
  EXPECT_EQ(cvsCharTableRelease(session_, unicode), 0u);
}

// Characters counted in a set-160 text: a surrogate pair is one, a lone surrogate and an odd
// last byte one each.
TEST_F(CvsCacheTest, UnicodeTextsCountSurrogatePairsAsOneCharacter) {
  CVSTABLE table = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CVS_SET_UNICODE, &table), 0u);
  const struct {
    const char* name;
    std::u16string text;
    u32 cut;  // bytes dropped from the end
    u32 expect;
  } cases[] = {
      {"empty", u"", 0, 0},
      {"ascii", u"plain text", 0, 10},
      {"pair", u"a\U0001F600b", 0, 3},
      {"high at the end", u"ab\xD83D", 0, 3},
      {"low alone", u"a\xDE00" u"b", 0, 3},
      {"high before a non-low", u"\xD83Dx", 0, 2},
      {"two pairs", u"\U0001F600\U0001F601", 0, 2},
      {"odd last byte", u"abc", 1, 3},
      {"pair cut in its low", u"a\U0001F600", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u32 count = 99;
    // With "abc" and a cut of 1, 6 - 1 = 5 bytes are two whole units and an odd byte, counted as
    // 3. In the cut pair the high surrogate has lost its low one, so a, the high unit and the odd
    // byte also make 3.
    const u32 bytes = static_cast<u32>(c.text.size() * 2) - c.cut;
    ASSERT_EQ(cvsNlsCharCount(table, c.text.data(), bytes, &count), NLS_OK);
    EXPECT_EQ(count, c.expect);
  }
  EXPECT_EQ(cvsCharTableRelease(session_, table), 0u);
}

// Text appended by cvsConvertAppend is the run cvsConvertRun makes, in both directions,
// after what the output already held.
TEST_F(CvsCacheTest, AppendedConversionsAreTheRunsBytes) {
  CVSTABLE qmcs = CVSTABLE_NONE, unicode = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CS_QMCS, &qmcs), 0u);
  ASSERT_EQ(cvsCharTableGet(session_, CS_UNICODE, &unicode), 0u);
  const char* utf8[] = {"plain ASCII, TAB\there", "caf\xC3\xA9 na\xC3\xAFve",
                        "a\xE6\x97\xA5\xE6\x9C\xAC" "b", "ctl \x01\x1F end",
                        "\xF0\x9F\x98\x80 pair", "x"};
  for (const char* u : utf8) {
    SCOPED_TRACE(u);
    std::string q;
    ASSERT_EQ(QMCSFromUTF8(u, QMCS_NUL_TERMINATED, QMCSScript::Default, &q, nullptr), 0);
    for (const bool to_unicode : {true, false}) {
      SCOPED_TRACE(to_unicode ? "QMCS to set 160" : "set 160 to QMCS");
      std::string source = q;
      // The way back needs set-160 input, so the QMCS text is converted first. Its bytes are
      // copied into source before the run that owns them is freed.
      if (!to_unicode) {
        CVSConvertedRun wide{};
        ASSERT_EQ(cvsConvertRun(unicode, qmcs, q.data(), static_cast<u32>(q.size()), 0, 0, &wide), 0u);
        source.assign(static_cast<const char*>(wide.address), wide.bytesWritten);
        cvsConvertRunFree(&wide);
      }
      const CVSTABLE to = to_unicode ? unicode : qmcs;
      const CVSTABLE from = to_unicode ? qmcs : unicode;
      CVSConvertedRun run{};
      ASSERT_EQ(cvsConvertRun(to, from, source.data(), static_cast<u32>(source.size()), 0, 0, &run), 0u);
      const std::string expect(static_cast<const char*>(run.address), run.bytesWritten);
      cvsConvertRunFree(&run);
      // Text already in the output shows that the call adds to it and does not overwrite it.
      std::string out = "kept";
      ASSERT_EQ(cvsConvertAppend(to, from, source.data(), static_cast<u32>(source.size()), &out), 0u);
      EXPECT_EQ(out, "kept" + expect);
    }
  }
  std::string same = "ab";
  // With one table on both sides the bytes are appended unchanged.
  ASSERT_EQ(cvsConvertAppend(qmcs, qmcs, "cd", 2, &same), 0u);
  EXPECT_EQ(same, "abcd");
  EXPECT_EQ(cvsCharTableRelease(session_, qmcs), 0u);
  EXPECT_EQ(cvsCharTableRelease(session_, unicode), 0u);
}

TEST_F(CvsCacheTest, FailedLoadsGiveTheirSlotBackAndLaterLoadsStillWork) {
  // The session has slots of its own, so the size is compared with this count and not with 0. It
  // is checked after each failure, so a single slot left behind shows at once.
  const std::size_t before = Slots().size();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    CVSTABLE table = CVSTABLE_NONE;
    EXPECT_EQ(cvsCharTableGet(session_, u16{9999}, &table), gnkCVSErrCharTableUnavailable);
    EXPECT_EQ(Slots().size(), before);
  }
  const u16 sets[] = {CS_ISO_8859_1, u16{33}, u16{34}, CS_KOI8_R};
  for (u16 set : sets) {
    SCOPED_TRACE(set);
    CVSTABLE table = CVSTABLE_NONE;
    // Each set is released before the next is asked for, so the four are not held together.
    ASSERT_EQ(cvsCharTableGet(session_, set, &table), 0u);
    EXPECT_EQ(cvsCharTableRelease(session_, table), 0u);
  }
}

}  // namespace
