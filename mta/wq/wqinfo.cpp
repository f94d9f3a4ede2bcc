// The message information (WQSMsgInfo) with its state block, and WQSMsgSize.
#include <cstring>

#include "mta/wq/wq_internal.h"

using namespace wq;

// Keeps a message's information, a fixed head and the state block, in msg->Info and writes it to
// the note as items. The setters and getters touch only the memory copy, so a change reaches the
// note when WQSWriteMsgInfo next runs, which needs an open message. A state block obtained by
// pointer is the message's own, so changes through it count as well.
void wq::SetInfoHead(WQSMSGINFO* info) {
  info->bHeadLength = static_cast<u8>(WQS_USERDATA_HEAD);
  std::memset(info->szFormat, 0, sizeof info->szFormat);
  std::memcpy(info->szFormat, WQS_FORMAT_MSGINFO, sizeof WQS_FORMAT_MSGINFO - 1);
}

void WQSSetMsgStateBlock(WQMSG* msg, const msg_state_block_t* state) {
  if (msg != nullptr && state != nullptr) msg->Info.State = *state;
}

// Hands out an address inside the message, not a copy, so it lasts only as long as msg does. A
// null message yields a null pointer.
void WQSGetMsgStateBlock(WQMSG* msg, msg_state_block_t** retstate) {
  if (retstate != nullptr) *retstate = msg == nullptr ? nullptr : &msg->Info.State;
}

QSTATUS WQSWriteMsgInfo(WQMSG* msg) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQSWriteMsgInfo()", "the message is not open");
  // Works on a copy, so that clearing NoteID for the stored value leaves the id in msg->Info
  // intact.
  WQSMSGINFO image = msg->Info;
  SetInfoHead(&image);
  image.State.NoteID = QDB_NO_NOTE;  // known in memory only
  u8 value[WQS_MSGINFO_SIZE];
  u32 length = WQS_MSGINFO_SIZE;
  if (image.dwStoreVersion == WQS_STORE_VERSION3) {
    // Version 3 has no version word: the head, then everything from the store type on.
    constexpr std::size_t kHead = offsetof(WQSMSGINFO, dwStoreVersion);
    constexpr std::size_t kRest = WQS_MSGINFO_SIZE - offsetof(WQSMSGINFO, wStoreType);
    const auto* from = reinterpret_cast<const u8*>(&image);
    std::memcpy(value, from, kHead);
    std::memcpy(value + kHead, from + offsetof(WQSMSGINFO, wStoreType), kRest);
    length = WQS_MSGINFO3_SIZE;
  } else {
    std::memcpy(value, &image, WQS_MSGINFO_SIZE);
  }
  // The value holds the head (length byte and format name) itself.
  QSTATUS st = PutItem(msg->hNote, WQSMsgInfo, 0, QDB_TYPE_USER_DATA, value, length);
  // Number items are doubles, and a double holds every u32 exactly.
  const double size = msg->Info.State.dwMsgSize;
  if (st == NOERROR) {
    st = PutItem(msg->hNote, WQSMsgSize, QDB_ITEM_SUMMARY, QDB_TYPE_NUMBER, &size, sizeof size);
  }
  return st;
}

// Overwrites these six fields together; the others, such as wOriginator and dwFailReason, keep
// their values.
void WQSetMsgStateInfo(WQMSG* msg, QDBNoteId source, u16 value1, u16 value2, u32 size,
                       u16 retriesLeft, u32 reportFlags) {
  if (msg == nullptr) return;
  msg_state_block_t& s = msg->Info.State;
  s.SourceNoteID = source;
  s.wValue1 = value1;
  s.wValue2 = value2;
  s.dwMsgSize = size;
  s.wRetriesLeft = retriesLeft;
  s.dwReportFlags = reportFlags;
}

void WQGetMsgInfo(const WQMSG* msg, QDBNoteId* retsource, u16* retvalue1, u16* retvalue2,
                  u32* retsize, u16* retretries, u32* retflags) {
  // The outputs stay untouched here, so a caller that may pass null has to preset them.
  if (msg == nullptr) return;
  const msg_state_block_t& s = msg->Info.State;
  if (retsource != nullptr) *retsource = s.SourceNoteID;
  if (retvalue1 != nullptr) *retvalue1 = s.wValue1;
  if (retvalue2 != nullptr) *retvalue2 = s.wValue2;
  if (retsize != nullptr) *retsize = s.dwMsgSize;
  if (retretries != nullptr) *retretries = s.wRetriesLeft;
  if (retflags != nullptr) *retflags = s.dwReportFlags;
}
