// The configuration record MTACFDATA and the table that ties directory items to its fields.
//
// The controller fills the record from names.qdb and quillon.ini and keeps it inside the
// global context, where every task copies or reads it in place. Several processes share it,
// so the layout is fixed to the byte: packed, little-endian words, texts zero-terminated
// within their fixed size (text[n] holds at most n - 1 characters). Every offset is checked
// below; do not reorder or resize anything.
//
// Most int32 fields sit at odd offsets: copy them out (or read them by value), never take an
// `i32*` or `i32&` to them.
#pragma once

#include <bit>
#include <cstddef>

#include "platform/common/qtypes.h"
#include "platform/time/qtime.h"

static_assert(std::endian::native == std::endian::little,
              "MTACFDATA is shared as native words and must be little-endian");

inline constexpr std::size_t MTACF_MAX_DOMAINS = 128;          // `QuillonDomainList` entries
inline constexpr std::size_t MTACF_MAX_SUFFIXES = 128;         // `SMTPDomainSuffixes`
inline constexpr std::size_t MTACF_MAX_ADMINISTRATORS = 8;     // `SMTPAdministrator`
inline constexpr std::size_t MTACF_MAX_LANGUAGE_PARAMS = 32;   // `SMTPLanguageParam`
inline constexpr std::size_t MTACF_MAX_CONNECTIONS = 128;      // connection records
inline constexpr std::size_t MTACF_MAX_FSMTP_DOMAINS = 128;    // foreign SMTP domains

inline constexpr std::size_t MTACF_DOMAIN_TEXT = 33;        // platform domain names
inline constexpr std::size_t MTACF_LONG_TEXT = 257;         // host names, paths, suffixes
inline constexpr std::size_t MTACF_LANGUAGE_TEXT = 101;     // one language parameter
inline constexpr std::size_t MTACF_DOMAIN_VALUE_TEXT = 65;  // one whole domain-list value

inline constexpr std::size_t MTACFDATA_SIZE = 202022;

#pragma pack(push, 1)

// One value of `QuillonDomainList`, split at the first `DomainSeparatorChar`. Without the
// separator `left` is the whole trimmed value and `right` is empty.
struct MTACFDOMAINENTRY {
  char value[MTACF_DOMAIN_VALUE_TEXT];  // the whole list value
  char left[MTACF_DOMAIN_TEXT];         // left of the separator, trimmed
  char right[MTACF_DOMAIN_TEXT];        // right of the separator, trimmed
  i16 left_length;
  i16 right_length;
  i32 has_separator;                   // 1 when the value holds the separator
};

// One SMTP connection document of this server (dial-up support only).
struct MTACFCONNECTION {
  char ConnectionType[2];               // one character
  char Destination[MTACF_LONG_TEXT];    // server named by the connection document
  char DestinationDomain[MTACF_DOMAIN_TEXT];
  char OptionalNetworkAddress[MTACF_LONG_TEXT];
  char DomainName[MTACF_LONG_TEXT];     // Internet domain of the foreign domain routed here
  char DialViaName[MTACF_LONG_TEXT];    // remote-LAN entry to dial
  char ConnectionMode[2];               // "1": the controller may transfer to it
  i32 LingerSeconds;                   // seconds to keep the line after the transfer
};

// One foreign SMTP domain document routed through a connection (dial-up support only).
struct MTACFFSMTPDOMAIN {
  char NextDomain[MTACF_DOMAIN_TEXT];   // platform domain the foreign domain routes to
  char DomainName[MTACF_DOMAIN_TEXT];   // the foreign Internet domain
};

struct MTACFDATA {
  i32 marker;  // 1 once the defaults are set
  i32 domain_list_count;
  MTACFDOMAINENTRY domain_list[MTACF_MAX_DOMAINS];
  i32 suffix_count;
  char SMTPDomainSuffixes[MTACF_MAX_SUFFIXES][MTACF_LONG_TEXT];

