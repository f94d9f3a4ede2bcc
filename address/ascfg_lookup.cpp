// Directory lookups of servers and persons. Keys are passed to VIEWLookupNames as values, so a
// name taken from a mail address never becomes part of any query text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "address/ascfg.h"
#include "mta/runtime/mtautil.h"

namespace {

// Items asked of $Users, in this order.
enum UserItem : u16 { kFullName, kShortName, kMailDomain, kMessageStorage, kMailServer,
                       kMailFile, kType, kMailAddress, kUserItemCount };
// The order must match UserItem, since results are read by position: kMailDomain is 2, so
// "MailDomain" must stand third. A new item needs an enumerator before kUserItemCount and its text
// at the same place here.
constexpr const char* kUserItems[kUserItemCount] = {
    "FullName", "ShortName", "MailDomain", "MessageStorage",
    "MailServer", "MailFile", "Type", "MailAddress"};

enum ServerItem : u16 { kServerName, kDomain, kServerType, kFullHost, kServerItemCount };
constexpr const char* kServerItems[kServerItemCount] = {"ServerName", "Domain", "Type",
                                                        "SMTPFullHostDomain"};

// Gives null for a missing match or an index past the returned items, so the readers below treat
// both like an absent value.
const VIEWValue* ItemOf(const NAMEMatch* match, u16 index) {
  if (match == nullptr || index >= match->items.size()) return nullptr;
  return &match->items[index];
}

// Opens and closes the directory for each lookup; callers read the matches after it is closed.
// Every failure becomes ERR_AS_MISC, and callers recognise an unknown name by an empty list, not
// by the status.
QSTATUS Lookup(const char* view, const char* key, const char* const* items, u16 count,
              std::vector<NAMEMatch>* matches) {
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen(AS_DIRECTORY_NAME, &db) != NOERROR) return ERR_AS_MISC;
  const QSTATUS status = VIEWLookupNames(db, view, key, items, count, matches);
  QDBDbClose(db);
  return status == NOERROR ? NOERROR : ERR_AS_MISC;
}

// Missing and error values both read as empty text here, so two entries that lack an item agree on
// it.
bool SameText(const NAMEMatch& a, const NAMEMatch& b, u16 index) {
  char ta[AS_TEXT_SIZE];
  char tb[AS_TEXT_SIZE];
  ASGetLookupText(&a, index, ta, sizeof ta);
  ASGetLookupText(&b, index, tb, sizeof tb);
  return MTAUtilStrICmp(ta, tb) == 0;
}

// Comparing each match with the first is enough, as all that equal it equal one another. A single
// match agrees with no comparison made.
bool AllAgree(const std::vector<NAMEMatch>& matches) {
  for (std::size_t i = 1; i < matches.size(); ++i) {
    for (u16 item : {kMailDomain, kMailFile, kMailServer, kType, kMailAddress})
      if (!SameText(matches[0], matches[i], item)) return false;
  }
  return true;
}

}  // namespace

// A null out is accepted, which lets the lookups below pass their optional outputs straight
// through. Otherwise out always ends up terminated, and is empty when there is no usable value.
void ASGetLookupText(const NAMEMatch* match, u16 index, char* out, std::size_t outsize) {
  if (out == nullptr || outsize == 0) return;
  out[0] = '\0';
  const VIEWValue* value = ItemOf(match, index);
  if (value == nullptr || value->type == QDB_TYPE_ERROR) return;
  if (VIEWValueText(value, out, static_cast<u32>(outsize), nullptr) != NOERROR) out[0] = '\0';
}

void ASGetLookupAddress(const NAMEMatch* match, u16 index, char* out, std::size_t outsize) {
  ASGetLookupText(match, index, out, outsize);
  const VIEWValue* value = ItemOf(match, index);
  u16 count = 0;
  if (value == nullptr || VIEWValueTextCount(value, &count) != NOERROR) return;
  for (u16 i = 0; i < count; ++i) {
    char entry[AS_TEXT_SIZE];
    if (VIEWValueTextAt(value, i, entry, sizeof entry, nullptr) != NOERROR) continue;
    if (std::strchr(entry, '@') != nullptr) {
      ASCopyBounded(out, outsize, entry);
      return;
    }
  }
}

