// Reader of quillon.ini: one or more sections of Name=Value lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/common/status.h"

struct IniFile {
  std::vector<std::pair<std::string, std::string>> values;  // in file order
};

// Parses the text of an ini file. Blank lines, comments (';' or '#') and section headers are
// skipped; the first occurrence of a name wins. ERR_INI_MALFORMED names the first bad line.
QSTATUS IniParse(const std::string& text, IniFile* out, int* bad_line);
// The value of a name (without case), or nullptr.
const std::string* IniFind(const IniFile& ini, const char* name);
