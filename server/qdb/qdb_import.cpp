// qdb import: documents from a plain text file, one item a line.
//
//   Name: value            a text item (everything after ": ", trimmed)
//   Name:text: value       the same, spelled out
//   Name:number: 42        a number item
//   Name:time: 2026-12-27 10:00:00   a time item (any form TimeFromText reads)
//   Name:list: a; b; c     a text list; entries split at ';' and trimmed
//
// A blank line ends a document; a line starting with '#' is a comment. Every item is a
// summary item; several items may share a name. The whole file is read first: a malformed
// line stores nothing.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/strings/strings.h"
#include "server/qdb/qdb.h"

namespace {

// One parsed line, ready to be appended to a note. The data holds the bare value without a type
// word; the type travels beside it.
struct ImportItem {
  std::string name;
  u16 type = QDB_TYPE_TEXT;
  std::vector<u8> data;
};
using ImportDoc = std::vector<ImportItem>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return is trimmed as well, because the file is opened in binary mode and lines of
  // a CRLF file still end with one.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Refuses blanks and control bytes anywhere in the name, and measures its length in bytes. The
// unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and would be
// refused too.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > QDB_MAX_ITEM_NAME) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

void put_bytes(std::vector<u8>* data, const void* p, std::size_t n) {
  const auto* b = static_cast<const u8*>(p);
  data->assign(b, b + n);
}

// The value of a typed item; ERR_QDB_IMPORT_VALUE with *error when it does not read.
QSTATUS typed_value(std::string_view type, std::string_view value, ImportItem* item,
                   std::string* error) {
  // strtod and TimeFromText take C strings, and a string_view has no terminator, so the value is
  // copied first.
  const std::string text(value);
  if (type == "text") {
    item->type = QDB_TYPE_TEXT;
    put_bytes(&item->data, text.data(), text.size());
    return NOERROR;
  }
  if (type == "number") {
    // strtod sets errno only on an error and never clears it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // Each test catches a different case: an empty text, which leaves *end at 0; trailing
    // characters, as in "42x"; a value out of range, such as "1e999"; and "inf" or "nan", which
    // strtod accepts.
    if (text.empty() || *end != 0 || errno == ERANGE || !std::isfinite(d)) {
      *error = "\"" + text + "\" is not a number";
      return ERR_QDB_IMPORT_VALUE;
    }
    item->type = QDB_TYPE_NUMBER;
    put_bytes(&item->data, &d, sizeof d);
    return NOERROR;
  }
  if (type == "time") {
    TIMEDATE t{};
    if (TimeFromText(text.c_str(), &t) != NOERROR) {
      *error = "\"" + text + "\" is not a time (such as 2026-12-27 10:00:00)";
      return ERR_QDB_IMPORT_VALUE;
    }
    item->type = QDB_TYPE_TIME;
    put_bytes(&item->data, &t, sizeof t);
    return NOERROR;
  }
  if (type == "list") {
    std::vector<std::string> entries;
    std::string_view rest = value;
    // An empty value gives a list without entries. "a;;b" gives three entries, the middle one
    // empty, but "a;b;" gives only two, since nothing is left after the last semicolon.
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      entries.emplace_back(trim(rest.substr(0, semi)));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    if (!QdbTextList(entries, &item->data)) {
      *error = "the list has too many or too long entries";
      return ERR_QDB_IMPORT_VALUE;
    }
    item->type = QDB_TYPE_TEXT_LIST;
    return NOERROR;
  }
  *error = "unknown type \"" + std::string(type) + "\" (text, number, time or list)";
  // An unknown type counts as a badly formed line, not as a bad value. Type words are compared
  // exactly, so "Text" is not accepted for "text".
  return ERR_QDB_IMPORT_LINE;
}

QSTATUS parse_item(std::string_view line, ImportItem* item, std::string* error) {
  // The first colon ends the name, so a name can never contain one.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    *error = "no ':' after the item name";
    return ERR_QDB_IMPORT_LINE;
  }
  const std::string_view name = line.substr(0, colon);
  if (!valid_name(name)) {
    *error = "item name \"" + std::string(name) + "\" is empty, too long or holds a blank";
    return ERR_QDB_IMPORT_LINE;
  }
  item->name = std::string(name);
  std::string_view rest = line.substr(colon + 1);
  // The character after the colon picks the form. "Subject: a:b" is the text "a:b", as later
  // colons belong to the value, while "Size:number: 42" goes on to the typed form. "Name:" alone
  // stores an empty text.
  if (rest.empty() || rest.front() == ' ' || rest.front() == '\t') {
    return typed_value("text", trim(rest), item, error);
  }
  const std::size_t second = rest.find(':');
  if (second == std::string_view::npos) {
    *error = "write \"Name: value\" (a blank after ':') or \"Name:type: value\"";
    return ERR_QDB_IMPORT_LINE;
  }
  const std::string_view type = rest.substr(0, second);
  rest = rest.substr(second + 1);
  // Catches a plain value written without its blank: in "Start:10:30" the type would be "10" and
  // "30" follows the colon directly, so the line is refused.
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
    *error = "write a blank after \"" + std::string(name) + ":" + std::string(type) + ":\"";
    return ERR_QDB_IMPORT_LINE;
  }
  return typed_value(type, trim(rest), item, error);
}

