// Reading the directory documents of the configuration: the server record, the global domain
// document, and the connection and foreign SMTP domain documents.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mta/runtime/mtacf.h"
#include "mta/runtime/mtacf_state.h"
#include "mta/runtime/mtacfread.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/db/db.h"

namespace mtacf {

namespace {

// The value a connection's Tasks list must contain, in any letter case, before
// read_server_connections takes that connection.
constexpr const char* kSmtpTask = "SMTP Mail Routing";

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Cuts the text to size - 1 bytes so that the terminator fits: with size 5, "abcdefg" is stored as
// "abcd". The size must be at least 1, or the subtraction wraps round.
void bounded_copy(char* dst, std::size_t size, const std::string& text) {
  std::snprintf(dst, size, "%.*s", static_cast<int>(size - 1), text.c_str());
}

// An absent item, an unreadable one and an empty one all come back as an empty string, so callers
// treat the three alike.
std::string item_text(QDBNote note, const char* item) {
  char buf[MTACF_TEXT_BUFSIZE];
  u32 len = 0;
  if (QDBItemGetText(note, item, buf, sizeof buf, &len) != NOERROR) return {};
  return std::string(buf, len);
}

// Empty and unreadable values use up places under the cap as well. With a cap of 3, the values
// "a", "", "b", "c" give "a", "", "b", and a caller that skips empties stores two.
std::vector<std::string> item_list(QDBNote note, const char* item, u16 cap) {
  std::vector<std::string> out;
  u16 count = 0;
  if (QDBItemGetTextListEntries(note, item, &count) != NOERROR) return out;
  for (u16 i = 0; i < count && out.size() < cap; ++i) {
    char buf[MTACF_TEXT_BUFSIZE];
    u32 len = 0;
    if (QDBItemGetTextListEntry(note, item, i, buf, sizeof buf, &len) == NOERROR) {
      out.emplace_back(buf, len);
    } else {
      out.emplace_back();  // an unreadable value leaves its slot empty
    }
  }
  return out;
}

// Reads from the summary row of a view, which needs no document to be opened. A column of the
// error type counts as absent.
std::string value_text(const VIEWEntry& e, const char* item) {
  const VIEWValue* v = VIEWEntryFind(&e, item);
  if (v == nullptr || v->type == QDB_TYPE_ERROR) return {};
  char buf[MTACF_TEXT_BUFSIZE];
  u32 len = 0;
  if (VIEWValueText(v, buf, sizeof buf, &len) != NOERROR) return {};
  return std::string(buf, len);
}

// Tells a column that is present but empty from one that is missing, which value_text cannot do.
// The fallbacks to the document in read_server_connections depend on that difference.
bool value_has(const VIEWEntry& e, const char* item) {
  const VIEWValue* v = VIEWEntryFind(&e, item);
  return v != nullptr && v->type != QDB_TYPE_ERROR;
}

// A value that cannot be read is passed over and the search goes on with the next one.
bool value_list_contains(const VIEWEntry& e, const char* item, const char* wanted) {
  const VIEWValue* v = VIEWEntryFind(&e, item);
  if (v == nullptr || v->type == QDB_TYPE_ERROR) return false;
  u16 count = 0;
  if (VIEWValueTextCount(v, &count) != NOERROR) return false;
  for (u16 i = 0; i < count; ++i) {
    char buf[MTACF_TEXT_BUFSIZE];
    u32 len = 0;
    if (VIEWValueTextAt(v, i, buf, sizeof buf, &len) == NOERROR &&
        strcasecmp(std::string(buf, len).c_str(), wanted) == 0) {
      return true;
    }
  }
  return false;
}

// The yes/no items store 1 for "1" and 0 for anything else.
void normalise_yes_no(const MTACFFIELD& f, MTACFDATA* cf) {
  // Applies to fields that use keyword list 13256 and were filled by MTACFGetKeyword, which stores
  // the leading digits as a number. A text of "2" was stored as 2 and becomes 0 here, while "1"
  // stays 1.
  if (f.keywords == nullptr || f.keywords->string_id != 13256 || f.reader != MTACFREADER::Keyword) {
    return;
  }
  u8* at = reinterpret_cast<u8*>(cf) + f.offset;
  i32 v = 0;
  // The field is reached by byte offset and may be unaligned, so it is copied out and back instead
  // of being used through an i32 pointer.
  std::memcpy(&v, at, sizeof v);
  if (v != 1) v = 0;
  std::memcpy(at, &v, sizeof v);
}

// Fills the record from one document by walking the field table for that document number. A
// refused item is traced and the walk goes on, so one bad value does not cost the others, and the
// result is 1 in every case.
int read_note_items(u16 document, QDBNote note) {
  Loader& l = loader();
  std::size_t count = 0;
  const MTACFFIELD* fields = MTACFFieldTable(document, &count);
  MTACFREADCTX rc{nullptr, l.server_doc, l.domain_doc, l.record.get()};
  // The note passed in replaces the one held by the loader. reread_documents depends on this,
  // because it opens notes of its own and leaves the loader's handles alone.
  if (document == MTACF_DOC_SERVER) rc.server_record = note;
  if (document == MTACF_DOC_GLOBAL_DOMAIN) rc.global_domain = note;
  for (std::size_t i = 0; i < count; ++i) {
    // Absent items are skipped before a reader sees them. MTACFGetInt takes an unreadable number
    // as 0, so without this test a missing item would overwrite the field's present value with 0.
    if (!QDBItemIsPresent(note, fields[i].item)) continue;
    rc.field = &fields[i];
    if (MTACFReadField(&rc) == 0) {
      SMLSTraceText(kTrace, NULLTASKCONTEXT,
                    "MTACFReadNoteItems(): ERROR: Unable to get a valid value for item \"%s\".\n",
                    fields[i].item);
      continue;
    }
    normalise_yes_no(fields[i], l.record.get());
  }
  return 1;
}

// Both lists are rebuilt from a count of zero, so unlike the table fields they end up empty when
// their item is absent. Empty values are dropped and the rest stored without gaps. The cap given
// to item_list keeps the index inside the array.
void read_server_lists(QDBNote note) {
  MTACFDATA* cf = loader().record.get();
  auto admins = item_list(note, "SMTPAdministrator", MTACF_MAX_ADMINISTRATORS);
  cf->administrator_count = 0;
  for (const auto& a : admins) {
    if (a.empty()) continue;
    bounded_copy(cf->SMTPAdministrator[cf->administrator_count++], MTACF_LONG_TEXT, a);
  }
  auto langs = item_list(note, "SMTPLanguageParam", MTACF_MAX_LANGUAGE_PARAMS);
  cf->language_param_count = 0;
  for (const auto& p : langs) {
    if (p.empty()) continue;
    bounded_copy(cf->SMTPLanguageParam[cf->language_param_count++], MTACF_LANGUAGE_TEXT, p);
  }
}

void read_domain_lists(QDBNote note) {
  MTACFDATA* cf = loader().record.get();
  std::string sep = item_text(note, "DomainSeparatorChar");
  // Just the first character of the item counts. A missing item gives '\0', which tells
  // MTACFSplitDomainEntry not to split at all.
  char separator = sep.empty() ? '\0' : sep[0];
  auto domains = item_list(note, "QuillonDomainList", MTACF_MAX_DOMAINS);
  cf->domain_list_count = 0;
  for (const auto& d : domains) {
    if (d.empty()) continue;
    MTACFDOMAINENTRY& e = cf->domain_list[cf->domain_list_count++];
    std::memset(&e, 0, sizeof e);
    bounded_copy(e.value, sizeof e.value, d);
    i16 left = 0;
    i16 right = 0;
    i32 has = 0;
    // The split works on the copy already cut to the entry's size. With '=' as separator, "sales =
    // corp" gives left "sales" with length 5, right "corp" with length 4, and has_separator 1.
    MTACFSplitDomainEntry(e.value, separator, e.left, e.right, &left, &right, &has);
    e.left_length = left;
    e.right_length = right;
    e.has_separator = has;
  }
  auto suffixes = item_list(note, "SMTPDomainSuffixes", MTACF_MAX_SUFFIXES);
  cf->suffix_count = 0;
  for (const auto& s : suffixes) {
    // An empty suffix is reported in the log and takes no slot, so suffix_count counts usable
    // suffixes.
    if (s.empty()) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                       "Unable to obtain a text value from the MTADomainSuffixes field of the "
                       "Global Domain document in the Quillon Name and Address Book");
      continue;
    }
    bounded_copy(cf->SMTPDomainSuffixes[cf->suffix_count++], MTACF_LONG_TEXT, s);
  }
}

