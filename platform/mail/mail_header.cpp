// Header items of mail messages: the code table and the writes by code.
#include <cstdio>
#include <vector>

#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/mail/mail_internal.h"

namespace qmail {

namespace {

// One row ties a code to its item name and value kind. The kind decides both the type that is
// stored and the check the value must pass.
struct HeaderCode {
  u16 code;
  const char* name;
  ValueKind kind;
};

// The codes have gaps (1, 6 and 7 are absent), so rows are found by comparing and not by index. A
// code without a row here is refused with ERR_MAIL_ITEM_CODE.
constexpr HeaderCode kHeaders[] = {
    {MAIL_ITEM_SENDTO, "SendTo", ValueKind::TextList},
    {MAIL_ITEM_FROM, "From", ValueKind::Text},
    {MAIL_ITEM_SUBJECT, "Subject", ValueKind::Text},
    {MAIL_ITEM_COMPOSEDDATE, "ComposedDate", ValueKind::Time},
    {MAIL_ITEM_POSTEDDATE, "PostedDate", ValueKind::Time},
    {MAIL_ITEM_FAILUREREASON, "FailureReason", ValueKind::Text},
    {MAIL_ITEM_RECIPIENTS, "Recipients", ValueKind::TextList},
    {MAIL_ITEM_ROUTINGSTATE, "RoutingState", ValueKind::Text},
    {MAIL_ITEM_FORM, "Form", ValueKind::Text},
    {MAIL_ITEM_SAVEDFORM, "SavedForm", ValueKind::Text},
    {MAIL_ITEM_DELIVERYREPORT, "DeliveryReport", ValueKind::Text},
    {MAIL_ITEM_CATEGORIES, "Categories", ValueKind::Text},
    {MAIL_ITEM_FROMDOMAIN, "FromDomain", ValueKind::Text},
    {MAIL_ITEM_RETURNRECEIPT, "ReturnReceipt", ValueKind::Text},
};

const HeaderCode* find_code(u16 code) {
  for (const HeaderCode& h : kHeaders) {
    if (h.code == code) return &h;
  }
  return nullptr;
}

u16 type_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Time: return QDB_TYPE_TIME;
    case ValueKind::TextList: return QDB_TYPE_TEXT_LIST;
    case ValueKind::Text: break;
  }
  return QDB_TYPE_TEXT;
}

// The size worked out from the list itself must equal the given length, so a list with extra bytes
// behind it is refused as well as a cut one.
bool is_list(const void* data, QBOOL prefix, u32 length) {
  u32 size = 0;
  return ListSize(data, prefix, length, &size) == NOERROR && size == length;
}

// Text of any length fits, even 0, and its bytes are not looked at.
bool fits(ValueKind kind, const void* data, u32 length) {
  switch (kind) {
    case ValueKind::Time: return length == sizeof(TIMEDATE);
    case ValueKind::TextList: return is_list(data, FALSE, length);
    case ValueKind::Text: break;
  }
  return true;
}

QSTATUS bad_value(u16 code, const char* where) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "value does not fit header item %u", unsigned{code});
  return MailFail(ERR_MAIL_ITEM_VALUE, where, detail);
}

QSTATUS bad_code(u16 code, const char* where) {
  char detail[64];
  std::snprintf(detail, sizeof detail, "no header item of code %u", unsigned{code});
  return MailFail(ERR_MAIL_ITEM_CODE, where, detail);
}

// The data of a block value after its type word (a bare list counts for a list code).
bool block_data(const HeaderCode& h, const u8* p, u32 length, const u8** data, u32* size) {
  // The type word is read low byte first: bytes 0x34 0x12 give 0x1234. A block under two bytes
  // gets QDB_TYPE_ERROR, so its missing bytes are not read and the test below stops at the type,
  // before length - 2 could wrap.
  const u16 type = length >= 2 ? static_cast<u16>(p[0] | p[1] << 8) : QDB_TYPE_ERROR;
  if (type == type_of(h.kind) && fits(h.kind, p + 2, length - 2)) {
    *data = p + 2;
    *size = length - 2;
    return true;
  }
  // Tried only when the typed reading failed. In both cases *data points into the caller's block
  // and is good only while that block stays locked.
  if (h.kind == ValueKind::TextList && is_list(p, FALSE, length)) {
    *data = p;
    *size = length;
    return true;
  }
  return false;
}

}  // namespace

