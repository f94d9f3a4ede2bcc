// SQL that turns a note database as made now into one of the first format, whose item rows
// are keyed by (note_id, seq) with the table's primary-key index beside it: for the tests
// that old files still open, read, store and decapsulate alike. Run on a closed database.
#pragma once

inline constexpr const char* kMakeFirstFormatSql =
    "BEGIN;"
    "CREATE TEMP TABLE old_items AS SELECT key >> 31 AS note_id, key & 2147483647 AS seq,"
    " name, name_lower, type, flags, value FROM items;"
    "DROP TABLE items;"
    "CREATE TABLE items(note_id INTEGER NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL,"
    " name_lower TEXT NOT NULL, type INTEGER NOT NULL, flags INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY(note_id, seq)) STRICT;"
    "INSERT INTO items SELECT * FROM old_items;"
    "DROP TABLE old_items;"
    "UPDATE meta SET value = 1 WHERE key = 'format';"
    "COMMIT;";