// Walks a collection from its start; `test` returns true for the document wanted, which stays
// open in *found.
template <typename Test>
QSTATUS find_document(VIEWCollection coll, Test test, QDBNoteId* found_id, QDBNote* found) {
  Loader& l = loader();
  u32 position = 0;
  // Starts as VIEW_MORE so that the first read takes place. After that each VIEWRead sets the
  // signal and moves the position on, and the loop ends when no more entries are announced.
  u16 signal = VIEW_MORE;
  std::vector<QDBNoteId> ids(VIEW_MAX_READ);
  while ((signal & VIEW_MORE) != 0) {
    u16 count = 0;
    QSTATUS s = VIEWRead(coll, &position, VIEW_MAX_READ, ids.data(), &count, &signal);
    if (s != NOERROR) return s;
    for (u16 i = 0; i < count; ++i) {
      QDBNote note = QDB_NONE;
      // A note that cannot be opened is passed over, and the search continues with the next id.
      if (QDBNoteOpen(l.db, ids[i], 0, &note) != NOERROR) continue;
      // On a match the open note passes to the caller's handle and is not closed here. Both
      // callers store it in the loader, where close_names closes it.
      if (test(note)) {
        *found_id = ids[i];
        *found = note;
        return NOERROR;
      }
      QDBNoteClose(note);
    }
  }
  // Kept apart from a read error, so that each caller can turn "not found" into its own status.
  return ERR_NO_SUCH_ENTRY;
}

}  // namespace

