// The registry of string tables and the loading of texts by id.
#include "platform/strings/strings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/strings/platform_texts.h"

namespace {

// A module instance is the table's index plus one, which leaves 0 free for the platform. Tables
// are kept by pointer, so a registered one must outlive its use here.
struct Registry {
  std::mutex lock;
  std::array<const QStringTable*, MAX_STRING_MODULES> tables{};
  std::size_t count = 0;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Binary search needs strictly ascending ids; a null text would crash a later load.
bool well_formed(const QStringTable* table) {
  if (table == nullptr) return false;
  if (table->count > 0 && table->entries == nullptr) return false;
  for (std::size_t i = 0; i < table->count; ++i) {
    if (table->entries[i].text == nullptr) return false;
    if (i > 0 && table->entries[i - 1].id >= table->entries[i].id) return false;
  }
  return true;
}

// Module 0 and instances never handed out (or forgotten by a reset) mean the platform.
const QStringTable& table_of(STRMODULE module) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (module == PLATFORM_MODULE || module > r.count) return PlatformErrorTexts();
  // With two tables registered, module 2 reads tables[1] and module 3 falls back to the platform.
  return *r.tables[module - 1];
}

const char* find_text(const QStringTable& table, QSTATUS id) {
  const QStringEntry* end = table.entries + table.count;
  const QStringEntry* it = std::lower_bound(
      table.entries, end, id, [](const QStringEntry& e, QSTATUS wanted) { return e.id < wanted; });
  // lower_bound stops at the first id not below the wanted one, which may be another id: with 3
  // and 7 in the table, a search for 5 lands on 7.
  if (it == end || it->id != id) return nullptr;
  return it->text;
}

u16 copy_bounded(const char* text, char* buf, u16 bufsize) {
  // bufsize must not be 0, or the subtraction would wrap; both callers check that first.
  std::size_t n = std::min<std::size_t>(std::strlen(text), bufsize - 1u);
  std::memcpy(buf, text, n);
  buf[n] = 0;
  return static_cast<u16>(n);
}

}  // namespace

STRMODULE OSRegisterStrings(const QStringTable* table) {
  if (!well_formed(table)) return 0;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  for (std::size_t i = 0; i < r.count; ++i) {
    // The same table is recognised by address, not by content.
    if (r.tables[i] == table) return static_cast<STRMODULE>(i + 1);
  }
  if (r.count == r.tables.size()) return 0;
  r.tables[r.count++] = table;
  return static_cast<STRMODULE>(r.count);
}

void OSResetStrings() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.tables.fill(nullptr);
  r.count = 0;
}

u16 OSLoadString(STRMODULE module, QSTATUS id, char* buf, u16 bufsize) {
  if (buf == nullptr || bufsize == 0) return 0;
  const char* text = find_text(table_of(module), id);
  if (text == nullptr) {
    buf[0] = 0;
    return 0;
  }
  return copy_bounded(text, buf, bufsize);
}

u16 OSErrorText(QSTATUS status, STRMODULE module, char* buf, u16 bufsize) {
  if (buf == nullptr || bufsize == 0) return 0;
  // Flag bits are removed first, since the tables hold bare codes.
  QSTATUS code = ERR(status);
  const QStringTable& table = code >= FIRST_STRING_ID ? table_of(module) : PlatformErrorTexts();
  if (const char* text = find_text(table, code)) return copy_bounded(text, buf, bufsize);
  int n = std::snprintf(buf, bufsize, "Unknown error %u", static_cast<unsigned>(code));
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  // snprintf returns the full length even when it truncates: 17 characters in a buffer of 10 are
  // reported as 9.
  return static_cast<u16>(std::min<int>(n, bufsize - 1));
}
