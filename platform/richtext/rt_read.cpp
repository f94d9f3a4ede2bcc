// Walking a record stream held in memory.
#include <limits>

#include "platform/richtext/rt_internal.h"

using namespace richtext;

namespace {

// Walks a block of records in memory one at a time, without copying their bytes. RTReaderInit must
// come first; RTReadRecord then decodes, checks and steps over one record per call, and
// RTUnreadRecord can take back the latest one. Any bad record ends in this helper, which stores
// the status, offset and reason, so that later reads return the same status and RTReaderError can
// describe it.
RTSTATUS Stop(RTREADER* reader, RTSTATUS status, u32 offset, const char* reason) {
  reader->status = status;
  reader->error_offset = offset;
  reader->error_reason = reason;
  reader->held = false;
  return status;
}

}  // namespace

RTSTATUS RTReaderInit(RTREADER* reader, const void* data, u32 size, u32 flags) {
  if (reader == nullptr || (data == nullptr && size > 0)) return RT_FAILURE;
  *reader = RTREADER{};
  reader->data = static_cast<const u8*>(data);
  reader->size = size;
  // An item value starts with a two-byte type word, so its records begin at offset 2. Reported
  // offsets still count from the start of data.
  if ((flags & RT_READ_ITEM_VALUE) != 0) {
    if (size < 2 || Get16(reader->data) != RT_ITEM_TYPE_WORD) {
      return Stop(reader, RT_INVALID_DATA, 0, "item value without the rich-text type word");
    }
    reader->pos = 2;
  }
  return RT_OK;
}

RTSTATUS RTReadRecord(RTREADER* reader, RTRECORD* out, bool* end) {
  if (reader == nullptr || out == nullptr || end == nullptr) return RT_FAILURE;
  *end = false;
  // A failed reader does not move again, because the start of the next record can't be known after
  // a bad length.
  if (reader->status != RT_OK) return reader->status;
  // The end is reported as RT_OK with end set and out untouched; a record can no longer be unread
  // after that.
  if (reader->pos >= reader->size) {
    *end = true;
    reader->held = false;
    return RT_OK;
  }
  const u32 pos = reader->pos;
  const u32 left = reader->size - pos;
  RTHEADER h{};
  const RTSTATUS st = RTDecodeHeader(reader->data + pos, left, left, &h);
  if (st == RT_TRUNCATED) return Stop(reader, st, pos, "record runs past the end of the input");
  if (st != RT_OK) return Stop(reader, st, pos, "record length below its header size");
  RTRECORD r{h.signature, h.header_size, h.length, h.length, pos, reader->data + pos};
  const char* reason = nullptr;
  if (RTCheckRecord(r, &reason) != RT_OK) return Stop(reader, RT_INVALID_DATA, pos, reason);
  // The pad byte after an odd end; a stream may end without it.
  if (((pos + r.length) & 1) != 0 && r.length < left) r.step = r.length + 1;
  reader->last = pos;
  reader->held = true;
  reader->pos = pos + r.step;
  *out = r;
  return RT_OK;
}

// Goes back one record only; a second call without a read between fails, since just the last
// offset is kept.
RTSTATUS RTUnreadRecord(RTREADER* reader) {
  if (reader == nullptr || !reader->held) return RT_FAILURE;
  reader->pos = reader->last;
  reader->held = false;
  return RT_OK;
}

std::string RTReaderError(const RTREADER& reader) {
  if (reader.status == RT_OK || reader.error_reason == nullptr) return "";
  return "offset " + std::to_string(reader.error_offset) + ": " + reader.error_reason;
}