// Opens the directory and the three views that the readers below walk. Handles from an earlier
// load are closed first, and each step runs only if the one before succeeded. After a failure
// everything opened so far is closed again and the status of the failed step is returned.
QSTATUS open_names() {
  Loader& l = loader();
  close_names();
  QSTATUS s = QDBDbOpen(MTACF_NAMES_DB, &l.db);
  if (s != NOERROR) return s;
  QDBNoteId servers = QDB_NO_NOTE;
  s = VIEWFindDesignNote(l.db, "$Servers", QDB_CLASS_VIEW, &servers);
  if (s == NOERROR) s = VIEWOpen(l.db, servers, &l.servers);
  if (s == NOERROR) s = VIEWFindDesignNote(l.db, "$Domains", QDB_CLASS_VIEW, &l.domains_view);
  if (s == NOERROR) s = VIEWOpen(l.db, l.domains_view, &l.domains);
  if (s == NOERROR) {
    s = VIEWFindDesignNote(l.db, "$Connections", QDB_CLASS_VIEW, &l.connections_view);
  }
  if (s == NOERROR) s = VIEWOpen(l.db, l.connections_view, &l.connections);
  if (s != NOERROR) close_names();
  return s;
}

// Closes notes and views before the database they belong to. A failing close does not stop the
// rest, and the first failing status of a view or the database is returned. Each handle is reset,
// so a second call finds nothing to close. The ids server_note and domain_note are kept, since
// reread_documents opens the documents by them.
QSTATUS close_names() {
  Loader& l = loader();
  QSTATUS first = NOERROR;
  auto note = [&](QDBNote* n) {
    if (*n != QDB_NONE) QDBNoteClose(*n);
    *n = QDB_NONE;
  };
  auto coll = [&](VIEWCollection* c) {
    if (*c != VIEW_NONE) {
      QSTATUS s = VIEWClose(*c);
      if (s != NOERROR && first == NOERROR) first = s;
    }
    *c = VIEW_NONE;
  };
  note(&l.server_doc);
  note(&l.domain_doc);
  coll(&l.servers);
  coll(&l.domains);
  coll(&l.connections);
  if (l.db != QDB_NONE) {
    QSTATUS s = QDBDbClose(l.db);
    if (s != NOERROR && first == NOERROR) first = s;
  }
  l.db = QDB_NONE;
  return first;
}