  // Global domain document.
  i32 SMTPLocalPart;              // 0 Fullname, 1 Common name, 2 Short name
  i32 SMTPQuillonDomainIncluded;  // 0 None, 1 One, 99 All
  i32 SMTPQuillonDomainPos;       // 1 left of '@', 2 right of '@'
  char SMTPQuillonDomainSepChar;   // one character, no terminator
  i32 SMTP822Format;              // 1 address only, 2 name and address
  i32 SMTPOutbMailRestriction;    // 0 unrestricted, 1 restrict to global domain
  i32 SMTPAddrLookup;

  char empty_text[16];  // written by no task; kept for the tasks that copy it

  // Server record.
  char Domain[MTACF_DOMAIN_TEXT];
  char SMTPGlobalDomain[MTACF_DOMAIN_TEXT];
  char SMTPFullHostDomain[MTACF_LONG_TEXT];
  i32 administrator_count;
  char SMTPAdministrator[MTACF_MAX_ADMINISTRATORS][MTACF_LONG_TEXT];
  i32 SMTPPollingPeriod;          // seconds
  char SMTPWork[MTACF_LONG_TEXT];  // work path; the data directory when it does not exist
  i32 SMTPLogLevel;               // 0 Minimal, 1 Normal, 2 Informational, 3 Verbose
  TIMEDATE SMTPDailyHKAt;
  i32 SMTPEnableHK;
  i32 SMTP822HeaderOption;        // 1 prepend to body, 2 store with delivery info, 3 discard
  i32 SMTPEncodingScheme;         // 1 Base64, 2 QuotedPrintable, 3 UUencode, 4 None
  i32 SMTPMessageContent;         // 1..5 from "T", "A", "E", "B", "BX"
  i32 SMTPReturnReceipts;
  i32 SMTPCharSetDetect;
  i32 language_param_count;
  char SMTPLanguageParam[MTACF_MAX_LANGUAGE_PARAMS][MTACF_LANGUAGE_TEXT];
  i32 SMTPTypeface;               // 1 Times Romain, 2 Helvetica, 3 Courier
  i32 SMTPPointSize;
  i32 SMTPMacAttachConvertOption; // 1 AppleDouble, 2 BinHex40
  i32 SMTPAddrResolutionCntl;     // 1 DNS only, 2 hosts file only, 3 DNS then hosts file
  i32 SMTPRetryAttempts;          // at most 10
  i32 SMTPRetryInterval;          // minutes, at most 300
  i32 SMTPTransferMode;           // 1 7 bit, 2 8 bit
  i32 SMTPMaxInbTasks;
  u8 unused1[12];
  i32 SMTPMaxOutbTasks;
  i32 SMTPMaxOutbMsgSize;         // KB
  u8 unused2[4];

  // quillon.ini switches.
  char space_repl_char;      // KESTREL_SPACE_REPL_CHAR: '.' or '_'
  i32 helo_domain_verify;   // KESTREL_HELO_DOMAIN_VERIFY is "1"
  i32 denied_domain_list;   // 32-bit handle of the inbound denied-domain list, never an address
  i32 mime_item_check;      // KESTREL_MIME_ITEM_CHECK is "1"

  // Dial-up routing.
  MTACFCONNECTION connections[MTACF_MAX_CONNECTIONS];
  i32 connection_count;
  MTACFFSMTPDOMAIN fsmtp_domains[MTACF_MAX_FSMTP_DOMAINS];
  i32 fsmtp_domain_count;
  i32 dialup_enabled;       // KESTREL_ENABLE_DIALUP is "1"
  i32 RLANIdleTimeout;      // minutes; x 60 is the linger time without `LingerSeconds`
};

#pragma pack(pop)

static_assert(sizeof(MTACFDOMAINENTRY) == 139);
static_assert(offsetof(MTACFDOMAINENTRY, value) == 0);
static_assert(offsetof(MTACFDOMAINENTRY, left) == 65);
static_assert(offsetof(MTACFDOMAINENTRY, right) == 98);
static_assert(offsetof(MTACFDOMAINENTRY, left_length) == 131);
static_assert(offsetof(MTACFDOMAINENTRY, right_length) == 133);
static_assert(offsetof(MTACFDOMAINENTRY, has_separator) == 135);

