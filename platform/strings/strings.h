// String loading: a program registers its string table once and loads texts by id.
// Module 0 stands for the platform itself, whose table holds the texts of its status codes.
#pragma once

#include <cstddef>

#include "platform/common/status.h"

struct QStringEntry {
  u16 id;
  const char* text;
};

// Entries sorted by strictly ascending id; texts are static and never empty.
struct QStringTable {
  const QStringEntry* entries;
  std::size_t count;
};

// A module instance: the token under which a program's table was registered.
using STRMODULE = u32;
inline constexpr STRMODULE PLATFORM_MODULE = 0;
inline constexpr std::size_t MAX_STRING_MODULES = 16;

// Registers a table and returns its module instance (nonzero); registering the same table
// again returns the same instance. 0 when the table is null, unsorted, has a null text or
// there are already MAX_STRING_MODULES tables.
STRMODULE OSRegisterStrings(const QStringTable* table);
// Forgets every registered table; previous module instances become unknown.
void OSResetStrings();

// Copies the text of an id (exact, not a status with flag bits) into buf, truncated to
// bufsize-1 and always NUL-terminated, and returns the number of characters copied.
// 0 with buf[0] = 0 when the id has no text. Module 0 or an unknown module looks in the
// platform's own table.
u16 OSLoadString(STRMODULE module, QSTATUS id, char* buf, u16 bufsize);

// The text of a status (its low 14 bits): string-table ids from module, lower codes from the
// platform's table, otherwise "Unknown error N". Returns the length copied, as OSLoadString.
u16 OSErrorText(QSTATUS status, STRMODULE module, char* buf, u16 bufsize);
