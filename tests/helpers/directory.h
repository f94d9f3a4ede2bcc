// A names.qdb for tests: this server's record and the global domain document.
#pragma once

#include <string>

// Writes DIR/names.qdb with a server record of `server` whose global domain is `domain`, and
// the global domain document naming it. Returns false when a store failed.
bool WriteTestDirectory(const std::string& dir, const char* server, const char* domain);
