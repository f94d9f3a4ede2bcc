// Address translation to RFC 822 (originators and header addresses) and routing of outbound
// recipients with their next hops, over the address-services block and tables of ascfg.h.
//
// Every output is a caller buffer of a stated size; a result that does not fit is a failure
// (14137), never a write past the end.
#pragma once

#include <cstddef>
#include <vector>

#include "address/ascfg.h"
#include "address/asparse.h"
#include "platform/router/router.h"

// String-table statuses.
inline constexpr QSTATUS ERR_AS_ADDRESS = 14137;    // "Address Service: address error"
inline constexpr QSTATUS ERR_AS_PARSE = 14140;      // "Address Service: error parsing mail address"
inline constexpr QSTATUS ERR_AS_NON_ASCII = 14245;  // "Address Service: Non-ASCII characters in address"

inline constexpr std::size_t AS_ADDRESS_MAX = 1023;      // longer input addresses are 14137
inline constexpr std::size_t AS_ADDRESS_SIZE = 1024;     // a translated address, terminator included
inline constexpr std::size_t AS_SPLIT_DOMAIN_MAX = 288;  // a domain of the platform split
inline constexpr std::size_t AS_ROUTE_TEXT_MAX = 256;    // texts of a routed recipient
inline constexpr std::size_t AS_ROUTE_TEXT_SIZE = AS_ROUTE_TEXT_MAX + 1;
inline constexpr const char* AS_ROUTING_NAME = "SMTP Mail Routing";
inline constexpr const char* AS_OWN_WALK_SWITCH = "GNMTA_OURMAILFINDNEXTHOP";

// Specials that make a built local part quoted.
inline constexpr const char* AS_LOCAL_SPECIALS = "()<>@,;:\\\"[]_";

// ---- Text operations ------------------------------------------------------------------------
// Each copies src into dst (dstsize bytes, terminator included) and returns 0, ERR_AS_MISC
// for a null argument, or ERR_AS_ADDRESS when the result does not fit. dst may be src where
// stated.

// Leading white space skipped, each run of white space one blank, none around '@'; a
// multi-byte character is copied whole. dst may be src.
QSTATUS ASCompressSpaces(const char* src, char* dst, std::size_t dstsize);
// Without comments outside quoted strings (nesting counted, backslash escapes), trimmed.
// dst may be src.
QSTATUS ASStripComments(const char* src, char* dst, std::size_t dstsize);
// Every comment character, parentheses included, becomes a blank. dst may be src.
QSTATUS ASBlankComments(const char* src, char* dst, std::size_t dstsize);
// The comments (with their parentheses) stay, everything else becomes a blank. dst may be src.
QSTATUS ASBlankOutsideComments(const char* src, char* dst, std::size_t dstsize);
// from becomes to outside quoted strings; a text over AS_ADDRESS_MAX characters is copied
// unchanged. dst may be src.
QSTATUS ASReplaceCharOutsideQuotes(const char* src, char from, char to, char* dst,
                                  std::size_t dstsize);
// Without the quotes of segments holding one of "/+=" and none of " ()"
// (ASStripRedundantQuotes); a text with a backslash is copied unchanged, since the quote
// search does not see escapes. dst may be src.
QSTATUS ASStripRedundantQuotesOf(const char* src, char* dst, std::size_t dstsize);
// The text holds a word of at least two dot-separated labels.
bool ASIsDottedDomain(const char* text);
// A '<' is followed somewhere by a '>'.
bool ASHasRouteAddr(const char* text);
// 1 when every character is 32..126, 0 otherwise, ERR_AS_MISC for null.
int ASIsPrintableASCII(const char* text);

// ---- Translation to RFC 822 -------------------------------------------------------------------
// The task's language session as the parser's hooks receive it.
MTAI18NSESSION* ASParserSession();

// ---- Translation to RFC 822 (entry points) -------------------------------------------------------------------
// address: a platform or Internet address; domain: a platform domain to append, or null.

QSTATUS ASRouteSMTPOutbNonResponsible(const char* address, const char* domain, char* out,
                                     std::size_t outsize);
QSTATUS ASRouteSMTPOutbHeaderOriginator(const char* address, const char* domain,
                                       const void* ignored, char* out, std::size_t outsize);
QSTATUS ASRouteSMTPOutbOriginator(const char* address, const char* domain, const void* ignored,
                                 char* out, std::size_t outsize);
QSTATUS ASRouteSMTPOutbAddress(const char* address, const char* domain, i32 phrase_form,
                              i32 rebuild, char* out, std::size_t outsize);
QSTATUS ASConvertAddressTo822(const char* address, const char* domain, i32 phrase_form,
                             i32 retry, char* out, std::size_t outsize);
