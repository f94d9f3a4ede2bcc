// Access-control lists: entries of a name, an access level and flags. Stored with the
// database and handed back; access is not enforced by this platform.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr WORD ACL_LEVEL_NOACCESS = 0;
inline constexpr WORD ACL_LEVEL_DEPOSITOR = 1;
inline constexpr WORD ACL_LEVEL_READER = 2;
inline constexpr WORD ACL_LEVEL_AUTHOR = 3;
inline constexpr WORD ACL_LEVEL_EDITOR = 4;
inline constexpr WORD ACL_LEVEL_DESIGNER = 5;
inline constexpr WORD ACL_LEVEL_MANAGER = 6;
// Longest entry name in bytes.
inline constexpr WORD ACL_MAX_NAME = 255;

// An empty list.
STATUS QDBAclCreate(ACLHANDLE* retacl);
STATUS QDBAclFree(ACLHANDLE acl);
// Adds an entry; names compare without ASCII case: ERR_ACL_DUPLICATE when present.
STATUS QDBAclAddEntry(ACLHANDLE acl, const char* name, WORD level, WORD flags);
STATUS QDBAclEntryCount(ACLHANDLE acl, WORD* retcount);
// Entry index in the order added; name bounded and NUL-terminated. Outputs may be null.
STATUS QDBAclGetEntry(ACLHANDLE acl, WORD index, char* retname, WORD namesize, WORD* retlevel,
                      WORD* retflags);
// The list of a database (a copy); options are stored nowhere.
STATUS QDBDbReadACL(DBHANDLE db, ACLHANDLE* retacl);
// Replaces the database's list by acl, in one transaction.
STATUS QDBDbStoreACL(DBHANDLE db, ACLHANDLE acl, DWORD options);
