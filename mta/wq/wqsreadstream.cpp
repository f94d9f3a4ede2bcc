// Reading the data streams of an open message, block by block: one block at a time is held in
// memory, checked against the block list (its $FILE record and its object, or in store
// version 3 its item, must hold exactly the listed bytes).
#include <cstring>

#include "mta/wq/wq_internal.h"
#include "platform/arena/arena.h"

using namespace wq;

namespace {

// The entries follow the array's header: entry 0 is the stream's total length and entry k + 1 is
// the length of block k.
const u32* lengths_of(const WQSDATASTREAM* s) {
  return reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(s->pLengths) +
                                        DARRAY_HEADER_SIZE);
}

// Bytes of block k into the stream's block buffer.
QSTATUS load_block(WQMSG* msg, WQSDATASTREAM* s, u32 k, u32 start) {
  const char* where = "WQSReadDataStream()";
  const u32 length = lengths_of(s)[k + 1];
  u32 have = 0;
  // The buffer is kept from block to block and replaced only when it is too small. After a block
  // of 4000 bytes, one of 3000 reuses it, while one of 5000 frees it and allocates again.
  if (s->hBlock != MEMID_NONE && OSMemGetSize(s->hBlock, &have) == NOERROR && have < length) {
    FreeBlock(&s->hBlock);
  }
  if (s->hBlock == MEMID_NONE && OSMemAlloc(WQ_MEM_ITEM_READ, length, &s->hBlock) != NOERROR) {
    s->hBlock = MEMID_NONE;
    return Fail(WQ_ERR_STORE, where, "no memory for a stream block");
  }
  auto* buffer = static_cast<u8*>(OSLockObject(s->hBlock));
  // From here the old bytes may be overwritten. A length of 0 marks the buffer as holding no
  // block, so that after a failed load locate() does not take it for the earlier one.
  s->dwBlockLength = 0;
  if (msg->Info.dwStoreVersion == WQS_STORE_VERSION3) {
    // Version 3 keeps each block as an item of its own: its name, type word and bytes.
    char name[kItemNameSize];
    BlockName(name, sizeof name, s->szName, k);
    QDBItemBlock value{};
    u32 stored = 0;
    QSTATUS st = QDBItemInfo(msg->hNote, name, nullptr, nullptr, &value, &stored);
    if (st != NOERROR) return Fail(st, where, "a stream block item is missing");
    const auto* p = static_cast<const u8*>(OSLockBlock(value));
    // The stored size includes the two-byte type word, so a block listed with 1000 bytes must be
    // stored as 1002. Testing for less than 2 first keeps the unsigned subtraction from wrapping.
    if (p == nullptr || stored < 2 || stored - 2 != length) {
      return Fail(WQ_ERR_CORRUPT, where, "a stream block item does not hold its listed length");
    }
    std::memcpy(buffer, p + 2, length);
  } else {
    QDBItemBlock item{};
    QDBFileRecord rec{};
    QSTATUS st = FindStreamBlock(msg->hNote, s->szName, k, &item, &rec);
    if (st != NOERROR) return Fail(st, where, "a stream block is missing");
    if (rec.file_size != length) {
      return Fail(WQ_ERR_CORRUPT, where, "a stream block does not hold its listed length");
    }
    // Its size and its bytes in one read.
    u32 size = 0;
    // The listed length bounds the read, since the buffer is only sure to hold that much. The size
    // returned is checked as well, because the record and the object can disagree.
    st = QDBDbReadObjectUpTo(msg->Queue.hDB, rec.object_id, buffer, length, &size);
    if (st != NOERROR) return st;
    if (size != length) {
      return Fail(WQ_ERR_CORRUPT, where, "a stream block does not hold its listed length");
    }
  }
  // The block's place is recorded only once all its bytes are in the buffer.
  s->dwBlockNo = k;
  s->dwBlockStart = start;
  s->dwBlockLength = length;
  return NOERROR;
}

// Makes the block holding the read position the loaded one.
QSTATUS locate(WQMSG* msg, WQSDATASTREAM* s) {
  // With a block starting at 1000 and 500 bytes long, position 1499 is served from memory and 1500
  // is not. Subtracting the start avoids a sum that could overflow.
  if (s->hBlock != MEMID_NONE && s->dwBlockLength > 0 && s->dwPos >= s->dwBlockStart &&
      s->dwPos - s->dwBlockStart < s->dwBlockLength) {
    return NOERROR;
  }
  const u32* lengths = lengths_of(s);
  u32 start = 0;
  // Blocks may differ in length, so the list is walked from its start. With lengths 1000, 500 and
  // 800, position 1200 skips block 0 and loads block 1 with start 1000. The start never passes the
  // position, so the subtraction cannot wrap.
  for (u32 k = 0; k + 1 < s->pLengths->count; ++k) {
    if (s->dwPos - start < lengths[k + 1]) return load_block(msg, s, k, start);
    start += lengths[k + 1];
  }
  return Fail(WQ_ERR_CORRUPT, "WQSReadDataStream()", "the block list ends before the stream");
}

}  // namespace