// Needs the views from open_names and the loader's server_name. The document stays open in
// server_doc after the values have been read.
QSTATUS read_server_note() {
  Loader& l = loader();
  const std::string wanted = l.server_name;
  QSTATUS s = find_document(
      l.servers,
      [&](QDBNote note) { return same(item_text(note, "ServerName"), wanted.c_str()); },
      &l.server_note, &l.server_doc);
  if (s == ERR_NO_SUCH_ENTRY) return ERR_MTACF_NO_SERVER;
  if (s != NOERROR) return s;
  read_note_items(MTACF_DOC_SERVER, l.server_doc);
  read_server_lists(l.server_doc);
  return NOERROR;
}

// The domain to look for is the record's SMTPGlobalDomain, so that field must be filled before
// this call.
QSTATUS read_domain_note() {
  Loader& l = loader();
  std::string global(l.record->SMTPGlobalDomain,
                     strnlen(l.record->SMTPGlobalDomain, sizeof l.record->SMTPGlobalDomain));
  QSTATUS s = find_document(
      l.domains,
      [&](QDBNote note) {
        if (!same(item_text(note, "DomainType").substr(0, 32), "GlobalDomain")) return false;
        // The cap of 0xFFFF is the largest value a u16 count can have, so the whole list is
        // searched.
        for (const auto& other : item_list(note, "OtherDomainName", 0xFFFF)) {
          if (same(other, global.c_str())) return true;
        }
        return false;
      },
      &l.domain_note, &l.domain_doc);
  if (s == ERR_NO_SUCH_ENTRY) return ERR_MTACF_NO_GLOBAL_DOMAIN;
  if (s != NOERROR) return s;
  read_note_items(MTACF_DOC_GLOBAL_DOMAIN, l.domain_doc);
  read_domain_lists(l.domain_doc);
  return NOERROR;
}

// Goes straight to the two ids saved by the first load, without searching the views, so the
// database must be open and both ids set. The notes are local and closed here.
QSTATUS reread_documents() {
  Loader& l = loader();
  QDBNote note = QDB_NONE;
  QSTATUS s = QDBNoteOpen(l.db, l.server_note, 0, &note);
  if (s != NOERROR) return s;
  read_note_items(MTACF_DOC_SERVER, note);
  read_server_lists(note);
  QDBNoteClose(note);
  s = QDBNoteOpen(l.db, l.domain_note, 0, &note);
  if (s != NOERROR) return s;
  read_note_items(MTACF_DOC_GLOBAL_DOMAIN, note);
  read_domain_lists(note);
  QDBNoteClose(note);
  return NOERROR;
}

