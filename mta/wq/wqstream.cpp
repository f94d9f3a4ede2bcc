// Writing the data streams: bytes are gathered in a buffer of up to 131,072 bytes (it starts
// small and grows with the stream) and every full block becomes a database object with a
// $FILE item named <stream><k>; closing writes the last block and the block list
// WQSDSBArray<stream>.
#include <cstdio>
#include <cstring>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace {

constexpr u32 kZero = 0;
constexpr u32 kFirstBufferSize = 1024;  // a stream buffer's size before it grows: a header stream fits

// True when a $FILE value names a block of the stream: the stream name, then only digits.
bool is_block_of(const void* value, u32 length, const char* stream, u32* retid) {
  QDBFileRecord rec{};
  const char* name = nullptr;
  if (QDBFileObjectDecode(value, length, &rec, &name, nullptr) != NOERROR) return false;
  const std::size_t n = std::strlen(stream);
  if (rec.file_name_length <= n || std::memcmp(name, stream, n) != 0) return false;
  for (std::size_t i = n; i < rec.file_name_length; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  *retid = rec.object_id;
  return true;
}

// Deletes the $FILE items the test picks; their objects are freed when asked (objects this
// message allocated, never stored).
template <typename Test>
QSTATUS remove_file_items(WQMSG* msg, Test test, bool fFreeObjects) {
  QDBItemBlock item{};
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS st = QDBItemInfo(msg->hNote, WQSFileItem, &item, nullptr, &value, &length);
  while (st == NOERROR) {
    const void* v = OSLockBlock(value);
    u32 id = 0;
    if (v != nullptr && test(v, length, &id)) {
      st = QDBItemDeleteByBlock(msg->hNote, item);
      if (st == NOERROR && fFreeObjects) st = QDBNoteDropObject(msg->hNote, id);
      if (st != NOERROR) return st;
    }
    st = QDBItemInfoNext(msg->hNote, item, WQSFileItem, &item, nullptr, &value, &length);
  }
  return st == ERR_NO_SUCH_ITEM ? NOERROR : st;
}

QSTATUS remove_block(WQMSG* msg, const WQSDATASTREAM* s, u32 k) {
  QDBItemBlock item{};
  QDBFileRecord rec{};
  QSTATUS st = FindStreamBlock(msg->hNote, s->szName, k, &item, &rec);
  if (st == NOERROR) st = QDBItemDeleteByBlock(msg->hNote, item);
  if (st == NOERROR) st = QDBNoteDropObject(msg->hNote, rec.object_id);
  return st;
}

QSTATUS append_file_item(WQMSG* msg, const char* stream, u32 k, u32 id, u32 size) {
  char name[kItemNameSize];
  BlockName(name, sizeof name, stream, k);
  QDBFileRecord rec{};
  rec.object_type = QDB_FILE_RECORD_FILE;
  rec.object_id = id;
  rec.host_type = QDB_FILE_HOST_DEFAULT;
  rec.file_size = size;
  TimeNow(&rec.file_created);
  rec.file_modified = rec.file_created;
  u8 value[FileObjectValueSize(kItemNameSize, false)];
  u32 length = 0;
  const u16 n = static_cast<u16>(std::strlen(name));
  QSTATUS st = QDBFileObjectEncode(&rec, name, n, nullptr, value, sizeof value, &length);
  if (st != NOERROR) return Fail(st, "WQSWriteStreamObject()", "the $FILE value cannot be built");
  return QDBItemAppend(msg->hNote, 0, WQSFileItem, QDB_TYPE_OBJECT, value + 2, length - 2);
}

// Block k of a stream from two pieces: an object written in full before its $FILE item is
// appended, so that no item ever names bytes that are not there. The last block of a stream
// (with_note) is written with the message's note, in its store transaction: one transaction
// for a message that fits in one block.
QSTATUS write_block(WQMSG* msg, const WQSDATASTREAM* s, u32 k, const u8* a, u32 alen,
                   const u8* b, u32 blen, bool with_note = false) {
  const QDBDatabase db = msg->Queue.hDB;
  u32 id = 0;
  QSTATUS st = with_note ? QDBNoteCreateObject(msg->hNote, a, alen, b, blen, 0, 0, &id)
                        : QDBDbCreateObject(db, a, alen, b, blen, 0, 0, &id);
  if (st != NOERROR) return st;
  st = append_file_item(msg, s->szName, k, id, alen + blen);
  if (st != NOERROR) {
    if (with_note) {
      QDBNoteDropObject(msg->hNote, id);
    } else {
      QDBDbFreeObject(db, id);
    }
  }
  return st;
}

void truncate_array(DARRAY* a, u32 count) {
  a->free_slots += a->count - count;
  a->count = count;
}

// The buffer grows to what it must hold, up to one block: most streams (a header, a short
// body) never need a whole block, and every byte of a new block is zeroed first.
QSTATUS reserve_buffer(WQSDATASTREAM* s, u32 needed) {
  u32 size = 0;
  if (OSMemGetSize(s->hBuffer, &size) != NOERROR) {
    return Fail(WQ_ERR_STORE, "WQSAppendDataStreamBlock()", "no buffer");
  }
  if (size >= needed) return NOERROR;
  u32 grown = size > 0 ? size : kFirstBufferSize;
  while (grown < needed && grown < WQS_BLOCK_SIZE) grown *= 2;
  if (grown > WQS_BLOCK_SIZE) grown = WQS_BLOCK_SIZE;
  if (OSMemResize(s->hBuffer, grown) != NOERROR) {
    return Fail(WQ_ERR_STORE, "WQSAppendDataStreamBlock()", "no memory for a stream buffer");
  }
  return NOERROR;
}

// Appends bytes to a stream open for writing, all or nothing: the full blocks the bytes make
// are written, and only when every one of them is, the stream takes the bytes. On a failure
// the blocks of this call are removed again and the stream is as it was.
QSTATUS append_bytes(WQMSG* msg, WQSDATASTREAM* s, const u8* data, u32 length) {
  const bool fits = length < WQS_BLOCK_SIZE - s->dwBuffered;
  const u32 rest = fits ? 0 : (length - (WQS_BLOCK_SIZE - s->dwBuffered)) % WQS_BLOCK_SIZE;
  QSTATUS grown = reserve_buffer(s, fits ? s->dwBuffered + length : rest);
  if (grown != NOERROR) return grown;
  auto* buffer = static_cast<u8*>(OSLockObject(s->hBuffer));
  if (buffer == nullptr) return Fail(WQ_ERR_STORE, "WQSAppendDataStreamBlock()", "no buffer");
  if (fits) {
    std::memcpy(buffer + s->dwBuffered, data, length);
    s->dwBuffered += length;
    return NOERROR;
  }
  const u32 head = WQS_BLOCK_SIZE - s->dwBuffered;
  const u32 blocks = 1 + (length - head) / WQS_BLOCK_SIZE;
  const u32 listed = s->pBlockList->count;
  for (u32 i = 0; i < blocks; ++i) {
    if (DAAddEntry(&s->pBlockList, &WQS_BLOCK_SIZE) == 0) {
      if (s->pBlockList != nullptr) truncate_array(s->pBlockList, listed);
      return Fail(WQ_ERR_STORE, "WQSAppendDataStreamBlock()", "the block list cannot grow");
    }
  }
  // The first block is what the buffer holds and the head of the data; the buffer keeps its
  // bytes until the very end, so that a failure can leave it as it was.
  QSTATUS st = write_block(msg, s, s->dwBlocks, buffer, s->dwBuffered, data, head);
  u32 done = 0;
  while (st == NOERROR && ++done < blocks) {
    st = write_block(msg, s, s->dwBlocks + done, data + head + (done - 1) * WQS_BLOCK_SIZE,
                     WQS_BLOCK_SIZE, nullptr, 0);
  }
  if (st != NOERROR) {
    for (u32 k = 0; k < done; ++k) remove_block(msg, s, s->dwBlocks + k);
    truncate_array(s->pBlockList, listed);
    return st;
  }
  std::memcpy(buffer, data + (length - rest), rest);
  s->dwBuffered = rest;
  s->dwBlocks += blocks;
  s->dwWritten += blocks * WQS_BLOCK_SIZE;
  return NOERROR;
}

// Writes the last block and the block list; the stream then holds no memory.
QSTATUS close_stream(WQMSG* msg, WQSDATASTREAM* s) {
  if (s->dwBuffered > 0) {
    const u32 listed = s->pBlockList->count;
    if (DAAddEntry(&s->pBlockList, &s->dwBuffered) == 0) {
      if (s->pBlockList != nullptr) truncate_array(s->pBlockList, listed);
      return Fail(WQ_ERR_STORE, "WQSAppendDataStreamBlock()", "the block list cannot grow");
    }
    const auto* buffer = static_cast<const u8*>(OSLockObject(s->hBuffer));
    QSTATUS st = write_block(msg, s, s->dwBlocks, buffer, s->dwBuffered, nullptr, 0, true);
    if (st != NOERROR) {
      truncate_array(s->pBlockList, listed);
      return st;
    }
    s->dwBlocks += 1;
    s->dwWritten += s->dwBuffered;
    s->dwBuffered = 0;
  }
  DASetEntry(s->pBlockList, 0, &s->dwWritten);
  char name[kItemNameSize];
  BlockListName(name, sizeof name, s->szName);
  QSTATUS st = DeleteItem(msg->hNote, name);
  if (st == NOERROR) {
    st = WQSWriteArrayItem(msg->hNote, s->pBlockList, name, sizeof name, WQS_FORMAT_BLOCKLIST,
                           sizeof WQS_FORMAT_BLOCKLIST - 1);
  }
  if (st != NOERROR) return st;  // the blocks stay: closing again writes only the list
  msg->Info.State.dwMsgSize += s->dwWritten;
  FreeBlock(&s->hBuffer);
  DestroyArray(&s->pBlockList);
  s->fClosed = 1;
  return NOERROR;
}

}  // namespace

