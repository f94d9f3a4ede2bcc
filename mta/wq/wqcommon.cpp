// Logging, item names and the loading of stored arrays and lists.
#include <cstdio>
#include <cstring>
#include <vector>

#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

namespace wq {

// Builds bounded item names and turns stored item values into memory blocks that belong to the
// caller. A load runs through find_value, which locks the value and checks its type, then
// NewBlock, which copies it, and then a check of the copy's structure, by DAIsValid for arrays or
// ListCount for lists; a copy that fails is freed before the return. Fail logs a status only while
// STS_REPORTED is not set and returns it with that bit, so a status handed up through several
// callers gives one log line.
QSTATUS Fail(QSTATUS status, const char* where, const char* what) {
  if ((status & STS_REPORTED) != 0) return status;
  SMLSQuickLogText(kLogFailure, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, status, "WorkQueue: %s: %s", where, what);
  return static_cast<QSTATUS>(status | STS_REPORTED);
}

QSTATUS DeleteItem(QDBNote note, const char* name) {
  QSTATUS st = QDBItemDelete(note, name);
  return st == ERR_NO_SUCH_ITEM ? NOERROR : st;
}

namespace {

// snprintf's "%s%s" / "%s%lu" without its format parsing, which cost more than the rest of the
// append: at most size - 1 bytes, always terminated.
void JoinName(char* buf, std::size_t size, const char* first, const char* second) {
  // Size 0 leaves no room even for the terminator, so buf is not touched.
  if (size == 0) return;
  std::size_t at = 0;
  for (const char* text : {first, second}) {
    // The test at + 1 < size holds back one byte for the terminator: with size 4, "ab" and "cd"
    // become "abc".
    for (; *text != '\0' && at + 1 < size; ++text) buf[at++] = *text;
  }
  buf[at] = '\0';
}

// Digits are written from the end of the buffer backwards, since n % 10 yields the last one first:
// 120 stores '0', '2', '1' and at then points to "120". The do loop runs once even for 0, which
// gives "0". A u32 has at most 10 digits, so 16 bytes are enough.
void NumberedName(char* buf, std::size_t size, const char* prefix, u32 n) {
  char digits[16];
  char* at = digits + sizeof digits - 1;
  *at = '\0';
  do {
    *--at = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  JoinName(buf, size, prefix, at);
}

}  // namespace

void RecipItemName(char* buf, std::size_t size, u32 n) { NumberedName(buf, size, WQSRecip, n); }

void BlockListName(char* buf, std::size_t size, const char* stream) {
  JoinName(buf, size, WQSDSBArray, stream);
}

void BlockName(char* buf, std::size_t size, const char* stream, u32 block) {
  NumberedName(buf, size, stream, block);
}

QSTATUS AppendUserData(QDBNote note, const char* name, const char* format, u16 formatlen,
                      const void* data, u32 length, bool replace) {
  // The zero fill matters: a format name shorter than its field leaves zeros behind it, and a
  // longer one is cut so that it cannot run into the data.
  std::vector<u8> value(WQS_USERDATA_HEAD + std::size_t{length}, 0);
  value[0] = static_cast<u8>(WQS_USERDATA_HEAD);
  std::memcpy(value.data() + 1, format,
              formatlen < WQS_USERDATA_HEAD - 1 ? formatlen : WQS_USERDATA_HEAD - 1);
  if (length > 0) std::memcpy(value.data() + WQS_USERDATA_HEAD, data, length);
  if (replace) return QDBItemReplace(note, 0, name, QDB_TYPE_USER_DATA, value.data(), static_cast<u32>(value.size()));
  return QDBItemAppend(note, 0, name, QDB_TYPE_USER_DATA, value.data(),
                       static_cast<u32>(value.size()));
}

namespace {

// The value of an item (type word first) with its type checked.
QSTATUS find_value(QDBNote note, const char* name, u16 type, const u8** retvalue,
                  u32* retlength, const char* where) {
  u16 found = 0;
  QDBItemBlock value{};
  QSTATUS st = QDBItemInfo(note, name, nullptr, &found, &value, retlength);
  // Returned without a log line, so that callers can treat ERR_NO_SUCH_ITEM as a plain absence.
  if (st != NOERROR) return st;
  *retvalue = static_cast<const u8*>(OSLockBlock(value));
  if (*retvalue == nullptr) return Fail(WQ_ERR_STORE, where, "an item value cannot be locked");
  // The length counts the 2-byte type word. Refusing anything shorter keeps the length - 2 in
  // LoadList from wrapping around.
  if (found != type || *retlength < 2) {
    char what[300];
    std::snprintf(what, sizeof what, "item %s is not of type 0x%04X", name, type);
    return Fail(WQ_ERR_CORRUPT, where, what);
  }
  return NOERROR;
}

}  // namespace

QSTATUS NewBlock(u16 type, const void* data, u32 length, MEMID* rethandle, const char* where) {
  *rethandle = MEMID_NONE;
  // A block of 0 bytes is not to be had; an empty copy still gets one byte.
  if (OSMemAlloc(type, length == 0 ? 1 : length, rethandle) != NOERROR) {
    return Fail(WQ_ERR_STORE, where, "no memory for a copy of a store item");
  }
  // The lock is not undone on success: the caller gets the block locked, and FreeBlock unlocks
  // before it frees.
  auto* p = static_cast<u8*>(OSLockObject(*rethandle));
  if (p == nullptr) {
    FreeBlock(rethandle);
    return Fail(WQ_ERR_STORE, where, "a memory block cannot be locked");
  }
  if (length > 0) std::memcpy(p, data, length);
  return NOERROR;
}

QSTATUS LoadArray(QDBNote note, const char* name, u16 blocktype, u32 entrySize,
                 DARRAY** retarray, const char* where) {
  *retarray = nullptr;
  const u8* value = nullptr;
  u32 length = 0;
  QSTATUS st = find_value(note, name, QDB_TYPE_USER_DATA, &value, &length, where);
  if (st != NOERROR) return st;
  char what[300];
  // The length is tested first, so value[2], the length byte right behind the type word, is read
  // only when it exists, and DAIsValid later has a whole array header to look at.
  if (length < WQS_USERDATA_PREFIX + DARRAY_HEADER_SIZE || value[2] != WQS_USERDATA_HEAD) {
    std::snprintf(what, sizeof what, "item %s is too short for an array", name);
    return Fail(WQ_ERR_CORRUPT, where, what);
  }
  const u32 bytes = length - WQS_USERDATA_PREFIX;
  MEMID h = MEMID_NONE;
  st = NewBlock(blocktype, value + WQS_USERDATA_PREFIX, bytes, &h, where);
  if (st != NOERROR) return st;
  auto* array = static_cast<DARRAY*>(OSLockObject(h));
  // The array's own size must equal the bytes copied, so a value with extra bytes behind the array
  // is refused just like one that was cut short.
  if (!DAIsValid(array, bytes) || array->size != bytes ||
      (entrySize != 0 && array->entry_size != entrySize)) {
    FreeBlock(&h);
    std::snprintf(what, sizeof what, "the array of item %s does not fit its value", name);
    return Fail(WQ_ERR_CORRUPT, where, what);
  }
  array->handle = h;  // the stored word names the block it was written from
  *retarray = array;
  return NOERROR;
}

QSTATUS ListCount(MEMID list, u32 size, u16* retcount, const char* where) {
  *retcount = 0;
  if (list == MEMID_NONE) return NOERROR;
  const void* p = OSLockObject(list);
  if (p == nullptr) return Fail(WQ_ERR_STORE, where, "a recipient list cannot be locked");
  u32 used = 0;
  // Both calls are bounded by size. The comparison with used also refuses a list that ends before
  // the block does, and a count already filled in is taken back to 0.
  if (ListEntryCount(p, FALSE, size, retcount) != NOERROR ||
      ListSize(p, FALSE, size, &used) != NOERROR || used != size) {
    *retcount = 0;
    return Fail(WQ_ERR_CORRUPT, where, "a recipient list does not fit its size");
  }
  return NOERROR;
}

QSTATUS LoadList(QDBNote note, const char* name, u16 blocktype, MEMID* retlist, u32* retsize,
                u16* retcount, const char* where) {
  *retlist = MEMID_NONE;
  *retsize = 0;
  const u8* value = nullptr;
  u32 length = 0;
  QSTATUS st = find_value(note, name, QDB_TYPE_TEXT_LIST, &value, &length, where);
  if (st != NOERROR) return st;
  MEMID h = MEMID_NONE;
  // Leaves out the type word: a value of 10 bytes gives a list of 8, and that is also the size
  // handed back.
  st = NewBlock(blocktype, value + 2, length - 2, &h, where);
  if (st == NOERROR) st = ListCount(h, length - 2, retcount, where);
  if (st != NOERROR) {
    // Also reached when NewBlock failed; h is then MEMID_NONE, which FreeBlock accepts.
    FreeBlock(&h);
    return st;
  }
  *retlist = h;
  *retsize = length - 2;
  return NOERROR;
}

QSTATUS NewList(MEMID* retlist, u32* retsize, const char* where) {
  if (ListAllocate(WQ_MEM_RECIPLIST, FALSE, retlist, retsize) != NOERROR) {
    *retlist = MEMID_NONE;
    return Fail(WQ_ERR_STORE, where, "no memory for a recipient list");
  }
  return NOERROR;
}

QSTATUS CopyBlock(MEMID from, u16 blocktype, MEMID* retcopy, const char* where) {
  *retcopy = MEMID_NONE;
  u32 size = 0;
  const void* p = OSLockObject(from);
  if (p == nullptr || OSMemGetSize(from, &size) != NOERROR) {
    return Fail(WQ_ERR_STORE, where, "a memory block cannot be locked");
  }
  return NewBlock(blocktype, p, size, retcopy, where);
}

// Having no block counts as success. The handle is cleared even when OSMemFree refuses, so a
// second call does not free the same block again.
bool FreeBlock(MEMID* handle) {
  if (*handle == MEMID_NONE) return true;
  OSUnlockObject(*handle);
  bool ok = OSMemFree(*handle) == NOERROR;
  *handle = MEMID_NONE;
  return ok;
}

// The pointer is cleared whatever DADestroy answers, so a caller learns of a refusal only from the
// result and cannot try again.
bool DestroyArray(DARRAY** array) {
  bool ok = DADestroy(*array) == 1;
  *array = nullptr;
  return ok;
}

}  // namespace wq
