// The message information (WQSMsgInfo) with its state block, and WQSMsgSize.
#include <cstring>

#include "mta/wq/wq_internal.h"

using namespace wq;

void wq::SetInfoHead(WQSMSGINFO* info) {
  info->bHeadLength = static_cast<BYTE>(WQS_USERDATA_HEAD);
  std::memset(info->szFormat, 0, sizeof info->szFormat);
  std::memcpy(info->szFormat, WQS_FORMAT_MSGINFO, sizeof WQS_FORMAT_MSGINFO - 1);
}

void WQSSetMsgStateBlock(WQMSG* msg, const msg_state_block_t* state) {
  if (msg != nullptr && state != nullptr) msg->Info.State = *state;
}

void WQSGetMsgStateBlock(WQMSG* msg, msg_state_block_t** retstate) {
  if (retstate != nullptr) *retstate = msg == nullptr ? nullptr : &msg->Info.State;
}

STATUS WQSWriteMsgInfo(WQMSG* msg) {
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, "WQSWriteMsgInfo()", "the message is not open");
  WQSMSGINFO image = msg->Info;
  SetInfoHead(&image);
  image.State.NoteID = NOTEID_NONE;  // known in memory only
  BYTE value[WQS_MSGINFO_SIZE];
  DWORD length = WQS_MSGINFO_SIZE;
  if (image.dwStoreVersion == WQS_STORE_VERSION3) {
    // Version 3 has no version word: the head, then everything from the store type on.
    constexpr std::size_t kHead = offsetof(WQSMSGINFO, dwStoreVersion);
    constexpr std::size_t kRest = WQS_MSGINFO_SIZE - offsetof(WQSMSGINFO, wStoreType);
    const auto* from = reinterpret_cast<const BYTE*>(&image);
    std::memcpy(value, from, kHead);
    std::memcpy(value + kHead, from + offsetof(WQSMSGINFO, wStoreType), kRest);
    length = WQS_MSGINFO3_SIZE;
  } else {
    std::memcpy(value, &image, WQS_MSGINFO_SIZE);
  }
  STATUS st = DeleteItem(msg->hNote, WQSMsgInfo);
  // The value holds the head (length byte and format name) itself.
  if (st == NOERROR) st = QDBItemAppend(msg->hNote, 0, WQSMsgInfo, TYPE_USERDATA, value, length);
  const double size = msg->Info.State.dwMsgSize;
  if (st == NOERROR) st = QDBItemSetNumber(msg->hNote, WQSMsgSize, &size);
  return st;
}

void WQSetMsgStateInfo(WQMSG* msg, NOTEID source, WORD value1, WORD value2, DWORD size,
                       WORD retriesLeft, DWORD reportFlags) {
  if (msg == nullptr) return;
  msg_state_block_t& s = msg->Info.State;
  s.SourceNoteID = source;
  s.wValue1 = value1;
  s.wValue2 = value2;
  s.dwMsgSize = size;
  s.wRetriesLeft = retriesLeft;
  s.dwReportFlags = reportFlags;
}

void WQGetMsgInfo(const WQMSG* msg, NOTEID* retsource, WORD* retvalue1, WORD* retvalue2,
                  DWORD* retsize, WORD* retretries, DWORD* retflags) {
  if (msg == nullptr) return;
  const msg_state_block_t& s = msg->Info.State;
  if (retsource != nullptr) *retsource = s.SourceNoteID;
  if (retvalue1 != nullptr) *retvalue1 = s.wValue1;
  if (retvalue2 != nullptr) *retvalue2 = s.wValue2;
  if (retsize != nullptr) *retsize = s.dwMsgSize;
  if (retretries != nullptr) *retretries = s.wRetriesLeft;
  if (retflags != nullptr) *retflags = s.dwReportFlags;
}
