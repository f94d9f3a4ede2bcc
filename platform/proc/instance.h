// Joining a server instance: the data directory, its quillon.ini and its arena.
#pragma once

#include <string>

#include "platform/common/status.h"

// Environment variables through which a server tells its programs where they run.
inline constexpr const char* QUILLON_DATA_VAR = "QUILLON_DATA";
inline constexpr const char* QUILLON_INI_VAR = "QUILLON_INI";

// Attaches this process to the instance of `datadir` (nullptr: $QUILLON_DATA) and reads its
// quillon.ini ($QUILLON_INI, else DATADIR/quillon.ini).
QSTATUS QuillonInitProcess(const char* datadir);
void QuillonTermProcess();
// Absolute data directory of this process's instance; empty before init.
const std::string& QuillonDataDirectory();
// The ini path for a data directory, honouring $QUILLON_INI.
std::string QuillonIniPath(const std::string& datadir);
