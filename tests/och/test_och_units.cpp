// The converter's small rules: the content switches, the Bcc key and hash, the engine failure
// budget, header text cleaning and the language switch.
#include <gtest/gtest.h>

#include "mta/och/och.h"

namespace {

// One row of the derivation table: the content and encoding handed to OCDeriveContentSwitches,
// then the four values expected afterwards. Content 2 with encoding 1, for example, must end with
// MIME off, encoding 3, no encapsulation and Macintosh option 2.
struct SwitchCase {
  const char* name;
  i32 content, encoding;
  u32 mime;
  u16 encoding_out, encap;
  i32 mac;  // the note's Macintosh option afterwards (configured 1)
};

TEST(OCSwitches, ContentAndEncodingDeriveTheSwitches) {
  const SwitchCase cases[] = {
      {"text only forces uuencode and BinHex", 2, 1, 0, 3, 0, 2},
      {"MIME without encoding takes base64", 1, 4, 1, 1, 0, 1},
      {"encapsulation turns uuencode into base64", 3, 3, 1, 1, 2, 1},
      {"MIME keeps quoted-printable", 1, 2, 1, 2, 0, 1},
      {"both forms", 4, 2, 1, 2, 3, 1},
      {"an unknown content leaves the fields", 7, 2, 1, 2, 0, 1},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    MTACFDATA cf{};
    OCTaskState ts;
    ts.config = &cf;
    ts.switches = OCContentSwitches{};
    // Preset so that both outcomes show: the text-only row must clear it, while the unknown
    // content 7 must leave it at 1.
    ts.switches.mime = 1;
    ts.msg.macOption = 1;
    OCDeriveContentSwitches(&ts, c.content, c.encoding);
    EXPECT_EQ(ts.switches.mime, c.mime);
    EXPECT_EQ(ts.switches.encoding, c.encoding_out);
    EXPECT_EQ(ts.switches.encapMode, c.encap);
    EXPECT_EQ(ts.msg.macOption, c.mac);
  }
}

// A zero in the note's pair means the note made no choice there. In the last row content 1 meets
// the configured encoding 4 and ends as 1; in the third the configured content 2 still forces
// encoding 3, although the note asked for 1.
TEST(OCSwitches, ANoteAsksForItsOwnPairMergedWithTheConfiguredOne) {
  struct Case {
    const char* name;
    i32 configured_content, note_content, note_encoding;
    u32 mime;
    u16 encoding;
  } cases[] = {
      {"encoding alone under B gives content T", 4, 0, 2, 1, 2},
      {"uuencode alone gives text only", 4, 0, 3, 0, 3},
      {"encoding alone keeps a configured A", 2, 0, 1, 0, 3},
      {"content alone keeps the configured encoding", 2, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MTACFDATA cf{};
    cf.SMTPMessageContent = c.configured_content;
    cf.SMTPEncodingScheme = 4;
    OCTaskState ts;
    ts.config = &cf;
    OCSetContentSwitches(&ts, c.note_content, c.note_encoding);
    EXPECT_EQ(ts.switches.mime, c.mime);
    EXPECT_EQ(ts.switches.encoding, c.encoding);
  }
}

// An @ inside quotes is not counted, so "a@b"@c@d is cut before @d. An entry with one @ or none is
// its own key.
TEST(OCBcc, TheKeyEndsBeforeTheSecondUnquotedAt) {
  const std::pair<const char*, const char*> cases[] = {
      {"x@y@relay", "x@y"},
      {"x@y", "x@y"},
      {"\"a@b\"@c@d", "\"a@b\"@c"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [entry, key] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(OCBccKey(entry), key);
  }
}

// The byte 0x80 adds -128, which as a u32 is 4294967168 and leaves 166 modulo 523; an unsigned
// byte would give 128.
TEST(OCHash, SignedByteSumChainsAndTheLastAddedWins) {
  EXPECT_EQ(OCDefaultHash("", 0, 523), 0u);
  // Bytes from 0x80 upward count as negative values.
  EXPECT_EQ(OCDefaultHash("\x80", 1, 523), static_cast<u32>(-128) % 523);
  OCHashTable* t = nullptr;
  ASSERT_EQ(OCCreateHashTable(523, &t), NOERROR);
  u16 data = 0;
  EXPECT_FALSE(OCQueryHashTable(t, "a", &data));
  ASSERT_EQ(OCAddHashTable(t, "a", 1), NOERROR);
  ASSERT_EQ(OCAddHashTable(t, "a", 2), NOERROR);
  ASSERT_EQ(OCAddHashTable(t, "b", 3), NOERROR);
  EXPECT_TRUE(OCQueryHashTable(t, "a", &data));
  EXPECT_EQ(data, 2);
  EXPECT_FALSE(OCQueryHashTable(t, "c", &data));
  // Clearing drops the entries but keeps the table usable: the query after it must simply miss,
  // and the table still has to be destroyed.
  OCClearHashTable(t);
  EXPECT_FALSE(OCQueryHashTable(t, "b", &data));
  OCDestroyHashTable(t);
}

TEST(OCEngineBudget, FailuresOfTheEngineStopTheTaskAtTheLimit) {
  OCTaskState ts;
  // With a limit of 3 the first two counted failures keep the message flag and the third returns
  // the bare 14303, which stops the task. Were code 24 counted, the flag would already be gone one
  // call earlier.
  ts.cvsFailureLimit = 3;
  // Code 1 (Failure) is not a failure of a message: it counts.
  EXPECT_EQ(OCMapCVSError(&ts, 1), 14303 | OC_MSG_FAILURE);
  // A disk-full failure belongs to its message and does not count.
  const QSTATUS full = OCMapCVSError(&ts, 24);
  EXPECT_NE(full & OC_MSG_FAILURE, 0);
  EXPECT_EQ(OCMapCVSError(&ts, 1), 14303 | OC_MSG_FAILURE);
  EXPECT_EQ(OCMapCVSError(&ts, 1), 14303);
}

// A line end left in a value would start a header of its own, as the Bcc row shows. A CR LF pair,
// with the tab of a folded line, shrinks to a single blank.
TEST(OCHeaderText, LineEndsAndNulsBecomeOneBlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hi\r\nBcc: evil@x.test", "Hi Bcc: evil@x.test"},
      {"a\nb", "a b"},
      {"a\rb", "a b"},
      {std::string("a\0b", 3), "a b"},
      {"folded\r\n\tline", "folded line"},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(OCUnfoldHeaderText(in), out);
  }
}

// Here the line ends are removed, not turned into blanks; left in, they would put "end" on a line
// of its own and close the uuencoded file early.
TEST(OCLanguage, AUuencodeNameLosesItsControlCharacters) {
  OCTaskState ts;  // language support off
  std::string out;
  ASSERT_EQ(OCi18nUUENCODEFileName(&ts, "r.pdf\r\nend\r\nbegin 644 x", &out), NOERROR);
  EXPECT_EQ(out, "r.pdfendbegin 644 x");
}

// Letter case does not matter for the words, but "false" is not one of them and leaves support on.
TEST(OCLanguage, TheSwitchTurnsSupportOffOnlyByItsWords) {
  for (const char* off : {"0", "no", "NO", "Disable", "VYLQFIPNKEOZ"}) {
    SCOPED_TRACE(off);
    EXPECT_TRUE(OCI18nDisabledBy(off));
  }
  for (const char* on : {"1", "false", "yes", ""}) {
    SCOPED_TRACE(on);
    EXPECT_FALSE(OCI18nDisabledBy(on));
  }
}

}  // namespace
