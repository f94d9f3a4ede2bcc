// What the files of platform/view share: the table of standard views, key normalisation,
// the built entries of a view and the failure helper. Not for other modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/view/view.h"

namespace qview {

enum class KeyKind { Text, Name, Number };
struct ViewKey {
  const char* item;  // nullptr ends the keys
  KeyKind kind;
  bool first_entry_only;  // of a list, only its first entry is a key
};
struct ViewDef {
  const char* names[2];  // title and alias; nullptr when none
  const char* forms[2];  // documents whose Form is one of these; none: no Form test
  const char* required;  // and that hold this item; nullptr: no test
  ViewKey keys[4];
};

std::size_t ViewCount();
const ViewDef& ViewAt(std::size_t index);
// Index of the standard view of that name (see ViewNameEquals); false when none.
bool ViewFind(std::string_view name, std::size_t* index);

// ASCII case is ignored; other bytes compare as they are.
bool EqualNoCase(std::string_view a, std::string_view b);
// Names of views compare trimmed, without ASCII case and without enclosing parentheses.
bool ViewNameEquals(std::string_view a, std::string_view b);
// The comparable form of a text key: trimmed, ASCII lower case, a hierarchical name
// abbreviated for KeyKind::Name.
std::string NormalizeKey(std::string_view key, KeyKind kind);
// "CN=Ann Lee/OU=Sales/O=Acme" -> "Ann Lee/Sales/Acme"; other texts unchanged.
std::string AbbreviateName(std::string_view name);

// The entries of a text or text-list value (a text is a list of one); false for another type
// or a malformed list. The views point into value.data.
bool ValueTexts(const VIEWValue& value, std::vector<std::string_view>* texts);

// One entry: the key and the document it belongs to.
struct ViewRow {
  bool has_key = false;
  std::string key;        // normalised (text views)
  double number = 0;      // number views
  std::uint32_t doc = 0;  // index into ViewIndex::docs
};
// The built entries of one view of one database file.
struct ViewIndex {
  std::size_t view = 0;
  TIMEDATE modified{};         // data-modified time of the file when built
  std::vector<VIEWEntry> docs;  // selected documents in note-id order
  std::vector<ViewRow> rows;   // in view order
};
using ViewIndexRef = std::shared_ptr<const ViewIndex>;

// The entries of a view for the database as it is now; a cached build while the file has not
// changed since it was made.
QSTATUS ViewIndexGet(QDBDatabase db, std::size_t view, ViewIndexRef* ref);
// The range [*first, *last) of rows whose key equals `key`; false when there are none.
bool ViewIndexFindKey(const ViewIndex& index, const char* key, std::size_t* first,
                      std::size_t* last);
void ViewIndexReset();
// The holds of VIEWHoldModifiedTime (view_index.cpp).
QSTATUS ViewHold(QDBDatabase db);
void ViewRelease(QDBDatabase db);
bool ViewHeldModifiedTime(QDBDatabase db, TIMEDATE* modified);

// Logs a failure once on the console and returns the status.
QSTATUS ViewFail(QSTATUS status, const char* where, std::string_view detail);

// Runs f, turning exceptions (out of memory above all) into a logged status.
template <class F>
QSTATUS ViewGuard(const char* where, F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ViewFail(ERR_NO_MEMORY, where, "out of memory");
  } catch (...) {
    return ViewFail(ERR_NO_MEMORY, where, "unexpected exception");
  }
}

}  // namespace qview