namespace wq {

QSTATUS FindStreamBlock(QDBNote note, const char* stream, u32 k, QDBItemBlock* retitem,
                       QDBFileRecord* retrec) {
  char name[kItemNameSize];
  BlockName(name, sizeof name, stream, k);
  const u16 n = static_cast<u16>(std::strlen(name));
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS st = QDBItemInfo(note, WQSFileItem, retitem, nullptr, &value, &length);
  while (st == NOERROR) {
    const void* v = OSLockBlock(value);
    if (v != nullptr && QDBFileObjectNameIs(v, length, name, n)) {
      return QDBFileObjectDecode(v, length, retrec, nullptr, nullptr);
    }
    st = QDBItemInfoNext(note, *retitem, WQSFileItem, retitem, nullptr, &value, &length);
  }
  return st;
}

QSTATUS RemoveStreamBlocks(WQMSG* msg, const char* stream, bool fFreeObjects) {
  char name[kItemNameSize];
  BlockListName(name, sizeof name, stream);
  QSTATUS st = DeleteItem(msg->hNote, name);
  if (st != NOERROR) return st;
  auto test = [&](const void* v, u32 length, u32* id) {
    return is_block_of(v, length, stream, id);
  };
  return remove_file_items(msg, test, fFreeObjects);
}

QSTATUS StoredStreamTotal(QDBNote note, const char* stream, u32* rettotal) {
  *rettotal = 0;
  char name[kItemNameSize];
  BlockListName(name, sizeof name, stream);
  QDBItemBlock value{};
  u32 length = 0;
  u16 type = 0;
  QSTATUS st = QDBItemInfo(note, name, nullptr, &type, &value, &length);
  if (st == ERR_NO_SUCH_ITEM) return NOERROR;
  if (st != NOERROR) return st;
  const auto* p = static_cast<const u8*>(OSLockBlock(value));
  const u32 need = WQS_USERDATA_PREFIX + DARRAY_HEADER_SIZE + sizeof(u32);
  const char* what = "a block list does not fit its item";
  if (p == nullptr || type != QDB_TYPE_USER_DATA || length < need) {
    return Fail(WQ_ERR_CORRUPT, "WQSCloseAndSaveMsg()", what);
  }
  const auto* list = reinterpret_cast<const DARRAY*>(p + WQS_USERDATA_PREFIX);
  if (!DAIsValid(list, length - WQS_USERDATA_PREFIX) || list->entry_size != sizeof(u32) ||
      list->count == 0) {
    return Fail(WQ_ERR_CORRUPT, "WQSCloseAndSaveMsg()", what);
  }
  std::memcpy(rettotal, p + WQS_USERDATA_PREFIX + DARRAY_HEADER_SIZE, sizeof *rettotal);
  return NOERROR;
}

}  // namespace wq

