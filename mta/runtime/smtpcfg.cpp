/*
 * Holds the constant tables that describe how the configuration record is filled, and sets the
 * record's defaults. Each field entry ties a directory item to an offset and size in MTACFDATA, a
 * reader, a limit and a default, so a loader can walk a run without naming fields. MTACFFieldTable
 * picks the run for a document, and MTACFGetKeywordList finds the list that turns a keyword
 * position into a number. MTACFSetDefaults clears the whole record, so it has to run before any
 * values are loaded.
 */
#include "mta/runtime/smtpcfg.h"

#include <cstring>
#include <iterator>

namespace {

// The n-th keyword of the text stands for the n-th value: in 13268 the third keyword means 99.
// Only the first count values are in use; the rest of the array is zero and maps nothing. With
// 13256, item text "1" gives 1 and "2" gives 0.
constexpr MTACFKEYWORDLIST kKeywordLists[] = {
    {13256, 2, {1, 0}},           // "1*2": item texts of the yes/no items
    {13257, 2, {1, 0}},           // Yes, No
    {13258, 4, {0, 1, 2, 3}},     // log levels
    {13259, 3, {1, 2, 3}},        // `SMTP822HeaderOption`
    {13260, 4, {1, 2, 3, 4}},     // `SMTPEncodingScheme`
    {13261, 5, {1, 2, 3, 4, 5}},  // "T*A*E*B*BX": item texts of `SMTPMessageContent`
    {13262, 5, {1, 2, 3, 4, 5}},  // `SMTPMessageContent`
    {13263, 3, {1, 2, 3}},        // `SMTPTypeface`
    {13264, 2, {1, 2}},           // `SMTPMacAttachConvertOption`
    {13265, 3, {1, 2, 3}},        // `SMTPAddrResolutionCntl`
    {13266, 2, {1, 2}},           // `SMTPTransferMode`
    {13267, 3, {0, 1, 2}},        // `SMTPLocalPart`
    {13268, 3, {0, 1, 99}},       // `SMTPQuillonDomainIncluded`
    {13269, 2, {1, 2}},           // `SMTPQuillonDomainPos`
    {13270, 2, {1, 2}},           // `SMTP822Format`
    {13271, 2, {0, 1}},           // `SMTPOutbMailRestriction`
};

// Picked by position, as is the list below: a list inserted or moved ahead of either one would
// silently change which keywords the fields use, so adjust the indexes with the array.
constexpr const MTACFKEYWORDLIST* kYesNoItem = &kKeywordLists[0];
constexpr const MTACFKEYWORDLIST* kMessageContentItem = &kKeywordLists[5];

using R = MTACFREADER;
constexpr u16 kSrv = MTACF_DOC_SERVER;
constexpr u16 kDom = MTACF_DOC_GLOBAL_DOMAIN;

// Expands to two initializers, offset and size, which fill those two neighbouring members of
// MTACFFIELD. Taking both from one field name keeps them in step when a field changes.
#define MTACF_AT(field) offsetof(MTACFDATA, field), sizeof(MTACFDATA::field)

// Both runs in one array, each ended by an entry without a name, as the loader walks them.
constexpr MTACFFIELD kFields[] = {
    // Run 1: server record.
    {"Domain", 32, nullptr, R::Text, kSrv, MTACF_AT(Domain), 0, ""},
    {"SMTPGlobalDomain", 32, nullptr, R::Text, kSrv, MTACF_AT(SMTPGlobalDomain), 0, ""},
    {"SMTPFullHostDomain", 256, nullptr, R::Text, kSrv, MTACF_AT(SMTPFullHostDomain), 0, ""},
    {"SMTPPollingPeriod", 0, nullptr, R::Integer, kSrv, MTACF_AT(SMTPPollingPeriod), 120, nullptr},
    {"SMTPWork", 256, nullptr, R::Text, kSrv, MTACF_AT(SMTPWork), 0, nullptr},
    {"SMTPLogLevel", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTPLogLevel), 1, nullptr},
    {"SMTPDailyHKAt", 0, nullptr, R::Time, kSrv, MTACF_AT(SMTPDailyHKAt), 0, nullptr},
    {"SMTPEnableHK", 0, kYesNoItem, R::Keyword, kSrv, MTACF_AT(SMTPEnableHK), 1, nullptr},
    {"SMTP822HeaderOption", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTP822HeaderOption), 2,
     nullptr},
    {"SMTPEncodingScheme", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTPEncodingScheme), 1,
     nullptr},
    {"SMTPMessageContent", 0, kMessageContentItem, R::KeywordText, kSrv,
     MTACF_AT(SMTPMessageContent), 1, nullptr},
    {"SMTPReturnReceipts", 0, kYesNoItem, R::KeywordText, kSrv, MTACF_AT(SMTPReturnReceipts), 1,
     nullptr},
    {"SMTPCharSetDetect", 0, kYesNoItem, R::KeywordText, kSrv, MTACF_AT(SMTPCharSetDetect), 0,
     nullptr},
    {"SMTPTypeface", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTPTypeface), 3, nullptr},
    {"SMTPPointSize", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTPPointSize), 9, nullptr},
    {"SMTPMacAttachConvertOption", 0, nullptr, R::Keyword, kSrv,
     MTACF_AT(SMTPMacAttachConvertOption), 1, nullptr},
    {"SMTPAddrResolutionCntl", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTPAddrResolutionCntl), 3,
     nullptr},
    {"SMTPRetryAttempts", 10, nullptr, R::Integer, kSrv, MTACF_AT(SMTPRetryAttempts), 3, nullptr},
    {"SMTPRetryInterval", 300, nullptr, R::Integer, kSrv, MTACF_AT(SMTPRetryInterval), 15,
     nullptr},
    {"SMTPTransferMode", 0, nullptr, R::Keyword, kSrv, MTACF_AT(SMTPTransferMode), 1, nullptr},
    {"SMTPMaxInbTasks", 0, nullptr, R::Integer, kSrv, MTACF_AT(SMTPMaxInbTasks), 3, nullptr},
    {"SMTPMaxOutbTasks", 0, nullptr, R::Integer, kSrv, MTACF_AT(SMTPMaxOutbTasks), 3, nullptr},
    {"SMTPMaxOutbMsgSize", 0, nullptr, R::Integer, kSrv, MTACF_AT(SMTPMaxOutbMsgSize), 0,
     nullptr},
    {"RLANIdleTimeout", 0, nullptr, R::Integer, kSrv, MTACF_AT(RLANIdleTimeout), 0, nullptr},
    {nullptr, 0, nullptr, R::Text, kSrv, 0, 0, 0, nullptr},

    // Run 2: global domain document.
    {"SMTPLocalPart", 0, nullptr, R::Keyword, kDom, MTACF_AT(SMTPLocalPart), 0, nullptr},
    {"SMTPQuillonDomainIncluded", 0, nullptr, R::Keyword, kDom,
     MTACF_AT(SMTPQuillonDomainIncluded), 99, nullptr},
    {"SMTPQuillonDomainPos", 0, nullptr, R::Keyword, kDom, MTACF_AT(SMTPQuillonDomainPos), 1,
     nullptr},
    {"SMTPQuillonDomainSepChar", 1, nullptr, R::Text, kDom, MTACF_AT(SMTPQuillonDomainSepChar),
     0, "%"},
    {"SMTP822Format", 0, nullptr, R::Keyword, kDom, MTACF_AT(SMTP822Format), 1, nullptr},
    {"SMTPOutbMailRestriction", 0, nullptr, R::Keyword, kDom, MTACF_AT(SMTPOutbMailRestriction),
     0, nullptr},
    {"SMTPAddrLookup", 0, kYesNoItem, R::Keyword, kDom, MTACF_AT(SMTPAddrLookup), 0, nullptr},
    {nullptr, 0, nullptr, R::Text, kDom, 0, 0, 0, nullptr},
};