QSTATUS read_server_connections() {
  Loader& l = loader();
  MTACFDATA* cf = l.record.get();
  cf->connection_count = 0;
  u32 position = 0;
  u32 found = 0;
  // Gives the position of the first row under this server's name and the number of rows, so that
  // the read below starts at this server's connections.
  QSTATUS s = VIEWFindKey(l.connections, l.server_name.c_str(), &position, &found);
  if (s == ERR_NO_SUCH_ENTRY) return ERR_MTACF_NO_CONNECTIONS;
  if (s != NOERROR) return s;
  std::vector<VIEWEntry> entries;
  u16 signal = 0;
  // The row count is a u32 while the read takes a u16, so it is held at VIEW_MAX_READ before the
  // cast.
  s = VIEWReadSummaries(l.connections, &position,
                            static_cast<u16>(found < VIEW_MAX_READ ? found : VIEW_MAX_READ),
                            &entries, &signal);
  if (s != NOERROR) return s;
  for (const VIEWEntry& e : entries) {
    if (cf->connection_count >= static_cast<i32>(MTACF_MAX_CONNECTIONS)) break;
    // Skipped rows take no slot: those whose tasks lack mail routing, and those whose type is
    // empty or begins with '5'.
    if (!value_list_contains(e, "Tasks", kSmtpTask)) continue;
    std::string type = value_text(e, "ConnectionType");
    if (type.empty() || type[0] == '5') continue;
    QDBNote doc = QDB_NONE;
    QDBNoteOpen(l.db, e.id, 0, &doc);
    // The view column wins when it is present, even if it is empty. The document is asked only
    // when the column is missing, and the result is empty if the document is not open.
    auto pick = [&](const char* item) {
      if (value_has(e, item)) return value_text(e, item);
      return doc != QDB_NONE ? item_text(doc, item) : std::string();
    };
    MTACFCONNECTION& c = cf->connections[cf->connection_count++];
    // Clears the whole slot, DomainName included, which this function does not set.
    // read_fsmtp_domains fills it, so that call has to come after this one.
    std::memset(&c, 0, sizeof c);
    bounded_copy(c.ConnectionType, sizeof c.ConnectionType, type);
    bounded_copy(c.Destination, sizeof c.Destination, value_text(e, "Destination"));
    bounded_copy(c.DestinationDomain, sizeof c.DestinationDomain, value_text(e, "DestinationDomain"));
    std::string mode = pick("ConnectionMode");
    bounded_copy(c.ConnectionMode, sizeof c.ConnectionMode, mode);
    // Here the fallback to the document has one more condition than in pick: the connection mode
    // must be exactly "1".
    std::string address = value_has(e, "OptionalNetworkAddress")
                              ? value_text(e, "OptionalNetworkAddress")
                              : (mode == "1" && doc != QDB_NONE
                                     ? item_text(doc, "OptionalNetworkAddress")
                                     : std::string());
    bounded_copy(c.OptionalNetworkAddress, sizeof c.OptionalNetworkAddress, address);
    bounded_copy(c.DialViaName, sizeof c.DialViaName, pick("DialViaName"));
    double linger = 0;
    const VIEWValue* lv = VIEWEntryFind(&e, "LingerSeconds");
    i32 seconds = 0;
    // The linger time is taken from the view, then from the document, then from the idle timeout.
    // The second branch has no body because its condition already stores the value in seconds.
    if (lv != nullptr && VIEWValueNumber(lv, &linger) == NOERROR) {
      seconds = static_cast<i32>(linger);
    } else if (doc != QDB_NONE && QDBItemGetLong(doc, "LingerSeconds", &seconds) == NOERROR) {
    } else {
      // Minutes of idle time; a huge value is held at the largest count of seconds.
      long long idle = static_cast<long long>(cf->RLANIdleTimeout) * 60;
      // An idle timeout of 10 gives 600 seconds. One of 40000000 gives 2400000000, which does not
      // fit an i32, so 2147483647 is stored. The product is formed in long long so that it can be
      // compared before it is narrowed.
      seconds = idle > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(idle);
    }
    c.LingerSeconds = seconds;
    if (doc != QDB_NONE) QDBNoteClose(doc);
  }
  // Rows that were found but all skipped give the same status as no rows at all.
  return cf->connection_count == 0 ? ERR_MTACF_NO_CONNECTIONS : NOERROR;
}

