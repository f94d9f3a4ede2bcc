// Access-control lists: entries of a name, an access level and flags. Stored with the
// database and handed back; access is not enforced by this platform.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr u16 QDB_ACCESS_NONE = 0;
inline constexpr u16 QDB_ACCESS_DEPOSITOR = 1;
inline constexpr u16 QDB_ACCESS_READER = 2;
inline constexpr u16 QDB_ACCESS_AUTHOR = 3;
inline constexpr u16 QDB_ACCESS_EDITOR = 4;
inline constexpr u16 QDB_ACCESS_DESIGNER = 5;
inline constexpr u16 QDB_ACCESS_MANAGER = 6;
// Longest entry name in bytes.
inline constexpr u16 QDB_ACL_MAX_NAME = 255;

// An empty list.
QSTATUS QDBAclCreate(QDBAcl* retacl);
QSTATUS QDBAclFree(QDBAcl acl);
// Adds an entry; names compare without ASCII case: ERR_ACL_DUPLICATE when present.
QSTATUS QDBAclAddEntry(QDBAcl acl, const char* name, u16 level, u16 flags);
QSTATUS QDBAclEntryCount(QDBAcl acl, u16* retcount);
// Entry index in the order added; name bounded and NUL-terminated. Outputs may be null.
QSTATUS QDBAclGetEntry(QDBAcl acl, u16 index, char* retname, u16 namesize, u16* retlevel,
                      u16* retflags);
// The list of a database (a copy); options are stored nowhere.
QSTATUS QDBDbReadACL(QDBDatabase db, QDBAcl* retacl);
// Replaces the database's list by acl, in one transaction.
QSTATUS QDBDbStoreACL(QDBDatabase db, QDBAcl acl, u32 options);
