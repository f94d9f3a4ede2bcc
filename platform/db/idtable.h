// ID tables: sets of note ids kept in this process, enumerated in ascending order.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

STATUS QDBIdTableCreate(IDHANDLE* rettable);
STATUS QDBIdTableDestroy(IDHANDLE table);
// retnew (may be null) tells whether the id was not in the table before.
STATUS QDBIdTableInsert(IDHANDLE table, NOTEID id, BOOL* retnew);
// retfound (may be null) tells whether the id was in the table.
STATUS QDBIdTableDelete(IDHANDLE table, NOTEID id, BOOL* retfound);
BOOL QDBIdTableIsPresent(IDHANDLE table, NOTEID id);
DWORD QDBIdTableCount(IDHANDLE table);
// The smallest id (first) or the next id above the one returned last; FALSE at the end.
// Inserting and deleting while scanning is allowed.
BOOL QDBIdTableScan(IDHANDLE table, BOOL first, NOTEID* retid);
