// The stored form of a queue message, byte for byte, and the store layer's writing rules.
#include <cstring>
#include <string>
#include <vector>

#include "platform/db/wal_vfs.h"
#include "platform/env/env.h"
#include "mta/wq/wq_internal.h"
#include "tests/wq/wq_fixture.h"

namespace wqtest {
namespace {

// Copies the bytes out because many fields are not aligned, such as those counted from offset 42.
// The caller must make sure that four bytes are there.
u32 U32(const std::vector<u8>& v, std::size_t at) {
  u32 x = 0;
  std::memcpy(&x, v.data() + at, sizeof x);
  return x;
}
u16 U16(const std::vector<u8>& v, std::size_t at) {
  u16 x = 0;
  std::memcpy(&x, v.data() + at, sizeof x);
  return x;
}
// Entries of a stored array (data after the type word: 32-byte head, then the DARRAY image).
std::vector<u32> BlockList(const WQQUEUE& q, QDBNoteId id, const char* stream) {
  std::vector<u8> v = ItemData(q, id, (std::string(WQSDSBArray) + stream).c_str());
  std::vector<u32> out;
  // An item that is missing or too short for the 32-byte head and the 24-byte array header gives
  // an empty result. That differs from the list of an empty stream, which holds a single 0.
  if (v.size() < 32 + 24) return out;
  const u32 count = U32(v, 32 + 16);
  // Entry 0 is the stream's total length and the later entries are the lengths of its blocks in
  // order. With four bytes each they start at offset 56, so the first block's length is at 60.
  for (u32 i = 0; i < count; ++i) out.push_back(U32(v, 32 + 24 + 4 * i));
  return out;
}

using StoreTest = WQTest;

// Pins down the stored layout by fixed offsets, so a change to a structure's size, order or
// packing fails here even if the library can still read its own messages.
TEST_F(StoreTest, OutboundMessageIsStoredToTheByte) {
  MsgShape shape;
  shape.recipients = 3;
  shape.retries = 4;
  const QDBNoteId id = SaveMessage(out_, shape);
  u16 flags = 0;
  std::vector<u8> info = ItemData(out_, id, WQSMsgInfo);
  ASSERT_EQ(info.size(), 90u);
  // As a value with its type word: 0E 00 20 'i', version at 34, type at 38, recipients at 52,
  // retries at 58.
  EXPECT_EQ(info[0], 0x20);
  EXPECT_EQ(info[1], 'i');
  // ItemData leaves out the two-byte type word, so offsets here are two less than in the note
  // above: version 34 is 32 here, and recipients 52 is 42 + 8.
  EXPECT_EQ(U32(info, 32), 4u);
  EXPECT_EQ(U16(info, 36), WQS_STORE_OUTBOUND);
  EXPECT_EQ(U16(info, 40), 1u);
  EXPECT_EQ(U16(info, 42 + 8), 3u);
  EXPECT_EQ(U16(info, 42 + 14), 4u);
  EXPECT_EQ(U32(info, 42 + 4), 0u);  // the note id is known in memory only
  EXPECT_EQ(U32(info, 42 + 28), 77u);
  EXPECT_EQ(U32(info, 42 + 40), WQ_ORIGINATOR_OUTXLAT);
  ItemData(out_, id, WQMsgStatus, &flags);
  EXPECT_EQ(flags & QDB_ITEM_SUMMARY, QDB_ITEM_SUMMARY);
  ItemData(out_, id, WQFrom, &flags);
  EXPECT_EQ(flags & QDB_ITEM_SUMMARY, 0);
  std::vector<u8> records = ItemData(out_, id, WQSRecipData);
  // Three records of 22 bytes after 56 bytes of headers need 122 bytes. The check must stop the
  // test, because the reads below go up to that offset.
  ASSERT_GE(records.size(), 32u + 24 + 3 * 22);
  // The name follows the first byte of the head and is 12 characters long.
  EXPECT_EQ(std::string(records.begin() + 1, records.begin() + 13), "WQSRecipData");
  EXPECT_EQ(U32(records, 32 + 8), 22u);  // entry size
  EXPECT_EQ(U32(records, 32 + 16), 3u);  // count
  for (int i = 0; i < 3; ++i) {
    // Records follow each other without padding, so the second starts at 78 and the third at 100.
    const std::size_t r = 32 + 24 + 22 * i;
    EXPECT_EQ(U32(records, r), 2u);       // the creator's value
    EXPECT_EQ(U32(records, r + 16), 1u);  // pending
    EXPECT_EQ(U16(records, r + 20), 4u);  // retries left from the state block
  }
  // The pre-header was never written, yet it has a block list, with a total of 0 and no blocks.
  EXPECT_EQ(BlockList(out_, id, WQPreHeader), (std::vector<u32>{0}));
  const double size = shape.header.size() + shape.body.size();
  std::vector<u8> msgsize = ItemData(out_, id, WQSMsgSize);
  ASSERT_EQ(msgsize.size(), sizeof size);
  EXPECT_EQ(std::memcmp(msgsize.data(), &size, sizeof size), 0);
  // A block's file name is the stream name and the block's number from 0. The empty pre-header has
  // no file.
  EXPECT_EQ(FileNames(out_, id), (std::vector<std::string>{"WQBodyHeader0", "WQBody0"}));
}

// Whatever the size of the appends, a stream must be cut into blocks of 131,072 bytes with the
// remainder in the last one.
TEST_F(StoreTest, StreamsAreCutIntoBlocksOfTheirOwn) {
  const struct {
    std::size_t body;
    std::size_t piece;
    // The total, then the length of each block: 300000 - 2 * 131072 leaves 37856. A body that ends
    // exactly on an edge must not get an empty block after it, and an empty body has only the
    // total.
    std::vector<u32> list;
  } cases[] = {
      {300000, 997, {300000, 131072, 131072, 37856}},
      {300000, 300000, {300000, 131072, 131072, 37856}},  // one append makes several blocks
      {262144, 65536, {262144, 131072, 131072}},          // ends on a block edge
      {20000, 3000, {20000, 20000}},             // the buffer grows while the block fills
      {4418, 700, {4418, 4418}},                 // a mail body: grown at several appends
      {140000, 9000, {140000, 131072, 8928}},    // grown to a block, then the rest kept
      {0, 1, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    MsgShape shape;
    shape.body = Bytes(c.body, 1);
    shape.piece = c.piece;
    const QDBNoteId id = SaveMessage(out_, shape);
    EXPECT_EQ(BlockList(out_, id, WQBody), c.list);
    std::vector<std::string> names;
    for (const std::string& n : FileNames(out_, id)) {
      // "WQBodyHeader0" also begins with "WQBody", so header blocks have to be left out
      // explicitly.
      if (n.rfind("WQBody", 0) == 0 && n.rfind("WQBodyHeader", 0) != 0) names.push_back(n);
    }
    // The list has one entry more than there are blocks, because of the total in front.
    EXPECT_EQ(names.size(), c.list.size() - 1);
    EXPECT_EQ(ReadMessage(out_, id, 65536)[WQ_BODY], shape.body);
  }
}

// Thirty addresses of about 2,000 bytes come to 60,000 and fit one list, while the thirty-first
// goes beyond 60,415 and must open a second.
TEST_F(StoreTest, InboundRecipientsMoveToTheNextListPast60415Bytes) {
  const struct {
    int recipients;
    std::size_t width;
    u16 lists;
  } cases[] = {{30, 2000, 1}, {31, 2000, 2}, {3000, 40, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipients);
    MsgShape shape;
    shape.storeType = WQS_STORE_INBOUND;
    shape.status = WQ_STATUS_INB_PENDING;
    shape.recipients = c.recipients;
    shape.addressWidth = c.width;
    const QDBNoteId id = SaveMessage(in_, shape);
    std::vector<u8> info = ItemData(in_, id, WQSMsgInfo);
    ASSERT_EQ(info.size(), 90u);
    EXPECT_EQ(U16(info, 40), c.lists);
    for (u16 n = 0; n < c.lists; ++n) {
      std::vector<u8> list =
          ItemData(in_, id, (std::string(WQSRecip) + std::to_string(n)).c_str());
      EXPECT_FALSE(list.empty());
      // A list may pass the limit by no more than the width of one address.
      EXPECT_LE(list.size(), 60415u + c.width);
    }
    // Lists are numbered from 0, so the item with the number c.lists must not exist.
    EXPECT_TRUE(
        ItemData(in_, id, (std::string(WQSRecip) + std::to_string(c.lists)).c_str()).empty());
  }
}

// A stream that is started again replaces what it held before. The old header has three blocks and
// the new one a single block, so blocks 1 and 2 would be left behind if only names in use again
// were overwritten.
TEST_F(StoreTest, WritingAStreamAgainLeavesNoBlockOfItsEarlierSelf) {
  MsgShape shape;
  shape.header = Bytes(300000, 2);  // three header blocks
  WQMSG src{};
  SaveMessage(out_, shape, &src);
  const std::string small = "Subject: short\r\n\r\n";
  const struct {
    const char* name;
    bool clone;
    bool discard;
  } cases[] = {{"clone, header replaced", true, false},
               {"clone, new header discarded", true, true},
               {"stream restarted on a new message", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WQMSG msg{};
    if (c.clone) {
      ASSERT_EQ(WQCloneOutbMessage(&out_, &src, &msg), NOERROR);
    } else {
      ASSERT_EQ(WQOutbCreateMessage(&out_, &msg), NOERROR);
      ASSERT_EQ(WQAppendSMTPHeader(&msg, shape.header.data(), 300000), NOERROR);
      // Closing the header completes all three of its blocks, so the restart below has finished
      // blocks to remove and not just a buffer to empty.
      ASSERT_EQ(
          WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODYHEADER], WQS_STREAM_CLOSE, nullptr, 0),
          NOERROR);
      ASSERT_EQ(WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODY], WQS_STREAM_CLOSE, nullptr, 0),
                NOERROR);
    }
    AddRecipients(&msg, MsgShape{});
    // Starting the stream again is what must drop the earlier header, whether it came from the
    // source or was written just above.
    ASSERT_EQ(WQSInitDataStream(&msg, WQBodyHeader, &msg.Streams[WQ_BODYHEADER]), NOERROR);
    ASSERT_EQ(WQAppendSMTPHeader(&msg, small.data(), static_cast<u32>(small.size())), NOERROR);
    const u16 mode = c.discard ? WQS_STREAM_DISCARD : WQS_STREAM_CLOSE;
    ASSERT_EQ(WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODYHEADER], mode, nullptr, 0),
              NOERROR);
    if (c.discard) {
      // A stream dropped for good: the message keeps no header at all.
      ASSERT_EQ(WQSInitDataStream(&msg, WQBodyHeader, &msg.Streams[WQ_BODYHEADER]), NOERROR);
      ASSERT_EQ(
          WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODYHEADER], WQS_STREAM_CLOSE, nullptr, 0),
          NOERROR);
    }
    // A clone already has a hidden note in the queue and is finished by its own call, while a new
    // message goes through the ordinary close.
    ASSERT_EQ(c.clone ? WQCloseClonedMessage(&msg) : WQCloseMessage(&msg), NOERROR);
    const QDBNoteId id = msg.Info.State.NoteID;
    std::vector<std::string> headers;
    for (const std::string& n : FileNames(out_, id)) {
      if (n.rfind("WQBodyHeader", 0) == 0) headers.push_back(n);
    }
    EXPECT_EQ(headers,
              c.discard ? std::vector<std::string>{} : std::vector<std::string>{"WQBodyHeader0"});
    EXPECT_EQ(ReadMessage(out_, id, 7)[WQ_BODYHEADER], c.discard ? "" : small);
    std::vector<u8> size = ItemData(out_, id, WQSMsgSize);
    double bytes = 0;
    std::memcpy(&bytes, size.data(), sizeof bytes);
    // The new header has 18 bytes. The rows therefore want 18 plus the body, the body alone, and
    // 18 alone, as the message that is not a clone has an empty body.
    EXPECT_EQ(bytes, (c.discard ? 0 : small.size()) + (c.clone ? shape.body.size() : 0));
  }
}

