// outxlat's memory, its hash table and the item helpers on the note being converted.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "mta/och/och.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/smls.h"

// Sets up and tears down the task's state, hands out private memory, keeps a chained hash table
// from text keys to 16-bit values, and reads and writes items of a note. OCMemInit hangs the state
// on the context's user data and OCMemTerm takes it off again. Adding and querying both pick the
// bucket with OCDefaultHash over the table's bucket count, so that count must not change while
// entries are stored.
QSTATUS OCMemInit(i32 ctx, OCTaskState** ts) {
  *ts = nullptr;
  MTASetCTXTaskType(ctx, OC_TASK_TYPE);
  void* block = MTAMallocGSM(sizeof(OCTaskState), ctx, GSM_FLAGS_SHARED);
  void* config = MTAMallocGSM(sizeof(MTACFDATA), ctx, GSM_FLAGS_PRIVATE);
  // Either request can fail alone, so the block that was obtained is given back; *ts stays null
  // for the caller.
  if (block == nullptr || config == nullptr) {
    if (block != nullptr) MTAFreeGSM(block, ctx);
    if (config != nullptr) MTAFreeGSM(config, ctx);
    SMLSTraceText(OC_TRACE_FLAGS, ctx, "OCMemAlloc");
    return ERR_OC_GSM_ALLOC;
  }
  auto* state = new (block) OCTaskState();
  std::memset(config, 0, sizeof(MTACFDATA));
  state->config = static_cast<MTACFDATA*>(config);
  state->ctx = ctx;
  MTASetCTXUserData(ctx, state);
  *ts = state;
  return NOERROR;
}

QSTATUS OCMemTerm(OCTaskState* ts) {
  if (ts == nullptr) return NOERROR;
  // The context number is copied out first, because the state holding it is destroyed before its
  // last uses.
  const i32 ctx = ts->ctx;
  MTAFreeGSM(ts->config, ctx);
  // The state was built by placement new in a GSM block, so the destructor is called by hand and
  // the block is freed separately; a plain delete would go to the wrong allocator.
  ts->~OCTaskState();
  MTASetCTXUserData(ctx, nullptr);
  if (MTAFreeGSM(ts, ctx) == 0) {
    SMLSTraceText(OC_TRACE_FLAGS, ctx, "MTAFreeGSM");
    return ERR_OC_GSM_FREE;
  }
  return NOERROR;
}

// Returns null only when OCMTAStatusUpdate reports something other than NOERROR; a shortage alone
// keeps the loop going without limit.
void* OCMemAlloc(OCTaskState* ts, u16 tag, u32 size) {
  for (u32 tries = 0;;) {
    MTASetCTXTaskType(ts->ctx, tag);
    void* p = MTAMallocGSM(size, ts->ctx, GSM_FLAGS_PRIVATE);
    if (p != nullptr) return p;
    // Memory runs short: wait for it rather than fail the note, unless the task must quit.
    if (OCMTAStatusUpdate(ts) != NOERROR) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // 120 waits of 500 ms make about a minute, so the warning comes once a minute instead of twice
    // a second.
    if (++tries % 120 == 0) {
      SMLSQuickLog(SMLS_WARNING, SMLS_LEVEL_NORMAL, ts->ctx, 0, OC_MSG_WAITING_MEMORY);
      SMLSSetStatus(ts->ctx, "", OC_MSG_WAITING_MEMORY);
    }
  }
}

QSTATUS OCMemFree(OCTaskState* ts, void* block) {
  if (MTAFreeGSM(block, ts->ctx) == 0) {
    SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "MTAFreeGSM");
    return ERR_OC_GSM_FREE;
  }
  return NOERROR;
}

// Adds the bytes as signed values, wrapping modulo 2^32: "AB" gives 65 + 66 = 131, bucket 1 of 10,
// while a byte 0xE9 adds -23. Order does not count, so "BA" shares that bucket. Zero buckets give
// 0 rather than a division by zero.
u32 OCDefaultHash(const char* key, u32 length, u32 buckets) {
  u32 sum = 0;
  for (u32 i = 0; i < length; ++i) sum += static_cast<u32>(static_cast<i32>(static_cast<signed char>(key[i])));
  return buckets == 0 ? 0 : sum % buckets;
}

QSTATUS OCCreateHashTable(u32 count, OCHashTable** table) {
  auto* t = new (std::nothrow) OCHashTable;
  if (t == nullptr) return ERR_OC_GSM_ALLOC;
  t->buckets.assign(count, nullptr);
  *table = t;
  return NOERROR;
}

