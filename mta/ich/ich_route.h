// Inbound recipient routing: whether an Internet recipient names a local user (and which
// platform name the mail note goes to), must be relayed (14143), or cannot be routed; the
// platform form of header addresses and of originators; and the relay rule shared by inworker
// (at RCPT) and inxlat. Linked into inxlat and inworker.
//
// Settings (quillon.ini), read at each call:
//    KESTREL_RELAY_NETWORKS=       clients allowed to relay: IPv4 addresses or networks
//                                  ("127.0.0.1", "10.0.0.0/8") separated by commas or blanks;
//                                  empty (the default): nobody relays
// and the address-services switches of address/ascfg.h.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "address/ascfg.h"
#include "platform/router/router.h"

inline constexpr QSTATUS ERR_AS_RELAYING = 14143;  // "Address Service: Relaying..."
inline constexpr QSTATUS ERR_AS_PLATFORM = 14142;
inline constexpr std::size_t AS_INB_TEXT_SIZE = 260;

// Recipient-record value inworker gives a recipient it took for relaying from a client of
// KESTREL_RELAY_NETWORKS; inxlat relays no other.
inline constexpr u32 ICH_RECIP_RELAY_ALLOWED = 0x52454C59;  // "RELY"

struct ASINBROUTEMEMO;

// The routing context of ASSMTPInit.
struct ASROUTECTX {
  RTRouter router = RT_NONE;
  QDBDatabase directory = QDB_NONE;
  const char* mail_domain = nullptr;  // the platform domain of next-hop lookups
  ASINBROUTEMEMO* memo = nullptr;     // when set, recipient routes are kept there (below)
};

struct ASINBROUTE {
  i32 deliveryKind = 0;
  char server[AS_INB_TEXT_SIZE] = {};
  char mailFile[AS_INB_TEXT_SIZE] = {};
  char forward[AS_INB_TEXT_SIZE] = {};
  char reason[AS_INB_TEXT_SIZE] = {};
  i32 lookupFlag = 0;
  char platformName[AS_INB_TEXT_SIZE] = {};  // for a relay: the address to relay to
  QSTATUS platformStatus = NOERROR;
  u16 messageStorage = 0;
  u16 forwarded = 0;  // a relay the directory asks for: the person's forwarding address
};

// An envelope recipient taken apart: its local part (quotes out) and the platform domain path
// it names (components separated by '@': the labels left of a local Internet domain, or the
// part after a '%' or '.' in the local part that names a destination the router knows), the
// configured domain as its last component taken off.
struct ASINBADDRESS {
  std::string local;
  std::string platformPath;   // "" without a platform domain
  char separator = 0;         // '%' or '.' when the path came from the local part
  bool quoted = false;        // the local part was quoted
  bool fromInternet = false;  // the path came from labels of the Internet domain
};
// 0, 14143 for a domain that is not local, 14137 / 14140 for an address that does not parse.
QSTATUS ASSplitInbRecipient(const ASROUTECTX& rc, const char* address, ASINBADDRESS* out);
// Resolves a recipient with a platform domain path: 0 (out names it), 14143 for a path from
// the Internet domain the router does not know, 14137 (out->platformStatus the lookup's).
QSTATUS ASResolvePlatformPath(const ASROUTECTX& rc, const ASINBADDRESS& parts, ASINBROUTE* out);

// Routes one envelope recipient: 0 local, 14143 relay, 14137 / 14140 or a lookup's status.
// use_postmaster false (a context of -1) leaves out the administrators' rule.
QSTATUS ASRouteSMTPInbRecipient(const ASROUTECTX& rc, bool use_postmaster, const char* address,
                               ASINBROUTE* out);
// The answers of ASRouteSMTPInbRecipient for the addresses of one message, kept by the caller
// that owns it and cleared for the next message: a message's envelope and header name the
// same recipients, and each route takes its address apart again. An answer for one
// use_postmaster serves the other too when the administrators' rule could not have applied.
struct ASINBROUTEMEMO {
  struct ENTRY {
    QSTATUS status = NOERROR;
    bool either = false;  // the same answer for both use_postmaster
    ASINBROUTE route;
  };
  std::unordered_map<std::string, ENTRY> entries;  // by use_postmaster ('1'/'0') + address
};
// Resolves one candidate local name. With listed_only a name the directory does not list is
// ERR_ROUTER_NOT_LISTED; otherwise it is addressed to mail.box as it is. Answers are kept
// until ASInbRouteCacheReset (at the start of every conversion run and configuration load).
QSTATUS ASResolveLocalRecipient(const ASROUTECTX& rc, const char* name, char separator,
                               bool listed_only, ASINBROUTE* out);
QSTATUS ASResolveLocalRecipientUncached(const ASROUTECTX& rc, const char* name, char separator,
                                       bool listed_only, ASINBROUTE* out);
void ASInbRouteCacheReset();
// Only the domain step of the routing, no directory lookup: 0 for a domain of this server (or
// none), 14143 for one that is relayed, 14137 / 14140 for an address that does not parse.
QSTATUS ASInbRecipientDomainRoute(const char* address);
// The platform form of a header address into out (AS_INB_TEXT_SIZE bytes): the routed name of
// a local recipient, else the rebuilt address. 14137 for a text over 256 characters.
QSTATUS ASRouteSMTPInbHdrRecipient(const ASROUTECTX& rc, const char* address, char* out);
// The originator as stored: the rebuilt address, or the address in quotes when it does not
// parse and holds one of "/+=". 14137 over 256 characters.
QSTATUS ASRouteSMTPInbOriginator(const char* address, char* out);

// The configured SMTP MTA administrators, for mail to postmaster (kept until the next call).
void ASSetInbAdministrators(const MTACFDATA* cf);

// Case-insensitive compare folding ASCII letters only: -1, 0 or 1.
int MTAStrICmp(const char* a, const char* b);
struct MTANAMEVALUE {
  const char* name;
  u32 value;
};
// The value of the first entry whose name equals name (MTAStrICmp), else the ending entry's.
u32 MTALookupNameTable(const char* name, const MTANAMEVALUE* table);

// The relay rule: true when the client address (dotted IPv4) lies in KESTREL_RELAY_NETWORKS.
bool ASRelayClientAllowed(const char* client_address);
// The same against a given list (the setting's text).
bool ASAddressInNetworks(const char* client_address, const char* networks);
