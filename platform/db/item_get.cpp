// Typed reads of items: text, text lists, numbers, times, user data.
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// The first item of the name, for a read; nullptr with *st set otherwise.
template <class F>
QSTATUS with_item(QDBNote h, const char* name, const char* where, F&& f) {
  // The name is checked before the handle is looked up, so a call with both wrong reports the
  // name.
  QSTATUS st = CheckItemName(name, where);
  if (st != NOERROR) return st;
  return Guard(where, [&]() -> QSTATUS {
    NoteRef note = FindNote(h, where);
    if (note == nullptr) return ERR_BAD_HANDLE;
    // Searching from serial 0 takes the first item of that name. Duplicates behind it are not seen
    // by these reads.
    Item* item = FindItem(*note, name, 0);
    if (item == nullptr) return ERR_NO_SUCH_ITEM;
    return f(*item);
  });
}

// A value begins with its two-byte type word and the data follows it. Both helpers need at least
// those two bytes, because the unsigned subtraction in length_of would wrap on a shorter value.
const u8* data_of(const Item& item) { return item.value.data() + 2; }
std::size_t length_of(const Item& item) { return item.value.size() - 2; }

// The size must match exactly: a number item holds 10 bytes, 2 of type word and 8 of double. On a
// mismatch out is left untouched. The bytes are copied with memcpy because data two bytes into the
// value need not be aligned for a double.
QSTATUS fixed(const Item& item, u16 type, void* out, std::size_t size) {
  if (item.type() != type) return ERR_ITEM_TYPE;
  if (length_of(item) != size) return ERR_ITEM_VALUE;
  std::memcpy(out, data_of(item), size);
  return NOERROR;
}

// Entries of a text or text-list item.
QSTATUS entries_of(const Item& item, std::vector<std::string_view>* entries) {
  // A text counts as a list of one entry, even when it is empty. The views point into the item's
  // value, so they must be used before the item changes.
  if (item.type() == QDB_TYPE_TEXT) {
    entries->assign(
        1, std::string_view(reinterpret_cast<const char*>(data_of(item)), length_of(item)));
    return NOERROR;
  }
  if (item.type() != QDB_TYPE_TEXT_LIST) return ERR_ITEM_TYPE;
  // The list parser gets the whole value, and true tells it that the type word comes first.
  return ListParse(item.value.data(), item.value.size(), true, entries);
}

QSTATUS copy_text(std::string_view text, char* buf, u32 bufsize, u32* retlength) {
  u32 n = CopyBounded(text, buf, bufsize);
  if (retlength != nullptr) *retlength = n;
  return NOERROR;
}

}  // namespace

QSTATUS QDBItemGetText(QDBNote h, const char* name, char* buf, u32 bufsize, u32* retlength) {
  if (retlength != nullptr) *retlength = 0;
  if (buf == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "get text", "no buffer");
  // The buffer is made an empty string before the lookup, so a caller who ignores the status still
  // finds terminated text.
  buf[0] = 0;
  return with_item(h, name, "get text", [&](const Item& item) -> QSTATUS {
    std::vector<std::string_view> entries;
    QSTATUS st = entries_of(item, &entries);
    if (st != NOERROR) return st;
    // From a list only the first entry is returned, and a list without entries reads as empty
    // text.
    return copy_text(entries.empty() ? std::string_view() : entries[0], buf, bufsize, retlength);
  });
}

QSTATUS QDBItemGetNumber(QDBNote h, const char* name, double* retnumber) {
  if (retnumber == nullptr) return Fail(ERR_BAD_ARGUMENT, "get number", "no result pointer");
  return with_item(h, name, "get number", [&](const Item& item) {
    return fixed(item, QDB_TYPE_NUMBER, retnumber, sizeof *retnumber);
  });
}

