/*
 * Parses in one pass, looking each name up with the same case-blind search that serves later
 * reads. Section headers leave no trace, so a name repeated under another section is a duplicate
 * and its later value is dropped.
 */
#include "platform/env/ini_file.h"

#include <strings.h>

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

QSTATUS IniParse(const std::string& text, IniFile* out, int* bad_line) {
  if (bad_line != nullptr) *bad_line = 0;
  out->values.clear();
  std::size_t pos = 0;
  int line_no = 0;
  // The bound includes size: for "A=1\n" (size 4) a second pass at pos 4 sees an empty line, and
  // pos 5 ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++line_no;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') continue;
    std::size_t eq = line.find('=');
    // Without '=' the name stays empty and the line is refused, so eq + 1 below starts from a real
    // position.
    std::string name = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
    bool bad = name.empty();
    for (char c : name) bad = bad || static_cast<unsigned char>(c) < ' ' || c == ' ';
    for (char c : line) bad = bad || c == 0;
    if (bad) {
      if (bad_line != nullptr) *bad_line = line_no;
      out->values.clear();
      return ERR_INI_MALFORMED;
    }
    if (IniFind(*out, name.c_str()) == nullptr) {
      out->values.emplace_back(name, trim(line.substr(eq + 1)));
    }
  }
  return NOERROR;
}

const std::string* IniFind(const IniFile& ini, const char* name) {
  for (const auto& [key, value] : ini.values) {
    if (strcasecmp(key.c_str(), name) == 0) return &value;
  }
  return nullptr;
}
