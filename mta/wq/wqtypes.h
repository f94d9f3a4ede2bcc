// The work-queue library's records in memory: a queue, a message, its data streams, a list of
// messages, one recipient; and the statuses the library answers with.
//
// Statuses: a failure the library finds itself is logged once, where it arises, and returned
// with STS_REPORTED set (compare ERR(status)); statuses of the note databases are passed on
// as they come (the database layer logs its own). Answers a caller tests for are returned
// plain and not logged: WQ_ERR_NO_QUEUE, WQ_ERR_NO_MESSAGES, WQ_ERR_NO_NUMBER and
// ERR_NO_SUCH_ITEM from the finders.
#pragma once

#include "mta/runtime/darray.h"
#include "mta/wq/wqrecords.h"
#include "platform/common/status.h"

// Statuses of the string table.
inline constexpr QSTATUS WQ_ERR_STORE = 13279;         // store item missing or unusable, memory
inline constexpr QSTATUS WQ_ERR_NO_QUEUE = 13280;      // queue database absent, creating not allowed
inline constexpr QSTATUS WQ_ERR_TEMPLATE = 13281;      // the template cannot be opened
inline constexpr QSTATUS WQ_ERR_NO_MESSAGES = 13282;   // a list found no message
inline constexpr QSTATUS WQ_ERR_NO_NUMBER = 13283;     // a number item is absent
inline constexpr QSTATUS WQ_ERR_OPEN_INBOUND = 13294;  // "Error opening inbound work queue"
inline constexpr QSTATUS WQ_ERR_OPEN_OUTBOUND = 13295;  // "Error opening outbound work queue"
inline constexpr QSTATUS WQ_ERR_MEMORY = 13297;         // "Internal memory error"
inline constexpr QSTATUS WQ_ERR_CORRUPT = 13301;        // "Message is invalid/corrupted"
// Returned by the list search callback to stop a full list; not an error.
inline constexpr QSTATUS WQ_SEARCH_FULL = 528;

// String-table ids of the queue databases' names and titles.
inline constexpr QSTATUS WQ_STR_INB_FILE = 13284;
inline constexpr QSTATUS WQ_STR_OUTB_FILE = 13285;
inline constexpr QSTATUS WQ_STR_INB_TEMPLATE = 13286;
inline constexpr QSTATUS WQ_STR_OUTB_TEMPLATE = 13287;
inline constexpr QSTATUS WQ_STR_OUTB_TITLE = 13288;
inline constexpr QSTATUS WQ_STR_INB_TITLE = 13289;

// Memory block types (for diagnosis only).
inline constexpr u16 WQ_MEM_RECIPDATA_COPY = 13291;
inline constexpr u16 WQ_MEM_RECIPLIST_COPY = 13292;
inline constexpr u16 WQ_MEM_NHE_COPY = 13293;
inline constexpr u16 WQ_MEM_PO_COPY = 13294;
inline constexpr u16 WQ_MEM_ATTACHINFO_COPY = 13295;
inline constexpr u16 WQ_MEM_RECIPDATA_LOADED = 13296;
inline constexpr u16 WQ_MEM_RECIPLIST = 13302;
inline constexpr u16 WQ_MEM_RECIPDATA = 13300;
inline constexpr u16 WQ_MEM_LIST_COPIES = 13301;
inline constexpr u16 WQ_MEM_RECIPDATA_CLONE = 13303;
inline constexpr u16 WQ_MEM_STREAM_BUFFER = 13304;
inline constexpr u16 WQ_MEM_BLOCKLIST_COPY = 13305;
inline constexpr u16 WQ_MEM_BLOCKLIST = 13308;
inline constexpr u16 WQ_MEM_PENDING = 13320;
inline constexpr u16 WQ_MEM_MSGLIST = 13321;
inline constexpr u16 WQ_MEM_ITEM_READ = 29681;

