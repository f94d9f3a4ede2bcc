// qdb: the administrator's tool for note databases. Each command returns the exit code:
// 0 done, 1 failed (message on stderr), 2 bad command line (usage on stderr).
#pragma once

#include <string>
#include <vector>

#include "platform/db/db.h"

inline constexpr int QDB_EXIT_OK = 0;
inline constexpr int QDB_EXIT_FAILED = 1;
inline constexpr int QDB_EXIT_USAGE = 2;

using QdbArgs = std::vector<std::string>;  // the arguments after the command word

int QdbCreate(const QdbArgs& args);
int QdbList(const QdbArgs& args);
int QdbShow(const QdbArgs& args);
int QdbImport(const QdbArgs& args);
int QdbSend(const QdbArgs& args);
// The work-queue messages of a data directory (qdb_queue.cpp).
int QdbQueue(const QdbArgs& args);
int QdbUsage();

// --- Helpers shared by the commands (qdb_util.cpp) ----------------------------------------
// A file name relative to the current directory made absolute.
std::string QdbAbsolute(const std::string& name);
bool QdbIsFile(const std::string& path);
bool QdbIsDirectory(const std::string& path);
// Prints "qdb: what: message" on stderr and returns QDB_EXIT_FAILED.
int QdbFail(const std::string& what, const std::string& message);
// The same with the platform's text of a status as the message.
int QdbFailStatus(const std::string& what, QSTATUS status);
// Opens an existing database for a command (a clear message when it is missing).
int QdbOpenExisting(const std::string& name, QDBDatabase* db, std::string* path);
// A text list value (textlist.h layout, no type word); false when it cannot hold the entries.
bool QdbTextList(const std::vector<std::string>& entries, std::vector<u8>* value);
// An item's value for people: texts quoted with control bytes escaped, lists joined by "; ",
// numbers, times as text; other types as "<type N bytes>". max_text cuts long texts (0: no cut).
std::string QdbFormatValue(u16 type, const u8* data, u32 length, std::size_t max_text);
// "text", "textlist", "number", "time", "composite", ... or the type word in hex.
std::string QdbTypeName(u16 type);
