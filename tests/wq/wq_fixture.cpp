/*
 * Builds, reads back and alters queue messages for the tests, on databases that the fixture opens
 * before each test and closes after it. Messages are written through the queue's own writer calls
 * and read through its store readers, while the inspection helpers go below these and open the
 * note directly in the database. Those helpers open and close the note on each call, so they see
 * what has been stored and not the pending changes of a message still being written. The functions
 * that alter a note work on an open handle, and their edits last only once ChangeNote has updated
 * it.
 */
#include "tests/wq/wq_fixture.h"

#include <cstring>

#include "platform/console/console.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"

namespace wqtest {

// A linear congruential generator whose unsigned arithmetic wraps by definition, so equal
// arguments give equal bytes on each run. Bits 16 to 23 are used because the lowest bits of such a
// generator repeat after very few steps.
std::string Bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

std::string Address(int i, std::size_t width) {
  std::string a = "rcpt" + std::to_string(i) + "@example.net";
  if (a.size() < width) a.insert(4, width - a.size(), 'x');
  return a;
}

// A failed assertion leaves only this function; the caller carries on with the recipients added so
// far.
void AddRecipients(WQMSG* msg, const MsgShape& shape) {
  for (int i = 0; i < shape.recipients; ++i) {
    const std::string a = Address(i, shape.addressWidth);
    // Seven next hops are shared in turn, so recipients 0 and 7 both get hop0. This gives larger
    // messages several recipients per hop.
    const std::string hop = "hop" + std::to_string(i % 7) + ".example.net";
    const std::string po = "po" + std::to_string(i);
    if (shape.storeType == WQS_STORE_OUTBOUND) {
      ASSERT_EQ(WQOutbAppendRecipientsList(msg, a.data(), static_cast<u16>(a.size()), hop.data(),
                                           static_cast<u16>(hop.size()), po.data(),
                                           static_cast<u16>(po.size()), 2, 0),
                NOERROR);
      if (shape.recipientState != 0) {
        // Entry i is the recipient just appended only if the message had none at the start. With
        // earlier recipients this would overwrite the status of another one.
        auto* data = static_cast<WQSRECIPDATA*>(DAGetEntry(msg->pRecipData, static_cast<u16>(i)));
        data->dwStatus = shape.recipientState;
      }
    } else {
      WQSRECIPIENT r{};
      r.pAddress = a.data();
      r.wAddressLength = static_cast<u16>(a.size());
      // The index is kept as the value, so a test can tell which recipient it has read back.
      r.Data.dwValue = static_cast<u32>(i);
      r.Data.dwStatus = shape.recipientState != 0 ? shape.recipientState : WQ_STATUS_INB_PENDING;
      ASSERT_EQ(WQSAppendRecipient(msg, &r), NOERROR);
    }
  }
}

namespace {

// Appends in order, the last piece taking the remainder: 2500 bytes in pieces of 1000 go in as
// 1000, 1000 and 500. Empty text appends nothing. The piece size must not be 0, since the loop
// would then never advance.
void append_pieces(WQMSG* msg, int k, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    ASSERT_EQ(WQSAppendDataStreamBlock(msg, &msg->Streams[k], WQS_STREAM_APPEND, bytes.data() + at,
                                       static_cast<u32>(n)),
              NOERROR);
  }
}

}  // namespace

// Fills the message between create and close, and reads the note id after the close. The checks
// here are not fatal, so an id is returned even when a step has failed.
QDBNoteId SaveMessage(const WQQUEUE& q, const MsgShape& shape, WQMSG* saved) {
  WQMSG msg{};
  const u32 originator =
      shape.storeType == WQS_STORE_OUTBOUND ? WQ_ORIGINATOR_OUTXLAT : WQ_ORIGINATOR_SMTP;
  EXPECT_EQ(WQCreateMessage(&q, shape.storeType, originator, shape.status, &msg), NOERROR);
  WQSetMsgStateInfo(&msg, 77, 5, 6, 0, shape.retries, WQ_REPORT_DELIVERY);
  AddRecipients(&msg, shape);
  EXPECT_EQ(WQOutbAddFromItem(&msg, shape.from.data(), static_cast<u32>(shape.from.size())),
            NOERROR);
  append_pieces(&msg, WQ_PREHEADER, shape.preheader, shape.piece);
  append_pieces(&msg, WQ_BODYHEADER, shape.header, shape.piece);
  append_pieces(&msg, WQ_BODY, shape.body, shape.piece);
  EXPECT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
  EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
  if (saved != nullptr) *saved = msg;
  return msg.Info.State.NoteID;
}

