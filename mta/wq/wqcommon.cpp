// Logging, item names and the loading of stored arrays and lists.
#include <cstdio>
#include <cstring>
#include <vector>

#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

namespace wq {

STATUS Fail(STATUS status, const char* where, const char* what) {
  if ((status & STS_REPORTED) != 0) return status;
  SMLSQuickLogText(kLogFailure, 10, NULLTASKCONTEXT, status, "WorkQueue: %s: %s", where, what);
  return static_cast<STATUS>(status | STS_REPORTED);
}

STATUS DeleteItem(NOTEHANDLE note, const char* name) {
  STATUS st = QDBItemDelete(note, name);
  return st == ERR_ITEM_NOT_FOUND ? NOERROR : st;
}

void RecipItemName(char* buf, std::size_t size, DWORD n) {
  std::snprintf(buf, size, "%s%lu", WQSRecip, static_cast<unsigned long>(n));
}

void BlockListName(char* buf, std::size_t size, const char* stream) {
  std::snprintf(buf, size, "%s%s", WQSDSBArray, stream);
}

void BlockName(char* buf, std::size_t size, const char* stream, DWORD block) {
  std::snprintf(buf, size, "%s%lu", stream, static_cast<unsigned long>(block));
}

STATUS AppendUserData(NOTEHANDLE note, const char* name, const char* format, WORD formatlen,
                      const void* data, DWORD length) {
  std::vector<BYTE> value(WQS_USERDATA_HEAD + std::size_t{length}, 0);
  value[0] = static_cast<BYTE>(WQS_USERDATA_HEAD);
  std::memcpy(value.data() + 1, format,
              formatlen < WQS_USERDATA_HEAD - 1 ? formatlen : WQS_USERDATA_HEAD - 1);
  if (length > 0) std::memcpy(value.data() + WQS_USERDATA_HEAD, data, length);
  return QDBItemAppend(note, 0, name, TYPE_USERDATA, value.data(),
                       static_cast<DWORD>(value.size()));
}

namespace {

// The value of an item (type word first) with its type checked.
STATUS find_value(NOTEHANDLE note, const char* name, WORD type, const BYTE** retvalue,
                  DWORD* retlength, const char* where) {
  WORD found = 0;
  BLOCKID value{};
  STATUS st = QDBItemInfo(note, name, nullptr, &found, &value, retlength);
  if (st != NOERROR) return st;
  *retvalue = static_cast<const BYTE*>(OSLockBlock(value));
  if (*retvalue == nullptr) return Fail(WQ_ERR_STORE, where, "an item value cannot be locked");
  if (found != type || *retlength < 2) {
    char what[300];
    std::snprintf(what, sizeof what, "item %s is not of type 0x%04X", name, type);
    return Fail(WQ_ERR_CORRUPT, where, what);
  }
  return NOERROR;
}

}  // namespace

STATUS NewBlock(WORD type, const void* data, DWORD length, DHANDLE* rethandle, const char* where) {
  *rethandle = NULLHANDLE;
  // A block of 0 bytes is not to be had; an empty copy still gets one byte.
  if (OSMemAlloc(type, length == 0 ? 1 : length, rethandle) != NOERROR) {
    return Fail(WQ_ERR_STORE, where, "no memory for a copy of a store item");
  }
  auto* p = static_cast<BYTE*>(OSLockObject(*rethandle));
  if (p == nullptr) {
    FreeBlock(rethandle);
    return Fail(WQ_ERR_STORE, where, "a memory block cannot be locked");
  }
  if (length > 0) std::memcpy(p, data, length);
  return NOERROR;
}

STATUS LoadArray(NOTEHANDLE note, const char* name, WORD blocktype, DWORD entrySize,
                 DARRAY** retarray, const char* where) {
  *retarray = nullptr;
  const BYTE* value = nullptr;
  DWORD length = 0;
  STATUS st = find_value(note, name, TYPE_USERDATA, &value, &length, where);
  if (st != NOERROR) return st;
  char what[300];
  if (length < WQS_USERDATA_PREFIX + DARRAY_HEADER_SIZE || value[2] != WQS_USERDATA_HEAD) {
    std::snprintf(what, sizeof what, "item %s is too short for an array", name);
    return Fail(WQ_ERR_CORRUPT, where, what);
  }
  const DWORD bytes = length - WQS_USERDATA_PREFIX;
  DHANDLE h = NULLHANDLE;
  st = NewBlock(blocktype, value + WQS_USERDATA_PREFIX, bytes, &h, where);
  if (st != NOERROR) return st;
  auto* array = static_cast<DARRAY*>(OSLockObject(h));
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

STATUS ListCount(DHANDLE list, DWORD size, WORD* retcount, const char* where) {
  *retcount = 0;
  if (list == NULLHANDLE) return NOERROR;
  const void* p = OSLockObject(list);
  if (p == nullptr) return Fail(WQ_ERR_STORE, where, "a recipient list cannot be locked");
  DWORD used = 0;
  if (ListGetNumEntries(p, FALSE, size, retcount) != NOERROR ||
      ListGetSize(p, FALSE, size, &used) != NOERROR || used != size) {
    *retcount = 0;
    return Fail(WQ_ERR_CORRUPT, where, "a recipient list does not fit its size");
  }
  return NOERROR;
}

STATUS LoadList(NOTEHANDLE note, const char* name, WORD blocktype, DHANDLE* retlist, DWORD* retsize,
                WORD* retcount, const char* where) {
  *retlist = NULLHANDLE;
  *retsize = 0;
  const BYTE* value = nullptr;
  DWORD length = 0;
  STATUS st = find_value(note, name, TYPE_TEXT_LIST, &value, &length, where);
  if (st != NOERROR) return st;
  DHANDLE h = NULLHANDLE;
  st = NewBlock(blocktype, value + 2, length - 2, &h, where);
  if (st == NOERROR) st = ListCount(h, length - 2, retcount, where);
  if (st != NOERROR) {
    FreeBlock(&h);
    return st;
  }
  *retlist = h;
  *retsize = length - 2;
  return NOERROR;
}

STATUS NewList(DHANDLE* retlist, DWORD* retsize, const char* where) {
  if (ListAllocate(WQ_MEM_RECIPLIST, FALSE, retlist, retsize) != NOERROR) {
    *retlist = NULLHANDLE;
    return Fail(WQ_ERR_STORE, where, "no memory for a recipient list");
  }
  return NOERROR;
}

STATUS CopyBlock(DHANDLE from, WORD blocktype, DHANDLE* retcopy, const char* where) {
  *retcopy = NULLHANDLE;
  DWORD size = 0;
  const void* p = OSLockObject(from);
  if (p == nullptr || OSMemGetSize(from, &size) != NOERROR) {
    return Fail(WQ_ERR_STORE, where, "a memory block cannot be locked");
  }
  return NewBlock(blocktype, p, size, retcopy, where);
}

bool FreeBlock(DHANDLE* handle) {
  if (*handle == NULLHANDLE) return true;
  OSUnlockObject(*handle);
  bool ok = OSMemFree(*handle) == NOERROR;
  *handle = NULLHANDLE;
  return ok;
}

bool DestroyArray(DARRAY** array) {
  bool ok = DADestroy(*array) == 1;
  *array = nullptr;
  return ok;
}

}  // namespace wq
