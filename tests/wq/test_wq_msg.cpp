// Message operations on a real queue: create and close, discard, clone per recipient set,
// non-delivery information, message ids and lists by every status formula.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/view/view.h"
#include "tests/helpers/queue_formulas.h"
#include "tests/wq/wq_fixture.h"

namespace wqtest {
namespace {

using MsgTest = WQTest;

// Gathers the statuses into a set, so two notes with the same status count once. A caller that
// must notice duplicates has to compare the number of ids as well.
std::set<long> StatusesOf(const WQQUEUE& q, const std::vector<QDBNoteId>& ids) {
  std::set<long> out;
  for (QDBNoteId id : ids) out.insert(NoteStatus(q, id));
  return out;
}

// Each row drives one message from its creation to its end and returns the note to look at. The
// loop then applies the same checks to all rows, with the wanted values taken from the row.
TEST_F(MsgTest, CloseDiscardAndCloneLeaveTheQueueAsTheySay) {
  MsgShape base;
  base.status = WQ_STATUS_BUILDING;
  base.recipients = 5;
  base.preheader = "X-Pre: 1\r\n";
  base.body = Bytes(300000, 11);
  // SaveMessage fills this structure as well as storing the note, and the clone rows capture it by
  // reference as their source. It has to stay valid until the last clone at the end of the test.
  WQMSG source{};
  const QDBNoteId sourceId = SaveMessage(out_, base, &source);
  const std::string recipient = "one@example.com";
  struct Result {
    std::size_t notesAdded;
    long status;  // of the new note; -1: none
    u16 recipients;
    bool from;
    std::size_t preheader;
    u32 reportFlags;
  };
  const struct {
    const char* name;
    // Returns the id of the note to inspect, or QDB_NO_NOTE, which makes the loop skip the checks
    // on a stored note.
    std::function<QDBNoteId(WQMSG*)> run;
    Result want;
  } cases[] = {
      {"create and close",
       [&](WQMSG* m) {
         // The lambdas use EXPECT and not ASSERT, because a failed ASSERT does a plain return,
         // which does not compile in a function that returns an id.
         EXPECT_EQ(WQOutbCreateMessage(&out_, m), NOERROR);
         AddRecipients(m, MsgShape{});
         // The length 5 counts the characters without the terminator. This call is why the row
         // wants a From item, while the rows that close a clone want none.
         EXPECT_EQ(WQOutbAddFromItem(m, "<a@b>", 5), NOERROR);
         EXPECT_EQ(WQAppendSMTPBody(m, base.body.data(), 300000), NOERROR);
         EXPECT_EQ(WQOutbCloseMessage(m), NOERROR);
         return m->Info.State.NoteID;
       },
       {1, WQ_STATUS_OUTB_PENDING, 1, true, 0, 0}},
      {"create and discard",
       [&](WQMSG* m) {
         EXPECT_EQ(WQOutbCreateMessage(&out_, m), NOERROR);
         EXPECT_EQ(WQAppendSMTPBody(m, base.body.data(), 300000), NOERROR);
         EXPECT_EQ(WQOutbDiscardMessage(m), NOERROR);
         EXPECT_EQ(WQOutbDiscardMessage(m), NOERROR);  // nothing left to drop
         return QDB_NO_NOTE;
       },
       {0, -1, 0, false, 0, 0}},
      {"clone and close",
       [&](WQMSG* m) {
         EXPECT_EQ(WQCloneOutbMessage(&out_, &source, m), NOERROR);
         // The lengths 15, 3 and 2 are those of the address, "hop" and "po". The source has five
         // recipients and the row wants one, so a clone must begin without its source's
         // recipients.
         EXPECT_EQ(WQOutbAppendRecipientsList(m, recipient.data(), 15, "hop", 3, "po", 2, 3, 0),
                   NOERROR);
         EXPECT_EQ(WQCloseClonedMessage(m), NOERROR);
         return m->Info.State.NoteID;
       },
       {1, WQ_STATUS_OUTB_PENDING, 1, false, 0, WQ_REPORT_DELIVERY}},
      {"clone, pre-header written",
       [&](WQMSG* m) {
         EXPECT_EQ(WQCloneOutbMessage(&out_, &source, m), NOERROR);
         // Eight bytes are written and eight are wanted. The source's own ten-byte pre-header must
         // not come along, which the row above also shows by wanting 0.
         EXPECT_EQ(WQSAppendDataStreamBlock(m, &m->Streams[WQ_PREHEADER], WQS_STREAM_APPEND,
                                            "Notice\r\n", 8),
                   NOERROR);
         EXPECT_EQ(WQCloseClonedMessage(m), NOERROR);
         return m->Info.State.NoteID;
       },
       {1, WQ_STATUS_OUTB_PENDING, 0, false, 8, WQ_REPORT_DELIVERY}},
      {"clone and discard: only the hidden placeholder stays",
       [&](WQMSG* m) {
         EXPECT_EQ(WQCloneOutbMessage(&out_, &source, m), NOERROR);
         // The id is taken before the discard, so the checks on the placeholder do not depend on
         // what the discard leaves in the structure.
         const QDBNoteId id = m->Info.State.NoteID;
         EXPECT_EQ(WQDiscardClonedMessage(m), NOERROR);
         return id;
       },
       {1, WQ_STATUS_BUILDING, 0, true, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notes are counted as a difference, because the source and the notes of earlier rows are in
    // the same queue.
    const std::size_t before = NoteCount(out_);
    WQMSG msg{};
    const QDBNoteId id = c.run(&msg);
    // However a message ends, by close or by discard, its note handle must be zero afterwards.
    EXPECT_EQ(msg.hNote, 0u);
    EXPECT_EQ(NoteCount(out_), before + c.want.notesAdded);
    EXPECT_EQ(NoteStatus(out_, sourceId), WQ_STATUS_BUILDING);  // the source is as it was
    if (id == QDB_NO_NOTE) continue;
    EXPECT_NE(id, sourceId);
    EXPECT_EQ(NoteStatus(out_, id), c.want.status);
    EXPECT_EQ(!ItemData(out_, id, WQFrom).empty(), c.want.from);
    // Only finished messages are opened and read in full. The placeholder of a discarded clone has
    // been checked far enough once its status and From item are known.
    if (c.want.status != WQ_STATUS_OUTB_PENDING) continue;
    WQMSG read{};
    WQMSGLIST list = ListOf(out_);
    ASSERT_EQ(WQSOpenMsg(&list, id, &read), NOERROR);
    EXPECT_EQ(Got(read.Info.State.wRecipients), c.want.recipients);
    EXPECT_EQ(Got(read.Info.wStoreType), WQS_STORE_OUTBOUND);
    EXPECT_EQ(Got(read.Info.State.dwReportFlags),
              c.want.reportFlags);  // a clone keeps its source's
    WQSCloseMsg(&read);
    const std::vector<std::string> streams = ReadMessage(out_, id, 8191);
    EXPECT_EQ(streams[WQ_PREHEADER].size(), c.want.preheader);
    // The comparison sits inside EXPECT_TRUE so that a mismatch does not print two strings of
    // 300,000 bytes.
    EXPECT_TRUE(streams[WQ_BODY] == base.body);
    std::vector<u8> size = ItemData(out_, id, WQSMsgSize);
    double bytes = 0;
    // The size item holds a double, and its bytes are copied out because the vector holds plain
    // bytes and not a number object.
    std::memcpy(&bytes, size.data(), sizeof bytes);
    double want = 0;
    // The stored size must cover all three streams. In the row that writes a pre-header, its 8
    // bytes count along with the header and the 300,000 bytes of body.
    for (const std::string& s : streams) want += static_cast<double>(s.size());
    // Exact comparison is fine here, since a double represents whole numbers of this size without
    // rounding.
    EXPECT_EQ(bytes, want);
  }
  // A clone owns its blocks: with its source gone it still reads in full.
  WQMSG clone{};
  ASSERT_EQ(WQCloneOutbMessage(&out_, &source, &clone), NOERROR);
  ASSERT_EQ(WQCloseClonedMessage(&clone), NOERROR);
  ASSERT_EQ(QDBNoteDelete(out_.hDB, sourceId, QDB_DELETE_NO_STUB), NOERROR);
  EXPECT_TRUE(ReadMessage(out_, clone.Info.State.NoteID, 131072)[WQ_BODY] == base.body);
}

// The clones in the test above start with no recipients. Here WQSCloneMsgStore, called with 1 as
// its third argument, must bring over every recipient in the original order, whether the source is
// stored or exists only in memory.
TEST_F(MsgTest, ACopyThatKeepsRecipientsCarriesThemAll) {
  const struct {
    const char* name;
    u16 storeType;
    int recipients;
    // The inbound rows use 40 addresses of about 2,000 bytes, some 80,000 in all. That is past the
    // 60,415 bytes at which an inbound message goes on to a further recipient list, so the copy
    // has to take more than one list.
    std::size_t width;
    bool saved;  // copied from the stored note, else from the message still being written
  } cases[] = {{"outbound, stored", WQS_STORE_OUTBOUND, 3, 24, true},
               {"outbound, being written", WQS_STORE_OUTBOUND, 3, 24, false},
               {"inbound over two lists, stored", WQS_STORE_INBOUND, 40, 2000, true},
               {"inbound over two lists, being written", WQS_STORE_INBOUND, 40, 2000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WQQUEUE& q = c.storeType == WQS_STORE_INBOUND ? in_ : out_;
    MsgShape shape;
    shape.storeType = c.storeType;
    shape.recipients = c.recipients;
    shape.addressWidth = c.width;
    WQMSG source{};
    if (c.saved) {
      SaveMessage(q, shape, &source);
    } else {
      // This source is never saved, so the copy can take its recipients only from the open
      // message.
      ASSERT_EQ(WQCreateMessage(&q, c.storeType, WQ_ORIGINATOR_SMTP, 1, &source), NOERROR);
      AddRecipients(&source, shape);
    }
    WQMSG copy{};
    ASSERT_EQ(WQSCloneMsgStore(&source, &copy, 1, c.storeType, &q), NOERROR);
    EXPECT_EQ(NoteStatus(q, Got(copy.Info.State.NoteID)), WQ_STATUS_BUILDING);  // hidden so far
    ASSERT_EQ(WQSCloseAndSaveMsg(&copy), NOERROR);
    // The unsaved source is dropped after the copy has been saved and before it is read back, so
    // the checks below see only what the copy stored for itself.
    if (!c.saved) {
      EXPECT_EQ(WQDiscardMessage(&source), NOERROR);
    }
    WQMSG read{};
    WQMSGLIST list = ListOf(q);
    ASSERT_EQ(WQSOpenMsg(&list, copy.Info.State.NoteID, &read), NOERROR);
    // This has to be an ASSERT, because the loop below asks for recipients up to the wanted count.
    ASSERT_EQ(Got(read.Info.State.wRecipients), c.recipients);
    for (u16 i = 0; i < c.recipients; ++i) {
      WQSRECIPIENT r{};
      ASSERT_EQ(WQSGetRecipient(&read, i, &r), NOERROR);
      // The text is built from pointer and length, so the test does not rely on a terminator after
      // the address.
      EXPECT_EQ(std::string(r.pAddress, r.wAddressLength), Address(i, c.width));
    }
    WQSCloseMsg(&read);
  }
}

TEST_F(MsgTest, ListsSelectByEveryStatusFormula) {
  // Indexed by status, from 1 to 14, so slot 0 stays unused.
  std::vector<QDBNoteId> ids(15);
  for (u32 status = 1; status <= 14; ++status) {
    MsgShape shape;
    shape.status = status;
    ids[status] = SaveMessage(out_, shape);
  }
  // A copy of the shared table, so that one more formula can be added without changing it for
  // other users.
  std::vector<QueueFormula> cases = kQueueFormulas;
  cases.push_back({"(WQMsgStatus = 13)", {13}});
  for (const QueueFormula& c : cases) {
    SCOPED_TRACE(c.formula);
    const std::set<long> statuses(c.statuses.begin(), c.statuses.end());
    const std::vector<QDBNoteId> got = Select(out_, c.formula);
    EXPECT_EQ(StatusesOf(out_, got), statuses);
    // The set comparison alone would pass if a note were listed twice, since a set drops the
    // repeat. With one note per status, equal sizes rule that out.
    EXPECT_EQ(got.size(), statuses.size());
    // Ids must come in ascending order. The check on shortened lists further down also depends on
    // a fixed order.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }
  // Lists that end early, find nothing or cannot be made.
  for (int i = 0; i < 150; ++i) SaveMessage(in_, MsgShape{});
  constexpr QSTATUS kCompileStatus = 0xFFFF;  // whatever the formula compiler answers
  const struct {
    const char* name;
    u16 capacity;
    u16 mode;
    const char* text;
    QSTATUS status;
    u16 count;
  } lists[] = {
      {"full at capacity", 100, WQ_LIST_BY_FORMULA, "(WQMsgStatus = 1)", NOERROR, 100},
      {"room for all", 1000, WQ_LIST_BY_FORMULA, "(WQMsgStatus = 1)", NOERROR, 150},
      {"nothing matches", 100, WQ_LIST_BY_FORMULA, "(WQMsgStatus = 14)", WQ_ERR_NO_MESSAGES, 0},
      {"formula does not compile", 100, WQ_LIST_BY_FORMULA, "(WQMsgStatus = ", kCompileStatus, 0},
      {"a view without documents", 100, WQ_LIST_BY_VIEW, "$Users", WQ_ERR_NO_MESSAGES, 0},
      {"no such view", 100, WQ_LIST_BY_VIEW, "($NoSuchView)", ERR_NO_SUCH_ENTRY, 0},
  };
  // The full selection is the reference: a list cut at 100 must hold exactly its first 100 ids.
  std::vector<QDBNoteId> all = Select(in_, "(WQMsgStatus = 1)");
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    WQMSGLIST list{};
    // No row wants 99, so a call that fails without setting the count is noticed.
    u16 count = 99;
    QSTATUS st = WQCreateMessageList(&in_, l.capacity, l.mode, l.text, &list, &count);
    if (l.status != kCompileStatus) {
      EXPECT_EQ(ERR(st), l.status);
    } else {
      EXPECT_NE(st & STS_REPORTED, 0);
    }
    EXPECT_EQ(count, l.count);
    EXPECT_EQ(list.wCount, l.count);
    // The list owns memory exactly when it has entries, so an empty or failed list must leave the
    // handle at MEMID_NONE.
    EXPECT_EQ(list.hIds == MEMID_NONE, l.count == 0);
    for (u16 i = 0; i < count; ++i) EXPECT_EQ(WQGetMessageListEntry(&list, i), all[i]);
    // Freeing must also succeed for the rows that ended with no list at all.
    EXPECT_EQ(WQFreeMessageList(&list), NOERROR);
  }
}

// Checks what WQOutbSetNDRInfo overwrites in a prepared state block and what it leaves alone, then
// what reaches the stored note.
TEST_F(MsgTest, NonDeliveryInformationSetsStatusTextAndStateBlock) {
  const struct {
    u16 flag;
    const char* text;
    long status;
  } cases[] = {{1, "550 no such user", 9}, {0, "relay denied", 10}, {0, nullptr, 10}};
  // Flag 1 leads to status 9 and flag 0 to status 10. The last row passes no text, which must read
  // back as empty and not fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WQMSG msg{};
    ASSERT_EQ(WQOutbCreateMessage(&out_, &msg), NOERROR);
    // The report flags are set to something other than zero on purpose, so the zero checked below
    // must come from the next call. The values 2, 3 and 4 must come through it unchanged.
    WQSetMsgStateInfo(&msg, 1, 2, 3, 0, 4, WQ_REPORT_DELIVERY | WQ_REPORT_TRACE);
    ASSERT_EQ(WQOutbSetNDRInfo(&msg, 4711, 14202, c.text, c.flag), NOERROR);
    EXPECT_EQ(Got(msg.Info.State.SourceNoteID), 4711u);
    EXPECT_EQ(Got(msg.Info.State.dwReportFlags), 0u);
    EXPECT_EQ(Got(msg.Info.State.dwFailReason), 14202u);
    EXPECT_EQ(Got(msg.Info.State.wOriginator), WQ_ORIGINATOR_OUTXLAT);
    ASSERT_EQ(WQOutbCloseMessage(&msg), NOERROR);
    const QDBNoteId id = msg.Info.State.NoteID;
    EXPECT_EQ(NoteStatus(out_, id), c.status);
    std::vector<u8> text = ItemData(out_, id, WQErrStr);
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text == nullptr ? "" : c.text);
    QDBNoteId source = 0;
    u16 v1 = 0, v2 = 0, retries = 0;
    // Size and flags start at 1 because 0 is wanted, so an output that is never written shows up.
    u32 size = 1, flags = 1;
    // The message is already closed here. Its information block must remain readable after the
    // note handle is gone.
    WQGetMsgInfo(&msg, &source, &v1, &v2, &size, &retries, &flags);
    EXPECT_EQ(source, 4711u);
    EXPECT_EQ(v1, 2);
    EXPECT_EQ(v2, 3);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(retries, 4);
    EXPECT_EQ(flags, 0u);
  }
}

// An id is the two halves of the originator id's note part as hexadecimal numbers, the second half
// first.
TEST_F(MsgTest, MessageIdsComeFromTheOriginatorIdAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    WQMSG msg{};
    ASSERT_EQ(WQOutbCreateMessage(&out_, &msg), NOERROR);
    const char* text = nullptr;
    ASSERT_EQ(WQOutbSetMsgIDStr(&msg, &text), NOERROR);
    // The identity is read from the open note before it is saved, so it must already be settled at
    // that point and stay the same through the close.
    QDBNoteIdentity oid{};
    ASSERT_EQ(QDBNoteGetInfo(msg.hNote, QDB_NOTE_IDENTITY, &oid), NOERROR);
    char want[32];
    // Eight digits, a dot and eight digits make the 17 characters checked below. For example,
    // note[1] = 0x1A2B and note[0] = 0xFF give "00001A2B.000000FF".
    std::snprintf(want, sizeof want, "%08lX.%08lX", static_cast<unsigned long>(oid.note[1]),
                  static_cast<unsigned long>(oid.note[0]));
    EXPECT_STREQ(text, want);
    EXPECT_EQ(std::strlen(text), 17u);
    // The set copies the text while the message is still open. After the close the checks use the
    // locally built string and no longer the returned pointer.
    seen.insert(text);
    ASSERT_EQ(WQOutbCloseMessage(&msg), NOERROR);
    u16 flags = 0;
    std::vector<u8> stored = ItemData(out_, msg.Info.State.NoteID, WQMsgID, &flags);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), want);
    EXPECT_EQ(flags & QDB_ITEM_SUMMARY, QDB_ITEM_SUMMARY);
    WQMSG read{};
    WQMSGLIST list = ListOf(out_);
    ASSERT_EQ(WQSOpenMsg(&list, msg.Info.State.NoteID, &read), NOERROR);
    EXPECT_STREQ(WQGetMsgIDStr(&read, nullptr), want);
    WQSCloseMsg(&read);
  }
  // Three different strings are left only if no id was repeated.
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace wqtest

namespace wqtest {
namespace {

// Walks the note's items of one name and counts them. A note that cannot be opened gives -1, so
// that it is not mistaken for a note with no such item.
int ItemsNamed(const WQQUEUE& q, QDBNoteId id, const char* name) {
  QDBNote note = 0;
  if (QDBNoteOpen(q.hDB, id, 0, &note) != NOERROR) return -1;
  int n = 0;
  QDBItemBlock item{};
  // Each step continues from the item just found and overwrites it with the next one. Any status
  // other than NOERROR ends the walk.
  for (QSTATUS st = QDBItemInfo(note, name, &item, nullptr, nullptr, nullptr); st == NOERROR;
       st = QDBItemInfoNext(note, item, name, &item, nullptr, nullptr, nullptr)) {
    ++n;
  }
  QDBNoteClose(note);
  return n;
}

// A number set on a stored message, whatever items of its name the note held: one summary
// item with the new value afterwards, found by a search on it.
TEST_F(MsgTest, ASetNumberLeavesOneSummaryItemOfItsName) {
  const struct {
    const char* name;
    // Changes the stored note before it is opened as a message, so the setter meets the odd items
    // as they would come from disk.
    std::function<void(QDBNote)> before;
  } cases[] = {
      {"one number item", [](QDBNote) {}},
      {"two items of the name",
       [](QDBNote n) {
         const double two = 2;
         QDBItemAppend(n, QDB_ITEM_SUMMARY, WQMsgStatus, QDB_TYPE_NUMBER, &two, sizeof two);
       }},
      {"a text item of the name",
       [](QDBNote n) { QDBItemSetText(n, WQMsgStatus, "1", 1); }},
      {"a number item that is not a summary",
       [](QDBNote n) {
         const double one = 1;
         // The old item goes first, so the note is left with only the item without the summary
         // flag and not with two items of the name.
         QDBItemDelete(n, WQMsgStatus);
         QDBItemAppend(n, 0, WQMsgStatus, QDB_TYPE_NUMBER, &one, sizeof one);
       }},
      {"no item of the name", [](QDBNote n) { QDBItemDelete(n, WQMsgStatus); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QDBNoteId id = SaveMessage(out_, MsgShape{});
    ChangeNote(out_, id, c.before);
    WQMSGLIST ml = ListOf(out_);
    WQMSG msg{};
    ASSERT_EQ(WQSOpenMsg(&ml, id, &msg), NOERROR);
    ASSERT_EQ(WQSSetDWORD(&msg, 1, WQMsgStatus, WQ_STATUS_OUTB_DELIVERED), NOERROR);
    ASSERT_EQ(WQSSaveAndCloseMsg(&msg), NOERROR);
    EXPECT_EQ(ItemsNamed(out_, id, WQMsgStatus), 1);
    EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
    // Notes of earlier rows have status 3 as well, so the id is looked for among the results and
    // not expected to be the only one.
    const std::vector<QDBNoteId> found = Select(out_, "WQMsgStatus = 3");
    EXPECT_NE(std::find(found.begin(), found.end(), id), found.end());
    ASSERT_EQ(WQSOpenMsg(&ml, id, &msg), NOERROR);
    // Replacing the status item must not disturb the rest of the message's state, so the retries
    // are compared with the value the message was saved with.
    EXPECT_EQ(msg.Info.State.wRetriesLeft, MsgShape{}.retries) << "the state items read back";
    WQSCloseMsg(&msg);
  }
}

}  // namespace
}  // namespace wqtest