QSTATUS WQSOpenDataStream(WQMSG* msg, const char* name, WQSDATASTREAM* stream) {
  const char* where = "WQSOpenDataStream()";
  // A name as long as the field is refused too, because the terminating zero needs a byte. That
  // zero comes from the memset below, not from the copy.
  if (stream == nullptr || name == nullptr || std::strlen(name) >= sizeof stream->szName) {
    return Fail(ERR_BAD_ARGUMENT, where, "no stream, or its name is too long");
  }
  // What the structure held before is released first, so the caller must pass one that is zeroed
  // or was used as a stream, never uninitialized memory.
  ReleaseStream(stream);
  std::memset(stream, 0, sizeof *stream);
  std::memcpy(stream->szName, name, std::strlen(name));
  if (!IsOpen(msg) || msg->pRecipData == nullptr) {
    return Fail(WQ_ERR_STORE, where, "the message is not open");
  }
  char item[kItemNameSize];
  BlockListName(item, sizeof item, name);
  QSTATUS st =
      LoadArray(msg->hNote, item, WQ_MEM_BLOCKLIST_COPY, sizeof(u32), &stream->pLengths, where);
  if (st == ERR_NO_SUCH_ITEM) return Fail(WQ_ERR_STORE, where, "the stream has no block list");
  if (st != NOERROR) return st;
  // Entry 0 is the total, the others the blocks' lengths: they must add up to it.
  const u32 count = stream->pLengths->count;
  const u32* lengths = lengths_of(stream);
  // The sum is 64 bits wide so that a damaged list cannot wrap round to the right total:
  // 0xFFFFFFFF and 2 would add up to 1 in 32 bits.
  std::uint64_t sum = 0;
  // Entry 0 must exist before it is compared. An empty stream is a list of that one entry, holding
  // 0; a block of length 0 is refused.
  bool ok = count >= 1;
  for (u32 k = 1; ok && k < count; ++k) {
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

QSTATUS WQSCloseDataStream(WQSDATASTREAM* stream) {
  if (stream == nullptr) return NOERROR;
  bool ok = DestroyArray(&stream->pLengths);
  // FreeBlock() stands before the && so that it runs even when the list could not be destroyed.
  ok = FreeBlock(&stream->hBlock) && ok;
  stream->dwTotal = stream->dwPos = stream->dwBlockLength = 0;
  return ok ? NOERROR : Fail(WQ_ERR_STORE, "WQSCloseDataStream()", "a memory block was refused");
}

u32 WQSGetDataStreamPos(const WQSDATASTREAM* stream) {
  return stream == nullptr ? 0 : stream->dwPos;
}

void WQSSeekDataStream(WQSDATASTREAM* stream, u32 value, u16 mode) {
  if (stream == nullptr) return;
  // Any mode but WQS_SEEK_SET is relative, in wrapping unsigned arithmetic: adding 0xFFFFFFF6
  // moves back 10 bytes. Nothing is loaded or checked here; a read from a position at or past the
  // end returns no bytes and WQS_STREAM_END.
  stream->dwPos = mode == WQS_SEEK_SET ? value : stream->dwPos + value;
}

QSTATUS WQSReadDataStream(WQMSG* msg, WQSDATASTREAM* stream, u16* retstate, void* buf, u32 wanted,
                         u32* retgot) {
  const char* where = "WQSReadDataStream()";
  *retgot = 0;
  *retstate = WQS_STREAM_END;
  if (!IsOpen(msg) || stream == nullptr || stream->pLengths == nullptr) {
    return Fail(WQ_ERR_STORE, where, "the stream is not open for reading");
  }
  if (buf == nullptr && wanted != 0) return Fail(ERR_BAD_ARGUMENT, where, "no buffer");
  auto* out = static_cast<u8*>(buf);
  // A read may cross blocks. With blocks of 1000 and 500 bytes, 300 bytes wanted at position 900
  // take 100 from the first and 200 from the second. If a later block fails, the bytes already
  // copied stay counted in retgot and the position stays after them.
  while (*retgot < wanted && stream->dwPos < stream->dwTotal) {
    QSTATUS st = locate(msg, stream);
    if (st != NOERROR) return st;
    const auto* block = static_cast<const u8*>(OSLockObject(stream->hBlock));
    const u32 offset = stream->dwPos - stream->dwBlockStart;
    u32 n = stream->dwBlockLength - offset;
    if (n > wanted - *retgot) n = wanted - *retgot;
    std::memcpy(out + *retgot, block + offset, n);
    *retgot += n;
    stream->dwPos += n;
  }
  *retstate = stream->dwPos < stream->dwTotal ? WQS_STREAM_MORE : WQS_STREAM_END;
  return NOERROR;
}

// Gives the object id from the block's $FILE record without reading the object. Only the stream's
// name is used, so neither the block list nor the read position matters; on failure the id is 0.
QSTATUS WQSReadDataStreamBlock(WQMSG* msg, const WQSDATASTREAM* stream, u32 block, u32* retid) {
  *retid = 0;
  if (!IsOpen(msg) || stream == nullptr) {
    return Fail(ERR_WQ_NOT_OPEN, "WQSReadDataStreamBlock()", "the message is not open");
  }
  QDBItemBlock item{};
  QDBFileRecord rec{};
  QSTATUS st = FindStreamBlock(msg->hNote, stream->szName, block, &item, &rec);
  if (st == NOERROR) *retid = rec.object_id;
  return st;
}