static_assert(sizeof(MTACFCONNECTION) == 1069);
static_assert(offsetof(MTACFCONNECTION, ConnectionType) == 0);
static_assert(offsetof(MTACFCONNECTION, Destination) == 2);
static_assert(offsetof(MTACFCONNECTION, DestinationDomain) == 259);
static_assert(offsetof(MTACFCONNECTION, OptionalNetworkAddress) == 292);
static_assert(offsetof(MTACFCONNECTION, DomainName) == 549);
static_assert(offsetof(MTACFCONNECTION, DialViaName) == 806);
static_assert(offsetof(MTACFCONNECTION, ConnectionMode) == 1063);
static_assert(offsetof(MTACFCONNECTION, LingerSeconds) == 1065);

static_assert(sizeof(MTACFFSMTPDOMAIN) == 66);
static_assert(offsetof(MTACFFSMTPDOMAIN, NextDomain) == 0);
static_assert(offsetof(MTACFFSMTPDOMAIN, DomainName) == 33);

static_assert(sizeof(TIMEDATE) == 8);
static_assert(sizeof(MTACFDATA) == MTACFDATA_SIZE);
static_assert(offsetof(MTACFDATA, marker) == 0);
static_assert(offsetof(MTACFDATA, domain_list_count) == 4);
static_assert(offsetof(MTACFDATA, domain_list) == 8);
static_assert(offsetof(MTACFDATA, suffix_count) == 17800);
static_assert(offsetof(MTACFDATA, SMTPDomainSuffixes) == 17804);
static_assert(offsetof(MTACFDATA, SMTPLocalPart) == 50700);
static_assert(offsetof(MTACFDATA, SMTPQuillonDomainIncluded) == 50704);
static_assert(offsetof(MTACFDATA, SMTPQuillonDomainPos) == 50708);
static_assert(offsetof(MTACFDATA, SMTPQuillonDomainSepChar) == 50712);
static_assert(offsetof(MTACFDATA, SMTP822Format) == 50713);
static_assert(offsetof(MTACFDATA, SMTPOutbMailRestriction) == 50717);
static_assert(offsetof(MTACFDATA, SMTPAddrLookup) == 50721);
static_assert(offsetof(MTACFDATA, empty_text) == 50725);
static_assert(offsetof(MTACFDATA, Domain) == 50741);
static_assert(offsetof(MTACFDATA, SMTPGlobalDomain) == 50774);
static_assert(offsetof(MTACFDATA, SMTPFullHostDomain) == 50807);
static_assert(offsetof(MTACFDATA, administrator_count) == 51064);
static_assert(offsetof(MTACFDATA, SMTPAdministrator) == 51068);
static_assert(offsetof(MTACFDATA, SMTPPollingPeriod) == 53124);
static_assert(offsetof(MTACFDATA, SMTPWork) == 53128);
static_assert(offsetof(MTACFDATA, SMTPLogLevel) == 53385);
static_assert(offsetof(MTACFDATA, SMTPDailyHKAt) == 53389);
static_assert(offsetof(MTACFDATA, SMTPEnableHK) == 53397);
static_assert(offsetof(MTACFDATA, SMTP822HeaderOption) == 53401);
static_assert(offsetof(MTACFDATA, SMTPEncodingScheme) == 53405);
static_assert(offsetof(MTACFDATA, SMTPMessageContent) == 53409);
static_assert(offsetof(MTACFDATA, SMTPReturnReceipts) == 53413);
static_assert(offsetof(MTACFDATA, SMTPCharSetDetect) == 53417);
static_assert(offsetof(MTACFDATA, language_param_count) == 53421);
static_assert(offsetof(MTACFDATA, SMTPLanguageParam) == 53425);
static_assert(offsetof(MTACFDATA, SMTPTypeface) == 56657);
static_assert(offsetof(MTACFDATA, SMTPPointSize) == 56661);
static_assert(offsetof(MTACFDATA, SMTPMacAttachConvertOption) == 56665);
static_assert(offsetof(MTACFDATA, SMTPAddrResolutionCntl) == 56669);
static_assert(offsetof(MTACFDATA, SMTPRetryAttempts) == 56673);
static_assert(offsetof(MTACFDATA, SMTPRetryInterval) == 56677);
static_assert(offsetof(MTACFDATA, SMTPTransferMode) == 56681);
static_assert(offsetof(MTACFDATA, SMTPMaxInbTasks) == 56685);
static_assert(offsetof(MTACFDATA, unused1) == 56689);
static_assert(offsetof(MTACFDATA, SMTPMaxOutbTasks) == 56701);
static_assert(offsetof(MTACFDATA, SMTPMaxOutbMsgSize) == 56705);
static_assert(offsetof(MTACFDATA, unused2) == 56709);
static_assert(offsetof(MTACFDATA, space_repl_char) == 56713);
static_assert(offsetof(MTACFDATA, helo_domain_verify) == 56714);
static_assert(offsetof(MTACFDATA, denied_domain_list) == 56718);
static_assert(offsetof(MTACFDATA, mime_item_check) == 56722);
static_assert(offsetof(MTACFDATA, connections) == 56726);
static_assert(offsetof(MTACFDATA, connection_count) == 193558);
static_assert(offsetof(MTACFDATA, fsmtp_domains) == 193562);
static_assert(offsetof(MTACFDATA, fsmtp_domain_count) == 202010);
static_assert(offsetof(MTACFDATA, dialup_enabled) == 202014);
static_assert(offsetof(MTACFDATA, RLANIdleTimeout) == 202018);

