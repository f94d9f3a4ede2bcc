// One text for every code of platform/common/status.h, in ascending order of code.
#include "platform/strings/platform_texts.h"

#include <array>

namespace {

// The array size is deduced from the entries, so adding a text needs no count to be updated. A new
// entry goes where the numeric value of its code puts it, not beside related subjects:
// ERR_NO_MEMORY stands among the database and note codes, far from ERR_MEMORY. NOERROR has an
// entry too, so OSErrorText gives "No error" for status 0 and not "Unknown error 0". The texts are
// string literals, so the pointers stay good for the life of the program, and constexpr lets the
// check below read the ids during compilation.
constexpr std::array kPlatformTexts = {
    QStringEntry{NOERROR, "No error"},
    QStringEntry{ERR_NOEXIST, "File does not exist"},
    QStringEntry{ERR_MEMORY, "Insufficient memory: the shared-memory arena has no room"},
    QStringEntry{ERR_MEMORY_LIMIT, "The requested memory block is too large"},
    QStringEntry{ERR_NULL_QUEUE, "No message queue handle was given"},
    QStringEntry{ERR_SEGMENTS_FULL, "The shared-memory block table is full"},
    QStringEntry{ERR_ITEM_NOT_FOUND, "Item not found"},
    QStringEntry{ERR_INVALID_NOTE, "Invalid or nonexistent note"},
    QStringEntry{ERR_NOTE_DELETED, "The note has been deleted"},
    QStringEntry{ERR_SPECIAL_ID, "Special database object cannot be located"},
    QStringEntry{ERR_NOT_FOUND, "Entry not found in index"},
    QStringEntry{ERR_ACL_DUPLICATE, "The name is already in the access control list"},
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
    QStringEntry{ERR_DB_CORRUPT, "The file is not a note database, or it is damaged"},
    QStringEntry{ERR_DB_FORMAT, "The database is of a format this platform does not read"},
    QStringEntry{ERR_DB_EXISTS, "The database exists already"},
    QStringEntry{ERR_DB_BUSY, "The database is in use"},
    QStringEntry{ERR_DB_ACCESS, "The database or its directory cannot be read or written"},
    QStringEntry{ERR_DB_IO, "Reading or writing the database failed"},
    QStringEntry{ERR_DB_FULL, "The disk is full"},
    QStringEntry{ERR_DB_FORKED, "A database handle of another process was used"},
    QStringEntry{ERR_DB_SQL, "The database engine failed"},
    QStringEntry{ERR_DB_TOOBIG, "The value is too large for the database"},
    QStringEntry{ERR_NO_MEMORY, "Out of memory"},
    QStringEntry{ERR_NOTE_CONFLICT, "The note was changed by someone else since it was opened"},
    QStringEntry{ERR_ITEM_TYPE, "The item is not of the expected type"},
    QStringEntry{ERR_ITEM_VALUE, "The item value is malformed"},
    QStringEntry{ERR_ITEM_NAME, "Invalid item name"},
    QStringEntry{ERR_OBJECT_NOT_FOUND, "No such database object"},
    QStringEntry{ERR_OBJECT_RANGE, "Offset or length outside the database object"},
    QStringEntry{ERR_LIST_INDEX, "The list has no entry of that index"},
    QStringEntry{ERR_LIST_FULL, "The list is full or the entry too long"},
    QStringEntry{ERR_FILE_IO, "The file could not be read or written"},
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
    QStringEntry{ERR_CHARSET_UNKNOWN, "Unknown character set"},
    QStringEntry{ERR_CHARSET_NO_TABLE, "The platform has no table for this character set"},
    QStringEntry{ERR_CHARSET_TABLE_FULL, "Too many character-set tables are loaded"},
    QStringEntry{ERR_CHARSET_BAD_LOCALE, "Invalid locale: country and language of two letters each"},
    QStringEntry{ERR_CHARSET_CONVERTER, "The character-set converter could not be used"},
    QStringEntry{ERR_CHARSET_UNTERMINATED, "The text has no terminator within its length"},
    QStringEntry{ERR_CHARSET_UNDETECTED, "The character set of the text could not be detected"},
    QStringEntry{ERR_CHARSET_TOO_LONG, "The text is too long for the character-set services"},
    QStringEntry{ERR_AS_TOO_MANY_ITEMS, "Address parser: the address has too many parts"},
    QStringEntry{ERR_AS_TEXT_TOO_LONG, "Address parser: a part of the address is too long"},
    QStringEntry{ERR_AS_OUT_TOO_SMALL, "Address parser: the rebuilt address does not fit its buffer"},
    QStringEntry{ERR_AS_LINE_BREAK, "Address parser: the rebuilt address would hold a line break"},
    QStringEntry{ERR_VIEW_NOT_SUPPORTED, "The view is not one this platform computes"},
    QStringEntry{ERR_MAIL_ITEM_CODE, "Unknown mail header item code"},
    QStringEntry{ERR_MAIL_ITEM_VALUE, "The value does not fit the mail header item"},
    QStringEntry{ERR_MAIL_NO_DOMAIN, "quillon.ini names no mail Domain"},
    QStringEntry{ERR_QDB_IMPORT_LINE, "Import: a line is neither \"Name: value\" nor \"Name:type: value\""},
    QStringEntry{ERR_QDB_IMPORT_VALUE, "Import: the value cannot be read as its type"},
    QStringEntry{ERR_WQ_NOT_OPEN, "Work queue: the queue message is not open"},
    QStringEntry{ERR_WQ_STREAM_STATE, "Work queue: the data stream is not open for writing"},
    QStringEntry{ERR_WQ_STREAM_MODE, "Work queue: unknown data stream mode"},
    QStringEntry{ERR_WQ_STREAM_TOO_LONG, "Work queue: a data stream holds at most 4 GB"},
    QStringEntry{ERR_WQ_TOO_MANY_RECIPIENTS, "Work queue: a message holds at most 65535 recipients"},
    QStringEntry{ERR_WQ_RECIPIENT_INDEX, "Work queue: the message has no recipient of that index"},
    QStringEntry{ERR_WQ_LIST_INDEX, "Work queue: the message list has no entry of that index"},
};

// The lookup is a binary search; an entry added out of order must not compile.
constexpr bool ascending_below_string_ids() {
  // Comparing each entry with the one before it is enough, since strict order between neighbours
  // gives strict order over the whole table. Ids 1, 5, 9 pass; 1, 9, 5 fail at index 2, where 9 is
  // compared with 5.
  for (std::size_t i = 0; i < kPlatformTexts.size(); ++i) {
    // OSErrorText looks up codes from FIRST_STRING_ID upward in the table of the given module, so
    // a platform text with such an id would be passed over as soon as a registered module is
    // named. The bound itself is excluded: 13055 may be used here, 13056 may not.
    if (kPlatformTexts[i].id >= FIRST_STRING_ID) return false;
    // Equal ids fail as well as descending ones: of two entries with the same id the binary search
    // would find the first, and the second text could never be loaded. The test for i > 0 has to
    // come first, because at index 0 the unsigned i - 1 would wrap round and index far outside the
    // array.
    if (i > 0 && kPlatformTexts[i - 1].id >= kPlatformTexts[i].id) return false;
  }
  return true;
}
// This table does not go through OSRegisterStrings, so the run-time check made there never sees
// it. The assertion does that work at build time and stops the build on a misplaced code, instead
// of leaving a lookup that misses some texts.
static_assert(ascending_below_string_ids());

// Puts the array into the pointer-and-count form that registered tables have, so find_text can
// search both kinds alike. It points at kPlatformTexts and copies nothing; the count follows the
// array by itself. Being a compile-time constant, it is ready before any static initialiser runs.
constexpr QStringTable kPlatformTable = {kPlatformTexts.data(), kPlatformTexts.size()};

}  // namespace

// The reference stays valid for the whole run, and the data is constant, so readers need no lock.
// The table takes none of the MAX_STRING_MODULES places and survives OSResetStrings, which is why
// table_of can fall back on it for module 0 and for instances that are not registered.
const QStringTable& PlatformErrorTexts() { return kPlatformTable; }
