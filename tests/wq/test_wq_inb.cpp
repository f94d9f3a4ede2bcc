// The inbound converter's walk: pending recipients, results per recipient, the finish to
// 6/8/9/10, and the move of a message to the outbound queue.
#include <cstring>
#include <string>
#include <vector>

#include "tests/wq/wq_fixture.h"

namespace wqtest {
namespace {

using InbTest = WQTest;

// An inbound message whose recipients are in the given states.
QDBNoteId SaveInbound(const WQQUEUE& q, const std::vector<u32>& states, u16 retries,
                   const std::string& body) {
  // Builds the message in memory and stores it with the close at the end. The message itself
  // starts as pending whatever the states of its recipients are.
  WQMSG msg{};
  EXPECT_EQ(WQCreateMessage(&q, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_INB_PENDING, &msg),
            NOERROR);
  // The retries have to be in the state before the close stores it; the purge and move tests start
  // from this number.
  WQSetMsgStateInfo(&msg, 0, 0, 0, 0, retries, 0);
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The recipient only points at this text, so the string must outlive the append. Its content
    // depends on the index, which lets a test work out which address to expect.
    const std::string a = Address(static_cast<int>(i), 20);
    WQSRECIPIENT r{};
    r.pAddress = a.data();
    r.wAddressLength = static_cast<u16>(a.size());
    // The state is written as given, so a message can be stored with some recipients already
    // converted or failed.
    r.Data.dwStatus = states[i];
    EXPECT_EQ(WQSAppendRecipient(&msg, &r), NOERROR);
  }
  EXPECT_EQ(WQOutbAddFromItem(&msg, "<from@example.org>", 18), NOERROR);
  EXPECT_EQ(WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_PREHEADER], WQS_STREAM_APPEND,
                                     "Received: x\r\n", 13),
            NOERROR);
  EXPECT_EQ(WQAppendSMTPBody(&msg, body.data(), static_cast<u32>(body.size())), NOERROR);
  EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
  // The note id can still be read from the structure after the close, and it is how the tests find
  // the message again.
  return msg.Info.State.NoteID;
}

// Opens the one waiting message of the inbound queue as the converter does.
void OpenWaiting(const WQQUEUE& q, WQMSGLIST* list, WQMSG* msg) {
  u16 count = 0;
  ASSERT_EQ(WQInbCreateMessageList(&q, list, &count), NOERROR);
  // Each test must therefore delete its message, or bring it out of the waiting status, before it
  // saves the next one. A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(count, 1);
  ASSERT_EQ(WQInbOpenMessage(list, 0, msg), NOERROR);
}

// The message is listed by its own status, and its recipients are then filtered by theirs.
TEST_F(InbTest, OnlyRecipientsStillWaitingAreOffered) {
  WQMSGLIST list{};
  // Starts at a value other than 0, so the check shows that the call wrote the count.
  u16 count = 9;
  EXPECT_EQ(WQInbCreateMessageList(&in_, &list, &count), NOERROR);  // an empty queue
  EXPECT_EQ(count, 0);
  // With states 6, 8, 6, 9 two recipients are offered: index 0 is stored recipient 0 and index 1
  // is stored recipient 2. With 8, 8 the message is still listed but offers none.
  const struct {
    std::vector<u32> states;
    std::vector<int> pending;
  } cases[] = {{{6, 8, 6, 9}, {0, 2}}, {{8, 8}, {}}, {{6}, {0}}};
  for (const auto& c : cases) {
    const QDBNoteId id = SaveInbound(in_, c.states, 1, "body\r\n");
    WQMSG msg{};
    OpenWaiting(in_, &list, &msg);
    // The count is both returned and written through the pointer; the loop below runs on the
    // written one.
    ASSERT_EQ(WQGetRecipientCount(&msg, &count), c.pending.size());
    for (u16 i = 0; i < count; ++i) {
      const char* text = nullptr;
      u16 length = 0;
      ASSERT_EQ(WQInbGetMessageRecipient(&msg, i, &text, &length), NOERROR);
      // The address comes with a length, so it is compared by length and not as a C string.
      EXPECT_EQ(std::string(text, length), Address(c.pending[i], 20));
    }
    char from[64];
    u32 length = 0;
    EXPECT_EQ(WQInbGetFromItem(&msg, from, sizeof from, &length), NOERROR);
    EXPECT_EQ(std::string(from, length), "<from@example.org>");
    EXPECT_EQ(WQSCloseMsg(&msg), NOERROR);
    WQInbFreeMessageList(&list);
    // The message still has its waiting status and would be listed beside the next one.
    ASSERT_EQ(QDBNoteDelete(in_.hDB, id, QDB_DELETE_NO_STUB), NOERROR);
  }
}