// Only the queue is filled in. That is enough for WQSOpenMsg, which is given the note id; the list
// holds no entries to walk.
WQMSGLIST ListOf(const WQQUEUE& q) {
  WQMSGLIST list{};
  list.Queue = q;
  return list;
}

std::string ReadStream(WQMSG* msg, int k, u32 chunk, std::vector<u16>* states) {
  std::string out;
  std::string buf(chunk, '\0');
  // The bound stops a stream that never reports its end; reaching it does not fail the test by
  // itself, but the text returned will be wrong.
  for (int guard = 0; guard < 10000000; ++guard) {
    u16 state = 0;
    u32 got = 0;
    QSTATUS st = WQSReadDataStream(msg, &msg->Streams[k], &state, buf.data(), chunk, &got);
    EXPECT_EQ(st, NOERROR);
    if (st != NOERROR) break;
    // Appended before the state is looked at, because the read that reports the end can still
    // deliver bytes. Only the first `got` bytes of the buffer belong to this read.
    out.append(buf.data(), got);
    if (states != nullptr) states->push_back(state);
    if (state == WQS_STREAM_END) break;
  }
  return out;
}

std::vector<std::string> ReadMessage(const WQQUEUE& q, QDBNoteId id, u32 chunk) {
  WQMSG msg{};
  WQMSGLIST list = ListOf(q);
  std::vector<std::string> out;
  EXPECT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
  // The order must match the stream indexes, since k picks both the name and the slot. Callers
  // rely on it too: 0 is the preheader, 1 the header, 2 the body.
  const char* names[] = {WQPreHeader, WQBodyHeader, WQBody};
  for (int k = 0; k < WQ_STREAMS; ++k) {
    EXPECT_EQ(WQSOpenDataStream(&msg, names[k], &msg.Streams[k]), NOERROR);
    out.push_back(ReadStream(&msg, k, chunk));
  }
  EXPECT_EQ(WQSCloseMsg(&msg), NOERROR);
  return out;
}

std::vector<QDBNoteId> Select(const WQQUEUE& q, const char* formula) {
  WQMSGLIST list{};
  u16 count = 0;
  std::vector<QDBNoteId> ids;
  QSTATUS st = WQCreateMessageList(&q, 0xFFFF, WQ_LIST_BY_FORMULA, formula, &list, &count);
  EXPECT_TRUE(st == NOERROR || st == WQ_ERR_NO_MESSAGES) << st;
  // The ids are copied out before the list is freed. When nothing matches, count stays 0 and the
  // loop is skipped.
  for (u16 i = 0; i < count; ++i) ids.push_back(WQGetMessageListEntry(&list, i));
  WQFreeMessageList(&list);
  return ids;
}

long NoteStatus(const WQQUEUE& q, QDBNoteId id) {
  QDBNote note = 0;
  if (QDBNoteOpen(q.hDB, id, 0, &note) != NOERROR) return -1;
  i32 value = -1;
  // The value is set again on failure, so the result does not depend on what the failed call left
  // in it.
  if (QDBItemGetLong(note, WQMsgStatus, &value) != NOERROR) value = -1;
  QDBNoteClose(note);
  return value;
}

bool NoteExists(const WQQUEUE& q, QDBNoteId id) {
  QDBNote note = 0;
  if (QDBNoteOpen(q.hDB, id, 0, &note) != NOERROR) return false;
  QDBNoteClose(note);
  return true;
}

