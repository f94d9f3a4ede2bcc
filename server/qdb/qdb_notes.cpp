// qdb create, list and show.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/charset/qmcs.h"
#include "platform/richtext/richtext.h"
#include "platform/search/search.h"
#include "server/qdb/qdb.h"

namespace {

// Items after Form that a list line shows; the rest is counted.
constexpr std::size_t kListItems = 8;
// Applies to the one-line listing only; QdbShow passes 0 and prints texts uncut.
constexpr std::size_t kListTextMax = 40;

// One item of an open note. The data points into the note's memory, so a view must be used before
// QDBNoteClose. It stays null with length 0 when the value cannot be locked or is shorter than its
// type word.
struct ItemView {
  std::string name;
  u16 flags = 0;
  u16 type = 0;
  const u8* data = nullptr;  // after the type word; valid while the note is unchanged
  u32 length = 0;
};

std::vector<ItemView> items_of(QDBNote note) {
  std::vector<ItemView> items;
  QDBItemBlock item{};
  // The item is passed both as the current position and as the place for the next one. Any status
  // but NOERROR ends the walk, whether it is the end of the items or an error.
  for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
    char name[QDB_MAX_ITEM_NAME + 1];
    ItemView v;
    QDBItemBlock value{};
    u32 length = 0;
    if (QDBItemQuery(note, item, name, sizeof name, &v.flags, &v.type, &value, &length) !=
        NOERROR) {
      // An item that cannot be queried is left out, and the walk goes on with the next.
      continue;
    }
    v.name = name;
    const auto* p = static_cast<const u8*>(OSLockBlock(value));
    // The stored value begins with its two-byte type word, which is skipped: a 10-byte value gives
    // 8 bytes of data. A shorter value is still listed by name and type.
    if (p != nullptr && length >= 2) {
      v.data = p + 2;
      v.length = length - 2;
    }
    items.push_back(std::move(v));
  }
  return items;
}

// The context must be the vector that QdbList hands to QDBSearch, as the cast checks nothing.
QSTATUS collect_id(void* ctx, QDBNoteId id, u16 /*match_flags*/) {
  static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(id);
  return NOERROR;
}

// Builds the whole line for one note and returns a text even when the note cannot be opened, so
// one bad note does not stop the listing.
std::string list_line(QDBDatabase db, QDBNoteId id) {
  QDBNote note = 0;
  if (QDBNoteOpen(db, id, 0, &note) != NOERROR) return std::to_string(id) + "  (cannot be opened)";
  std::string form = "-";
  std::string rest;
  std::size_t shown = 0;
  std::size_t more = 0;
  for (const ItemView& v : items_of(note)) {
    // Only the first text item called Form becomes the heading. A Form of another type is listed
    // like any other item.
    if (form == "-" && v.name == "Form" && v.type == QDB_TYPE_TEXT) {
      form.assign(reinterpret_cast<const char*>(v.data), v.length);
      continue;
    }
    // Items whose names start with '$' are skipped before counting, so "more" does not include
    // them.
    if (v.name.empty() || v.name[0] == '$') continue;
    // Past the limit items are only counted: 11 eligible items give eight values and "(+3 more)".
    if (shown == kListItems) {
      ++more;
      continue;
    }
    rest += "  " + v.name + "=" + QdbFormatValue(v.type, v.data, v.length, kListTextMax);
    ++shown;
  }
  // Closed only after the loop, because the views point into the note; form and rest hold copies
  // by now.
  QDBNoteClose(note);
  std::string line = std::to_string(id) + "  " + form + rest;
  if (more > 0) line += "  (+" + std::to_string(more) + " more)";
  return line;
}

bool parse_note_id(const std::string& text, QDBNoteId* id) {
  // strtoul would accept a sign and turn "-1" into a huge number, so signs are refused up front.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  // The whole text must be a number, and 0 is not accepted as an id. The upper limit matters where
  // unsigned long has 64 bits: without it the cast would turn 0x100000001 into 1.
  if (*end != 0 || errno == ERANGE || v == 0 || v > 0xFFFFFFFFul) return false;
  *id = static_cast<QDBNoteId>(v);
  return true;
}

