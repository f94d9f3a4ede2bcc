// The table of compiled formulas of this process and the public calls.
//
// A handle is (serial << 12) | slot, slot 1..FORMULA_MAX_FORMULAS. The serial grows with every
// compile and is kept over FormulaResetAll, so a freed or pre-reset handle is refused instead
// of naming whatever formula took its slot later. Programs are shared so an evaluation still
// running on another thread keeps its program when the formula is freed meanwhile.
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/formula/formula_program.h"

namespace {

constexpr u32 kSlotBits = 12;
constexpr u32 kSlotMask = (u32{1} << kSlotBits) - 1;
constexpr u32 kSerialMask = (u32{1} << (32 - kSlotBits)) - 1;
static_assert(FORMULA_MAX_FORMULAS <= kSlotMask);

struct Entry {
  FormulaId handle = FORMULA_NONE;  // FORMULA_NONE: free
  std::shared_ptr<const FormulaProgram> program;
};

struct FormulaTable {
  std::mutex mutex;
  std::vector<Entry> entries;  // entry i is slot i + 1
  u32 serial = 0;
};

FormulaTable& Table() {
  static FormulaTable table;
  return table;
}

// Call with the table locked.
Entry* FindEntry(FormulaTable& table, FormulaId handle) {
  const u32 slot = handle & kSlotMask;
  if (handle == FORMULA_NONE || slot == 0 || slot > table.entries.size()) return nullptr;
  Entry& entry = table.entries[slot - 1];
  return entry.handle == handle ? &entry : nullptr;
}

std::shared_ptr<const FormulaProgram> FindProgram(FormulaId handle) {
  FormulaTable& table = Table();
  std::lock_guard lock(table.mutex);
  Entry* entry = FindEntry(table, handle);
  return entry != nullptr ? entry->program : nullptr;
}

QSTATUS AddProgram(std::shared_ptr<const FormulaProgram> program, FormulaId* handle) {
  FormulaTable& table = Table();
  std::lock_guard lock(table.mutex);
  std::size_t index = 0;
  while (index < table.entries.size() && table.entries[index].handle != FORMULA_NONE) ++index;
  if (index >= FORMULA_MAX_FORMULAS) return ERR_FORMULA_TABLE_FULL;
  if (index == table.entries.size()) table.entries.emplace_back();
  table.serial = (table.serial + 1) & kSerialMask;
  const u32 slot = static_cast<u32>(index + 1);
  table.entries[index].handle = (table.serial << kSlotBits) | slot;
  table.entries[index].program = std::move(program);
  *handle = table.entries[index].handle;
  return NOERROR;
}

QSTATUS Compile(const char* text, FormulaId* handle, u16* error_offset) {
  const std::size_t length = strnlen(text, FORMULA_MAX_TEXT + 1);
  if (length > FORMULA_MAX_TEXT) {
    *error_offset = static_cast<u16>(FORMULA_MAX_TEXT);
    return ERR_FORMULA_TOO_LONG;
  }
  auto program = std::make_shared<FormulaProgram>();
  if (QSTATUS s = FormulaParse(text, length, program.get(), error_offset); s != NOERROR) return s;
  return AddProgram(std::move(program), handle);
}

}  // namespace

// Allocation is the only thing in this module that throws; the lookup's own exceptions are
// caught where it is called.
QSTATUS FormulaCompile(const char* text, FormulaId* handle, u16* error_offset) {
  u16 offset = 0;
  QSTATUS status = ERR_BAD_ARGUMENT;
  if (handle != nullptr) *handle = FORMULA_NONE;
  if (text != nullptr && handle != nullptr) {
    try {
      status = Compile(text, handle, &offset);
    } catch (...) {
      status = ERR_FORMULA_NO_MEMORY;
    }
  }
  if (error_offset != nullptr) *error_offset = offset;
  return status;
}

QSTATUS FormulaFree(FormulaId handle) {
  std::shared_ptr<const FormulaProgram> released;  // destroyed after the lock is let go
  try {
    FormulaTable& table = Table();
    std::lock_guard lock(table.mutex);
    Entry* entry = FindEntry(table, handle);
    if (entry == nullptr) return ERR_BAD_HANDLE;
    entry->handle = FORMULA_NONE;
    released = std::move(entry->program);
  } catch (...) {
    return ERR_FORMULA_NO_MEMORY;
  }
  return NOERROR;
}

QSTATUS FormulaEvaluate(FormulaId handle, FormulaLookup lookup, void* ctx, QBOOL* result) {
  if (lookup == nullptr || result == nullptr) return ERR_BAD_ARGUMENT;
  try {
    const std::shared_ptr<const FormulaProgram> program = FindProgram(handle);
    if (program == nullptr) return ERR_BAD_HANDLE;
    bool value = false;
    try {
      value = FormulaRun(*program, lookup, ctx);
    } catch (const std::bad_alloc&) {
      return ERR_FORMULA_NO_MEMORY;
    } catch (...) {
      return ERR_FORMULA_LOOKUP_FAILED;
    }
    *result = value ? TRUE : FALSE;
  } catch (...) {
    return ERR_FORMULA_NO_MEMORY;
  }
  return NOERROR;
}

QSTATUS FormulaItemNames(FormulaId handle, std::vector<std::string>* names) {
  if (names == nullptr) return ERR_BAD_ARGUMENT;
  try {
    const std::shared_ptr<const FormulaProgram> program = FindProgram(handle);
    if (program == nullptr) return ERR_BAD_HANDLE;
    *names = program->items;
  } catch (...) {
    return ERR_FORMULA_NO_MEMORY;
  }
  return NOERROR;
}

void FormulaResetAll() {
  std::vector<Entry> released;  // destroyed after the lock is let go
  try {
    FormulaTable& table = Table();
    std::lock_guard lock(table.mutex);
    released.swap(table.entries);
  } catch (...) {
    // Only a failing lock throws here; the table is then left as it was.
  }
}