// *kind is written only when the code is known, so look at the result first.
bool HeaderKind(u16 code, ValueKind* kind) {
  const HeaderCode* h = find_code(code);
  if (h != nullptr) *kind = h->kind;
  return h != nullptr;
}

// Writes the new item first and removes the old ones after it. The old blocks are collected before
// the append, since a walk made later would find the new item too and delete it. If the append
// fails, the former values are still there.
QSTATUS ReplaceItem(QDBNote msg, const char* name, u16 type, const void* data, u32 length) {
  std::vector<QDBItemBlock> old;
  QDBItemBlock item{};
  QSTATUS st = QDBItemInfo(msg, name, &item, nullptr, nullptr, nullptr);
  while (st == NOERROR) {
    old.push_back(item);
    st = QDBItemInfoNext(msg, item, name, &item, nullptr, nullptr, nullptr);
  }
  // ERR_NO_SUCH_ITEM is the normal end of the walk, also for a name the note did not have. Any
  // other status ends the call before the note is changed.
  if (st != ERR_NO_SUCH_ITEM) return st;
  st = QDBItemAppend(msg, QDB_ITEM_SUMMARY, name, type, data, length);
  if (st != NOERROR) return st;
  for (const QDBItemBlock& b : old) QDBItemDeleteByBlock(msg, b);
  return NOERROR;
}

// Hands the status back after logging it, so a caller can log and return in one statement.
QSTATUS MailFail(QSTATUS status, const char* where, std::string_view detail) {
  char line[CONSOLE_MAX_TEXT];
  // The detail is a string_view and need not end in a NUL, so its length is passed to "%.*s". A
  // line too long for the buffer is cut.
  std::snprintf(line, sizeof line, "MAIL %s: status 0x%04X: %.*s", where,
                static_cast<unsigned>(status), static_cast<int>(detail.size()), detail.data());
  ConsoleWrite(line);
  return status;
}

}  // namespace qmail

using namespace qmail;

const char* MailHeaderItemName(u16 code) {
  const HeaderCode* h = find_code(code);
  return h != nullptr ? h->name : nullptr;
}

QSTATUS MailAddHeaderItem(QDBNote msg, u16 code, const void* value, u32 length) {
  const HeaderCode* h = find_code(code);
  if (h == nullptr) return bad_code(code, "add header item");
  if (value == nullptr && length > 0) return bad_value(code, "add header item");
  // A null value of length 0 stands for an empty text, and this byte gives the calls below a real
  // address. For a time the same input fails the length check.
  static const u8 empty = 0;
  if (value == nullptr) value = &empty;
  // Checked before anything is written, so a refused value leaves the present item as it was.
  if (!fits(h->kind, value, length)) return bad_value(code, "add header item");
  try {
    return ReplaceItem(msg, h->name, type_of(h->kind), value, length);
  } catch (...) {
    return MailFail(ERR_NO_MEMORY, "add header item", "out of memory");
  }
}

QSTATUS MailAddHeaderItemByHandle(QDBNote msg, u16 code, MEMID value, u32 length) {
  const HeaderCode* h = find_code(code);
  if (h == nullptr) return bad_code(code, "add header block");
  u32 block_size = 0;
  QSTATUS st = OSMemGetSize(value, &block_size);
  if (st != NOERROR) return MailFail(st, "add header block", "not a memory block");
  // The length may be smaller than the block but not larger, or the checks below would read past
  // its end.
  if (length > block_size) return bad_value(code, "add header block");
  const auto* p = static_cast<const u8*>(OSLockObject(value));
  if (p == nullptr) return MailFail(ERR_BAD_HANDLE, "add header block", "block cannot be locked");
  const u8* data = nullptr;
  u32 size = 0;
  if (!block_data(*h, p, length, &data, &size)) {
    OSUnlockObject(value);
    return bad_value(code, "add header block");
  }
  try {
    st = ReplaceItem(msg, h->name, type_of(h->kind), data, size);
  } catch (...) {
    // Sets the status and does not return, so that the unlock below is reached after an exception
    // too.
    st = MailFail(ERR_NO_MEMORY, "add header block", "out of memory");
  }
  // The data lies inside the block, so the lock is held until ReplaceItem is done with it, and
  // given up before the block is freed.
  OSUnlockObject(value);
  if (st == NOERROR) OSMemFree(value);
  return st;
}

QSTATUS MailAddRecipientsItem(QDBNote msg, MEMID list, u32 length) {
  return MailAddHeaderItemByHandle(msg, MAIL_ITEM_RECIPIENTS, list, length);
}
