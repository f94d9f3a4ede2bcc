// One text for every code of platform/common/status.h, in ascending order of code.
#include "platform/strings/platform_texts.h"

#include <array>

namespace {

constexpr std::array kPlatformTexts = {
    QStringEntry{NOERROR, "No error"},
    QStringEntry{ERR_NOEXIST, "File does not exist"},
    QStringEntry{ERR_MEMORY, "Insufficient memory: the shared-memory arena has no room"},
    QStringEntry{ERR_MEMORY_LIMIT, "The requested memory block is too large"},
    QStringEntry{ERR_NULL_QUEUE, "No message queue handle was given"},
    QStringEntry{ERR_SEGMENTS_FULL, "The shared-memory block table is full"},
    QStringEntry{ERR_MQ_TIMEOUT, "No message arrived in time"},
    QStringEntry{ERR_MQ_EXISTS, "A message queue of that name already exists"},
    QStringEntry{ERR_MQ_EMPTY_DATA, "No message data was given"},
    QStringEntry{ERR_MQ_QUITTING, "The server is shutting down"},
    QStringEntry{ERR_BAD_HANDLE, "Invalid handle"},
    QStringEntry{ERR_NOT_ATTACHED, "This process is not attached to a shared-memory arena"},
    QStringEntry{ERR_ARENA_CREATE, "The shared-memory arena could not be created"},
    QStringEntry{ERR_ARENA_ATTACH, "No running instance uses this data directory"},
    QStringEntry{ERR_ARENA_CORRUPT, "The shared-memory arena is not recognised"},
    QStringEntry{ERR_MQ_FULL, "The message queue is full"},
    QStringEntry{ERR_MQ_NOT_FOUND, "No message queue of that name exists"},
    QStringEntry{ERR_MQ_BAD_NAME, "Invalid message queue name"},
    QStringEntry{ERR_MQ_TOO_BIG, "The message is too long for a queue"},
    QStringEntry{ERR_MQ_TABLE_FULL, "The message queue table is full"},
    QStringEntry{ERR_MQ_BAD_QUOTA, "Invalid message queue quota"},
    QStringEntry{ERR_ENV_BAD_NAME, "Invalid environment variable name"},
    QStringEntry{ERR_ENV_FULL, "No room left for environment variables"},
    QStringEntry{ERR_INI_MISSING, "quillon.ini was not found"},
    QStringEntry{ERR_INI_MALFORMED, "A line of quillon.ini is not of the form Name=Value"},
    QStringEntry{ERR_PROC_SPAWN, "The program could not be started"},
    QStringEntry{ERR_PROC_NOT_FOUND, "The program is not in the program directory"},
    QStringEntry{ERR_PROC_BAD_NAME, "Invalid task name"},
    QStringEntry{ERR_TIME_CONVERT, "Invalid time or date"},
    QStringEntry{ERR_BAD_ARGUMENT, "A required argument is missing or out of range"},
    QStringEntry{ERR_DIR_MISSING, "The data directory is missing or not a directory"},
    QStringEntry{ERR_DIR_ACCESS, "The data directory is not writable"},
    QStringEntry{ERR_FORMULA_SYNTAX, "Formula error: unexpected character"},
    QStringEntry{ERR_FORMULA_BAD_NUMBER, "Formula error: malformed number"},
    QStringEntry{ERR_FORMULA_BAD_TEXT, "Formula error: malformed text"},
    QStringEntry{ERR_FORMULA_UNKNOWN_FUNCTION, "Formula error: unknown @function"},
    QStringEntry{ERR_FORMULA_FUNCTION_ARGUMENT, "Formula error: @IsAvailable takes one item name"},
    QStringEntry{ERR_FORMULA_EXPECTED_OPERAND, "Formula error: operand missing"},
    QStringEntry{ERR_FORMULA_UNBALANCED, "Formula error: unbalanced parentheses"},
    QStringEntry{ERR_FORMULA_TRAILING, "Formula error: text after the end of the formula"},
    QStringEntry{ERR_FORMULA_NEGATED_COMPARISON, "Formula error: write !(A = 1), not !A = 1"},
    QStringEntry{ERR_FORMULA_TOO_LONG, "Formula error: formula too long"},
    QStringEntry{ERR_FORMULA_TOO_DEEP, "Formula error: nested too deeply"},
    QStringEntry{ERR_FORMULA_TABLE_FULL, "Too many compiled formulas"},
    QStringEntry{ERR_FORMULA_NO_MEMORY, "Out of memory compiling a formula"},
    QStringEntry{ERR_FORMULA_LOOKUP_FAILED, "A formula could not read an item"},
};

// The lookup is a binary search; an entry added out of order must not compile.
constexpr bool ascending_below_string_ids() {
  for (std::size_t i = 0; i < kPlatformTexts.size(); ++i) {
    if (kPlatformTexts[i].id >= FIRST_STRING_ID) return false;
    if (i > 0 && kPlatformTexts[i - 1].id >= kPlatformTexts[i].id) return false;
  }
  return true;
}
static_assert(ascending_below_string_ids());

constexpr QStringTable kPlatformTable = {kPlatformTexts.data(), kPlatformTexts.size()};

}  // namespace

const QStringTable& PlatformErrorTexts() { return kPlatformTable; }