QSTATUS OCDestroyHashTable(OCHashTable* table) {
  delete table;
  return NOERROR;
}

QSTATUS OCAddHashTable(OCHashTable* table, const std::string& key, u16 data) {
  auto* e = new (std::nothrow) OCHashEntry;
  if (e == nullptr) return ERR_OC_GSM_ALLOC;
  e->key = key;
  e->data = data;
  const u32 b = OCDefaultHash(key.data(), static_cast<u32>(key.size()),
                              static_cast<u32>(table->buckets.size()));
  // The new entry becomes the head of its chain and duplicates are not looked for, so a query
  // finds the one added last.
  e->next = table->buckets[b];
  table->buckets[b] = e;
  return NOERROR;
}

// A null or bucketless table counts as a miss, and *data is written only on a hit.
bool OCQueryHashTable(const OCHashTable* table, const std::string& key, u16* data) {
  if (table == nullptr || table->buckets.empty()) return false;
  const u32 b = OCDefaultHash(key.data(), static_cast<u32>(key.size()),
                              static_cast<u32>(table->buckets.size()));
  for (const OCHashEntry* e = table->buckets[b]; e != nullptr; e = e->next) {
    if (e->key == key) {
      *data = e->data;
      return true;
    }
  }
  return false;
}

QSTATUS OCClearHashTable(OCHashTable* table) {
  if (table == nullptr) return NOERROR;
  // The loop holds a reference to the bucket's head, so each bucket ends null and the table can be
  // filled again with the same bucket count.
  for (OCHashEntry*& head : table->buckets) {
    while (head != nullptr) {
      OCHashEntry* next = head->next;
      delete head;
      head = next;
    }
  }
  return NOERROR;
}

bool OCNoteItemPresent(OCTaskState* ts, const char* name) {
  return QDBItemIsPresent(ts->msg.noteHandle, name) != FALSE;
}

std::string OCGetItemText(OCTaskState* ts, const char* name, std::size_t size) {
  std::string buf(size + 1, '\0');
  u32 length = 0;
  // A failed read, whatever its cause, comes back as empty text, so callers cannot tell it from an
  // empty item.
  if (QDBItemGetText(ts->msg.noteHandle, name, buf.data(), static_cast<u32>(buf.size()),
                     &length) != NOERROR) {
    return std::string();
  }
  buf.resize(length);
  return buf;
}

QSTATUS OCNoteNumberItemUpdate(OCTaskState* ts, const char* name, double value) {
  QDBNote note = ts->msg.noteHandle;
  if (QDBItemIsPresent(note, name) != FALSE) {
    QSTATUS s = QDBItemDelete(note, name);
    if (s != NOERROR) return SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "QDBItemDelete"), s;
  }
  // The old item is already gone here: if this call fails, the open note is left without the item.
  QSTATUS s = QDBItemSetNumber(note, name, &value);
  if (s != NOERROR) SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "QDBItemSetNumber");
  return s;
}

// The list is emptied first, so an early failure leaves no old entries; a failure part-way keeps
// those read so far.
QSTATUS OCReadTextList(QDBNote note, const char* name, std::vector<std::string>* entries) {
  entries->clear();
  u16 type = 0;
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS s = QDBItemInfo(note, name, nullptr, &type, &value, &length);
  if (s != NOERROR) return s;
  // Mail submitted by the platform writes some header items as plain text: one entry.
  if (type != QDB_TYPE_TEXT_LIST && type != QDB_TYPE_TEXT) {
    return static_cast<QSTATUS>(ERR_OC_ITEM_TYPE | OC_MSG_FAILURE);
  }
  // Read in place (the value starts with its type word): no copy through a buffer per entry.
  const auto* bytes = static_cast<const char*>(OSLockBlock(value));
  // The length test also keeps the subtraction below from wrapping: a length of 1 minus 2 would be
  // a huge unsigned number.
  if (bytes == nullptr || length < sizeof(u16)) return ERR_ITEM_VALUE;
  if (type == QDB_TYPE_TEXT) {
    // An entry is cut as a text list's entry would be.
    entries->emplace_back(bytes + sizeof(u16), std::min<u32>(length - sizeof(u16), 65535));
    return NOERROR;
  }
  u16 count = 0;
  s = ListEntryCount(bytes, TRUE, length, &count);
  if (s != NOERROR) return s;
  entries->reserve(count);
  for (u16 i = 0; i < count; ++i) {
    const char* text = nullptr;
    u16 size = 0;
    s = ListGetText(bytes, TRUE, length, i, &text, &size);
    if (s != NOERROR) return s;
    entries->emplace_back(text, size);
  }
  return NOERROR;
}
