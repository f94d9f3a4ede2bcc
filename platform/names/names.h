// Name services: hierarchical names and platform addresses.
//
// A canonical hierarchical name carries its component keys ("CN=Ann Lee/OU=Sales/O=Acme/C=US");
// the abbreviated form drops them ("Ann Lee/Sales/Acme/US"). A platform address is
// "local @ domain @ domain ..."; the split takes the rightmost '@' outside quoted strings,
// so the last domain comes off first.
//
// Every call writes a NUL-terminated text into a caller buffer of outSize bytes (the
// terminator included) and returns NOERROR, ERR_BAD_ARGUMENT for a null pointer or a zero
// size, or ERR_NAMES_TOO_SMALL when the text does not fit (the buffer then holds "").
// Output may be the input buffer where stated.
#pragma once

#include "platform/common/qtypes.h"

// TRUE when the name begins with "CN=" (any case). A null name is not canonical.
QBOOL NAMEIsCanonical(const char* name);

// The common name: of a canonical name the value of its CN component, of any other name the
// text before the first '/'. Blanks around it are trimmed.
QSTATUS NAMECommonName(const char* name, char* out, u16 outSize);

// The abbreviated form of a canonical name: every "KEY=value" component becomes its value.
// A name that is not canonical is copied as it is. out may be name.
QSTATUS NAMEAbbreviate(const char* name, char* out, u16 outSize);

// The canonical form of an abbreviated name. The first component is the common name (CN);
// the others take, from the right, the keys of the canonical template's components after
// its CN ("CN=Srv/OU=Sales/O=Acme/C=US" gives OU, O, C). Components the template has no key
// for are OU. Without a canonical template the last component is O and the others OU.
// A canonical name, a flat name (no '/') and a name with a keyed component are copied as
// they are; a name of more than 32 components is ERR_BAD_ARGUMENT. templ may be null;
// out may be name.
QSTATUS NAMECanonicalize(const char* templ, const char* name, char* out, u16 outSize);

// Splits an address at its rightmost '@' outside quoted strings; both parts are trimmed of
// blanks. Without an '@' the whole trimmed text is the local part and the domain is "".
QSTATUS NAMESplitAddress(const char* address, char* local, u16 localSize, char* domain,
                        u16 domainSize);

// The key form of a domain name for table lookups: ASCII letters in upper case, every other
// byte unchanged. out may be key.
QSTATUS NAMEUpperKey(const char* key, char* out, u16 outSize);