// Leaves -1 when no number is found. A numeric value loses its fraction, so 2.9 gives 2; otherwise
// the text is tried, where "3 days" gives 3.
void ASGetLookupNumber(const NAMEMatch* match, u16 index, i32* out) {
  if (out == nullptr) return;
  *out = -1;
  const VIEWValue* value = ItemOf(match, index);
  if (value == nullptr || value->type == QDB_TYPE_ERROR) return;
  double number = 0;
  if (VIEWValueNumber(value, &number) == NOERROR) {
    *out = static_cast<i32>(number);
    return;
  }
  // A number typed into a text field.
  char text[AS_TEXT_SIZE];
  ASGetLookupText(match, index, text, sizeof text);
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  // strtol leaves end at the start when it found no digits, which tells "abc" (stays -1) from a
  // real "0".
  if (end != text) *out = static_cast<i32>(parsed);
}

// An absent item is never equal, not even to an empty value. A value longer than
// AS_ITEM_COMPARE_MAX characters cannot match, since no more than that is read from the note.
bool ASItemEquals(QDBNote note, const char* item, const char* value) {
  if (item == nullptr || value == nullptr || !QDBItemIsPresent(note, item)) return false;
  char text[AS_ITEM_COMPARE_MAX + 1];
  if (QDBItemGetText(note, item, text, sizeof text, nullptr) != NOERROR) return false;
  return MTAUtilStrICmp(text, value) == 0;
}

// An unknown server returns NOERROR with all outputs empty, so callers must look at the outputs as
// well as the status. When several entries match, the first one answers.
QSTATUS ASLookupServer(const char* server_name, const void* /*ignored*/, char* domain,
                      char* type, char* full_host_domain) {
  if (domain != nullptr) domain[0] = '\0';
  if (type != nullptr) type[0] = '\0';
  if (full_host_domain != nullptr) full_host_domain[0] = '\0';
  if (server_name == nullptr) return ERR_AS_MISC;
  std::vector<NAMEMatch> matches;
  const QSTATUS status = Lookup("$Servers", server_name, kServerItems, kServerItemCount, &matches);
  if (status != NOERROR || matches.empty()) return status;
  const NAMEMatch* match = &matches[0];
  ASGetLookupText(match, kDomain, domain, MTACF_DOMAIN_TEXT);
  ASGetLookupText(match, kServerType, type, AS_TEXT_SIZE);
  ASGetLookupText(match, kFullHost, full_host_domain, AS_TEXT_SIZE);
  return NOERROR;
}

QSTATUS ASLookupUser(const char* full_name, const char* mail_domain, char* address,
                    char* ret_full_name, i32* message_storage) {
  if (address != nullptr) address[0] = '\0';
  if (ret_full_name != nullptr) ret_full_name[0] = '\0';
  if (message_storage != nullptr) *message_storage = 0;
  if (full_name == nullptr) return ERR_AS_MISC;
  std::vector<NAMEMatch> matches;
  const QSTATUS status = Lookup("$Users", full_name, kUserItems, kUserItemCount, &matches);
  if (status != NOERROR || matches.empty()) return status;

  const NAMEMatch* chosen = nullptr;
  // With a domain given, the first person in that domain wins, both sides being compared as
  // upper-case keys. A null domain accepts the name only if all matches agree on where mail goes;
  // an empty domain is not null and matches only persons without one.
  if (mail_domain != nullptr) {
    char wanted[AS_TEXT_SIZE];
    ASDomainKey(mail_domain, wanted, sizeof wanted);
    for (const NAMEMatch& match : matches) {
      char text[AS_TEXT_SIZE];
      char key[AS_TEXT_SIZE];
      ASGetLookupText(&match, kMailDomain, text, sizeof text);
      ASDomainKey(text, key, sizeof key);
      if (std::strcmp(key, wanted) == 0) {
        chosen = &match;
        break;
      }
    }
  } else if (AllAgree(matches)) {
    chosen = &matches[0];
  }
  // A name that is ambiguous or not in the wanted domain looks like an unknown one: NOERROR and
  // empty outputs.
  if (chosen == nullptr) return NOERROR;

  ASGetLookupText(chosen, kFullName, ret_full_name, AS_TEXT_SIZE);
  if (ASGetConfig()->addrLookup != 0)
    ASGetLookupAddress(chosen, kShortName, address, AS_TEXT_SIZE);
  else
    ASGetLookupText(chosen, kShortName, address, AS_TEXT_SIZE);
  if (message_storage != nullptr) {
    // -1 from ASGetLookupNumber means no number, and it is reported as 0 like any other negative
    // value.
    i32 number = -1;
    ASGetLookupNumber(chosen, kMessageStorage, &number);
    *message_storage = number < 0 ? 0 : number;
  }
  return NOERROR;
}