// An append that cannot write its blocks must take none of the bytes given to it, or the repeated
// call would store some of them twice.
TEST_F(StoreTest, AFailedAppendTakesNothingAndCanBeTriedAgain) {
  const std::string body = Bytes(400000, 3);
  WQMSG msg{};
  ASSERT_EQ(WQOutbCreateMessage(&out_, &msg), NOERROR);
  AddRecipients(&msg, MsgShape{});
  const struct {
    std::size_t at;
    std::size_t length;
    // The first 100,000 bytes only fill the buffer. The next 200,000 complete two blocks and leave
    // 37,856, and with the last 100,000 that makes 137,856, enough for a third block.
    bool writes;  // the bytes make a block: a broken database fails the append
  } appends[] = {{0, 100000, false}, {100000, 200000, true}, {300000, 100000, true}};
  for (const auto& a : appends) {
    SCOPED_TRACE(a.at);
    // The first try has no database to write its blocks to.
    const QDBDatabase db = msg.Queue.hDB;
    // Only the message's own queue handle is replaced, and it is put back before anything is
    // checked, so a failed check cannot leave it broken.
    msg.Queue.hDB = 0xFFFF;
    QSTATUS st = WQAppendSMTPBody(&msg, body.data() + a.at, static_cast<u32>(a.length));
    msg.Queue.hDB = db;
    EXPECT_EQ(st != NOERROR, a.writes);
    // An append that succeeded without a database has already taken its bytes, so it must not be
    // repeated.
    if (st == NOERROR) continue;
    ASSERT_EQ(WQAppendSMTPBody(&msg, body.data() + a.at, static_cast<u32>(a.length)), NOERROR);
  }
  ASSERT_EQ(WQOutbCloseMessage(&msg), NOERROR);
  const QDBNoteId id = msg.Info.State.NoteID;
  EXPECT_EQ(ReadMessage(out_, id, 131072)[WQ_BODY], body);
  // Three full blocks make 393,216 bytes, which leaves 6,784 for the last. The failed tries must
  // leave no trace in these lengths.
  EXPECT_EQ(BlockList(out_, id, WQBody),
            (std::vector<u32>{400000, 131072, 131072, 131072, 6784}));
}

