/*
 * Creates the three databases of a new data directory and stores two documents in names.qdb, one
 * for the server and one for the global domain. SetupDatabases makes all the files first, then
 * opens names.qdb and passes a fill function to store_document for each document. A fill function
 * sets the items that depend on the names, then write_defaults adds the remaining fields of the
 * configuration table. The first failing status ends the work and its text goes into the message.
 */
#include "server/qserver/setup_db.h"

#include <cstring>
#include <string>

#include "mta/runtime/smls.h"
#include "mta/runtime/smtpcfg.h"
#include "platform/db/db.h"
#include "platform/strings/strings.h"

namespace {

void set_text(QDBNote note, const char* item, const std::string& value) {
  QDBItemSetText(note, item, value.c_str(), static_cast<u32>(value.size()));
}

void set_list(QDBNote note, const char* item, const std::string& value) {
  QDBItemCreateTextList(note, item, value.c_str(), static_cast<u16>(value.size()));
}

// The keyword whose value is the default, from the list's '*'-separated text.
std::string keyword_for(const MTACFKEYWORDLIST* list, i32 value) {
  char text[2049];
  u16 n = OSLoadString(MTAProgramModule(), list->string_id, text, sizeof text);
  std::string all(text, n);
  std::size_t start = 0;
  // Words and values run in parallel: with the text "A*B*C" and the values 0, 1, 2, the value 1
  // returns "B". The last word has no '*' after it and runs to the end of the text.
  for (u16 i = 0; i < list->count; ++i) {
    std::size_t star = all.find('*', start);
    std::string word = all.substr(start, star == std::string::npos ? std::string::npos : star - start);
    if (list->values[i] == value) return word;
    if (star == std::string::npos) break;
    start = star + 1;
  }
  // Reached when no listed value matches or the words run out before the values; the number itself
  // is then written as text.
  return std::to_string(value);
}

// Writes every field of a run of the configuration table with its default.
void write_defaults(QDBNote note, u16 document, const std::string& datadir) {
  std::size_t count = 0;
  const MTACFFIELD* fields = MTACFFieldTable(document, &count);
  for (std::size_t i = 0; i < count; ++i) {
    const MTACFFIELD& f = fields[i];
    // Items the fill function has set win over the table's defaults, which is why it must set them
    // before calling write_defaults.
    if (QDBItemIsPresent(note, f.item)) continue;
    switch (f.reader) {
      case MTACFREADER::Text:
        // This default is the data directory itself, known only at setup, so it does not come from
        // the table.
        if (std::strcmp(f.item, "SMTPWork") == 0) {
          set_text(note, f.item, datadir);
        } else if (f.default_text != nullptr && *f.default_text != 0) {
          set_text(note, f.item, f.default_text);
        }
        break;
      case MTACFREADER::Keyword:
        // Stored as the decimal text of the number, whereas KeywordText below stores the word that
        // stands for it.
        set_text(note, f.item, std::to_string(f.default_number));
        break;
      case MTACFREADER::KeywordText:
        if (f.keywords != nullptr) set_text(note, f.item, keyword_for(f.keywords, f.default_number));
        break;
      case MTACFREADER::Integer: {
        double v = f.default_number;
        QDBItemSetNumber(note, f.item, &v);
        break;
      }
      case MTACFREADER::Time: {
        TIMEDATE midnight{0, TIMEDATE_NO_DATE};  // daily at 00:00
        QDBItemSetTime(note, f.item, &midnight);
        break;
      }
    }
  }
}

QSTATUS make_database(const std::string& path, const char* title) {
  QSTATUS s = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  if (s != NOERROR) return s;
  QDBDatabase db = QDB_NONE;
  s = QDBDbOpen(path.c_str(), &db);
  if (s != NOERROR) return s;
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoModify(info, QDB_INFO_TITLE, title);
  s = QDBDbInfoSet(db, info);
  // Closed whether or not the title could be stored; the status returned is that of QDBDbInfoSet.
  QDBDbClose(db);
  return s;
}

// Creates one note, lets `fill` set its items and saves it. `fill` returns nothing, so only
// creating and updating the note can fail here; the note is closed in either case.
QSTATUS store_document(QDBDatabase db, void (*fill)(QDBNote, const SetupNames&, const std::string&),
                      const SetupNames& names, const std::string& dir) {
  QDBNote note = QDB_NONE;
  QSTATUS s = QDBNoteCreate(db, &note);
  if (s != NOERROR) return s;
  fill(note, names, dir);
  s = QDBNoteUpdate(note, 0);
  QDBNoteClose(note);
  return s;
}

void fill_server(QDBNote note, const SetupNames& names, const std::string& dir) {
  set_text(note, "Form", "Server");
  set_text(note, "Type", "Server");
  set_text(note, "ServerName", names.server_name);
  set_text(note, "Domain", names.domain);
  set_text(note, "SMTPGlobalDomain", names.domain);
  set_text(note, "SMTPFullHostDomain", names.host_name);
  write_defaults(note, MTACF_DOC_SERVER, dir);
}

void fill_global_domain(QDBNote note, const SetupNames& names, const std::string& dir) {
  set_text(note, "Form", "Domain");
  set_text(note, "Type", "Domain");
  set_text(note, "DomainType", "GlobalDomain");
  // With the domain "Kestrel" this reads "Kestrel Global Domain", while the lists below hold the
  // bare name.
  set_text(note, "DomainName", names.domain + " Global Domain");
  set_list(note, "OtherDomainName", names.domain);
  set_list(note, "QuillonDomainList", names.domain);
  set_list(note, "SMTPDomainSuffixes", names.internet_domain);
  set_text(note, "DomainSeparatorChar", ".");
  write_defaults(note, MTACF_DOC_GLOBAL_DOMAIN, dir);
}

}  // namespace

int SetupDatabases(const std::string& dir, const SetupNames& names, std::string* message) {
  struct Made {
    const char* file;
    const char* title;
  } const files[] = {{"names.qdb", "Public Name and Address Book"},
                     {"mail.box", "Mail Router Mailbox"},
                     {"smtp.box", "SMTP Mail Box"}};
  for (const auto& f : files) {
    QSTATUS s = make_database(dir + "/" + f.file, f.title);
    if (s != NOERROR) {
      char err[256];
      OSErrorText(s, 0, err, sizeof err);
      *message = std::string("qserver: cannot create ") + f.file + ": " + err;
      return 1;
    }
  }
  QDBDatabase db = QDB_NONE;
  QSTATUS s = QDBDbOpen((dir + "/names.qdb").c_str(), &db);
  // Each step runs only if the one before it succeeded, so `s` keeps the first failure for the
  // message below.
  if (s == NOERROR) s = store_document(db, fill_server, names, dir);
  if (s == NOERROR) s = store_document(db, fill_global_domain, names, dir);
  if (db != QDB_NONE) QDBDbClose(db);
  QDBTerm();
  if (s != NOERROR) {
    char err[256];
    OSErrorText(s, 0, err, sizeof err);
    *message = std::string("qserver: cannot write names.qdb: ") + err;
    return 1;
  }
  return 0;
}