QSTATUS QDBItemGetLong(QDBNote h, const char* name, i32* retnumber) {
  if (retnumber == nullptr) return Fail(ERR_BAD_ARGUMENT, "get number", "no result pointer");
  double d = 0;
  QSTATUS st = QDBItemGetNumber(h, name, &d);
  if (st != NOERROR) return st;
  // NaN compares false with both limits below and would reach the cast, where its conversion is
  // undefined.
  if (std::isnan(d)) return ERR_ITEM_VALUE;
  // Both limits are exact as doubles. Values outside them saturate and the rest lose their
  // fraction: 3e9 gives 2147483647 and -2.7 gives -2.
  constexpr double lo = std::numeric_limits<i32>::min();
  constexpr double hi = std::numeric_limits<i32>::max();
  *retnumber = d <= lo   ? std::numeric_limits<i32>::min()
               : d >= hi ? std::numeric_limits<i32>::max()
                         : static_cast<i32>(d);
  return NOERROR;
}

QSTATUS QDBItemGetTime(QDBNote h, const char* name, TIMEDATE* rettime) {
  if (rettime == nullptr) return Fail(ERR_BAD_ARGUMENT, "get time", "no result pointer");
  return with_item(h, name, "get time", [&](const Item& item) {
    return fixed(item, QDB_TYPE_TIME, rettime, sizeof *rettime);
  });
}

QSTATUS QDBItemGetTextListEntries(QDBNote h, const char* name, u16* retcount) {
  if (retcount == nullptr) return Fail(ERR_BAD_ARGUMENT, "list entries", "no result pointer");
  *retcount = 0;
  return with_item(h, name, "list entries", [&](const Item& item) {
    std::vector<std::string_view> entries;
    // A wrong item type leaves entries empty, so the count is 0 beside the error.
    QSTATUS st = entries_of(item, &entries);
    *retcount = static_cast<u16>(entries.size());
    return st;
  });
}

QSTATUS QDBItemGetTextListEntry(QDBNote h, const char* name, u16 index, char* buf, u32 bufsize,
                               u32* retlength) {
  if (retlength != nullptr) *retlength = 0;
  if (buf == nullptr || bufsize == 0) return Fail(ERR_BAD_ARGUMENT, "list entry", "no buffer");
  buf[0] = 0;
  return with_item(h, name, "list entry", [&](const Item& item) -> QSTATUS {
    std::vector<std::string_view> entries;
    QSTATUS st = entries_of(item, &entries);
    if (st != NOERROR) return st;
    // Indexes start at 0, so for a plain text item only index 0 is valid.
    if (index >= entries.size()) return ERR_LIST_INDEX;
    return copy_text(entries[index], buf, bufsize, retlength);
  });
}

QSTATUS QDBItemGetUserData(QDBNote h, const char* name, char* retformat, u16 formatsize,
                          void* buf, u32 bufsize, u32* retlength) {
  if (retformat != nullptr && formatsize > 0) retformat[0] = 0;
  if (retlength != nullptr) *retlength = 0;
  return with_item(h, name, "get user data", [&](const Item& item) -> QSTATUS {
    if (item.type() != QDB_TYPE_USER_DATA) return ERR_ITEM_TYPE;
    // u8 n (the size of the format-name field, itself included), then the name padded with
    // NULs to n - 1 bytes, then the data.
    std::size_t n = length_of(item);
    const u8* p = data_of(item);
    // The length is tested first so that p[0] is not read from empty data. With 12 bytes of data
    // and p[0] = 5, the name has 4 bytes and 7 bytes of user data remain.
    if (n < 1 || p[0] < 1 || p[0] > n) return ERR_ITEM_VALUE;
    std::size_t field = p[0];
    const char* format = reinterpret_cast<const char*>(p + 1);
    if (retformat != nullptr && formatsize > 0) {
      // A name that fills its field has no NUL, so the scan is bounded by the field.
      CopyBounded(std::string_view(format, strnlen(format, field - 1)), retformat, formatsize);
    }
    std::size_t data = n - field;
    if (buf != nullptr && bufsize > 0) {
      std::memcpy(buf, p + field, std::min<std::size_t>(data, bufsize));
    }
    // This is the full data length even when buf took less, so a caller can pass no buffer to
    // learn the size.
    if (retlength != nullptr) *retlength = static_cast<u32>(data);
    return NOERROR;
  });
}
