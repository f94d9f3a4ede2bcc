// Charset tables by (set, locale): a process-wide list of at most CS_MAX_TABLES entries.
//
// A handle is (serial << 8) | slot, slot 1..CS_MAX_TABLES. The serial grows with every new
// entry and survives CSResetTables, so a handle from before an unload or a reset is refused
// instead of naming whatever table took its slot later.
#include <cstring>
#include <mutex>
#include <strings.h>

#include "platform/charset/charset.h"
#include "platform/charset/charset_icu.h"
#include "platform/charset/charset_internal.h"

namespace {

// Hands out counted references to (set, locale) pairs kept in a fixed array, and translates
// between two such pairs. CSLoadTable raises the count of a matching entry or fills a free one;
// CSUnloadTable lowers it and frees the entry at zero. An entry holds no mapping data: the
// translating calls copy out set ids and locales and pass them to the general translation
// functions. One mutex guards the list and is released before a translation starts, so a long
// conversion does not block it.
constexpr u32 kSlotBits = 8;
// Handle 0x0302 is serial 3 in slot 2, which is entries[1].
constexpr u32 kSlotMask = (u32{1} << kSlotBits) - 1;
// A larger slot number would spill into the serial bits.
static_assert(CS_MAX_TABLES <= kSlotMask);

// A default-built entry is a free one, so assigning TableEntry{} is how unload and reset release a
// slot.
struct TableEntry {
  CSTableId handle = CS_NO_TABLE;  // CS_NO_TABLE: free
  u16 set = 0;
  // Four letters and a NUL, or all zero when no locale was given.
  char locale[5] = {};
  u32 references = 0;
};

struct TableList {
  std::mutex mutex;
  TableEntry entries[CS_MAX_TABLES];
  u32 serial = 0;
};

// Built on the first call, which the language makes thread-safe, so it does not depend on static
// initialization order.
TableList& Tables() {
  static TableList tables;
  return tables;
}

// Call with the list locked.
TableEntry* FindEntry(TableList& tables, CSTableId handle) {
  // The slot is range-checked before it is used as an index, since the handle comes from the
  // caller. Comparing the whole handle then also checks the serial.
  const u32 slot = handle & kSlotMask;
  if (handle == CS_NO_TABLE || slot == 0 || slot > CS_MAX_TABLES) return nullptr;
  TableEntry& entry = tables.entries[slot - 1];
  return entry.handle == handle ? &entry : nullptr;
}

// The locale must have passed ValidLocale, or the copy could overrun the five bytes. Clearing them
// first supplies the terminating NUL.
void CopyLocale(const char* locale, char* out) {
  std::memset(out, 0, 5);
  if (locale != nullptr) std::memcpy(out, locale, std::strlen(locale));
}

// "USen" and "usEN" share one entry, which keeps the spelling of the first load.
bool SameLocale(const char* a, const char* b) { return strncasecmp(a, b, 4) == 0; }

}  // namespace

