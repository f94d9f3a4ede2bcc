// Plain items of a queue message: numbers, times, texts, user-data arrays.
#include <cmath>
#include <cstring>
#include <string>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace {

WORD flags_of(WORD fSummary) { return fSummary == 1 ? ITEM_SUMMARY : 0; }

STATUS need_open(const WQMSG* msg, const char* where) {
  return IsOpen(msg) ? NOERROR : Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
}

}  // namespace

STATUS WQSAddDWORD(WQMSG* msg, WORD fSummary, const char* name, DWORD value) {
  STATUS st = need_open(msg, "WQSAddDWORD()");
  if (st != NOERROR) return st;
  const double number = value;
  return QDBItemAppend(msg->hNote, flags_of(fSummary), name, TYPE_NUMBER, &number, sizeof number);
}

STATUS WQSAddTimeDate(WQMSG* msg, WORD fSummary, const char* name, const TIMEDATE* time) {
  STATUS st = need_open(msg, "WQSAddTimeDate()");
  if (st != NOERROR) return st;
  if (time == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQSAddTimeDate()", "no time given");
  return QDBItemAppend(msg->hNote, flags_of(fSummary), name, TYPE_TIME, time, sizeof *time);
}

STATUS WQSAddText(WQMSG* msg, WORD fSummary, const char* name, const char* text, DWORD length) {
  STATUS st = need_open(msg, "WQSAddText()");
  if (st != NOERROR) return st;
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "WQSAddText()", "no text");
  return QDBItemAppend(msg->hNote, flags_of(fSummary), name, TYPE_TEXT, text, length);
}

STATUS WQSDeleteMsgObject(WQMSG* msg, const char* name) {
  STATUS st = need_open(msg, "WQSDeleteMsgObject()");
  return st != NOERROR ? st : DeleteItem(msg->hNote, name);
}

STATUS WQSSetDWORD(WQMSG* msg, WORD fSummary, const char* name, DWORD value) {
  STATUS st = WQSDeleteMsgObject(msg, name);
  return st != NOERROR ? st : WQSAddDWORD(msg, fSummary, name, value);
}

STATUS WQSGetDWORD(WQMSG* msg, const char* name, DWORD* retvalue) {
  STATUS st = need_open(msg, "WQSGetDWORD()");
  if (st != NOERROR) return st;
  *retvalue = 0;
  double number = 0;
  st = QDBItemGetNumber(msg->hNote, name, &number);
  if (st == ERR_ITEM_NOT_FOUND) return WQ_ERR_NO_NUMBER;
  std::string what = std::string("item ") + name + " is not a 32-bit number";
  if (st != NOERROR) return Fail(WQ_ERR_STORE, "WQSGetDWORD()", what.c_str());
  if (!(number >= 0 && number <= 4294967295.0)) {
    return Fail(WQ_ERR_STORE, "WQSGetDWORD()", what.c_str());
  }
  *retvalue = static_cast<DWORD>(number);
  return NOERROR;
}

STATUS WQSGetText(WQMSG* msg, const char* name, char* buf, DWORD bufsize, DWORD* retlength) {
  if (retlength != nullptr) *retlength = 0;
  if (buf == nullptr || bufsize == 0) return NOERROR;
  buf[0] = 0;
  if (!IsOpen(msg)) return NOERROR;
  DWORD length = 0;
  if (QDBItemGetText(msg->hNote, name, buf, bufsize, &length) != NOERROR) {
    buf[0] = 0;
    length = 0;
  }
  if (retlength != nullptr) *retlength = length;
  return NOERROR;
}

STATUS WQSWriteArrayItem(NOTEHANDLE note, const DARRAY* array, const char* name, WORD namelen,
                         const char* format, WORD formatlen) {
  if (array == nullptr || name == nullptr || format == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQSWriteArrayItem()", "no array, item name or format");
  }
  const std::string item(name, strnlen(name, namelen));
  return AppendUserData(note, item.c_str(), format, formatlen, array, DAGetSize(array));
}

STATUS WQSReadItemToMem(NOTEHANDLE note, const char* name, WORD blocktype, DHANDLE* rethandle,
                        DWORD* retsize) {
  *rethandle = NULLHANDLE;
  *retsize = 0;
  BLOCKID value{};
  DWORD length = 0;
  STATUS st = QDBItemInfo(note, name, nullptr, nullptr, &value, &length);
  if (st != NOERROR) return st;
  const auto* p = static_cast<const BYTE*>(OSLockBlock(value));
  if (p == nullptr || length < 2) {
    return Fail(WQ_ERR_STORE, "WQSReadItemToMem()", "an item value cannot be locked");
  }
  st = NewBlock(blocktype, p + 2, length - 2, rethandle, "WQSReadItemToMem()");
  if (st == NOERROR) *retsize = length - 2;
  return st;
}