// A conflict on the final save must not lose the message: the caller keeps the open note and
// decides what happens to it.
TEST_F(StoreTest, ASaveThatFailsLeavesTheMessageOpenAndDumpsItsItems) {
  // Set before the failing close, because the item dump looked for below is expected with this
  // setting at 1.
  ASSERT_EQ(EnvSetString("KESTREL_DUMP_BADNOTES", "1"), NOERROR);
  WQMSG src{};
  SaveMessage(out_, MsgShape{}, &src);
  WQMSG clone{};
  ASSERT_EQ(WQCloneOutbMessage(&out_, &src, &clone), NOERROR);
  AddRecipients(&clone, MsgShape{});
  // Someone else stores the clone's note meanwhile: this copy may not overwrite it.
  ChangeNote(out_, clone.Info.State.NoteID, [](QDBNote) {});
  Console();
  EXPECT_EQ(WQCloseClonedMessage(&clone), ERR_NOTE_CONFLICT);
  bool dumped = false;
  for (const std::string& line : Console()) {
    // Searches only up to "Flags = ", so the test does not depend on the flag values or on what
    // follows in the dump.
    dumped = dumped || line.find("Item Name = 'WQVerWQS\n\tFlags = ") != std::string::npos;
  }
  EXPECT_TRUE(dumped);
  EXPECT_NE(clone.hNote, 0u);
  // The stored placeholder still has the building status, so the failed close did not make the
  // message visible as pending.
  EXPECT_EQ(NoteStatus(out_, clone.Info.State.NoteID), WQ_STATUS_BUILDING);
  // The failed close leaves the handle with the caller, so the discard is what finally releases
  // it.
  EXPECT_EQ(WQDiscardClonedMessage(&clone), NOERROR);
  EXPECT_EQ(clone.hNote, 0u);
}

