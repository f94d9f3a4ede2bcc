// The readers: a message written by the library reads back byte for byte, in either store
// version, and a message whose stored counts disagree is refused, never read past.
#include <cstring>
#include <string>
#include <vector>

#include "platform/arena/arena.h"
#include "tests/wq/wq_fixture.h"

namespace wqtest {
namespace {

using ReadTest = WQTest;

// Every recipient's texts and record, as the readers give them.
struct Recipients {
  // A hop or post office is added only when the recipient has one. An index into these two vectors
  // matches the recipient's number only if all recipients before it have one too.
  std::vector<std::string> addresses, hops, pos;
  std::vector<u32> values, states;
  // Compares all five vectors, so two reads are equal only if texts, values, statuses and order
  // agree.
  bool operator==(const Recipients&) const = default;
};

// Goes by the message's own recipient count. A recipient that cannot be read is reported and the
// loop goes on with a zeroed record, so the remaining entries keep their positions.
Recipients ReadRecipients(WQMSG* msg) {
  Recipients r;
  for (u16 i = 0; i < msg->Info.State.wRecipients; ++i) {
    WQSRECIPIENT got{};
    EXPECT_EQ(WQSGetRecipient(msg, i, &got), NOERROR);
    r.addresses.emplace_back(got.pAddress, got.wAddressLength);
    if (got.pNextHop != nullptr) r.hops.emplace_back(got.pNextHop, got.wNextHopLength);
    if (got.pPO != nullptr) r.pos.emplace_back(got.pPO, got.wPOLength);
    r.values.push_back(Got(got.Data.dwValue));
    r.states.push_back(Got(got.Data.dwStatus));
  }
  return r;
}

// Runs each store type with a tiny and a block-sized read, so that both the many reads inside a
// block and the step from one block to the next are covered.
TEST_F(ReadTest, ThreeThousandRecipientsAndAMegabyteReadBackByteForByte) {
  const struct {
    u16 storeType;
    u32 chunk;
  } cases[] = {{WQS_STORE_INBOUND, 7},
               {WQS_STORE_INBOUND, 131072},
               {WQS_STORE_OUTBOUND, 7},
               {WQS_STORE_OUTBOUND, 131072}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.storeType) + "/" + std::to_string(c.chunk));
    const WQQUEUE& q = c.storeType == WQS_STORE_INBOUND ? in_ : out_;
    MsgShape shape;
    shape.storeType = c.storeType;
    shape.status =
        c.storeType == WQS_STORE_INBOUND ? WQ_STATUS_INB_PENDING : WQ_STATUS_OUTB_PENDING;
    shape.recipients = 3000;
    shape.addressWidth = 30;  // about 100,000 bytes of addresses: past 60,415 and past 64 KB
    shape.preheader = Bytes(5000, 7);
    shape.header = Bytes(20000, 8);
    shape.body = Bytes(1048576, 9);
    // The body is appended in pieces of 4093 bytes, which do not divide the block size of 131,072,
    // so pieces fall across block edges.
    shape.piece = 4093;
    const QDBNoteId id = SaveMessage(q, shape);
    WQMSG msg{};
    WQMSGLIST list = ListOf(q);
    ASSERT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
    EXPECT_EQ(Got(msg.Info.State.NoteID), id);
    EXPECT_EQ(Got(msg.Info.State.wRecipients), 3000);
    // The message size is the sum over the three streams, here 1,073,576 bytes.
    EXPECT_EQ(Got(msg.Info.State.dwMsgSize), 5000u + 20000 + 1048576);
    if (c.storeType == WQS_STORE_INBOUND) {
      EXPECT_GE(Got(msg.Info.wRecipItems), 2);
    }
    const Recipients got = ReadRecipients(&msg);
    // Steps of 499 give seven samples, from 0 to 2994. Taken modulo 7 they visit each of the seven
    // hop names once, and the last sample lies close to the end of the recipients.
    for (int i = 0; i < 3000; i += 499) {
      EXPECT_EQ(got.addresses[i], Address(i, 30));
      if (c.storeType == WQS_STORE_OUTBOUND) {
        EXPECT_EQ(got.hops[i], "hop" + std::to_string(i % 7) + ".example.net");
        EXPECT_EQ(got.pos[i], "po" + std::to_string(i));
      } else {
        EXPECT_EQ(got.values[i], static_cast<u32>(i));
      }
    }
    // Both arrays are in the order of the stream indexes, pre-header, header, body, because k is
    // also used to pick the entry in msg.Streams.
    const std::string wanted[] = {shape.preheader, shape.header, shape.body};
    const char* names[] = {WQPreHeader, WQBodyHeader, WQBody};
    for (int k = 0; k < WQ_STREAMS; ++k) {
      ASSERT_EQ(WQSOpenDataStream(&msg, names[k], &msg.Streams[k]), NOERROR);
      std::vector<u16> states;
      const std::string bytes = ReadStream(&msg, k, c.chunk, &states);
      EXPECT_TRUE(bytes == wanted[k]) << names[k] << ": " << bytes.size() << " bytes read";
      // More, more, ..., then the end exactly when the last byte has been read.
      for (std::size_t i = 0; i + 1 < states.size(); ++i) EXPECT_EQ(states[i], WQS_STREAM_MORE);
      EXPECT_EQ(states.back(), WQS_STREAM_END);
      // The number of reads is the size divided by the chunk, rounded up: 20,000 bytes in sevens
      // take 2,858 reads. One more read just to discover the end would break this.
      EXPECT_EQ(states.size(), (wanted[k].size() + c.chunk - 1) / c.chunk);
    }
    // A seek back and a read across a block edge.
    WQSSeekDataStream(&msg.Streams[WQ_BODY], 131070, WQS_SEEK_SET);
    char four[4];
    u16 state = 0;
    u32 n = 0;
    ASSERT_EQ(WQSReadDataStream(&msg, &msg.Streams[WQ_BODY], &state, four, 4, &n), NOERROR);
    EXPECT_EQ(std::string(four, n), shape.body.substr(131070, 4));
    EXPECT_EQ(state, WQS_STREAM_MORE);
    // Moves on from the current position, far beyond the end of the body. The next read must
    // succeed with no bytes and report the end, not an error.
    WQSSeekDataStream(&msg.Streams[WQ_BODY], 2000000, WQS_SEEK_ADD);
    ASSERT_EQ(WQSReadDataStream(&msg, &msg.Streams[WQ_BODY], &state, four, 4, &n), NOERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(state, WQS_STREAM_END);
    EXPECT_EQ(WQSCloseMsg(&msg), NOERROR);
  }
}

// One message is stored twice and one copy is turned into version 3. Both must read the same,
// while a version number that is unknown or does not fit the record must be refused without
// touching the note.
TEST_F(ReadTest, VersionThreeAndFourReadTheSameAndOtherVersionsAreRefused) {
  MsgShape shape;
  shape.storeType = WQS_STORE_INBOUND;
  shape.status = WQ_STATUS_INB_PENDING;
  shape.recipients = 40;
  shape.addressWidth = 2000;  // two recipient lists
  shape.body = Bytes(300000, 4);
  const QDBNoteId v4 = SaveMessage(in_, shape);
  const QDBNoteId v3 = SaveMessage(in_, shape);
  MakeVersion3(in_, v3);
  // A body of 300,000 bytes makes blocks 0, 1 and 2. An item named after the last of them shows
  // that the conversion really changed how the blocks are stored.
  EXPECT_TRUE(ItemData(in_, v3, "WQBody2").size() > 0);
  // The order of the rows matters, because the later ones change the version in the same two
  // notes. The readable rows come first. An unknown number gives WQ_ERR_STORE, while the accepted
  // number 3 on a record of the other form gives WQ_ERR_CORRUPT.
  const struct {
    const char* name;
    double version;  // written into WQVerWQS; 0: left as it is
    QDBNoteId id;
    QSTATUS status;
  } cases[] = {{"version 4", 0, v4, NOERROR},
               {"version 3", 0, v3, NOERROR},
               {"version 5", 5, v4, WQ_ERR_STORE},
               {"version 2", 2, v3, WQ_ERR_STORE},
               {"version 3 on a version 4 record", 3, v4, WQ_ERR_CORRUPT}};
  Recipients first;
  std::vector<std::string> streams;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.version != 0) {
      ChangeNote(in_, c.id, [&](QDBNote note) {
        // The old item is removed before the new one is added, so the note holds one version
        // number and not two.
        QDBItemDelete(note, WQVerWQS);
        QDBItemAppend(note, 0, WQVerWQS, QDB_TYPE_NUMBER, &c.version, sizeof c.version);
      });
    }
    // Taken after the change above, so that only a write made by the refused open could alter it.
    const TIMEDATE before = Modified(in_, c.id);
    // Called for its effect: it empties the collected console lines, so the count below covers
    // this open alone.
    Console();
    WQMSG msg{};
    WQMSGLIST list = ListOf(in_);
    QSTATUS st = WQSOpenMsg(&list, c.id, &msg);
    EXPECT_EQ(ERR(st), c.status);
    if (st != NOERROR) {
      EXPECT_NE(st & STS_REPORTED, 0);
      EXPECT_EQ(Console().size(), 1u);  // logged once, where it was found
      EXPECT_EQ(msg.hNote, 0u);
      const TIMEDATE after = Modified(in_, c.id);
      EXPECT_EQ(TimeCompare(&before, &after), 0);  // untouched
      continue;
    }
    const Recipients got = ReadRecipients(&msg);
    EXPECT_EQ(got.addresses[39], Address(39, 2000));
    // The first readable row becomes the reference, so the comparison that follows sets version 3
    // against version 4.
    if (first.addresses.empty()) first = got;
    EXPECT_EQ(got, first);
    EXPECT_EQ(WQSCloseMsg(&msg), NOERROR);
    std::vector<std::string> read = ReadMessage(in_, c.id, 9973);
    if (streams.empty()) streams = read;
    EXPECT_EQ(read, streams);
    EXPECT_EQ(read[WQ_BODY], shape.body);
  }
}