// Zeroes the record and sets every fixed default. `SMTPWork` stays empty: its default is the
// data directory, which the loader copies in. Does nothing for null.
void MTACFSetDefaults(MTACFDATA* cf);

// ---- Field table ------------------------------------------------------------------------

// A keyword list: the string-table id of a '*'-separated keyword text and the value of each
// keyword position.
inline constexpr std::size_t MTACF_MAX_KEYWORD_VALUES = 13;
struct MTACFKEYWORDLIST {
  u16 string_id;
  u16 count;  // values in use
  i32 values[MTACF_MAX_KEYWORD_VALUES];
};

// Keyword lists by string id, 13256 to 13271. 13256 and 13261 map item texts to values;
// the others name values in the configuration log. Null for any other id.
const MTACFKEYWORDLIST* MTACFGetKeywordList(u16 string_id);

// How a field is filled from its directory item.
enum class MTACFREADER : u16 {
  Text,         // text of at most `limit` characters
  Keyword,      // the number written in the item text
  Integer,      // number, not negative, at most `limit` when it is not 0
  KeywordText,  // item text looked up in the keyword list
  Time,         // platform time
};

inline constexpr u16 MTACF_DOC_SERVER = 1;         // the server record
inline constexpr u16 MTACF_DOC_GLOBAL_DOMAIN = 2;  // the global domain document

struct MTACFFIELD {
  const char* item;                  // directory item name; null ends a run
  u32 limit;                       // 0: none
  const MTACFKEYWORDLIST* keywords;  // null: none
  MTACFREADER reader;
  u16 document;                     // MTACF_DOC_SERVER or MTACF_DOC_GLOBAL_DOMAIN
  u32 offset;                      // destination field in MTACFDATA
  u32 size;                        // its bytes; a text reader writes at most this many,
                                     // terminator included (`SMTPQuillonDomainSepChar`
                                     // has room for its one character only)
  i32 default_number;               // default of a number field (Keyword, Integer,
                                     // KeywordText); Time fields default to all zero
  const char* default_text;          // default of a Text field; null when the loader sets it
};

// The run of the field table for one document (MTACF_DOC_SERVER: 24 entries,
// MTACF_DOC_GLOBAL_DOMAIN: 7), in reading order. *count gets the entries before the run's
// ending entry (the one without a name). Null and a count of 0 for any other document.
const MTACFFIELD* MTACFFieldTable(u16 document, std::size_t* count);
