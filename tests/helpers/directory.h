// A data directory for tests: names.qdb with this server's record and the global domain
// document, quillon.ini values, and the qserver a test runs on it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/db/qdb_types.h"
#include "tests/helpers/peer.h"

// Writes DIR/names.qdb with a server record of `server` whose global domain is `domain`, and
// the global domain document naming it. Returns false when a store failed.
bool WriteTestDirectory(const std::string& dir, const char* server, const char* domain);
// A program directory bin with copies of the programs built beside the tests, and a data
// directory data made by `qserver --setup` with the queue template beside it, as the
// end-to-end tests run a server; "" or what failed.
std::string MakeTestServerTree(const std::string& bin, const std::string& data,
                               const std::vector<std::string>& programs);

// The value of a variable in DIR/quillon.ini, "" when it has none.
std::string IniValue(const std::string& dir, const std::string& name);
// Sets a variable in DIR/quillon.ini, replacing its line when there is one.
void SetIniValue(const std::string& dir, const std::string& name, const std::string& value);

// The path of an executable program found on PATH, "" when there is none.
std::string Which(const char* program);

// Opens the server record in DIR/names.qdb, lets `change` set its items and stores it.
// Returns false when there is no server record or a call failed.
bool UpdateServerRecord(const std::string& dir, const std::function<bool(QDBNote)>& change);

// Sends one console line to the qserver of `data` (`qserver DATA -c LINE` from `bin`); its
// answer.
std::string ControlTestServer(const std::string& bin, const std::string& data,
                              const std::string& line);
// Stops the controller and then the qserver started as `server` on `data`, reading its console
// into `lines` meanwhile, and kills it when it has not ended within 30 s. The peer is closed.
void StopTestServer(Peer& server, std::vector<std::string>& lines, const std::string& bin,
                    const std::string& data);
