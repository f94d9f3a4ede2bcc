/*
 * Fixes the byte layout, default values, keyword lists and field tables of the configuration
 * record. Layout tests compare sizes and offsets with written-out numbers, and the default tests
 * read raw bytes at such offsets, so moving a member fails here even if the code still compiles.
 * The field table check ties the parts together: each table row is compared with an expected row,
 * its keyword list with the lookup function, and its default with what MTACFSetDefaults stores at
 * that offset.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <iterator>
#include <vector>

#include "mta/runtime/smtpcfg.h"

namespace {

// Byte views of the record: other processes see only these bytes, so the checks read them
// at the documented offsets rather than through the struct.
const u8* Bytes(const MTACFDATA& cf) { return reinterpret_cast<const u8*>(&cf); }

// Builds the number byte by byte, lowest byte first, because many fields start at odd offsets such
// as 50713 and reading them through an integer pointer would be misaligned. For example, the bytes
// 78 00 00 00 give 120.
std::int64_t ReadLE(const MTACFDATA& cf, std::size_t offset, std::size_t width) {
  const u8* b = Bytes(cf) + offset;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  // Four-byte fields are signed, so FF FF FF FF has to come back as -1 and not as 4294967295. A
  // single byte is returned without a sign.
  if (width == 4) return static_cast<std::int32_t>(v);
  return static_cast<std::int64_t>(v);
}

// The record is about 200 KB, so it lives on the heap. It is filled with 0xA5 first because
// make_unique zeroes it, and a field that MTACFSetDefaults forgot would then look like a correct
// zero.
std::unique_ptr<MTACFDATA> Defaulted() {
  auto cf = std::make_unique<MTACFDATA>();
  std::memset(cf.get(), 0xA5, sizeof *cf);
  MTACFSetDefaults(cf.get());
  return cf;
}

TEST(SmtpCfg, Sizes) {
  // Sizes such as 139, 1069 and 66 leave no room for alignment padding; an array of padded entries
  // would shift everything behind it.
  EXPECT_EQ(sizeof(MTACFDATA), 202022u);
  EXPECT_EQ(sizeof(MTACFDOMAINENTRY), 139u);
  EXPECT_EQ(sizeof(MTACFCONNECTION), 1069u);
  EXPECT_EQ(sizeof(MTACFFSMTPDOMAIN), 66u);
  EXPECT_EQ(sizeof(MTACFDATA::SMTPDailyHKAt), 8u);
}

TEST(SmtpCfg, OffsetsAcrossTheRecord) {
  struct Case {
    const char* field;
    std::size_t actual;
    std::size_t expected;
  };
  // Expected offsets are spelled as start + index * entry size + position in the entry: the right
  // part of domain entry 1 is at 8 + 139 + 98 = 245. The arrays of 128 also fix where the next
  // field starts, as in 8 + 128 * 139 = 17800 for the suffix count and 56726 + 128 * 1069 = 193558
  // for the connection count. Testing index 127 therefore checks entry size and start together.
  const Case cases[] = {
      {"domain list count", offsetof(MTACFDATA, domain_list_count), 4},
      {"domain list [1].right", offsetof(MTACFDATA, domain_list[1].right), 8 + 139 + 98},
      {"domain list [127].has_separator", offsetof(MTACFDATA, domain_list[127].has_separator),
       8 + 127 * 139 + 135},
      {"suffix count", offsetof(MTACFDATA, suffix_count), 17800},
      {"SMTPDomainSuffixes[127]", offsetof(MTACFDATA, SMTPDomainSuffixes[127]),
       17804 + 127 * 257},
      {"SMTPQuillonDomainSepChar", offsetof(MTACFDATA, SMTPQuillonDomainSepChar), 50712},
      {"SMTP822Format", offsetof(MTACFDATA, SMTP822Format), 50713},
      {"SMTPAddrLookup", offsetof(MTACFDATA, SMTPAddrLookup), 50721},
      {"empty text", offsetof(MTACFDATA, empty_text), 50725},
      {"Domain", offsetof(MTACFDATA, Domain), 50741},
      {"SMTPFullHostDomain", offsetof(MTACFDATA, SMTPFullHostDomain), 50807},
      {"SMTPAdministrator[7]", offsetof(MTACFDATA, SMTPAdministrator[7]), 51068 + 7 * 257},
      {"SMTPWork", offsetof(MTACFDATA, SMTPWork), 53128},
      {"SMTPLogLevel", offsetof(MTACFDATA, SMTPLogLevel), 53385},
      {"SMTPDailyHKAt", offsetof(MTACFDATA, SMTPDailyHKAt), 53389},
      {"SMTPCharSetDetect", offsetof(MTACFDATA, SMTPCharSetDetect), 53417},
      {"SMTPLanguageParam[31]", offsetof(MTACFDATA, SMTPLanguageParam[31]), 53425 + 31 * 101},
      {"SMTPTypeface", offsetof(MTACFDATA, SMTPTypeface), 56657},
      {"SMTPMaxInbTasks", offsetof(MTACFDATA, SMTPMaxInbTasks), 56685},
      {"SMTPMaxOutbTasks", offsetof(MTACFDATA, SMTPMaxOutbTasks), 56701},
      {"space replacement character", offsetof(MTACFDATA, space_repl_char), 56713},
      {"denied-domain list", offsetof(MTACFDATA, denied_domain_list), 56718},
      {"connections[0].ConnectionType", offsetof(MTACFDATA, connections[0].ConnectionType), 56726},
      {"connections[1].DialViaName", offsetof(MTACFDATA, connections[1].DialViaName),
       56726 + 1069 + 806},
      {"connections[127].LingerSeconds", offsetof(MTACFDATA, connections[127].LingerSeconds),
       56726 + 127 * 1069 + 1065},
      {"connection count", offsetof(MTACFDATA, connection_count), 193558},
      {"fsmtp_domains[127].DomainName", offsetof(MTACFDATA, fsmtp_domains[127].DomainName),
       193562 + 127 * 66 + 33},
      {"foreign domain count", offsetof(MTACFDATA, fsmtp_domain_count), 202010},
      {"dial-up support", offsetof(MTACFDATA, dialup_enabled), 202014},
      {"RLANIdleTimeout", offsetof(MTACFDATA, RLANIdleTimeout), 202018},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
}

TEST(SmtpCfg, DefaultsAndEverythingElseZero) {
  // The width matters as well as the value: it decides how ReadLE interprets the bytes and which
  // bytes are left out of the zero scan below.
  struct Default {
    const char* field;
    std::size_t offset;
    std::size_t width;
    std::int64_t value;
  };
  // Fields whose default is 0 are listed too, so that a wrong one is reported by name rather than
  // as an anonymous stray byte.
  const Default defaults[] = {
      {"marker", 0, 4, 1},
      {"domain list count", 4, 4, 0},
      {"suffix count", 17800, 4, 0},
      {"SMTPLocalPart", 50700, 4, 0},
      {"SMTPQuillonDomainIncluded", 50704, 4, 99},
      {"SMTPQuillonDomainPos", 50708, 4, 1},
      {"SMTPQuillonDomainSepChar", 50712, 1, '%'},
      {"SMTP822Format", 50713, 4, 1},
      {"SMTPOutbMailRestriction", 50717, 4, 0},
      {"SMTPAddrLookup", 50721, 4, 0},
      {"administrator count", 51064, 4, 0},
      {"SMTPPollingPeriod", 53124, 4, 120},
      {"SMTPLogLevel", 53385, 4, 1},
      {"SMTPDailyHKAt", 53389, 8, 0},
      {"SMTPEnableHK", 53397, 4, 1},
      {"SMTP822HeaderOption", 53401, 4, 2},
      {"SMTPEncodingScheme", 53405, 4, 1},
      {"SMTPMessageContent", 53409, 4, 1},
      {"SMTPReturnReceipts", 53413, 4, 1},
      {"SMTPCharSetDetect", 53417, 4, 0},
      {"language parameter count", 53421, 4, 0},
      {"SMTPTypeface", 56657, 4, 3},
      {"SMTPPointSize", 56661, 4, 9},
      {"SMTPMacAttachConvertOption", 56665, 4, 1},
      {"SMTPAddrResolutionCntl", 56669, 4, 3},
      {"SMTPRetryAttempts", 56673, 4, 3},
      {"SMTPRetryInterval", 56677, 4, 15},
      {"SMTPTransferMode", 56681, 4, 1},
      {"SMTPMaxInbTasks", 56685, 4, 3},
      {"SMTPMaxOutbTasks", 56701, 4, 3},
      {"SMTPMaxOutbMsgSize", 56705, 4, 0},
      {"space replacement character", 56713, 1, '_'},
      {"HELO domain verification", 56714, 4, 0},
      {"denied-domain list", 56718, 4, 0},
      {"MIME item check", 56722, 4, 0},
      {"connection count", 193558, 4, 0},
      {"foreign domain count", 202010, 4, 0},
      {"dial-up support", 202014, 4, 0},
      {"RLANIdleTimeout", 202018, 4, 0},
  };
  auto cf = Defaulted();
  // One flag per byte of the record marks what the table has already checked.
  std::vector<bool> covered(sizeof(MTACFDATA), false);
  for (const Default& d : defaults) {
    EXPECT_EQ(ReadLE(*cf, d.offset, d.width), d.value) << d.field;
    for (std::size_t i = 0; i < d.width; ++i) covered[d.offset + i] = true;
  }
  // Texts, lists, records and the unused ranges are all zero (SMTPWork included: the loader
  // fills in the data directory).
  std::size_t stray = 0;
  // Strays are counted and compared once, since an expectation per byte could print up to 200,000
  // failures.
  for (std::size_t i = 0; i < sizeof(MTACFDATA); ++i) {
    if (!covered[i] && Bytes(*cf)[i] != 0) ++stray;
  }
  EXPECT_EQ(stray, 0u);

  // A null record must be tolerated; reaching the end of the test is the check.
  MTACFSetDefaults(nullptr);
}

// A missing list becomes an empty vector, and otherwise exactly count values are copied, so unused
// slots at the end of the array are not compared.
std::vector<i32> Values(const MTACFKEYWORDLIST* list) {
  if (list == nullptr) return {};
  return std::vector<i32>(list->values, list->values + list->count);
}

TEST(SmtpCfg, KeywordLists) {
  struct Case {
    u16 id;
    std::vector<i32> values;
  };
  // The order of the values is part of the check: 13256 holds 1 then 0, while 13271 holds 0 then
  // 1. Lists with equal values, such as 13256 and 13257, remain separate because each one carries
  // its own string id.
  const Case cases[] = {
      {13256, {1, 0}},       {13257, {1, 0}},       {13258, {0, 1, 2, 3}},
      {13259, {1, 2, 3}},    {13260, {1, 2, 3, 4}}, {13261, {1, 2, 3, 4, 5}},
      {13262, {1, 2, 3, 4, 5}}, {13263, {1, 2, 3}}, {13264, {1, 2}},
      {13265, {1, 2, 3}},    {13266, {1, 2}},       {13267, {0, 1, 2}},
      {13268, {0, 1, 99}},   {13269, {1, 2}},       {13270, {1, 2}},
      {13271, {0, 1}},
  };
  for (const Case& c : cases) {
    // The lookup must succeed before the members are read, hence the assertion.
    const MTACFKEYWORDLIST* list = MTACFGetKeywordList(c.id);
    ASSERT_NE(list, nullptr) << c.id;
    EXPECT_EQ(list->string_id, c.id);
    // The count has to stay within the fixed array, or readers of the list would run past its end.
    EXPECT_LE(list->count, MTACF_MAX_KEYWORD_VALUES) << c.id;
    EXPECT_EQ(Values(list), c.values) << c.id;
  }
  // The ids just below and just above the range have no list and must give null, not a neighbour.
  EXPECT_EQ(MTACFGetKeywordList(13255), nullptr);
  EXPECT_EQ(MTACFGetKeywordList(13272), nullptr);
}

// An expected row of the field table. Offsets and sizes are plain numbers rather than offsetof and
// sizeof, so the check does not depend on the struct it verifies. The keyword list is named by its
// string id and turned into a pointer at comparison time.
struct Entry {
  const char* item;
  std::size_t offset;
  std::size_t size;
  MTACFREADER reader;
  u32 limit;
  u16 keywords;  // string id, 0 for none
  i32 default_number;
  const char* default_text;
};

using R = MTACFREADER;

// The order counts, because CheckRun compares row by row. Text rows have a limit one below the
// size, such as 32 in 33 bytes, which keeps a byte for the NUL. A limit of 0 cannot be a maximum,
// as SMTPPollingPeriod has it together with a default of 120. SMTPWork has a null default text
// where the other texts have an empty one.
const Entry kServerRun[] = {
    {"Domain", 50741, 33, R::Text, 32, 0, 0, ""},
    {"SMTPGlobalDomain", 50774, 33, R::Text, 32, 0, 0, ""},
    {"SMTPFullHostDomain", 50807, 257, R::Text, 256, 0, 0, ""},
    {"SMTPPollingPeriod", 53124, 4, R::Integer, 0, 0, 120, nullptr},
    {"SMTPWork", 53128, 257, R::Text, 256, 0, 0, nullptr},
    {"SMTPLogLevel", 53385, 4, R::Keyword, 0, 0, 1, nullptr},
    {"SMTPDailyHKAt", 53389, 8, R::Time, 0, 0, 0, nullptr},
    {"SMTPEnableHK", 53397, 4, R::Keyword, 0, 13256, 1, nullptr},
    {"SMTP822HeaderOption", 53401, 4, R::Keyword, 0, 0, 2, nullptr},
    {"SMTPEncodingScheme", 53405, 4, R::Keyword, 0, 0, 1, nullptr},
    {"SMTPMessageContent", 53409, 4, R::KeywordText, 0, 13261, 1, nullptr},
    {"SMTPReturnReceipts", 53413, 4, R::KeywordText, 0, 13256, 1, nullptr},
    {"SMTPCharSetDetect", 53417, 4, R::KeywordText, 0, 13256, 0, nullptr},
    {"SMTPTypeface", 56657, 4, R::Keyword, 0, 0, 3, nullptr},
    {"SMTPPointSize", 56661, 4, R::Keyword, 0, 0, 9, nullptr},
    {"SMTPMacAttachConvertOption", 56665, 4, R::Keyword, 0, 0, 1, nullptr},
    {"SMTPAddrResolutionCntl", 56669, 4, R::Keyword, 0, 0, 3, nullptr},
    {"SMTPRetryAttempts", 56673, 4, R::Integer, 10, 0, 3, nullptr},
    {"SMTPRetryInterval", 56677, 4, R::Integer, 300, 0, 15, nullptr},
    {"SMTPTransferMode", 56681, 4, R::Keyword, 0, 0, 1, nullptr},
    {"SMTPMaxInbTasks", 56685, 4, R::Integer, 0, 0, 3, nullptr},
    {"SMTPMaxOutbTasks", 56701, 4, R::Integer, 0, 0, 3, nullptr},
    {"SMTPMaxOutbMsgSize", 56705, 4, R::Integer, 0, 0, 0, nullptr},
    {"RLANIdleTimeout", 202018, 4, R::Integer, 0, 0, 0, nullptr},
};

// The separator is the odd one out: a text with size 1 and limit 1, so its single character fills
// the field and no terminator follows it in its own bytes.
const Entry kDomainRun[] = {
    {"SMTPLocalPart", 50700, 4, R::Keyword, 0, 0, 0, nullptr},
    {"SMTPQuillonDomainIncluded", 50704, 4, R::Keyword, 0, 0, 99, nullptr},
    {"SMTPQuillonDomainPos", 50708, 4, R::Keyword, 0, 0, 1, nullptr},
    {"SMTPQuillonDomainSepChar", 50712, 1, R::Text, 1, 0, 0, "%"},
    {"SMTP822Format", 50713, 4, R::Keyword, 0, 0, 1, nullptr},
    {"SMTPOutbMailRestriction", 50717, 4, R::Keyword, 0, 0, 0, nullptr},
    {"SMTPAddrLookup", 50721, 4, R::Keyword, 0, 13256, 0, nullptr},
};

// Keeps a null default distinct from an empty one in the comparison, and avoids building a
// std::string from null.
std::string Text(const char* t) { return t == nullptr ? "(null)" : t; }

// Compares one document's run with the expected rows, then checks the run against a freshly
// defaulted record. A failed assertion leaves this function only, which is enough here because the
// tests do nothing after calling it.
void CheckRun(u16 document, const Entry* expected, std::size_t expected_count) {
  SCOPED_TRACE(document);
  // Starts at a value that fits neither run, so a count that was not written is noticed.
  std::size_t count = 99;
  const MTACFFIELD* run = MTACFFieldTable(document, &count);
  ASSERT_NE(run, nullptr);
  ASSERT_EQ(count, expected_count);
  // The entry after the last row has a null item, so a run can be walked by its count or up to
  // that end mark. An added row must stay in front of it.
  EXPECT_EQ(run[count].item, nullptr);

  auto cf = Defaulted();
  for (std::size_t i = 0; i < count; ++i) {
    const MTACFFIELD& f = run[i];
    const Entry& e = expected[i];
    SCOPED_TRACE(e.item);
    ASSERT_NE(f.item, nullptr);
    EXPECT_STREQ(f.item, e.item);
    EXPECT_EQ(f.document, document);
    EXPECT_EQ(f.offset, e.offset);
    EXPECT_EQ(f.size, e.size);
    EXPECT_EQ(f.reader, e.reader);
    EXPECT_EQ(f.limit, e.limit);
    if (e.keywords == 0) {
      EXPECT_EQ(f.keywords, nullptr);
    } else {
      // The pointers themselves must match: the table refers to the same list objects that the
      // lookup returns, not to copies.
      EXPECT_EQ(f.keywords, MTACFGetKeywordList(e.keywords));
    }
    EXPECT_EQ(f.default_number, e.default_number);
    EXPECT_EQ(Text(f.default_text), Text(e.default_text));

    // The table's defaults are the ones MTACFSetDefaults writes.
    ASSERT_LE(f.offset + f.size, sizeof(MTACFDATA));
    if (f.reader == R::Text) {
      // The string is built with an explicit size because the one-byte separator has no NUL of its
      // own. Cutting at the first NUL afterwards turns a 33-byte zeroed field into an empty text
      // and leaves "%" as it is.
      std::string stored(reinterpret_cast<const char*>(Bytes(*cf) + f.offset), f.size);
      stored.resize(std::strlen(stored.c_str()));
      // A null default text means that the record holds an empty text after defaulting.
      EXPECT_EQ(stored, f.default_text == nullptr ? "" : f.default_text);
    } else {
      // Numbers are read with the field's own width, so the eight bytes of the time field are
      // checked as one value.
      EXPECT_EQ(ReadLE(*cf, f.offset, f.size), f.default_number);
    }
  }
}

TEST(SmtpCfg, FieldTableServerRecord) {
  CheckRun(MTACF_DOC_SERVER, kServerRun, std::size(kServerRun));
}

TEST(SmtpCfg, FieldTableGlobalDomain) {
  CheckRun(MTACF_DOC_GLOBAL_DOMAIN, kDomainRun, std::size(kDomainRun));
}

TEST(SmtpCfg, FieldTableOtherDocument) {
  // Neither 0 nor 3 has a run. The count must be set to 0 along with the null result, so a loop
  // over it does nothing.
  for (u16 document : {u16{0}, u16{3}}) {
    std::size_t count = 99;
    EXPECT_EQ(MTACFFieldTable(document, &count), nullptr) << document;
    EXPECT_EQ(count, 0u) << document;
  }
  // The count pointer is optional; a caller can rely on the end mark instead.
  EXPECT_NE(MTACFFieldTable(MTACF_DOC_SERVER, nullptr), nullptr);
}

}  // namespace