// Counts notes of the document class only. The counter travels through the context pointer because
// a lambda that captures could not be passed as a plain function pointer.
std::size_t NoteCount(const WQQUEUE& q) {
  std::size_t n = 0;
  QDBDbScanSummary(
      q.hDB, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary*) -> QSTATUS {
        ++*static_cast<std::size_t*>(ctx);
        return NOERROR;
      },
      &n);
  return n;
}

std::vector<std::string> FileNames(const WQQUEUE& q, QDBNoteId id) {
  std::vector<std::string> names;
  QDBNote note = 0;
  if (QDBNoteOpen(q.hDB, id, 0, &note) != NOERROR) return names;
  QDBItemBlock item{};
  QDBItemBlock value{};
  u32 length = 0;
  QSTATUS st = QDBItemInfo(note, "$FILE", &item, nullptr, &value, &length);
  while (st == NOERROR) {
    QDBFileRecord rec{};
    const char* name = nullptr;
    // An item that does not decode is skipped, so the result can be shorter than the number of
    // $FILE items. The name is taken by its recorded length.
    if (QDBFileObjectDecode(OSLockBlock(value), length, &rec, &name, nullptr) == NOERROR) {
      names.emplace_back(name, rec.file_name_length);
    }
    st = QDBItemInfoNext(note, item, "$FILE", &item, nullptr, &value, &length);
  }
  QDBNoteClose(note);
  return names;
}

std::vector<u8> ItemData(const WQQUEUE& q, QDBNoteId id, const char* name, u16* flags) {
  std::vector<u8> data;
  QDBNote note = 0;
  if (QDBNoteOpen(q.hDB, id, 0, &note) != NOERROR) return data;
  QDBItemBlock item{};
  QDBItemBlock value{};
  u32 length = 0;
  if (QDBItemInfo(note, name, &item, nullptr, &value, &length) == NOERROR) {
    const auto* p = static_cast<const u8*>(OSLockBlock(value));
    // The length includes the two-byte type word, so an item of length 5 yields 3 bytes. They are
    // copied out while the note is still open.
    data.assign(p + 2, p + length);
    if (flags != nullptr) QDBItemQuery(note, item, nullptr, 0, flags, nullptr, nullptr, nullptr);
  }
  QDBNoteClose(note);
  return data;
}

// Gives an all-zero time when the note cannot be opened.
TIMEDATE Modified(const WQQUEUE& q, QDBNoteId id) {
  TIMEDATE when{};
  QDBNote note = 0;
  if (QDBNoteOpen(q.hDB, id, 0, &note) == NOERROR) {
    QDBNoteGetInfo(note, QDB_NOTE_MODIFIED, &when);
    QDBNoteClose(note);
  }
  return when;
}

void ChangeNote(const WQQUEUE& q, QDBNoteId id, const std::function<void(QDBNote)>& change) {
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(q.hDB, id, 0, &note), NOERROR);
  // A fatal assertion inside the callback returns from the callback only, so the note is still
  // updated with the edits made up to then.
  change(note);
  EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
}

// Works on the open note without storing it, so it is meant to run inside ChangeNote. Type, flags
// and data are all taken before the delete, since the value belongs to the item being removed.
void PatchItem(QDBNote note, const char* name, const std::function<void(std::vector<u8>&)>& edit,
               const char* new_name) {
  QDBItemBlock item{};
  QDBItemBlock value{};
  u16 type = 0;
  u16 flags = 0;
  u32 length = 0;
  ASSERT_EQ(QDBItemInfo(note, name, &item, &type, &value, &length), NOERROR);
  ASSERT_EQ(QDBItemQuery(note, item, nullptr, 0, &flags, nullptr, nullptr, nullptr), NOERROR);
  const auto* p = static_cast<const u8*>(OSLockBlock(value));
  std::vector<u8> data(p + 2, p + length);
  edit(data);
  ASSERT_EQ(QDBItemDeleteByBlock(note, item), NOERROR);
  ASSERT_EQ(QDBItemAppend(note, flags, new_name != nullptr ? new_name : name, type, data.data(),
                          static_cast<u32>(data.size())),
            NOERROR);
}

