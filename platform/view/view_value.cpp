// Reads of summary values handed out by views and lookups.
#include <algorithm>
#include <cstring>

#include "platform/view/view_internal.h"

namespace qview {

bool ValueTexts(const VIEWValue& value, std::vector<std::string_view>* texts) {
  texts->clear();
  const auto* data = reinterpret_cast<const char*>(value.data.data());
  const auto size = static_cast<u32>(value.data.size());
  if (value.type == QDB_TYPE_TEXT) {
    texts->emplace_back(data, size);
    return true;
  }
  if (value.type != QDB_TYPE_TEXT_LIST) return false;
  u16 count = 0;
  if (ListEntryCount(data, FALSE, size, &count) != NOERROR) return false;
  for (u16 i = 0; i < count; ++i) {
    const char* text = nullptr;
    u16 length = 0;
    if (ListGetText(data, FALSE, size, i, &text, &length) != NOERROR) return false;
    texts->emplace_back(text, length);
  }
  return true;
}

}  // namespace qview

using namespace qview;

namespace {

// Cuts a text that is too long and still returns NOERROR: with bufsize 5, "Server" is stored as
// "Serv" and the length is 4, the bytes copied and not the full length. bufsize must be at least
// 1, or bufsize - 1 would wrap around; the callers refuse 0 first.
QSTATUS copy_text(std::string_view text, char* buf, u32 bufsize, u32* retlength) {
  const u32 n = static_cast<u32>(std::min<std::size_t>(text.size(), bufsize - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  if (retlength != nullptr) *retlength = n;
  return NOERROR;
}

// ERR_NO_SUCH_ITEM / ERR_ITEM_TYPE / ERR_ITEM_VALUE as the value is absent, of another type
// or malformed; NOERROR with its entries otherwise.
QSTATUS texts_of(const VIEWValue* value, std::vector<std::string_view>* texts) {
  if (value->type == QDB_TYPE_ERROR) return ERR_NO_SUCH_ITEM;
  // Other types are turned away here, so a false result from ValueTexts below can only mean a
  // malformed value.
  if (value->type != QDB_TYPE_TEXT && value->type != QDB_TYPE_TEXT_LIST) return ERR_ITEM_TYPE;
  return ValueTexts(*value, texts) ? NOERROR : ERR_ITEM_VALUE;
}

// Reads a value of fixed size. The stored length must equal sizeof(T) exactly, and the bytes are
// copied so that they are never read through a T pointer. On failure *out is left untouched.
template <class T>
QSTATUS fixed(const VIEWValue* value, u16 type, T* out) {
  if (value->type == QDB_TYPE_ERROR) return ERR_NO_SUCH_ITEM;
  if (value->type != type) return ERR_ITEM_TYPE;
  if (value->data.size() != sizeof(T)) return ERR_ITEM_VALUE;
  std::memcpy(out, value->data.data(), sizeof(T));
  return NOERROR;
}

}  // namespace

QSTATUS VIEWValueText(const VIEWValue* value, char* buf, u32 bufsize, u32* retlength) {
  if (value == nullptr || buf == nullptr || bufsize == 0) {
    return ViewFail(ERR_BAD_ARGUMENT, "value text", "no value or buffer");
  }
  // Cleared before any reading, so a failure from here on leaves an empty string and a length of
  // 0.
  buf[0] = 0;
  if (retlength != nullptr) *retlength = 0;
  return ViewGuard("value text", [&]() -> QSTATUS {
    std::vector<std::string_view> texts;
    QSTATUS st = texts_of(value, &texts);
    if (st != NOERROR) return st;
    // A text list may hold no entries at all. That gives the same status as asking VIEWValueTextAt
    // for entry 0 of it.
    if (texts.empty()) return ERR_LIST_INDEX;
    return copy_text(texts.front(), buf, bufsize, retlength);
  });
}

QSTATUS VIEWValueTextCount(const VIEWValue* value, u16* retcount) {
  if (value == nullptr || retcount == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "value list", "no value or count");
  }
  *retcount = 0;
  return ViewGuard("value list", [&]() -> QSTATUS {
    std::vector<std::string_view> texts;
    QSTATUS st = texts_of(value, &texts);
    // The cast loses nothing, because ValueTexts yields one text or a number of entries counted in
    // a u16. On failure the count stays 0.
    if (st == NOERROR) *retcount = static_cast<u16>(texts.size());
    return st;
  });
}

QSTATUS VIEWValueTextAt(const VIEWValue* value, u16 index, char* buf, u32 bufsize,
                                u32* retlength) {
  if (value == nullptr || buf == nullptr || bufsize == 0) {
    return ViewFail(ERR_BAD_ARGUMENT, "value entry", "no value or buffer");
  }
  buf[0] = 0;
  if (retlength != nullptr) *retlength = 0;
  return ViewGuard("value entry", [&]() -> QSTATUS {
    std::vector<std::string_view> texts;
    QSTATUS st = texts_of(value, &texts);
    if (st != NOERROR) return st;
    // The index starts at 0: a list of three entries accepts 0 to 2.
    if (index >= texts.size()) return ERR_LIST_INDEX;
    return copy_text(texts[index], buf, bufsize, retlength);
  });
}

QSTATUS VIEWValueNumber(const VIEWValue* value, double* retnumber) {
  if (value == nullptr || retnumber == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "value number", "no value or result");
  }
  // Unlike the text readers, this one does not clear the result first: on failure *retnumber keeps
  // what the caller had in it.
  return fixed(value, QDB_TYPE_NUMBER, retnumber);
}

QSTATUS VIEWValueTime(const VIEWValue* value, TIMEDATE* rettime) {
  if (value == nullptr || rettime == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "value time", "no value or result");
  }
  return fixed(value, QDB_TYPE_TIME, rettime);
}

const VIEWValue* VIEWEntryFind(const VIEWEntry* entry, const char* item) {
  if (entry == nullptr || item == nullptr) return nullptr;
  // Names and values are matched by position, so the loop stops at the end of the shorter one. The
  // first of several equal names wins, and the pointer returned leads into the entry itself.
  for (std::size_t i = 0; i < entry->names.size() && i < entry->values.size(); ++i) {
    if (EqualNoCase(entry->names[i], item)) {
      return &entry->values[i];
    }
  }
  return nullptr;
}
