// Reading the data streams of an open message, block by block: one block at a time is held in
// memory, checked against the block list (its $FILE record and its object, or in store
// version 3 its item, must hold exactly the listed bytes).
#include <cstring>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace {

const DWORD* lengths_of(const WQSDATASTREAM* s) {
  return reinterpret_cast<const DWORD*>(reinterpret_cast<const BYTE*>(s->pLengths) +
                                        DARRAY_HEADER_SIZE);
}

// Bytes of block k into the stream's block buffer.
STATUS load_block(WQMSG* msg, WQSDATASTREAM* s, DWORD k, DWORD start) {
  const char* where = "WQSReadDataStream()";
  const DWORD length = lengths_of(s)[k + 1];
  DWORD have = 0;
  if (s->hBlock != NULLHANDLE && OSMemGetSize(s->hBlock, &have) == NOERROR && have < length) {
    FreeBlock(&s->hBlock);
  }
  if (s->hBlock == NULLHANDLE && OSMemAlloc(WQ_MEM_ITEM_READ, length, &s->hBlock) != NOERROR) {
    s->hBlock = NULLHANDLE;
    return Fail(WQ_ERR_STORE, where, "no memory for a stream block");
  }
  auto* buffer = static_cast<BYTE*>(OSLockObject(s->hBlock));
  s->dwBlockLength = 0;
  if (msg->Info.dwStoreVersion == WQS_STORE_VERSION3) {
    // Version 3 keeps each block as an item of its own: its name, type word and bytes.
    char name[kItemNameSize];
    BlockName(name, sizeof name, s->szName, k);
    BLOCKID value{};
    DWORD stored = 0;
    STATUS st = QDBItemInfo(msg->hNote, name, nullptr, nullptr, &value, &stored);
    if (st != NOERROR) return Fail(st, where, "a stream block item is missing");
    const auto* p = static_cast<const BYTE*>(OSLockBlock(value));
    if (p == nullptr || stored < 2 || stored - 2 != length) {
      return Fail(WQ_ERR_CORRUPT, where, "a stream block item does not hold its listed length");
    }
    std::memcpy(buffer, p + 2, length);
  } else {
    BLOCKID item{};
    FILEOBJECT rec{};
    STATUS st = FindStreamBlock(msg->hNote, s->szName, k, &item, &rec);
    if (st != NOERROR) return Fail(st, where, "a stream block is missing");
    DWORD size = 0;
    st = QDBDbGetObjectSize(msg->Queue.hDB, rec.ObjectId, &size, nullptr, nullptr);
    if (st != NOERROR) return st;
    if (rec.FileSize != length || size != length) {
      return Fail(WQ_ERR_CORRUPT, where, "a stream block does not hold its listed length");
    }
    st = QDBDbReadObjectInto(msg->Queue.hDB, rec.ObjectId, 0, buffer, length);
    if (st != NOERROR) return st;
  }
  s->dwBlockNo = k;
  s->dwBlockStart = start;
  s->dwBlockLength = length;
  return NOERROR;
}

// Makes the block holding the read position the loaded one.
STATUS locate(WQMSG* msg, WQSDATASTREAM* s) {
  if (s->hBlock != NULLHANDLE && s->dwBlockLength > 0 && s->dwPos >= s->dwBlockStart &&
      s->dwPos - s->dwBlockStart < s->dwBlockLength) {
    return NOERROR;
  }
  const DWORD* lengths = lengths_of(s);
  DWORD start = 0;
  for (DWORD k = 0; k + 1 < s->pLengths->count; ++k) {
    if (s->dwPos - start < lengths[k + 1]) return load_block(msg, s, k, start);
    start += lengths[k + 1];
  }
  return Fail(WQ_ERR_CORRUPT, "WQSReadDataStream()", "the block list ends before the stream");
}

}  // namespace