// Finished messages wait in memory and are saved in one transaction: a failed save stores
// none of them and leaves each open, to be saved again or dropped; a save stores each whole.
TEST_F(StoreTest, FinishedMessagesAreSavedTogetherWholeOrNotAtAll) {
  // A short body, one that spans several blocks and an empty one, so that messages of different
  // shape share a transaction.
  const std::vector<std::string> bodies = {"Hello\r\n", Bytes(300000, 7), ""};
  // Sized in full at once, because ptrs keeps the addresses of the elements and growing the vector
  // could move them.
  std::vector<WQMSG> msgs(bodies.size());
  std::vector<WQMSG*> ptrs;
  const std::string header = "Subject: test\r\n\r\n";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    WQMSG& m = msgs[i];
    ASSERT_EQ(WQOutbCreateMessage(&out_, &m), NOERROR);
    AddRecipients(&m, MsgShape{});
    ASSERT_EQ(WQAppendSMTPHeader(&m, header.data(), static_cast<u32>(header.size())), NOERROR);
    ASSERT_EQ(WQAppendSMTPBody(&m, bodies[i].data(), static_cast<u32>(bodies[i].size())), NOERROR);
    ASSERT_EQ(WQSetMsgIDFromOID(&m, nullptr), NOERROR);
    ASSERT_EQ(WQOutbFinishMessage(&m), NOERROR);
    ptrs.push_back(&m);
  }
  // Counted after all messages are finished. Had finishing stored any of them, the later count of
  // exactly three more would not be reached.
  const std::size_t before = NoteCount(out_);
  // Makes a write to the write-ahead log fail, so the shared transaction cannot be completed. The
  // fault is cleared again before the notes are counted and the save is repeated.
  qdb::WalFaultArm(qdb::WalFault::Write, 1, false);
  EXPECT_NE(WQOutbSaveFinishedMessagesRelaxed(ptrs.data(), static_cast<u32>(ptrs.size())), NOERROR);
  qdb::WalFaultReset();
  EXPECT_EQ(NoteCount(out_), before);
  // Each message must still own its open note, because the second save is given the same pointers.
  for (const WQMSG& m : msgs) EXPECT_NE(m.hNote, 0u);
  ASSERT_EQ(WQOutbSaveFinishedMessagesRelaxed(ptrs.data(), static_cast<u32>(ptrs.size())), NOERROR);
  EXPECT_EQ(NoteCount(out_), before + bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    // After the save the handles are gone, and the messages are found through the note ids kept in
    // their information blocks.
    EXPECT_EQ(msgs[i].hNote, 0u);
    const std::vector<std::string> streams = ReadMessage(out_, msgs[i].Info.State.NoteID, 4096);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[1], header);
    EXPECT_EQ(streams[2], bodies[i]);
    EXPECT_EQ(NoteStatus(out_, msgs[i].Info.State.NoteID), WQ_STATUS_OUTB_PENDING);
  }
}

