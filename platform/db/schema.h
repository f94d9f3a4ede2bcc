// The tables of a note database (FORMAT.md): made once, checked at every open.
#pragma once

#include "platform/db/sql.h"
#include "platform/db/qdb_types.h"

namespace qdb {

// Makes the tables and the meta values of a new database; inside a write transaction.
QSTATUS CreateSchema(Conn& conn, u16 dbclass);
// ERR_DB_FORMAT when the file is SQLite but not a note database of a known format,
// ERR_DB_CORRUPT when it is not SQLite at all. *retformat (when given): the file's format.
QSTATUS CheckSchema(Conn& conn, std::int64_t* retformat = nullptr);

}  // namespace qdb
