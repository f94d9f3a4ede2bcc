// ID tables: sets of note ids kept in this process, enumerated in ascending order.
#pragma once

#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

QSTATUS QDBIdTableCreate(QDBIdTable* rettable);
QSTATUS QDBIdTableDestroy(QDBIdTable table);
// retnew (may be null) tells whether the id was not in the table before.
QSTATUS QDBIdTableInsert(QDBIdTable table, QDBNoteId id, QBOOL* retnew);
// retfound (may be null) tells whether the id was in the table.
QSTATUS QDBIdTableDelete(QDBIdTable table, QDBNoteId id, QBOOL* retfound);
QBOOL QDBIdTableIsPresent(QDBIdTable table, QDBNoteId id);
u32 QDBIdTableCount(QDBIdTable table);
// The smallest id (first) or the next id above the one returned last; FALSE at the end.
// Inserting and deleting while scanning is allowed.
QBOOL QDBIdTableScan(QDBIdTable table, QBOOL first, QDBNoteId* retid);
