// Reads of summary values handed out by views and lookups.
#include <algorithm>
#include <cstring>

#include "platform/view/view_internal.h"

namespace qview {

bool ValueTexts(const QIFValue& value, std::vector<std::string_view>* texts) {
  texts->clear();
  const auto* data = reinterpret_cast<const char*>(value.data.data());
  const auto size = static_cast<DWORD>(value.data.size());
  if (value.type == TYPE_TEXT) {
    texts->emplace_back(data, size);
    return true;
  }
  if (value.type != TYPE_TEXT_LIST) return false;
  WORD count = 0;
  if (ListGetNumEntries(data, FALSE, size, &count) != NOERROR) return false;
  for (WORD i = 0; i < count; ++i) {
    const char* text = nullptr;
    WORD length = 0;
    if (ListGetText(data, FALSE, size, i, &text, &length) != NOERROR) return false;
    texts->emplace_back(text, length);
  }
  return true;
}

}  // namespace qview

using namespace qview;

namespace {

STATUS copy_text(std::string_view text, char* buf, DWORD bufsize, DWORD* retlength) {
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(text.size(), bufsize - 1));
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  if (retlength != nullptr) *retlength = n;
  return NOERROR;
}

// ERR_ITEM_NOT_FOUND / ERR_ITEM_TYPE / ERR_ITEM_VALUE as the value is absent, of another type
// or malformed; NOERROR with its entries otherwise.
STATUS texts_of(const QIFValue* value, std::vector<std::string_view>* texts) {
  if (value->type == TYPE_ERROR) return ERR_ITEM_NOT_FOUND;
  if (value->type != TYPE_TEXT && value->type != TYPE_TEXT_LIST) return ERR_ITEM_TYPE;
  return ValueTexts(*value, texts) ? NOERROR : ERR_ITEM_VALUE;
}

template <class T>
STATUS fixed(const QIFValue* value, WORD type, T* out) {
  if (value->type == TYPE_ERROR) return ERR_ITEM_NOT_FOUND;
  if (value->type != type) return ERR_ITEM_TYPE;
  if (value->data.size() != sizeof(T)) return ERR_ITEM_VALUE;
  std::memcpy(out, value->data.data(), sizeof(T));
  return NOERROR;
}

}  // namespace

STATUS QIFValueGetText(const QIFValue* value, char* buf, DWORD bufsize, DWORD* retlength) {
  if (value == nullptr || buf == nullptr || bufsize == 0) {
    return ViewFail(ERR_BAD_ARGUMENT, "value text", "no value or buffer");
  }
  buf[0] = 0;
  if (retlength != nullptr) *retlength = 0;
  return ViewGuard("value text", [&]() -> STATUS {
    std::vector<std::string_view> texts;
    STATUS st = texts_of(value, &texts);
    if (st != NOERROR) return st;
    if (texts.empty()) return ERR_LIST_INDEX;
    return copy_text(texts.front(), buf, bufsize, retlength);
  });
}

STATUS QIFValueGetTextListCount(const QIFValue* value, WORD* retcount) {
  if (value == nullptr || retcount == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "value list", "no value or count");
  }
  *retcount = 0;
  return ViewGuard("value list", [&]() -> STATUS {
    std::vector<std::string_view> texts;
    STATUS st = texts_of(value, &texts);
    if (st == NOERROR) *retcount = static_cast<WORD>(texts.size());
    return st;
  });
}

STATUS QIFValueGetTextListEntry(const QIFValue* value, WORD index, char* buf, DWORD bufsize,
                                DWORD* retlength) {
  if (value == nullptr || buf == nullptr || bufsize == 0) {
    return ViewFail(ERR_BAD_ARGUMENT, "value entry", "no value or buffer");
  }
  buf[0] = 0;
  if (retlength != nullptr) *retlength = 0;
  return ViewGuard("value entry", [&]() -> STATUS {
    std::vector<std::string_view> texts;
    STATUS st = texts_of(value, &texts);
    if (st != NOERROR) return st;
    if (index >= texts.size()) return ERR_LIST_INDEX;
    return copy_text(texts[index], buf, bufsize, retlength);
  });
}

STATUS QIFValueGetNumber(const QIFValue* value, double* retnumber) {
  if (value == nullptr || retnumber == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "value number", "no value or result");
  }
  return fixed(value, TYPE_NUMBER, retnumber);
}

STATUS QIFValueGetTime(const QIFValue* value, TIMEDATE* rettime) {
  if (value == nullptr || rettime == nullptr) {
    return ViewFail(ERR_BAD_ARGUMENT, "value time", "no value or result");
  }
  return fixed(value, TYPE_TIME, rettime);
}

const QIFValue* QIFEntryFind(const QIFEntry* entry, const char* item) {
  if (entry == nullptr || item == nullptr) return nullptr;
  for (std::size_t i = 0; i < entry->names.size() && i < entry->values.size(); ++i) {
    if (EqualNoCase(entry->names[i], item)) {
      return &entry->values[i];
    }
  }
  return nullptr;
}