QSTATUS WQSInitDataStream(WQMSG* msg, const char* name, WQSDATASTREAM* stream) {
  const char* where = "WQSInitDataStream()";
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  if (stream == nullptr || name == nullptr || *name == 0 ||
      std::strlen(name) >= sizeof stream->szName) {
    return Fail(ERR_BAD_ARGUMENT, where, "no stream, or its name is empty or too long");
  }
  ReleaseStream(stream);
  std::memset(stream, 0, sizeof *stream);
  std::memcpy(stream->szName, name, std::strlen(name) + 1);  // its length checked above
  // A stream written again must not leave a block of its earlier self behind.
  QSTATUS st = RemoveStreamBlocks(msg, name, false);
  if (st != NOERROR) return st;
  if (OSMemAlloc(WQ_MEM_STREAM_BUFFER, kFirstBufferSize, &stream->hBuffer) != NOERROR) {
    stream->hBuffer = MEMID_NONE;
    return Fail(WQ_ERR_STORE, where, "no memory for a stream buffer");
  }
  stream->pBlockList = DACreate(WQ_MEM_BLOCKLIST, sizeof(u32), 2);
  if (stream->pBlockList == nullptr || DAAddEntry(&stream->pBlockList, &kZero) == 0) {
    ReleaseStream(stream);
    return Fail(WQ_ERR_STORE, where, "no memory for a block list");
  }
  return NOERROR;
}

