// Comparable forms of view names and keys, and the failure helper.
#include <cstdio>

#include "platform/console/console.h"
#include "platform/view/view_internal.h"

namespace qview {

namespace {

// Folds only ASCII letters and ignores the locale. Bytes outside A to Z, those of multi-byte
// characters included, pass through as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view unparenthesise(std::string_view s) {
  s = trim(s);
  // Only one pair is removed: "( $Servers )" becomes "$Servers", while "((X))" becomes "(X)". The
  // size test also keeps front and back from being called on an empty view.
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = trim(s.substr(1, s.size() - 2));
  return s;
}

// Length of a component label such as "CN=" or "OU=" at the start of s, else 0.
std::size_t label_length(std::string_view s) {
  // No label is the start of another, so at most one can match and their order does not matter.
  // Case is ignored, so "cn=" counts too.
  for (std::string_view label : {"CN=", "OU=", "O=", "C="}) {
    if (s.size() >= label.size() && EqualNoCase(s.substr(0, label.size()), label)) {
      return label.size();
    }
  }
  return 0;
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ViewNameEquals(std::string_view a, std::string_view b) {
  return EqualNoCase(unparenthesise(a), unparenthesise(b));
}

std::string AbbreviateName(std::string_view name) {
  name = trim(name);
  // The first part decides: a name that does not start with a label comes back trimmed but
  // otherwise whole, even if a later part has one.
  if (label_length(name) == 0) return std::string(name);
  std::string out;
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    // "CN=Ann/OU=Sales/O=Org" becomes "Ann/Sales/Org". A part without a label is copied as it
    // stands, since its label length is 0.
    out.append(part.substr(label_length(part)));
    if (slash == std::string_view::npos) break;
    out += '/';
    name.remove_prefix(slash + 1);
  }
  return out;
}

std::string NormalizeKey(std::string_view key, KeyKind kind) {
  // Only a Name key loses its labels. As Name, "CN=Ann" becomes "ann"; as Text it becomes
  // "cn=ann".
  std::string out = kind == KeyKind::Name ? AbbreviateName(key) : std::string(trim(key));
  for (char& c : out) c = lower(c);
  return out;
}

QSTATUS ViewFail(QSTATUS status, const char* where, std::string_view detail) {
  char line[CONSOLE_MAX_TEXT];
  // The detail need not end in a null byte, so its length is passed with it. Text that does not
  // fit the line is cut.
  std::snprintf(line, sizeof line, "VIEW %s: status 0x%04X: %.*s", where,
                static_cast<unsigned>(status), static_cast<int>(detail.size()), detail.data());
  ConsoleWrite(line);
  return status;
}

}  // namespace qview