TEST(WqItemNames, NamesAreJoinedWholeOrCutToTheBuffer) {
  struct Case {
    const char* what;
    // The size includes the terminator: 11 leaves room for the ten characters "WQSRecip42", and 1
    // leaves room for the terminator alone.
    std::size_t size;
    int kind;  // 0 recipient item, 1 block list, 2 block
    u32 n;
    const char* expected;
  };
  const Case cases[] = {
      {"recipient 0", 32, 0, 0, "WQSRecip0"},
      {"recipient at the top of u32", 32, 0, 4294967295u, "WQSRecip4294967295"},
      {"recipient cut", 11, 0, 4242, "WQSRecip42"},
      {"block list", 32, 1, 0, "WQSDSBArraySMTPBody"},
      {"block list cut", 12, 1, 0, "WQSDSBArray"},
      {"block", 32, 2, 1207, "SMTPBody1207"},
      {"block in a buffer of one", 1, 2, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char buf[32];
    // Filled with a character other than zero, so the text ends only where the function itself has
    // put a terminator.
    std::memset(buf, 'x', sizeof buf);
    if (c.kind == 0) wq::RecipItemName(buf, c.size, c.n);
    if (c.kind == 1) wq::BlockListName(buf, c.size, "SMTPBody");
    if (c.kind == 2) wq::BlockName(buf, c.size, "SMTPBody", c.n);
    EXPECT_STREQ(buf, c.expected);
  }
}

}  // namespace
}  // namespace wqtest