QSTATUS WQSAppendDataStreamBlock(WQMSG* msg, WQSDATASTREAM* stream, u16 mode, const void* data,
                                u32 length) {
  const char* where = "WQSAppendDataStreamBlock()";
  if (!IsOpen(msg)) return Fail(ERR_WQ_NOT_OPEN, where, "the message is not open");
  if (stream == nullptr || (data == nullptr && length != 0)) {
    return Fail(ERR_BAD_ARGUMENT, where, "no stream or no data");
  }
  if (mode == WQS_STREAM_DISCARD) {
    if (stream->szName[0] == 0) return NOERROR;
    const bool written = stream->hBuffer != MEMID_NONE || stream->fClosed != 0;
    QSTATUS st = written ? RemoveStreamBlocks(msg, stream->szName, true) : NOERROR;
    ReleaseStream(stream);
    stream->dwBuffered = stream->dwBlocks = stream->dwWritten = 0;
    stream->fClosed = 0;
    return st;
  }
  if (mode != WQS_STREAM_APPEND && mode != WQS_STREAM_CLOSE) {
    return Fail(ERR_WQ_STREAM_MODE, where, "the mode is neither append, close nor discard");
  }
  if (mode == WQS_STREAM_CLOSE && stream->fClosed && length == 0) return NOERROR;
  if (stream->hBuffer == MEMID_NONE || stream->pBlockList == nullptr) {
    return Fail(ERR_WQ_STREAM_STATE, where, "the stream is not open for writing");
  }
  if (std::uint64_t{stream->dwWritten} + stream->dwBuffered + length > 0xFFFFFFFFull) {
    return Fail(ERR_WQ_STREAM_TOO_LONG, where, "the stream would pass 4 GB");
  }
  QSTATUS st =
      length > 0 ? append_bytes(msg, stream, static_cast<const u8*>(data), length) : NOERROR;
  if (st == NOERROR && mode == WQS_STREAM_CLOSE) st = close_stream(msg, stream);
  return st;
}

QSTATUS WQSDeleteDataStream(WQMSG* msg, const char* name) {
  if (!IsOpen(msg))
    return Fail(ERR_WQ_NOT_OPEN, "WQSDeleteDataStream()", "the message is not open");
  if (name == nullptr || *name == 0) {
    return Fail(ERR_BAD_ARGUMENT, "WQSDeleteDataStream()", "no stream name");
  }
  return RemoveStreamBlocks(msg, name, false);
}

QSTATUS WQSWriteStreamObject(WQMSG* msg, WQSDATASTREAM* stream, u32 size, u32* retid) {
  if (!IsOpen(msg))
    return Fail(ERR_WQ_NOT_OPEN, "WQSWriteStreamObject()", "the message is not open");
  *retid = 0;
  u32 id = 0;
  QSTATUS st = QDBDbAllocObject(msg->Queue.hDB, size, 0, 0, &id);
  if (st != NOERROR) return st;
  st = append_file_item(msg, stream->szName, stream->dwBlocks, id, size);
  if (st != NOERROR) {
    QDBDbFreeObject(msg->Queue.hDB, id);
    return st;
  }
  *retid = id;
  return NOERROR;
}

QSTATUS WQSFindFileObject(const void* value, u32 length, const char* name, u32* retid) {
  if (retid == nullptr || name == nullptr) {
    return Fail(ERR_BAD_ARGUMENT, "WQSFindFileObject()", "no name or result");
  }
  *retid = 0;
  QDBFileRecord rec{};
  const u16 n = static_cast<u16>(strnlen(name, QDB_MAX_ITEM_NAME));
  if (value != nullptr && QDBFileObjectNameIs(value, length, name, n) &&
      QDBFileObjectDecode(value, length, &rec, nullptr, nullptr) == NOERROR) {
    *retid = rec.object_id;
  }
  return NOERROR;
}
