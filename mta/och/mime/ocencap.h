// The encapsulated copy of a note: a new database file at a path holding one document, the
// note as the recipients' platform readers are to see it: without "Recipients", without
// "BlindCopyTo" when the message has blind-copy recipients, without "$KESTRELOCHState", and
// with "FromDomain" naming this host ("<first entry> @ <host>", or the host alone).
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr u16 OC_ENCAP_DBCLASS = 0xFF0D;
inline constexpr u16 OC_ENCAP_DBCLASS_FALLBACK = 0xFF0A;

// 0, or the platform status (the file is removed again on failure). full_host_domain is
// SMTPFullHostDomain.
QSTATUS Encapsulate2(QDBNote note, const char* path, u32 has_bcc, const char* full_host_domain,
                     i32 ctx);
// The copy's "FromDomain" from the message note's.
QSTATUS OCUpdateFromDomainItem(QDBNote message, QDBNote copy, const char* full_host_domain);
