// Helpers of the qdb commands: paths, messages, text lists and value formatting.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/strings/strings.h"
#include "server/qdb/qdb.h"

// Resolves against the current directory; the path need not exist. The ".." parts are removed from
// the text alone, without following links: "/a/b/../c" becomes "/a/c". If the system reports an
// error, the name comes back unchanged.
std::string QdbAbsolute(const std::string& name) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

// The error_code form makes a missing or unreachable path give false instead of throwing. A link
// to a regular file counts as a file.
bool QdbIsFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool QdbIsDirectory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Returns the exit code so that a command can print and leave in one statement, `return
// QdbFail(...)`.
int QdbFail(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "qdb: %s: %s\n", what.c_str(), message.c_str());
  return QDB_EXIT_FAILED;
}

int QdbFailStatus(const std::string& what, QSTATUS status) {
  char text[256];
  OSErrorText(status, PLATFORM_MODULE, text, sizeof text);
  char code[16];
  std::snprintf(code, sizeof code, " (0x%04X)", static_cast<unsigned>(ERR(status)));
  return QdbFail(what, std::string(text) + code);
}

// `path` is set even on failure. Messages show the name as the user typed it, not the resolved
// path.
int QdbOpenExisting(const std::string& name, QDBDatabase* db, std::string* path) {
  *path = QdbAbsolute(name);
  if (!QdbIsFile(*path)) return QdbFail(name, "no such database file");
  QSTATUS st = QDBDbOpen(path->c_str(), db);
  return st == NOERROR ? QDB_EXIT_OK : QdbFailStatus(name, st);
}

// Builds the count, then all the lengths, then the texts without terminators; each number is a
// 16-bit word, low byte first. {"a", "bc"} gives 02 00, 01 00, 02 00 and "abc", 9 bytes in all.
// Lengths precede all text, hence the two passes. On false, `value` may hold a partial list and
// must not be used.
bool QdbTextList(const std::vector<std::string>& entries, std::vector<u8>* value) {
  if (entries.size() > LIST_MAX_ENTRIES) return false;
  value->clear();
  auto put_word = [value](std::size_t w) {
    value->push_back(static_cast<u8>(w & 0xFF));
    value->push_back(static_cast<u8>(w >> 8));
  };
  put_word(entries.size());
  for (const std::string& e : entries) {
    if (e.size() > 0xFFFF) return false;
    put_word(e.size());
  }
  for (const std::string& e : entries) value->insert(value->end(), e.begin(), e.end());
  return true;
}

namespace {

// A `max_text` of 0 means no limit. The cut is made before escaping, so the result can be longer
// than the limit: "abcdef" with 4 gives "abcd"... with the dots outside the quotes.
std::string quoted(std::string_view text, std::size_t max_text) {
  std::string out = "\"";
  const bool cut = max_text != 0 && text.size() > max_text;
  if (cut) text = text.substr(0, max_text);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters;
    // as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  out += cut ? "\"..." : "\"";
  return out;
}

}  // namespace

std::string QdbTypeName(u16 type) {
  switch (type) {
    case QDB_TYPE_TEXT: return "text";
    case QDB_TYPE_TEXT_LIST: return "textlist";
    case QDB_TYPE_NUMBER: return "number";
    case QDB_TYPE_NUMBER_RANGE: return "numberlist";
    case QDB_TYPE_TIME: return "time";
    case QDB_TYPE_TIME_RANGE: return "timelist";
    case QDB_TYPE_RICHTEXT: return "composite";
    case QDB_TYPE_OBJECT: return "object";
    case QDB_TYPE_NOTE_LINKS: return "noteref";
    case QDB_TYPE_USER_DATA: return "userdata";
    case QDB_TYPE_FORMULA: return "formula";
    default: break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(type));
  return hex;
}

// A value that does not fit its type, or a type with no format here, falls through to the summary
// at the end: a number of 4 bytes shows as <number 4 bytes>. `max_text` limits each list entry,
// not the whole list.
std::string QdbFormatValue(u16 type, const u8* data, u32 length, std::size_t max_text) {
  const auto* text = reinterpret_cast<const char*>(data);
  if (type == QDB_TYPE_TEXT) return quoted(std::string_view(text, length), max_text);
  if (type == QDB_TYPE_TEXT_LIST) {
    u16 count = 0;
    if (ListEntryCount(data, FALSE, length, &count) == NOERROR) {
      std::string out;
      for (u16 i = 0; i < count; ++i) {
        const char* entry = nullptr;
        u16 n = 0;
        if (ListGetText(data, FALSE, length, i, &entry, &n) != NOERROR) break;
        if (i > 0) out += "; ";
        out += quoted(std::string_view(entry, n), max_text);
      }
      return count == 0 ? "(empty list)" : out;
    }
  }
  if (type == QDB_TYPE_NUMBER && length == sizeof(double)) {
    double d = 0;
    // Copied rather than cast, because `data` need not be aligned for a double.
    std::memcpy(&d, data, sizeof d);
    char buf[64];
    // Fifteen digits keep 0.1 as "0.1"; seventeen would show 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
  }
  if (type == QDB_TYPE_TIME && length == sizeof(TIMEDATE)) {
    TIMEDATE t{};
    std::memcpy(&t, data, sizeof t);
    char buf[TIMEDATE_TEXT_MAX + 1];
    if (TimeToText(&t, buf, sizeof buf, nullptr) == NOERROR) return buf;
  }
  std::string shown = "<";
  shown += QdbTypeName(type);
  shown += ' ';
  shown += std::to_string(length);
  shown += " bytes>";
  return shown;
}