QSTATUS ASConvertNonASCIIAddress(const char* address, i32 out_is_final, char* out,
                                std::size_t outsize);

// ---- Domain-name table -------------------------------------------------------------------------
// The platform domain names of the configuration (this server's domain, its other names in
// the directory, the domain list, the foreign domains served here), each with the canonical
// name it stands for; rebuilt by every configuration load and by ASSMTPInit.
struct ASDOMAINNAME {
  char canonical[MTACF_DOMAIN_TEXT] = {};
  char name[MTACF_DOMAIN_TEXT] = {};
  u16 nameLength = 0;
  i32 flag = 0;  // 1: a domain this MTA serves
};
const std::vector<ASDOMAINNAME>& ASDomainNameTable();
void ASBuildDomainNameTable();
void ASFreeDomainNameTable();

// ---- Routing ------------------------------------------------------------------------------------

// The routing lookup of this process: the router and the own-walk switch.
struct ASROUTERSTATE {
  RTRouter router = RT_NONE;
  u32 words[2] = {};
  QBOOL ownWalk = FALSE;  // GNMTA_OURMAILFINDNEXTHOP present
};
ASROUTERSTATE* ASGetRouterState();

// Opens the directory database and starts the router for this server (lower-cased) in its
// mail domain.
QSTATUS ASRoutingOpen(const char* directory, const char* routing_name, const char* server,
                     const char* mail_domain, RTRouter* retrouter, QDBDatabase* retdb);
QSTATUS ASReInit(RTRouter router, i32* retword);
QSTATUS ASRoutingClose(QDBDatabase db, RTRouter router);
// Starts address services' routing on the directory ("names.qdb") with "SMTP Mail Routing".
QSTATUS ASSMTPInit(const char* directory, const char* server, const char* mail_domain,
                  RTRouter* retrouter, QDBDatabase* retdb);
// Frees both domain tables, closes the views and stops the routing.
QSTATUS ASSMTPTerm(QDBDatabase db, RTRouter router);

// To the console, and with the router's trace on to the log.
void ASRouterTrace(RTRouter router, const char* text);
// The platform's text of a status, with the non-empty arguments after it; "Error %d" form
// when the platform has none.
void ASRouterErrorText(char* out, std::size_t outsize, QSTATUS status, const char* a1,
                       const char* a2 = nullptr, const char* a3 = nullptr,
                       const char* a4 = nullptr);

struct ASNEXTHOP {
  i32 kind = 0;                            // RT_HOP_* / RT_DELIVER_* of the lookup
  char server[AS_ROUTE_TEXT_SIZE] = {};
  char host[AS_ROUTE_TEXT_SIZE] = {};       // relay host, or the mail file of a name
  char domain[AS_ROUTE_TEXT_SIZE] = {};     // forwarding address of a name
  char errorText[AS_ROUTE_TEXT_SIZE] = {};
  i32 number = 0;
};
// The next hop of a destination name: the router's name lookup, or with the own-walk switch
// the walk over domain and connection documents.
QSTATUS ASFindNextHop(RTRouter router, const char* mail_domain, const char* destination,
                     ASNEXTHOP* hop);

inline constexpr i32 AS_CONN_NONE = 0;
inline constexpr i32 AS_CONN_IPV4 = 1;
inline constexpr i32 AS_CONN_HOST = 2;

struct ASRECIPROUTE {
  i32 nextHopKind = 0;
  char nextHopServer[AS_ROUTE_TEXT_SIZE] = {};
  char nextHopHost[AS_ROUTE_TEXT_SIZE] = {};
  char domain[AS_ROUTE_TEXT_SIZE] = {};
  char errorText[AS_ROUTE_TEXT_SIZE] = {};
  i32 routerNumber = 0;
  char address[AS_ROUTE_TEXT_SIZE] = {};  // the RFC 822 address
  char spare[AS_ROUTE_TEXT_SIZE] = {};    // emptied
  i32 isServer = 0;
  i32 connectionKind = AS_CONN_NONE;
  char connectionAddress[AS_ROUTE_TEXT_SIZE] = {};
  QSTATUS routerStatus = NOERROR;
};
// Routes one outbound recipient: where it goes and its RFC 822 form. 0 when it can be sent.
QSTATUS ASRouteSMTPOutbRecipient(RTRouter router, QDBDatabase db, const char* mail_domain,
                                const char* address, ASRECIPROUTE* result);
// The address of a connection document's summary entry: PhoneNumber as an IPv4 address or
// host name, else the domain result. 14137 when neither gives one.
QSTATUS ASGetConnectionAddress(const VIEWEntry& connection, i32* kind, char* address,
                              std::size_t addresssize, char* domain, std::size_t domainsize);
