/*
 * Adds a small test language to an open session and runs header texts through the session's
 * conversions. SetUp opens the session and fills the slot after its loaded languages with three
 * callbacks, which claim runs of text, look up charsets by name and measure how much text fits
 * into a line. The helpers then convert a text, copy the result into a std::string and free the
 * library's buffer.
 */
#include "tests/i18n/test_header_fixture.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/charset/qmcs.h"

namespace {

MTAI18NCHARSET Entry(const char* name, i32 id, i32 header_encoding) {
  MTAI18NCHARSET c{};
  std::strncpy(c.name, name, sizeof c.name - 1);
  c.defined = 1;
  c.ianaRegistered = 1;
  c.bodyEncoding = header_encoding;
  c.headerEncoding = header_encoding;
  c.platformCharsetId = id;
  c.countryCode = 1;
  std::memcpy(c.countryID, "US", 3);
  std::memcpy(c.languageID, "en", 3);
  return c;
}

const MTAI18NCHARSET kLatin = Entry("ISO-8859-1", CS_ISO_8859_1, MTAI18N_HEADER_Q);
// Found by name only; ScanFragment hands out just the other two.
const MTAI18NCHARSET kLatin2 = Entry("ISO-8859-2", CS_ISO_8859_1 + 1, MTAI18N_HEADER_Q);
const MTAI18NCHARSET kJapanese = Entry("ISO-2022-JP", CS_ISO_2022_JP, MTAI18N_HEADER_B);

enum class Run { None, Latin, Japanese };

Run RunOf(const char* p) {
  const u32 step = QMCSNextChar(p, QMCS_NUL_TERMINATED, 0);
  // Plain char may be signed, so without the cast a byte such as 0xFC could compare as negative
  // and miss the Latin run.
  if (step == 1 && static_cast<unsigned char>(*p) >= 0x80) return Run::Latin;
  if (step == 3 && *p == 0x10) return Run::Japanese;
  return Run::None;
}

// Claims the longest run of one kind at the cursor and moves the cursor behind it. For "üße" the
// fragment is two bytes long and the cursor stops at the e. On ASCII or the terminator nothing is
// claimed, and cursor and fragment stay as they were.
int ScanFragment(void*, const char** cursor, MTAI18NFRAGMENT* out) {
  const Run run = RunOf(*cursor);
  if (run == Run::None) return MTAi18nE_Undetermined;
  const char* p = *cursor;
  while (*p != 0 && RunOf(p) == run) p += QMCSNextChar(p, QMCS_NUL_TERMINATED, 0);
  *out = MTAI18NFRAGMENT{};
  out->charset = run == Run::Latin ? kLatin : kJapanese;
  out->length = static_cast<i32>(p - *cursor);
  *cursor = p;
  return MTAi18nE_Success;
}

int FindCharset(void*, const char* name, MTAI18NCHARSET* out) {
  for (const MTAI18NCHARSET* c : {&kLatin, &kLatin2, &kJapanese}) {
    if (strcasecmp(c->name, name) == 0) {
      *out = *c;
      return MTAi18nE_Success;
    }
  }
  return MTAi18nE_UnsupportedCharset;
}

// The built-in language's measure, with the fragment's own charset name.
int EncodedLength(void*, i32, const MTAI18NCHARSET* charset, i32 column, i32 fold,
                  const char* text, i32* count, i32) {
  const i32 room = fold - column;
  const auto length = static_cast<i32>(std::strlen(text));
  const auto name = static_cast<i32>(std::strlen(charset->name));
  // With a room of 75, ISO-2022-JP gives 225 / 4 - 11 - 7 = 38 bytes and ISO-8859-1 gives 75 - 10
  // - 7 = 58. Where nothing fits the count is still 1, so a caller cutting off that many bytes
  // moves on.
  i32 n = charset->headerEncoding == MTAI18N_HEADER_B ? (3 * room) / 4 - name - 7
                                                       : room - name - 7;
  *count = n <= 0 ? 1 : std::min(n, length);
  return MTAi18nE_Success;
}

}  // namespace

void HeaderTest::SetUp() {
  I18nTest::SetUp();
  // No plug-in library of the build may join the session.
  const std::string none = g_.dir + "/no-plugins";
  std::filesystem::create_directories(none);
  I18nSetPluginDirectory(none.c_str());
  s_ = OpenWith("us");
  ASSERT_NE(s_, nullptr);
  ASSERT_GE(s_->languageCount, 1);
  // The new language is written at index languageCount, so one slot must still be free.
  ASSERT_LT(s_->languageCount, MTAI18N_MAX_LANGUAGES);
  MTAI18NLANGDESC& d = s_->languages[s_->languageCount].desc;
  d = MTAI18NLANGDESC{};
  std::strcpy(d.code, "tl");
  d.kind = MTAI18N_KIND_RESIDENT;
  d.scanFragment = ScanFragment;
  d.findCharsetByName = FindCharset;
  d.encodedLength = EncodedLength;
  // Counted only once the slot is filled.
  ++s_->languageCount;
}

std::string HeaderTest::Out(const std::string& utf8, i32 whole, i32 encode, int* rc) {
  const std::string text = Qmcs(utf8);
  char* out = nullptr;
  // The library takes encode before whole, the reverse of this helper's order.
  const int r = MTAi18nProcOutboundHeader(s_, text.c_str(), &out, 0, encode, whole);
  if (rc != nullptr) *rc = r;
  std::string result = out == nullptr ? "" : out;
  MTAi18nFree(0, out);
  return result;
}

std::string HeaderTest::InRaw(const std::string& text) {
  char* out = nullptr;
  EXPECT_EQ(MTAi18nProcInboundHeader(s_, text.c_str(), &out), MTAi18nE_Success);
  // The marker keeps a null result apart from an empty text.
  std::string result = out == nullptr ? "<null>" : out;
  MTAi18nFree(0, out);
  return result;
}

std::string HeaderTest::In(const std::string& text, int* rc) {
  char* out = nullptr;
  const int r = MTAi18nProcInboundHeader(s_, text.c_str(), &out);
  if (rc != nullptr) *rc = r;
  std::string result = out == nullptr ? "<null>" : Utf8(out);
  MTAi18nFree(0, out);
  return result;
}

void HeaderTest::Configure(const char* name, const char* value) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(MTAi18nConfig(s_, name, value), MTAi18nE_Success) << name;
}