// Data stream modes of WQSAppendDataStreamBlock.
inline constexpr u16 WQS_STREAM_APPEND = 2;
inline constexpr u16 WQS_STREAM_CLOSE = 3;    // append, then write the last block and the list
inline constexpr u16 WQS_STREAM_DISCARD = 4;  // drop what was written
// Read states of WQSReadDataStream.
inline constexpr u16 WQS_STREAM_MORE = 2;
inline constexpr u16 WQS_STREAM_END = 3;
// Seek modes of WQSSeekDataStream: set, else add.
inline constexpr u16 WQS_SEEK_SET = 1;
inline constexpr u16 WQS_SEEK_ADD = 2;

// Selection modes of WQCreateMessageList.
inline constexpr u16 WQ_LIST_BY_VIEW = 1;
inline constexpr u16 WQ_LIST_BY_FORMULA = 2;

// A queue database as a task holds it: the database handle and two words that every message
// and list made from the queue carries along.
struct WQQUEUE {
  QDBDatabase hDB;
  u32 dwWord1;
  u32 dwWord2;
};

// One data stream of a message, for writing or for reading.
struct WQSDATASTREAM {
  char szName[48];
  // Writing.
  MEMID hBuffer;     // up to WQS_BLOCK_SIZE bytes; MEMID_NONE when not open for writing
  u32 dwBuffered;    // bytes in the buffer
  u32 dwBlocks;      // blocks written
  u32 dwWritten;     // bytes in the blocks written
  DARRAY* pBlockList;  // the lengths of the blocks written; entry 0 the total
  u32 fClosed;       // closed for writing: its block list is in the note
  // Reading.
  u32 dwTotal;     // bytes of the stream
  u32 dwPos;       // read position
  DARRAY* pLengths;  // private copy of the stored block list; null when not open
  MEMID hBlock;    // bytes of the block read last, MEMID_NONE when none
  u32 dwBlockNo;
  u32 dwBlockStart;  // stream position of its first byte
  u32 dwBlockLength;
};

// An open queue message, private to the task that opened it. Zero it before the first use.
struct WQMSG {
  WQQUEUE Queue;
  QDBNote hNote;  // 0 when the message is not open
  WQSMSGINFO Info;   // WQSMsgInfo with the state block
  // The recipient list being written (WQSRecip<wRecipItems - 1>), without a type word.
  MEMID hRecipList;
  u32 dwRecipListSize;
  // Outbound: WQSNHE and WQSPO being written, or their copies when read; no type word.
  MEMID hNHEList;
  u32 dwNHEListSize;
  MEMID hPOList;
  u32 dwPOListSize;
  DARRAY* pListCopies;  // read: one WQSLISTCOPY per WQSRecip<n>
  DARRAY* pRecipData;   // the recipient records (WQSRECIPDATA)
  u32 fChanged;       // a recipient record was changed
  DARRAY* pAttachInfo;  // WQSAttachInfo when wAttachInfo is set
  char szMsgID[WQ_MSGID_MAX + 1];
  WQSDATASTREAM Streams[WQ_STREAMS];  // WQPreHeader, WQBodyHeader, WQBody
  DARRAY* pPending;                   // inbound: u16 indexes of the recipients still to convert
  u16 wFailedRecips;                 // inbound: recipients failed since the open
  // A message moved here from another queue with its deletion asked for: the source note
  // goes once this message is saved, so that a crash in between loses nothing.
  QDBDatabase hSourceDB;
  QDBNoteId SourceNoteID;
};

// A private copy of one stored recipient list (WQSRecip<n>), without its type word.
struct WQSLISTCOPY {
  MEMID hList;
  u32 dwSize;
};

// The note ids a list selected, in search or view order.
struct WQMSGLIST {
  WQQUEUE Queue;
  MEMID hIds;  // note ids; MEMID_NONE when none were found
  u16 wCount;
  u16 wFree;  // capacity still free
};

// One recipient to append, or one read back. Texts read back point into the message's
// private copies and stay valid until the message is closed.
struct WQSRECIPIENT {
  const char* pAddress;
  u16 wAddressLength;
  const char* pNextHop;  // outbound: the WQSNHE entry
  u16 wNextHopLength;
  const char* pPO;  // outbound: the WQSPO entry
  u16 wPOLength;
  WQSRECIPDATA Data;
};