// Checks the numbering at the seam between two recipient lists: a recipient's index runs on
// through the lists and does not start again in the second.
TEST_F(ReadTest, InboundRecipientsSpanTheirListsInOrder) {
  MsgShape shape;
  shape.storeType = WQS_STORE_INBOUND;
  shape.status = WQ_STATUS_INB_PENDING;
  shape.recipients = 31;
  shape.addressWidth = 2000;
  const QDBNoteId id = SaveMessage(in_, shape);
  WQMSG msg{};
  WQMSGLIST list = ListOf(in_);
  ASSERT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
  ASSERT_EQ(Got(msg.Info.wRecipItems), 2);
  const auto* first = static_cast<const WQSLISTCOPY*>(DAGetEntry(msg.pListCopies, 0));
  u16 c0 = 0;
  ASSERT_EQ(ListEntryCount(OSLockObject(first->hList), FALSE, first->dwSize, &c0), NOERROR);
  // Thirty addresses of about 2,000 bytes stay below 60,415 and the next one would pass it, so the
  // first list must hold exactly 30.
  ASSERT_EQ(c0, 30);
  // Index 29 is the last entry of the first list. Index 30, equal to c0, is the first of the
  // second list and also the last recipient of the message.
  for (u16 g : {u16{29}, c0, u16{30}}) {
    WQSRECIPIENT r{};
    ASSERT_EQ(WQSGetRecipient(&msg, g, &r), NOERROR);
    EXPECT_EQ(std::string(r.pAddress, r.wAddressLength), Address(g, 2000));
    EXPECT_EQ(Got(r.Data.dwValue), g);
  }
  WQSRECIPIENT r{};
  // With 31 recipients the highest index is 30, so 31 is the first one that must be refused.
  EXPECT_EQ(ERR(WQSGetRecipient(&msg, 31, &r)), ERR_WQ_RECIPIENT_INDEX);
  WQSCloseMsg(&msg);
}

