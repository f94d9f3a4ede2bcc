// The address-list scanner of the inbound converter: splits RFC 822 address lists (envelope
// addresses and the address headers) into single addresses, keeps each one's exact source
// text, builds its chain of typed nodes, and gives the route-address form (local part, '@',
// lower-cased domain) that the converter compares, stores and routes.
//
// Accepted: nested comments, quoted strings, domain literals, backslash escapes, groups,
// source routes, the include forms ("<<" and ":word:"), and several '@' (read as a source
// route). Every escape stops at the end of the text; bytes of 128 and above stay as they are.
// Nodes and texts come from the pool given; nothing here is process-wide, so scans may nest.
#pragma once

#include <cstddef>

#include "mta/ich/ich_pool.h"

// Node types.
inline constexpr u32 ADR_COMMENT = 1;
inline constexpr u32 ADR_INCLUDE = 2;
inline constexpr u32 ADR_DOMAIN = 3;
inline constexpr u32 ADR_DOMAIN_LITERAL = 4;
inline constexpr u32 ADR_WORD = 5;  // not yet classified
inline constexpr u32 ADR_GROUP_END = 6;
inline constexpr u32 ADR_GROUP_FIRST = 7;
inline constexpr u32 ADR_GROUP_WORD = 8;
inline constexpr u32 ADR_LOCAL = 9;
inline constexpr u32 ADR_ROUTE_END = 10;
inline constexpr u32 ADR_ROUTE_START = 11;
inline constexpr u32 ADR_PHRASE = 12;

inline constexpr std::size_t ADR_TOKEN_SIZE = 512;  // one kept for the terminator

struct ADRNODE {
  u32 type;
  u32 link;  // 2 when a next node follows
  char* text;
  ADRNODE* next;
};

struct ADRLIST {
  char* text;      // the address's source text, without a trailing comma
  ADRNODE* chain;  // null when it did not parse
  ADRLIST* next;
};

// All addresses of the text (failed ones keep their text and have no chain); null when the
// pool runs out. An empty list is a null result with *out_of_memory false.
ADRLIST* ICSplitAddrList(ICPOOL* pool, const char* text, bool* out_of_memory = nullptr);
// The list only when it holds exactly one address and that parsed.
ADRLIST* full_parse(ICPOOL* pool, const char* text);
// The list, or null when it is empty or a single address that did not parse.
ADRLIST* ICParseAddrList(ICPOOL* pool, const char* text);
// The route-address form of a chain into out (outsize bytes; cut, always terminated); with
// quote set a local part holding one of "/+=" is put in double quotes. The domain is
// lower-cased in the chain too. Returns the length.
std::size_t ICBuildRouteAddress(ADRNODE* chain, bool quote, char* out, std::size_t outsize);
// The same for an entry (the output must hold its text's length plus 10 bytes).
std::size_t ICStripAddress(const ADRLIST* entry, char* out, std::size_t outsize, bool quote);
// Both texts parse as one address each with the same route-address form (quoted).
bool ICSameAddress(ICPOOL* pool, const char* a, const char* b);
bool ICHasNameSpecials(const char* text);

// Calls fn(chain, address text, user) for every address that parses, in order; stops at the
// first nonzero result and returns it. 13125 when the pool runs out.
using ICADDRFN = u16 (*)(ADRNODE* chain, const char* text, void* user);
u16 ICCnvRecips(ICPOOL* pool, const char* text, ICADDRFN fn, void* user);