namespace charset {

bool ValidLocale(const char* locale) {
  if (locale == nullptr || locale[0] == 0) return true;
  // A short string stops here safely: the NUL of "DE" fails the letter test at index 2, before
  // anything behind it is read.
  for (int i = 0; i < 4; ++i) {
    const char ch = locale[i];
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  return locale[4] == 0;
}

}  // namespace charset

QSTATUS CSLoadTable(u16 set, const char* locale, CSTableId* rettable) {
  if (rettable == nullptr) return ERR_BAD_ARGUMENT;
  *rettable = CS_NO_TABLE;
  const CSSETINFO* info = CSFindSet(set);
  if (info == nullptr) return ERR_CHARSET_UNKNOWN;
  if ((info->flags & CS_SET_NO_TABLE) != 0) return ERR_CHARSET_NO_TABLE;
  if (!charset::ValidLocale(locale)) return ERR_CHARSET_BAD_LOCALE;
  char wanted[5];
  CopyLocale(locale, wanted);

  TableList& tables = Tables();
  std::lock_guard lock(tables.mutex);
  TableEntry* free_entry = nullptr;
  for (TableEntry& entry : tables.entries) {
    if (entry.handle == CS_NO_TABLE) {
      // The search goes on after a free slot, because a matching entry may lie behind it.
      if (free_entry == nullptr) free_entry = &entry;
    } else if (entry.set == set && SameLocale(entry.locale, wanted)) {
      ++entry.references;
      *rettable = entry.handle;
      return NOERROR;
    }
  }
  if (free_entry == nullptr) return ERR_CHARSET_TABLE_FULL;
  // Checked before the entry is written, so a failure leaves the list unchanged.
  if (info->converter != nullptr) {
    if (QSTATUS status = charset::CheckConverter(info->converter); status != NOERROR) return status;
  }
  const u32 slot = static_cast<u32>(free_entry - tables.entries) + 1;
  // Kept to 24 bits so that the shift loses nothing; after 0xFFFFFF the serial continues at 1.
  tables.serial = (tables.serial + 1) & (0xFFFFFFFFu >> kSlotBits);
  if (tables.serial == 0) tables.serial = 1;
  free_entry->handle = tables.serial << kSlotBits | slot;
  free_entry->set = set;
  std::memcpy(free_entry->locale, wanted, sizeof wanted);
  free_entry->references = 1;
  *rettable = free_entry->handle;
  return NOERROR;
}

QSTATUS CSUnloadTable(CSTableId table) {
  TableList& tables = Tables();
  std::lock_guard lock(tables.mutex);
  TableEntry* entry = FindEntry(tables, table);
  if (entry == nullptr) return ERR_BAD_HANDLE;
  if (--entry->references == 0) *entry = TableEntry{};
  return NOERROR;
}

// Either output may be null; retlocale needs room for five bytes.
QSTATUS CSGetTableInfo(CSTableId table, u16* retset, char* retlocale) {
  TableList& tables = Tables();
  std::lock_guard lock(tables.mutex);
  const TableEntry* entry = FindEntry(tables, table);
  if (entry == nullptr) return ERR_BAD_HANDLE;
  if (retset != nullptr) *retset = entry->set;
  if (retlocale != nullptr) std::memcpy(retlocale, entry->locale, sizeof entry->locale);
  return NOERROR;
}

namespace {

// The sets of two tables and the locale their translation uses.
struct TablePair {
  u16 from_set = 0, to_set = 0;
  char from_locale[5] = {}, to_locale[5] = {};
  // The QMCS side decides, the source first. With no QMCS side, the target's locale is used unless
  // it is empty, and then the source's.
  const char* Locale() const {
    const bool use_from = from_set == CS_QMCS || (to_set != CS_QMCS && to_locale[0] == 0);
    return use_from ? from_locale : to_locale;
  }
};

QSTATUS ResolveTables(CSTableId from_table, CSTableId to_table, TablePair* pair) {
  if (QSTATUS status = CSGetTableInfo(from_table, &pair->from_set, pair->from_locale);
      status != NOERROR) {
    return status;
  }
  return CSGetTableInfo(to_table, &pair->to_set, pair->to_locale);
}

}  // namespace

QSTATUS CSTranslateTables(CSTableId from_table, CSTableId to_table, const void* in,
                         u32 in_len, void* out, u32 out_size, CSTRANSLATION* retinfo) {
  TablePair pair;
  if (QSTATUS status = ResolveTables(from_table, to_table, &pair); status != NOERROR) {
    return status;
  }
  return CSTranslate(pair.from_set, pair.to_set, pair.Locale(), in, in_len, out, out_size,
                     retinfo);
}

QSTATUS CSTranslateTablesString(CSTableId from_table, CSTableId to_table, const void* in,
                                u32 in_len, std::string* retout, u32* retlosses) {
  TablePair pair;
  if (QSTATUS status = ResolveTables(from_table, to_table, &pair); status != NOERROR) {
    return status;
  }
  return CSTranslateString(pair.from_set, pair.to_set, pair.Locale(), in, in_len, retout,
                           retlosses);
}

u32 CSLoadedTableCount() {
  TableList& tables = Tables();
  std::lock_guard lock(tables.mutex);
  u32 count = 0;
  for (const TableEntry& entry : tables.entries) count += entry.handle != CS_NO_TABLE ? 1 : 0;
  return count;
}

// Frees entries whatever their reference counts; handles still held then give ERR_BAD_HANDLE.
void CSResetTables() {
  TableList& tables = Tables();
  std::lock_guard lock(tables.mutex);
  for (TableEntry& entry : tables.entries) entry = TableEntry{};
}