// Keeps the foreign SMTP domains whose next hop is reached by a stored connection. It matches
// against the connections in the record, so read_server_connections must have run.
QSTATUS read_fsmtp_domains() {
  Loader& l = loader();
  MTACFDATA* cf = l.record.get();
  cf->fsmtp_domain_count = 0;
  u32 position = 0;
  u16 signal = VIEW_MORE;
  while ((signal & VIEW_MORE) != 0) {
    std::vector<VIEWEntry> entries;
    QSTATUS s = VIEWReadSummaries(l.domains, &position, VIEW_MAX_READ, &entries, &signal);
    if (s != NOERROR) return s;
    for (const VIEWEntry& e : entries) {
      // Leaves the inner loop only. The view is still read to its end, but nothing more is added.
      if (cf->fsmtp_domain_count >= static_cast<i32>(MTACF_MAX_FSMTP_DOMAINS)) break;
      if (!same(value_text(e, "DomainType"), "SMTPDomain") || !value_has(e, "NextDomain")) continue;
      std::string next = value_text(e, "NextDomain");
      i32 index = -1;
      // A domain to which no connection leads is dropped. Otherwise index names the connection
      // that receives the domain name below.
      if (MTACFFindConnectionByDomain(cf, next.c_str(), &index) == 0) continue;
      std::string name = value_text(e, "DomainName");
      // The name is fetched from the document when the view gives none. The entry is kept even if
      // both are empty.
      if (name.empty()) {
        QDBNote doc = QDB_NONE;
        if (QDBNoteOpen(l.db, e.id, 0, &doc) == NOERROR) {
          name = item_text(doc, "DomainName");
          QDBNoteClose(doc);
        }
      }
      MTACFFSMTPDOMAIN& d = cf->fsmtp_domains[cf->fsmtp_domain_count++];
      bounded_copy(d.NextDomain, sizeof d.NextDomain, next);
      bounded_copy(d.DomainName, sizeof d.DomainName, name);
      // When several domains share a next hop, each overwrites the name on the connection and the
      // last one read stays.
      bounded_copy(cf->connections[index].DomainName, MTACF_LONG_TEXT, name);
    }
  }
  if (cf->fsmtp_domain_count == 0) {
    char abbrev[256] = {};
    std::snprintf(abbrev, sizeof abbrev, "%s", l.global->server_name_abbrev);
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0, "%s %s, %s",
                     "Unable to find any Foreign SMTP Domains routing to the smtp.box on this server:",
                     abbrev,
                     "confirm correct Quillon ID is in use and Domain name item exists in each document");
    return ERR_MTACF_NO_CONNECTIONS;
  }
  return NOERROR;
}

}  // namespace mtacf

// Trims blanks and tabs at both ends in place. For " ab " the bounds become 1 and 3, two
// characters move to the front and the terminator goes to position 2. A text of blanks alone
// becomes empty.
void MTACFTrimSpaces(char* text) {
  if (text == nullptr) return;
  std::size_t n = std::strlen(text);
  std::size_t b = 0;
  while (b < n && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (n > b && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  // Source and target overlap, so memmove is required here.
  std::memmove(text, text + b, n - b);
  text[n - b] = 0;
}

// Splits at the first separator: "a=b=c" gives "a" and "b=c". Without a separator the whole value
// goes left and right is empty. Both buffers must hold MTACF_DOMAIN_TEXT bytes, and longer parts
// are cut. A null value counts as empty.
void MTACFSplitDomainEntry(const char* value, char separator, char* left, char* right,
                           i16* left_length, i16* right_length, i32* has_separator) {
  std::string v = value != nullptr ? value : "";
  std::size_t at = separator == '\0' ? std::string::npos : v.find(separator);
  std::string l = at == std::string::npos ? v : v.substr(0, at);
  std::string r = at == std::string::npos ? std::string() : v.substr(at + 1);
  std::snprintf(left, MTACF_DOMAIN_TEXT, "%s", l.c_str());
  std::snprintf(right, MTACF_DOMAIN_TEXT, "%s", r.c_str());
  // Trimming comes before the lengths are taken, so they describe the text as stored.
  MTACFTrimSpaces(left);
  MTACFTrimSpaces(right);
  *left_length = static_cast<i16>(std::strlen(left));
  *right_length = static_cast<i16>(std::strlen(right));
  *has_separator = at == std::string::npos ? 0 : 1;
}

// Returns 1 with the first matching position, or 0 with an index of -1. Letter case is ignored.
int MTACFFindConnectionByDomain(const MTACFDATA* record, const char* domain, i32* index) {
  *index = -1;
  if (record == nullptr || domain == nullptr) return 0;
  // The second bound keeps the loop inside the array even if the record carries a count larger
  // than its capacity.
  for (i32 i = 0; i < record->connection_count && i < static_cast<i32>(MTACF_MAX_CONNECTIONS);
       ++i) {
    if (strcasecmp(record->connections[i].DestinationDomain, domain) == 0) {
      *index = i;
      return 1;
    }
  }
  return 0;
}