void MakeVersion3(const WQQUEUE& q, QDBNoteId id) {
  ChangeNote(q, id, [&](QDBNote note) {
    // Reads the stored note through a second handle, which is fine as the open one has not been
    // changed yet.
    std::vector<u8> info = ItemData(q, id, WQSMsgInfo);
    ASSERT_EQ(info.size(), WQS_MSGINFO_SIZE);
    // Drops the four bytes at offsets 32 to 35 and joins what lies on either side, which brings
    // the record from 90 to 86 bytes.
    std::vector<u8> v3(info.begin(), info.begin() + 32);
    v3.insert(v3.end(), info.begin() + 36, info.end());
    ASSERT_EQ(QDBItemDelete(note, WQSMsgInfo), NOERROR);
    ASSERT_EQ(
        QDBItemAppend(note, 0, WQSMsgInfo, QDB_TYPE_USER_DATA, v3.data(), static_cast<u32>(v3.size())),
        NOERROR);
    const double three = 3;
    ASSERT_EQ(QDBItemDelete(note, WQVerWQS), NOERROR);
    ASSERT_EQ(QDBItemAppend(note, 0, WQVerWQS, QDB_TYPE_NUMBER, &three, sizeof three), NOERROR);
    // Each block becomes an item named like its file, holding the object's bytes.
    QDBItemBlock item{};
    QDBItemBlock value{};
    u32 length = 0;
    // Asks for the first $FILE item each time instead of the next one. Every pass deletes the item
    // it found, so the following one moves up and the loop ends when none is left; without the
    // delete it would never end.
    while (QDBItemInfo(note, "$FILE", &item, nullptr, &value, &length) == NOERROR) {
      QDBFileRecord rec{};
      const char* name = nullptr;
      ASSERT_EQ(QDBFileObjectDecode(OSLockBlock(value), length, &rec, &name, nullptr), NOERROR);
      // Copied because the decoded name points into the item deleted below, and because the append
      // needs a terminated string.
      const std::string file(name, rec.file_name_length);
      std::string bytes(rec.file_size, '\0');
      ASSERT_EQ(QDBDbReadObjectInto(q.hDB, rec.object_id, 0, bytes.data(), rec.file_size), NOERROR);
      ASSERT_EQ(QDBItemDeleteByBlock(note, item), NOERROR);
      ASSERT_EQ(QDBItemAppend(note, 0, file.c_str(), QDB_TYPE_RICHTEXT, bytes.data(),
                              static_cast<u32>(bytes.size())),
                NOERROR);
    }
  });
}

// The console queue is opened before the databases, so lines logged while they open are collected.
// The last call discards those lines, and a test sees only what it caused itself.
void WQTest::SetUp() {
  g_ = MakeTestGlobal(8);
  ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
  ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console_), NOERROR);
  WQDBDESC desc;
  ASSERT_EQ(WQLoadQueueDesc(FALSE, &desc), NOERROR);
  ASSERT_EQ(WQOpenQueueDb(&desc, 1, &in_), NOERROR);
  ASSERT_EQ(WQLoadQueueDesc(TRUE, &desc), NOERROR);
  ASSERT_EQ(WQOpenQueueDb(&desc, 1, &out_), NOERROR);
  Console();
}

// Closes both databases before the database layer is shut down, and destroys the global state last
// because the steps before it may still use it. GoogleTest also runs this after a failed SetUp,
// when in_ or out_ may still be zeroed.
void WQTest::TearDown() {
  WQCloseQueueDb(&in_);
  WQCloseQueueDb(&out_);
  QDBTerm();
  ConsoleClose();
  DestroyTestGlobal(g_);
}

std::vector<std::string> WQTest::Console() { return TakeConsoleLines(console_); }

}  // namespace wqtest
