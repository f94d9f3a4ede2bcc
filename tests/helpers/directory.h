// A names.qdb for tests: this server's record and the global domain document.
#pragma once

#include <functional>
#include <string>

#include "platform/common/qtypes.h"
#include "platform/db/qdb_types.h"

// Writes DIR/names.qdb with a server record of `server` whose global domain is `domain`, and
// the global domain document naming it. Returns false when a store failed.
bool WriteTestDirectory(const std::string& dir, const char* server, const char* domain);

// Sets a variable in DIR/quillon.ini, replacing its line when there is one.
void SetIniValue(const std::string& dir, const std::string& name, const std::string& value);

// Opens the server record in DIR/names.qdb, lets `change` set its items and stores it.
// Returns false when there is no server record or a call failed.
bool UpdateServerRecord(const std::string& dir, const std::function<bool(QDBNote)>& change);
