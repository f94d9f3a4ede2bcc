// Plain items of a queue message: numbers, times, texts, user-data arrays.
#include <cmath>
#include <cstring>
#include <string>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace {

// Reads and writes single note items: numbers, times, texts and user data. The WQSAdd functions
// append, so a caller that wants to replace a text deletes the old item first, while WQSSetDWORD
// goes through PutItem. The functions taking a message check that it is open; the last two take a
// bare note and do not. A summary flag counts only when it is exactly 1; any other value gives an
// ordinary item.
u16 flags_of(u16 fSummary) { return fSummary == 1 ? QDB_ITEM_SUMMARY : 0; }

QSTATUS need_open(const WQMSG* msg, const char* where) {
  return IsOpen(msg) ? NOERROR : Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
}

}  // namespace

QSTATUS WQSAddDWORD(WQMSG* msg, u16 fSummary, const char* name, u32 value) {
  QSTATUS st = need_open(msg, "WQSAddDWORD()");
  if (st != NOERROR) return st;
  // Numbers are stored as doubles, which represent the whole u32 range without rounding.
  const double number = value;
  return QDBItemAppend(msg->hNote, flags_of(fSummary), name, QDB_TYPE_NUMBER, &number, sizeof number);
}

QSTATUS WQSAddTimeDate(WQMSG* msg, u16 fSummary, const char* name, const TIMEDATE* time) {
  QSTATUS st = need_open(msg, "WQSAddTimeDate()");
  if (st != NOERROR) return st;
  if (time == nullptr) return Fail(ERR_BAD_ARGUMENT, "WQSAddTimeDate()", "no time given");
  return QDBItemAppend(msg->hNote, flags_of(fSummary), name, QDB_TYPE_TIME, time, sizeof *time);
}

QSTATUS WQSAddText(WQMSG* msg, u16 fSummary, const char* name, const char* text, u32 length) {
  QSTATUS st = need_open(msg, "WQSAddText()");
  if (st != NOERROR) return st;
  // A null text is allowed with length 0 and then appends an empty item.
  if (text == nullptr && length != 0) return Fail(ERR_BAD_ARGUMENT, "WQSAddText()", "no text");
  return QDBItemAppend(msg->hNote, flags_of(fSummary), name, QDB_TYPE_TEXT, text, length);
}

QSTATUS WQSDeleteMsgObject(WQMSG* msg, const char* name) {
  QSTATUS st = need_open(msg, "WQSDeleteMsgObject()");
  return st != NOERROR ? st : DeleteItem(msg->hNote, name);
}

QSTATUS WQSSetDWORD(WQMSG* msg, u16 fSummary, const char* name, u32 value) {
  QSTATUS st = need_open(msg, "WQSSetDWORD()");
  if (st != NOERROR) return st;
  const double number = value;
  return PutItem(msg->hNote, name, flags_of(fSummary), QDB_TYPE_NUMBER, &number, sizeof number);
}

// retvalue must not be null. It is set to 0 before the lookup, but stays untouched when the
// message is not open.
QSTATUS WQSGetDWORD(WQMSG* msg, const char* name, u32* retvalue) {
  QSTATUS st = need_open(msg, "WQSGetDWORD()");
  if (st != NOERROR) return st;
  *retvalue = 0;
  double number = 0;
  st = QDBItemGetNumber(msg->hNote, name, &number);
  // An absent item gets its own code, without going through Fail, so callers can tell it from an
  // unusable value.
  if (st == ERR_NO_SUCH_ITEM) return WQ_ERR_NO_NUMBER;
  std::string what = std::string("item ") + name + " is not a 32-bit number";
  if (st != NOERROR) return Fail(WQ_ERR_STORE, "WQSGetDWORD()", what.c_str());
  // The negated form also refuses NaN, for which both comparisons are false. 4294967295 passes,
  // 4294967296 and -1 do not.
  if (!(number >= 0 && number <= 4294967295.0)) {
    return Fail(WQ_ERR_STORE, "WQSGetDWORD()", what.c_str());
  }
  *retvalue = static_cast<u32>(number);
  return NOERROR;
}

// Reports no error at all: a closed message, a missing item and an empty text all give an empty
// string and length 0.
QSTATUS WQSGetText(WQMSG* msg, const char* name, char* buf, u32 bufsize, u32* retlength) {
  if (retlength != nullptr) *retlength = 0;
  if (buf == nullptr || bufsize == 0) return NOERROR;
  buf[0] = 0;
  if (!IsOpen(msg)) return NOERROR;
  u32 length = 0;
  if (QDBItemGetText(msg->hNote, name, buf, bufsize, &length) != NOERROR) {
    buf[0] = 0;
    length = 0;
  }
  if (retlength != nullptr) *retlength = length;
  return NOERROR;
}

QSTATUS WQSWriteArrayItem(QDBNote note, const DARRAY* array, const char* name, u16 namelen,
                         const char* format, u16 formatlen) {
  if (array == nullptr || name == nullptr || format == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQSWriteArrayItem()", "no array, item name or format");
  }
  // name need not be zero-terminated within namelen: "WQBodyXX" with namelen 6 becomes "WQBody". A
  // zero found earlier ends it sooner.
  const std::string item(name, strnlen(name, namelen));
  return AppendUserData(note, item.c_str(), format, formatlen, array, DAGetSize(array));
}

QSTATUS WQSReadItemToMem(QDBNote note, const char* name, u16 blocktype, MEMID* rethandle,
                        u32* retsize) {
  *rethandle = MEMID_NONE;
  *retsize = 0;
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS st = QDBItemInfo(note, name, nullptr, nullptr, &value, &length);
  if (st != NOERROR) return st;
  const auto* p = static_cast<const u8*>(OSLockBlock(value));
  // The first two bytes of the value are left out of the copy, so 130 bytes give a block of 128.
  // Checking for fewer than 2 keeps length - 2 from wrapping around to a huge size.
  if (p == nullptr || length < 2) {
    return Fail(WQ_ERR_STORE, "WQSReadItemToMem()", "an item value cannot be locked");
  }
  st = NewBlock(blocktype, p + 2, length - 2, rethandle, "WQSReadItemToMem()");
  if (st == NOERROR) *retsize = length - 2;
  return st;
}