// Reads all documents; on a bad line *bad_line is its number and *error says why.
QSTATUS parse_docs(std::istream& in, std::vector<ImportDoc>* docs, int* bad_line,
                  std::string* error) {
  std::string line;
  ImportDoc doc;
  int number = 0;
  while (std::getline(in, line)) {
    // Comment and blank lines are counted too, so the number reported is the line's place in the
    // file, starting at 1.
    ++number;
    std::string_view l = trim(line);
    // The test looks at the untrimmed line, so '#' must be its very first character. A comment
    // does not end the document around it.
    if (!l.empty() && line[0] == '#') continue;
    if (l.empty()) {
      // Several blank lines in a row, or blank lines at the top, create no empty documents.
      if (!doc.empty()) docs->push_back(std::move(doc));
      // A moved-from vector has no specified contents, so it is cleared before the next document
      // uses it.
      doc.clear();
      continue;
    }
    ImportItem item;
    QSTATUS st =
        parse_item(std::string_view(line).substr(0, line.find_last_not_of("\r") + 1), &item, error);
    if (st != NOERROR) {
      *bad_line = number;
      return st;
    }
    doc.push_back(std::move(item));
  }
  // The last document need not be followed by a blank line.
  if (!doc.empty()) docs->push_back(std::move(doc));
  return NOERROR;
}

// Builds one note and updates it only when every item was appended. Once created, the note is
// closed on success and failure alike, and the first error is the one returned.
QSTATUS store_doc(QDBDatabase db, const ImportDoc& doc) {
  QDBNote note = 0;
  QSTATUS st = QDBNoteCreate(db, &note);
  if (st != NOERROR) return st;
  for (const ImportItem& item : doc) {
    st = QDBItemAppend(note, QDB_ITEM_SUMMARY, item.name.c_str(), item.type, item.data.data(),
                       static_cast<u32>(item.data.size()));
    if (st != NOERROR) break;
  }
  if (st == NOERROR) st = QDBNoteUpdate(note, 0);
  QDBNoteClose(note);
  return st;
}

}  // namespace

int QdbImport(const QdbArgs& args) {
  if (args.size() != 2) return QdbUsage();
  const std::string& docs_name = args[1];
  std::ifstream in(QdbAbsolute(docs_name), std::ios::binary);
  // Opening a directory as a stream can succeed on some systems, so the path must also be a
  // regular file.
  if (!QdbIsFile(QdbAbsolute(docs_name)) || !in) return QdbFail(docs_name, "cannot read the file");
  std::vector<ImportDoc> docs;
  int bad_line = 0;
  std::string error;
  // Parsing comes before QDBDbCreate, so a bad line does not even leave a new, empty database
  // behind.
  QSTATUS st = parse_docs(in, &docs, &bad_line, &error);
  if (st != NOERROR) {
    char text[256];
    OSErrorText(st, PLATFORM_MODULE, text, sizeof text);
    return QdbFail(docs_name + ":" + std::to_string(bad_line), std::string(text) + ": " + error);
  }
  const std::string path = QdbAbsolute(args[0]);
  st = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  // An existing database is fine: the documents are added to it.
  if (st != NOERROR && st != ERR_DB_EXISTS) return QdbFailStatus(args[0], st);
  QDBDatabase db = 0;
  st = QDBDbOpen(path.c_str(), &db);
  if (st != NOERROR) return QdbFailStatus(args[0], st);
  std::size_t stored = 0;
  // Stops at the first failure, so stored is then the number of documents completed. If the third
  // one fails, the message says "after 2 documents".
  for (; stored < docs.size(); ++stored) {
    st = store_doc(db, docs[stored]);
    if (st != NOERROR) break;
  }
  QDBDbClose(db);
  if (st != NOERROR) {
    return QdbFailStatus(args[0] + " (after " + std::to_string(stored) + " documents)", st);
  }
  std::printf("imported %zu documents into %s\n", stored, path.c_str());
  return QDB_EXIT_OK;
}