std::string class_name(u16 note_class) {
  // Compares the whole value and not single bits, so a class made of several bits falls to the
  // default.
  switch (note_class) {
    case QDB_CLASS_DOCUMENT: return "document";
    case QDB_CLASS_INFO: return "info";
    case QDB_CLASS_FORM: return "form";
    case QDB_CLASS_VIEW: return "view";
    case QDB_CLASS_ICON: return "icon";
    case QDB_CLASS_ACL: return "acl";
    default: return "design";
  }
}

// Rich-text runs as UTF-8 for the terminal.
std::string qmcs_shown(const u8* text, u32 length) {
  std::string utf8;
  const QSTATUS st = QMCSToUTF8(reinterpret_cast<const char*>(text), length, &utf8, nullptr);
  // A run that cannot be converted is shown as a single "?", and the rest of the dump is still
  // printed.
  return st == NOERROR ? utf8 : "?";
}

// A rich-text value as its records, one an indented line (the language of tools/rtc).
std::string richtext_lines(const u8* data, u32 length) {
  std::string dump;
  RTDump(data, length, 0, qmcs_shown, &dump);
  std::string out;
  std::size_t records = 0;
  // Every line gets its line break in front, so a newline at the end of the dump adds no empty
  // line. A last line without a newline is handled as well.
  for (std::size_t at = 0; at < dump.size();) {
    const std::size_t nl = dump.find('\n', at);
    const std::size_t end = nl == std::string::npos ? dump.size() : nl;
    out += "\n    " + dump.substr(at, end - at);
    // Lines starting with '#' are printed but not counted: three lines, one of them such a line,
    // give "2 records". The index is within the text, as the loop condition has just checked it.
    if (dump[at] != '#') ++records;
    at = end + 1;
  }
  return std::to_string(records) + (records == 1 ? " record" : " records") + out;
}

}  // namespace

int QdbCreate(const QdbArgs& args) {
  if (args.size() != 1) return QdbUsage();
  const std::string path = QdbAbsolute(args[0]);
  QSTATUS st = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  // Here an existing file is an error, whereas QdbImport accepts one and adds to it.
  if (st == ERR_DB_EXISTS) return QdbFail(args[0], "the file exists already");
  if (st != NOERROR) return QdbFailStatus(args[0], st);
  std::printf("created %s\n", path.c_str());
  return QDB_EXIT_OK;
}

int QdbList(const QdbArgs& args) {
  std::string formula_text;
  // The option is taken only after the file name and with its value; any other form prints the
  // usage.
  if (args.size() == 3 && args[1] == "--formula") {
    formula_text = args[2];
  } else if (args.size() != 1) {
    return QdbUsage();
  }
  FormulaId formula = FORMULA_NONE;
  // An empty formula is treated like none at all. Compiling comes before the database is opened,
  // so a formula error has nothing to close.
  if (!formula_text.empty()) {
    u16 offset = 0;
    QSTATUS st = FormulaCompile(formula_text.c_str(), &formula, &offset);
    if (st != NOERROR) {
      char where[64];
      std::snprintf(where, sizeof where, "formula at offset %u", unsigned{offset});
      return QdbFailStatus(where, st);
    }
  }
  QDBDatabase db = 0;
  std::string path;
  int rc = QdbOpenExisting(args[0], &db, &path);
  if (rc != QDB_EXIT_OK) return rc;
  std::vector<QDBNoteId> ids;
  // The search only gathers ids. The notes are opened one by one afterwards, when the total for
  // the heading is known.
  QSTATUS st = QDBSearch(db, formula, QDB_CLASS_DOCUMENT, collect_id, &ids);
  if (st != NOERROR) {
    QDBDbClose(db);
    return QdbFailStatus(args[0], st);
  }
  // A heading names the database by its title, so an empty one still says what it is.
  char info[QDB_INFO_SIZE] = {};
  char title[QDB_INFO_PART_MAX + 1] = {};
  // The title starts out empty, so when the info cannot be read the heading shows "" and the
  // listing goes on.
  if (QDBDbInfoGet(db, info) == NOERROR) QDBDbInfoParse(info, QDB_INFO_TITLE, title, sizeof title);
  std::printf("%s: \"%s\", %zu document%s\n", path.c_str(), title, ids.size(),
              ids.size() == 1 ? "" : "s");
  for (QDBNoteId id : ids) std::printf("%s\n", list_line(db, id).c_str());
  QDBDbClose(db);
  return QDB_EXIT_OK;
}

