// The platform environment: quillon.ini of the data directory plus a shared overlay of values
// written at run time. Writes go to the overlay in the arena, are seen by every process at once
// and never rewrite the file. Names compare without case.
#pragma once

#include <ctime>
#include <string>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr u16 ENV_MAX_NAME = 255;
inline constexpr u16 ENV_MAX_VALUE = 255;

// Reads quillon.ini at `ini_path` for this process. ERR_INI_MISSING when there is no file,
// ERR_INI_MALFORMED (with the line number in *bad_line) when a line is not Name=Value.
QSTATUS EnvInit(const char* ini_path, int* bad_line = nullptr);
void EnvTerm();
const std::string& EnvIniPath();
// Modification time of quillon.ini (the configuration-change test uses it).
QSTATUS EnvIniModified(std::time_t* mtime);

// TRUE when the variable has a non-empty value; the value is cut to bufsize - 1 bytes.
// An empty value written at run time hides the file's value.
QBOOL EnvGetString(const char* name, char* retvalue, u16 bufsize);
// The value read as a decimal number; 0 when absent or not a number.
long EnvGetNumber(const char* name);
// Writes a run-time value (an empty text clears the variable for every process).
QSTATUS EnvSetString(const char* name, const char* value);
QSTATUS EnvSetNumber(const char* name, long value);