// Overwrites four bytes in place and never grows the vector, so the offset plus four must lie
// within it. Offsets count from after the item's type word.
void Put32(std::vector<u8>& v, std::size_t at, u32 x) { std::memcpy(v.data() + at, &x, 4); }
void Put16(std::vector<u8>& v, std::size_t at, u16 x) { std::memcpy(v.data() + at, &x, 2); }

// Each row damages a single count, length or item of a good message with five recipients and a
// body of 300,000 bytes. The reader must notice it at the step named, log it once and hand out no
// wrong bytes.
TEST_F(ReadTest, StoredCountsAndLengthsThatDisagreeAreRefused) {
  enum Step { Open, Read };
  const struct {
    const char* name;
    u16 storeType;
    Step step;  // where the disagreement is found
    // Offsets used by the changes: in the information item, 40 is the number of recipient lists
    // and 42 + 8 the recipient count. In a stored array, 32 + 16 is the entry count and 32 + 24
    // the first entry.
    std::function<void(QDBNote)> change;
  } cases[] = {
      {"more recipients counted than recorded", WQS_STORE_OUTBOUND, Open,
       [](QDBNote n) { PatchItem(n, WQSMsgInfo, [](auto& v) { Put16(v, 42 + 8, 6); }); }},
      {"fewer recipients counted than recorded", WQS_STORE_INBOUND, Open,
       [](QDBNote n) { PatchItem(n, WQSMsgInfo, [](auto& v) { Put16(v, 42 + 8, 4); }); }},
      {"record array cut short", WQS_STORE_OUTBOUND, Open,
       [](QDBNote n) { PatchItem(n, WQSRecipData, [](auto& v) { v.resize(v.size() - 30); }); }},
      {"record array claims more entries", WQS_STORE_INBOUND, Open,
       [](QDBNote n) { PatchItem(n, WQSRecipData, [](auto& v) { Put32(v, 32 + 16, 5000); }); }},
      {"recipient list lacks an entry", WQS_STORE_OUTBOUND, Open,
       [](QDBNote n) {
         QDBItemDelete(n, "WQSRecip0");
         // One entry is put back where five recipients are counted, so the item exists but is too
         // short.
         QDBItemCreateTextList(n, "WQSRecip0", "a@b", 3);
       }},
      {"next-hop list lacks entries", WQS_STORE_OUTBOUND, Open,
       [](QDBNote n) {
         QDBItemDelete(n, WQSNHE);
         QDBItemCreateTextList(n, WQSNHE, "hop", 3);
       }},
      {"recipient list item missing", WQS_STORE_INBOUND, Open,
       [](QDBNote n) { PatchItem(n, WQSMsgInfo, [](auto& v) { Put16(v, 40, 2); }); }},
      {"recipient list damaged", WQS_STORE_INBOUND, Open,
       [](QDBNote n) { PatchItem(n, "WQSRecip0", [](auto& v) { Put16(v, 0, 900); }); }},
      {"information of the wrong length", WQS_STORE_OUTBOUND, Open,
       [](QDBNote n) { PatchItem(n, WQSMsgInfo, [](auto& v) { v.pop_back(); }); }},
      {"block list longer than its blocks", WQS_STORE_OUTBOUND, Read,
       [](QDBNote n) {
         // The first entry is the total length. The blocks add up to 131072 + 131072 + 37856 =
         // 300000, one less than the total now claims.
         PatchItem(n, "WQSDSBArrayWQBody", [](auto& v) { Put32(v, 32 + 24, 300001); });
       }},
      {"block longer than its object", WQS_STORE_OUTBOUND, Read,
       [](QDBNote n) {
         PatchItem(n, "WQSDSBArrayWQBody", [](auto& v) {
           Put32(v, 32 + 24, 300001);
           // The third block's length is raised together with the total, 131072 + 131072 + 37857 =
           // 300001. The list now agrees with itself, and only the stored object can show that it
           // is wrong.
           Put32(v, 32 + 24 + 12, 37857);
         });
       }},
      {"file record longer than its object", WQS_STORE_INBOUND, Read,  // WQBody0
       [](QDBNote n) {
         PatchItem(n, "$FILE", [](auto& v) { Put32(v, offsetof(QDBFileRecord, file_size), 131073); });
       }},
      {"object shorter than its block and its file record", WQS_STORE_INBOUND, Read,
       [](QDBNote n) {
         u32 object = 0;
         ASSERT_EQ(QDBNoteCreateObject(n, "short", 5, nullptr, 0, 0, 0, &object), NOERROR);
         // The first file record now points at the five-byte object. The block list still asks for
         // a whole block, so the object's real length has to be checked.
         PatchItem(n, "$FILE", [object](auto& v) { Put32(v, offsetof(QDBFileRecord, object_id), object); });
       }},
      {"a block missing", WQS_STORE_INBOUND, Read,
       [](QDBNote n) {
         // The body's first blocks, written while it was appended.
         QDBItemBlock item{};
         ASSERT_EQ(QDBItemInfo(n, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
         QDBItemDeleteByBlock(n, item);
         // The lookup is repeated because the first record is gone, and the next one has become
         // the first of that name.
         ASSERT_EQ(QDBItemInfo(n, "$FILE", &item, nullptr, nullptr, nullptr), NOERROR);
         QDBItemDeleteByBlock(n, item);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgShape shape;
    shape.storeType = c.storeType;
    shape.status =
        c.storeType == WQS_STORE_INBOUND ? WQ_STATUS_INB_PENDING : WQ_STATUS_OUTB_PENDING;
    shape.recipients = 5;
    shape.body = Bytes(300000, 5);
    const WQQUEUE& q = c.storeType == WQS_STORE_INBOUND ? in_ : out_;
    const QDBNoteId id = SaveMessage(q, shape);
    ChangeNote(q, id, c.change);
    // Drops whatever saving and changing the note may have logged, so that the single line counted
    // below comes from reading.
    Console();
    WQMSG msg{};
    WQMSGLIST list = ListOf(q);
    QSTATUS st = WQSOpenMsg(&list, id, &msg);
    if (c.step == Read) {
      // The rows marked Read must still open. Their damage concerns blocks, which are looked at
      // only once the stream is used.
      ASSERT_EQ(st, NOERROR);
      st = WQSOpenDataStream(&msg, WQBody, &msg.Streams[WQ_BODY]);
      // The damage may show when the stream is opened or when it is read. Either is accepted, as
      // st carries the first failure to the checks below.
      if (st == NOERROR) {
        // The buffer is larger than the real body and than the lengths claimed, so it is not the
        // buffer that keeps the read within bounds.
        std::string buf(400000, '\0');
        u16 state = 0;
        u32 got = 0;
        st = WQSReadDataStream(&msg, &msg.Streams[WQ_BODY], &state, buf.data(), 400000, &got);
        EXPECT_LE(got, 300000u);
        // A failed read may have delivered some bytes. Those it counts must be the true beginning
        // of the body.
        EXPECT_TRUE(buf.compare(0, got, shape.body, 0, got) == 0);
      }
    }
    EXPECT_NE(st, NOERROR);
    EXPECT_TRUE(ERR(st) == WQ_ERR_CORRUPT || ERR(st) == WQ_ERR_STORE ||
                ERR(st) == ERR_NO_SUCH_ITEM)
        << st;
    EXPECT_NE(st & STS_REPORTED, 0);
    EXPECT_EQ(Console().size(), 1u);
    // Also called for rows whose open was refused, where there is no open note left.
    WQSCloseMsg(&msg);
  }
}

// An empty stream is not an error: the very first read succeeds, gives no bytes and reports the
// end.
TEST_F(ReadTest, AnEmptyStreamReadsAsItsEnd) {
  const QDBNoteId id = SaveMessage(out_, MsgShape{});
  WQMSG msg{};
  WQMSGLIST list = ListOf(out_);
  ASSERT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
  ASSERT_EQ(WQSOpenDataStream(&msg, WQPreHeader, &msg.Streams[WQ_PREHEADER]), NOERROR);
  char buf[16];
  u16 state = 0;
  // Starts at 99 so that the zero below must have been written by the read.
  u32 got = 99;
  EXPECT_EQ(WQSReadDataStream(&msg, &msg.Streams[WQ_PREHEADER], &state, buf, sizeof buf, &got),
            NOERROR);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(state, WQS_STREAM_END);
  // A name that is none of the message's streams is refused when the stream is opened.
  EXPECT_EQ(ERR(WQSOpenDataStream(&msg, "WQNoSuch", &msg.Streams[WQ_BODY])), WQ_ERR_STORE);
  WQSCloseMsg(&msg);
}

}  // namespace
}  // namespace wqtest