#undef MTACF_AT

constexpr std::size_t kServerRun = 0;
constexpr std::size_t kServerCount = 24;
// Skips the 24 server entries and their ending entry, so the domain run starts at index 25.
constexpr std::size_t kDomainRun = kServerCount + 1;
constexpr std::size_t kDomainCount = 7;
// 25 + 7 + 1 = 33 entries, counting both ending entries. The total alone would miss an entry moved
// from one run to the other; the two checks below catch that, because an ending entry would no
// longer sit at its expected index.
static_assert(std::size(kFields) == kDomainRun + kDomainCount + 1);
static_assert(kFields[kServerRun + kServerCount].item == nullptr);
static_assert(kFields[kDomainRun + kDomainCount].item == nullptr);

}  // namespace

void MTACFSetDefaults(MTACFDATA* cf) {
  if (cf == nullptr) return;
  // Whatever is not assigned below stays zero: texts are empty, list counts are 0, and the time
  // and dial-up fields are cleared. Earlier contents are lost.
  std::memset(cf, 0, sizeof *cf);
  cf->marker = 1;

  // These values and the server values below repeat the defaults in kFields. Change both places
  // together, or a record with defaults only will differ from one whose items were missing at
  // load.
  cf->SMTPLocalPart = 0;
  cf->SMTPQuillonDomainIncluded = 99;
  cf->SMTPQuillonDomainPos = 1;
  // A single character without a terminator; the table gives the same default as the text "%".
  cf->SMTPQuillonDomainSepChar = '%';
  cf->SMTP822Format = 1;
  cf->SMTPOutbMailRestriction = 0;
  cf->SMTPAddrLookup = 0;

  cf->SMTPPollingPeriod = 120;
  cf->SMTPLogLevel = 1;
  cf->SMTPEnableHK = 1;
  cf->SMTP822HeaderOption = 2;
  cf->SMTPEncodingScheme = 1;
  cf->SMTPMessageContent = 1;
  cf->SMTPReturnReceipts = 1;
  cf->SMTPCharSetDetect = 0;
  cf->SMTPTypeface = 3;
  cf->SMTPPointSize = 9;
  cf->SMTPMacAttachConvertOption = 1;
  cf->SMTPAddrResolutionCntl = 3;
  cf->SMTPRetryAttempts = 3;
  cf->SMTPRetryInterval = 15;
  cf->SMTPTransferMode = 1;
  cf->SMTPMaxInbTasks = 3;
  cf->SMTPMaxOutbTasks = 3;
  cf->SMTPMaxOutbMsgSize = 0;

  // Has no entry in kFields, so this assignment is the only default it gets here.
  cf->space_repl_char = '_';
}

// The result points into the constant table: it stays valid for the whole run and must not be
// freed.
const MTACFKEYWORDLIST* MTACFGetKeywordList(u16 string_id) {
  for (const MTACFKEYWORDLIST& list : kKeywordLists) {
    if (list.string_id == string_id) return &list;
  }
  return nullptr;
}

const MTACFFIELD* MTACFFieldTable(u16 document, std::size_t* count) {
  // An unknown document keeps both values at 0.
  std::size_t first = 0;
  std::size_t n = 0;
  if (document == MTACF_DOC_SERVER) {
    first = kServerRun;
    n = kServerCount;
  } else if (document == MTACF_DOC_GLOBAL_DOMAIN) {
    first = kDomainRun;
    n = kDomainCount;
  }
  // The count is optional; a caller passing null can walk the run until an entry without a name.
  if (count != nullptr) *count = n;
  // Tests n rather than first, because first is 0 for the server run as well as for an unknown
  // document.
  return n == 0 ? nullptr : &kFields[first];
}