int QdbShow(const QdbArgs& args) {
  if (args.size() != 2) return QdbUsage();
  QDBNoteId id = 0;
  // The id is checked before the database is opened, so a mistyped one is reported at once.
  if (!parse_note_id(args[1], &id)) return QdbFail(args[1], "not a note id (decimal or 0x hex)");
  QDBDatabase db = 0;
  std::string path;
  int rc = QdbOpenExisting(args[0], &db, &path);
  if (rc != QDB_EXIT_OK) return rc;
  QDBNote note = 0;
  QSTATUS st = QDBNoteOpen(db, id, 0, &note);
  if (st != NOERROR) {
    QDBDbClose(db);
    // Both statuses mean that the note is not there, so the message names the id the user typed.
    // Other failures show the platform's text for the status.
    if (st == ERR_INVALID_NOTE || st == ERR_DELETED_NOTE) {
      return QdbFail(args[0], "no note " + args[1]);
    }
    return QdbFailStatus(args[0], st);
  }
  u16 note_class = 0;
  TIMEDATE modified{};
  // The status of these calls is not checked; class and time were set to zero above, so the line
  // below never prints uninitialised values.
  QDBNoteGetInfo(note, QDB_NOTE_CLASS, &note_class);
  QDBNoteGetInfo(note, QDB_NOTE_MODIFIED, &modified);
  char when[TIMEDATE_TEXT_MAX + 1] = "?";
  TimeToText(&modified, when, sizeof when, nullptr);
  std::printf("note %u  class 0x%04X (%s)  modified %s\n", static_cast<unsigned>(id),
              unsigned{note_class}, class_name(note_class).c_str(), when);
  for (const ItemView& v : items_of(note)) {
    // Rich text is printed as a record count with the records indented beneath it. Other values go
    // on the item's line, and the 0 leaves them uncut.
    const std::string value = v.type == QDB_TYPE_RICHTEXT
                                  ? richtext_lines(v.data, v.length)
                                  : QdbFormatValue(v.type, v.data, v.length, 0);
    std::printf("%-24s %-10s 0x%04X  %s\n", v.name.c_str(), QdbTypeName(v.type).c_str(),
                unsigned{v.flags}, value.c_str());
  }
  // The note must stay open until here, since the item views printed above point into its memory.
  QDBNoteClose(note);
  QDBDbClose(db);
  return QDB_EXIT_OK;
}

int QdbUsage() {
  // Goes to stderr, so it does not mix with a listing that is redirected to a file.
  std::fprintf(stderr,
               "usage: qdb create FILE\n"
               "       qdb list FILE [--formula FORMULA]\n"
               "       qdb show FILE NOTE-ID\n"
               "       qdb import FILE DOCS\n"
               "       qdb send DIR --from A --to B [--to ...] [--cc C] [--bcc D] --subject S\n"
               "                (--body TEXT | --body-file F) [--attach FILE [--resource-fork R]]...\n"
               "                [--from-domain DOMAIN] [--delivery-report B|C|T]\n"
               "                [--mail-format A|B|E|T] [--encoding B|Q|U] [--mac-conversion A|B]\n"
               "       qdb queue DIR [--outbound | --inbound [NOTE-ID]]\n"
               "DOCS: one item a line, \"Name: text\" or \"Name:TYPE: value\" with TYPE text,\n"
               "number, time (2026-12-27 10:00:00) or list (a; b; c); a blank line ends a\n"
               "document; lines starting with # are comments.\n");
  return QDB_EXIT_USAGE;
}