STATUS WQSOpenDataStream(WQMSG* msg, const char* name, WQSDATASTREAM* stream) {
  const char* where = "WQSOpenDataStream()";
  if (stream == nullptr || name == nullptr || std::strlen(name) >= sizeof stream->szName) {
    return Fail(ERR_BAD_ARGUMENT, where, "no stream, or its name is too long");
  }
  ReleaseStream(stream);
  std::memset(stream, 0, sizeof *stream);
  std::memcpy(stream->szName, name, std::strlen(name));
  if (!IsOpen(msg) || msg->pRecipData == nullptr) {
    return Fail(WQ_ERR_STORE, where, "the message is not open");
  }
  char item[kItemNameSize];
  BlockListName(item, sizeof item, name);
  STATUS st =
      LoadArray(msg->hNote, item, WQ_MEM_BLOCKLIST_COPY, sizeof(DWORD), &stream->pLengths, where);
  if (st == ERR_ITEM_NOT_FOUND) return Fail(WQ_ERR_STORE, where, "the stream has no block list");
  if (st != NOERROR) return st;
  // Entry 0 is the total, the others the blocks' lengths: they must add up to it.
  const DWORD count = stream->pLengths->count;
  const DWORD* lengths = lengths_of(stream);
  std::uint64_t sum = 0;
  bool ok = count >= 1;
  for (DWORD k = 1; ok && k < count; ++k) {
    ok = lengths[k] > 0;
    sum += lengths[k];
  }
  if (!ok || sum != lengths[0]) {
    DestroyArray(&stream->pLengths);
    return Fail(WQ_ERR_CORRUPT, where, "the block lengths do not add up to the stream's length");
  }
  stream->dwTotal = lengths[0];
  stream->dwPos = 0;
  return NOERROR;
}

STATUS WQSCloseDataStream(WQSDATASTREAM* stream) {
  if (stream == nullptr) return NOERROR;
  bool ok = DestroyArray(&stream->pLengths);
  ok = FreeBlock(&stream->hBlock) && ok;
  stream->dwTotal = stream->dwPos = stream->dwBlockLength = 0;
  return ok ? NOERROR : Fail(WQ_ERR_STORE, "WQSCloseDataStream()", "a memory block was refused");
}

DWORD WQSGetDataStreamPos(const WQSDATASTREAM* stream) {
  return stream == nullptr ? 0 : stream->dwPos;
}

void WQSSeekDataStream(WQSDATASTREAM* stream, DWORD value, WORD mode) {
  if (stream == nullptr) return;
  stream->dwPos = mode == WQS_SEEK_SET ? value : stream->dwPos + value;
}

STATUS WQSReadDataStream(WQMSG* msg, WQSDATASTREAM* stream, WORD* retstate, void* buf, DWORD wanted,
                         DWORD* retgot) {
  const char* where = "WQSReadDataStream()";
  *retgot = 0;
  *retstate = WQS_STREAM_END;
  if (!IsOpen(msg) || stream == nullptr || stream->pLengths == nullptr) {
    return Fail(WQ_ERR_STORE, where, "the stream is not open for reading");
  }
  if (buf == nullptr && wanted != 0) return Fail(ERR_BAD_ARGUMENT, where, "no buffer");
  auto* out = static_cast<BYTE*>(buf);
  while (*retgot < wanted && stream->dwPos < stream->dwTotal) {
    STATUS st = locate(msg, stream);
    if (st != NOERROR) return st;
    const auto* block = static_cast<const BYTE*>(OSLockObject(stream->hBlock));
    const DWORD offset = stream->dwPos - stream->dwBlockStart;
    DWORD n = stream->dwBlockLength - offset;
    if (n > wanted - *retgot) n = wanted - *retgot;
    std::memcpy(out + *retgot, block + offset, n);
    *retgot += n;
    stream->dwPos += n;
  }
  *retstate = stream->dwPos < stream->dwTotal ? WQS_STREAM_MORE : WQS_STREAM_END;
  return NOERROR;
}

STATUS WQSReadDataStreamBlock(WQMSG* msg, const WQSDATASTREAM* stream, DWORD block, DWORD* retid) {
  *retid = 0;
  if (!IsOpen(msg) || stream == nullptr) {
    return Fail(ERR_WQ_NOT_OPEN, "WQSReadDataStreamBlock()", "the message is not open");
  }
  BLOCKID item{};
  FILEOBJECT rec{};
  STATUS st = FindStreamBlock(msg->hNote, stream->szName, block, &item, &rec);
  if (st == NOERROR) *retid = rec.ObjectId;
  return st;
}