// The body read through the converter's open, whose first block comes with the note when it
// is small: every size reads back whole, also after a seek back from a later block.
TEST_F(InbTest, TheBodyReadsBackWholeWhateverItsSize) {
  // The sizes lie on both sides of the first block's read limit, and the last one runs past a
  // whole stream block.
  const u32 sizes[] = {1, 4000, WQS_FIRST_BLOCK_READ, WQS_FIRST_BLOCK_READ + 1,
                       WQS_BLOCK_SIZE + 5000};
  for (const u32 size : sizes) {
    SCOPED_TRACE(size);
    std::string body(size, 0);
    // The letters run a, h, o, v, c and repeat only after 26 bytes, so a lost, doubled or shifted
    // block shows unless the shift is a multiple of 26.
    for (u32 i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    const QDBNoteId id = SaveInbound(in_, {6}, 1, body);
    WQMSGLIST list{};
    WQMSG msg{};
    OpenWaiting(in_, &list, &msg);
    // The first pass leaves the position at the end of the body, so the second has to seek back
    // over everything that was read.
    for (int pass = 0; pass < 2; ++pass) {
      WQInbBodySeek(&msg, 0, WQS_SEEK_SET);
      // The ten spare bytes let a read that returns too much show up in the length.
      std::string back(size + 10, 0);
      u16 state = 0;
      u32 got = 0;
      ASSERT_EQ(WQInbGetSMTPBody(&msg, &state, back.data(), size + 10, &got), NOERROR);
      EXPECT_EQ(got, size);
      EXPECT_EQ(state, WQS_STREAM_END);
      // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies.
      EXPECT_TRUE(back.compare(0, size, body) == 0);
    }
    EXPECT_EQ(WQSCloseMsg(&msg), NOERROR);
    WQInbFreeMessageList(&list);
    ASSERT_EQ(QDBNoteDelete(in_.hDB, id, QDB_DELETE_NO_STUB), NOERROR);
  }
}

// Each case saves two pending recipients, sets the results, purges, and then reads the message
// back by its id.
TEST_F(InbTest, PurgeSetsTheStatusTheResultsCallFor) {
  // Mode 0 asks for another try: 2 retries become 1 and the status stays 6, while 0 retries end in
  // 10. Mode 1 finishes by the results: one failed recipient gives 10, and otherwise a code or a
  // text gives 9 and neither gives 8. The message keeps the code as its reason only in the 9 case;
  // beside a failed recipient it stays 0.
  const struct {
    const char* name;
    u16 mode;
    u16 retries;
    std::vector<QSTATUS> results;  // per pending recipient
    QSTATUS code;
    const char* text;
    long status;
    u16 retriesAfter;
    u32 reason;
  } cases[] = {
      {"tried again while retries are left", 0, 2, {}, 0, nullptr, 6, 1, 0},
      {"no retries left", 0, 0, {}, 0, nullptr, 10, 0, 0},
      {"a recipient failed", 1, 1, {0, 14227}, 14257, nullptr, 10, 0, 0},
      {"converted", 1, 1, {0, 0}, 0, nullptr, 8, 0, 0},
      {"converted with a code", 1, 1, {0, 0}, 14257, nullptr, 9, 0, 14257},
      {"converted with a text", 1, 1, {0, 0}, 0, "too many hops", 9, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QDBNoteId id = SaveInbound(in_, {6, 6}, c.retries, "body\r\n");
    WQMSGLIST list{};
    WQMSG msg{};
    OpenWaiting(in_, &list, &msg);
    // The index counts pending recipients. Both are pending here, so it equals the stored index
    // that the check further down uses.
    for (u16 i = 0; i < c.results.size(); ++i) {
      ASSERT_EQ(WQInbSetRecipientStatus(&msg, i, c.results[i]), NOERROR);
    }
    ASSERT_EQ(WQInbPurgeMessage(&msg, c.mode, c.code, c.text), NOERROR);
    // The purge has closed the message, so only the list is left to free.
    EXPECT_EQ(msg.hNote, 0u);
    WQInbFreeMessageList(&list);
    EXPECT_EQ(NoteStatus(in_, id), c.status);
    std::vector<u8> text = ItemData(in_, id, WQErrStr);
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text == nullptr ? "" : c.text);
    WQMSG read{};
    list = ListOf(in_);
    // Opened by note id, because a finished message is no longer in the list of waiting ones.
    ASSERT_EQ(WQSOpenMsg(&list, id, &read), NOERROR);
    EXPECT_EQ(Got(read.Info.State.wRetriesLeft), c.retriesAfter);
    EXPECT_EQ(Got(read.Info.State.dwFailReason), c.reason);
    for (u16 i = 0; i < c.results.size(); ++i) {
      WQSRECIPIENT r{};
      ASSERT_EQ(WQSGetRecipient(&read, i, &r), NOERROR);
      // Result 0 marks the recipient converted; any other value marks it failed and is kept as its
      // reason. For results 0 and 14227 the second recipient alone carries 14227.
      EXPECT_EQ(Got(r.Data.dwStatus),
                c.results[i] == 0 ? WQ_STATUS_INB_CONVERTED : WQ_STATUS_FAILED_REASON);
      EXPECT_EQ(Got(r.Data.dwReason), c.results[i]);
    }
    EXPECT_EQ(ReadMessage(in_, id, 3)[WQ_BODY], "body\r\n");  // the body is untouched
    WQSCloseMsg(&read);
    ASSERT_EQ(QDBNoteDelete(in_.hDB, id, QDB_DELETE_NO_STUB), NOERROR);
  }
}

// Follows each kind of move through three points: after the move, after the save of the copy, and
// after the converter's own finish where there is one.
TEST_F(InbTest, MovedMessagesAppearInTheOutboundQueueOnceSaved) {
  const std::string body = Bytes(200000, 21);
  // With fDelete the inbound message goes when the copy is saved; without it the caller still has
  // to finish that message.
  const struct {
    const char* name;  // who moves this way
    u16 fDelete;
    u16 fCopy;
    bool relaxed;  // inxlat's move: the copy is stored first by its close
  } cases[] = {{"housekeeping", 1, 0, false},
               {"inbound converter", 0, 1, false},
               {"inbound converter, relaxed", 0, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QDBNoteId inId = SaveInbound(in_, {6, 6, 6}, 2, body);
    WQMSGLIST list{};
    WQMSG in{};
    OpenWaiting(in_, &list, &in);
    // Counted afresh in every round, as the copies moved by earlier cases stay in the outbound
    // queue.
    const std::size_t before = Select(out_, "((WQMsgStatus = 1) | (WQMsgStatus = 2))").size();
    const std::size_t notes = NoteCount(out_);
    WQMSG moved{};
    ASSERT_EQ(c.relaxed ? WQMoveInbMsgToOutbQueueRelaxed(&in_, &out_, &in, c.fCopy, &moved)
                        : WQMoveInbMsgToOutbQueueExt(&in_, &out_, &in, c.fDelete, c.fCopy, &moved),
              NOERROR);
    EXPECT_EQ(WQGetRecipientCount(&in, nullptr), 0);
    // A move that deletes closes the inbound message at once, although its note stays until the
    // copy is saved.
    EXPECT_EQ(in.hNote == 0, c.fDelete == 1);
    // Until it is saved the copy is hidden (or, relaxed, not stored at all) and the inbound
    // message is still there.
    if (c.relaxed) {
      EXPECT_EQ(moved.Info.State.NoteID, QDB_NO_NOTE);
      EXPECT_EQ(NoteCount(out_), notes);
    } else {
      EXPECT_EQ(NoteStatus(out_, moved.Info.State.NoteID), WQ_STATUS_BUILDING);
      EXPECT_EQ(NoteCount(out_), notes + 1);
    }
    EXPECT_EQ(NoteStatus(in_, inId), WQ_STATUS_INB_PENDING);
    EXPECT_EQ(Got(moved.Info.wStoreType), WQS_STORE_OUTBOUND);
    // The three inbound recipients are not carried over, but the 2 retries are. The caller has to
    // append the outbound recipients itself.
    EXPECT_EQ(Got(moved.Info.State.wRecipients), 0);
    EXPECT_EQ(Got(moved.Info.State.wRetriesLeft), 2);
    ASSERT_EQ(WQOutbAddFromItem(&moved, "<>", 2), NOERROR);
    ASSERT_EQ(WQOutbAppendRecipientsList(&moved, "relay@far.example", 17, "far.example", 11,
                                         "relay@far.example", 17, 2, 0),
              NOERROR);
    ASSERT_EQ(c.relaxed ? WQCloseClonedMessageRelaxed(&moved) : WQCloseClonedMessage(&moved), NOERROR);
    if (c.relaxed) {
      ASSERT_EQ(QDBDbSync(out_.hDB), NOERROR);
    }
    // Read only after the save, because a relaxed copy has no note id before it.
    const QDBNoteId outId = moved.Info.State.NoteID;
    ASSERT_NE(outId, QDB_NO_NOTE);
    // For the moves that are not relaxed this is the same count as before the save: the hidden
    // note itself is released and no second one is added.
    EXPECT_EQ(NoteCount(out_), notes + 1);
    EXPECT_EQ(Select(out_, "((WQMsgStatus = 1) | (WQMsgStatus = 2))").size(), before + 1);
    EXPECT_EQ(NoteStatus(out_, outId), WQ_STATUS_OUTB_PENDING);
    EXPECT_EQ(NoteExists(in_, inId), c.fDelete == 0);
    const std::vector<std::string> streams = ReadMessage(out_, outId, 65536);
    // The inbound message was saved with a "Received" line in this stream, which the move leaves
    // behind, while the body arrives whole.
    EXPECT_EQ(streams[WQ_PREHEADER], "");
    EXPECT_TRUE(streams[WQ_BODY] == body);
    std::vector<u8> from = ItemData(out_, outId, WQFrom);
    EXPECT_EQ(std::string(from.begin(), from.end()), "<>");
    WQMSG read{};
    WQMSGLIST outList = ListOf(out_);
    ASSERT_EQ(WQSOpenMsg(&outList, outId, &read), NOERROR);
    WQSRECIPIENT r{};
    ASSERT_EQ(Got(read.Info.State.wRecipients), 1);
    ASSERT_EQ(WQSGetRecipient(&read, 0, &r), NOERROR);
    EXPECT_EQ(std::string(r.pNextHop, r.wNextHopLength), "far.example");
    EXPECT_EQ(Got(r.Data.wRetriesLeft), 2);
    WQSCloseMsg(&read);
    if (c.fDelete == 0) {
      // The converter finishes its inbound message itself.
      ASSERT_EQ(WQInbPurgeMessage(&in, 1, 0, nullptr), NOERROR);
      // The message is no longer waiting now, so the next round's OpenWaiting again finds exactly
      // one.
      EXPECT_EQ(NoteStatus(in_, inId), WQ_STATUS_INB_CONVERTED);
    }
    WQInbFreeMessageList(&list);
  }
}

}  // namespace
}  // namespace wqtest
