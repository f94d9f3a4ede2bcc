// The handler's side of the domain index: opening and closing a domain's list, reading a
// message's recipients and text, and the outcome writers' counting.
#include <gtest/gtest.h>

#include "tests/osc/osc_index_fixture.h"

namespace {

using osctest::IndexTest;
using osctest::Outcome;
using wqtest::NoteStatus;

// These tests play the handler against one domain record: messages are put, Update() indexes them,
// Choose() yields the record's handle, and the list and message calls then work through a slot
// holding that handle. slot_ and mlist_ are shared by the helpers, and mlist_ only points at
// slot_, so the slot must be filled before the list is opened. Outcomes are written into an open
// message, the message is closed, then the list. Another Update() afterwards carries the result to
// the stored note or finds the message due again.
class ListTest : public IndexTest {
 protected:
  // Opens the list of the next due domain into mlist_; its count.
  u16 Open() {
    slot_ = OSCSLOT{};
    slot_.msglist_handle = Choose();
    mlist_ = WQOUTBLIST{&slot_};
    u16 count = 0;
    // EXPECT, since an ASSERT cannot return from a function that has a value; callers check the
    // count instead.
    EXPECT_EQ(WQOutbOpenMessageList(&mlist_, &count, nullptr, nullptr, nullptr), NOERROR);
    return count;
  }
  // The handle stays in slot_ after the list is closed, so the record can still be examined then.
  WQDREC* Held() { return WQIndexBlock<WQDREC>(slot_.msglist_handle); }
};

TEST_F(ListTest, OpenCountsTheMessagesStillToSendAndCloseFinishesThemAll) {
  for (int i = 0; i < 3; ++i) Put({{"u" + std::to_string(i) + "@d.test", "d.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ASSERT_EQ(Open(), 3);
  EXPECT_EQ(slot_.handler_drec, slot_.msglist_handle);
  WQOUTBMSG msg;
  ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &mlist_, 0, &msg), NOERROR);
  const u32 first = msg.pMRec->MsgID;
  // Only message 0 is opened and given an outcome; the other two must be finished by the list's
  // close alone.
  WQOutbSetRecipSent(&msg, 0);
  ASSERT_EQ(WQOutbCloseIndexedMessage(&msg), NOERROR);
  ASSERT_EQ(WQOutbCloseMessageList(&mlist_), NOERROR);
  // Opened again (as the next handler would): the Done one is skipped.
  WQDRecSetLock(Held(), 1);
  WQOUTBLIST again{&slot_};
  u16 count = 0;
  ASSERT_EQ(WQOutbOpenMessageList(&again, &count, nullptr, nullptr, nullptr), NOERROR);
  EXPECT_EQ(count, 0) << "closing the list finished every record";
  ASSERT_EQ(WQOutbCloseMessageList(&again), NOERROR);
  EXPECT_EQ(WQDRecGetLock(Held()), 0u);
  for (auto* m = WQIndexBlock<WQMREC>(Held()->hFirstMsg); m != nullptr;
       m = WQIndexBlock<WQMREC>(m->hNext)) {
    EXPECT_EQ(WQMRecGetDone(m), 1u);
    EXPECT_EQ(WQMRecGetLock(m), 0u);
  }
  Update();
  EXPECT_EQ(NoteStatus(out_, first), WQ_STATUS_OUTB_DELIVERED);
}

TEST_F(ListTest, ADomainRecordWithoutMessagesIsReleasedByTheFailedOpen) {
  Put({{"a@d.test", "d.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  slot_ = OSCSLOT{};
  slot_.msglist_handle = Choose();
  WQDREC* d = Held();
  const MEMID saved = d->hFirstMsg;
  // Cutting the chain by hand gives a held record with nothing to open.
  d->hFirstMsg = MEMID_NONE;
  mlist_ = WQOUTBLIST{&slot_};
  // Starts at 7 so that the 0 below proves the failed open wrote the count.
  u16 count = 7;
  EXPECT_EQ(WQOutbOpenMessageList(&mlist_, &count, nullptr, nullptr, nullptr), WQ_ERR_INTERNAL_MEM);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(WQDRecGetLock(d), 0u) << "a failed open must not leave the domain held";
  EXPECT_EQ(slot_.handler_drec, MEMID_NONE);
  d->hFirstMsg = saved;
  d->FirstMsg = saved;
}

TEST_F(ListTest, ReleasingAnUnopenedListLeavesEveryMessageDueAsItWas) {
  const QDBNoteId id = Put({{"a@d.test", "d.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  slot_ = OSCSLOT{};
  slot_.msglist_handle = Choose();
  EXPECT_EQ(WQOutbReleaseMessageList(&slot_), NOERROR);
  EXPECT_EQ(WQDRecGetLock(Held()), 0u);
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES) << "due again";
  EXPECT_EQ(StoredRetriesLeft(id), 3) << "no attempt used";
}

TEST_F(ListTest, RetriesCountDownOnlyWhenCounted) {
  Put({{"a@d.test", "d.test"}}, 1);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ASSERT_EQ(Open(), 1);
  WQOUTBMSG msg;
  ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &mlist_, 0, &msg), NOERROR);
  // Looks the entry up at each use, so every check reads what the last writer stored.
  auto entry = [&] { return static_cast<WQMRECRECIP*>(DAGetEntry(msg.pRecipArray, 0)); };
  TIMEDATE next{};
  TimeNow(&next);
  WQOutbSetRecipRetry(&msg, 0, &next, 13156, FALSE);
  EXPECT_EQ(entry()->wRetriesLeft, 1);
  EXPECT_EQ(entry()->Data.dwStatus, WQ_RECIP_RETRY);
  EXPECT_EQ(entry()->Data.dwReason, 13156u);
  // Counted, the last retry goes from 1 to 0 and the status becomes FAILED instead of RETRY.
  WQOutbSetRecipRetry(&msg, 0, &next, 13226, TRUE);
  EXPECT_EQ(entry()->wRetriesLeft, 0);
  EXPECT_EQ(entry()->Data.dwStatus, WQ_RECIP_FAILED);
  WQOutbSetRecipRetry(&msg, 0, &next, 13226, TRUE);
  EXPECT_EQ(entry()->wRetriesLeft, 0) << "never below 0";
  // A recipient the peer took stays taken when the rest of the list is retried.
  WQOutbSetRecipSent(&msg, 0);
  EXPECT_EQ(WQOutbSetListRetry(&msg, &next, 13225, TRUE), 1);
  EXPECT_EQ(entry()->Data.dwStatus, WQ_RECIP_SENT);
  ASSERT_EQ(WQOutbCloseIndexedMessage(&msg), NOERROR);
  ASSERT_EQ(WQOutbCloseMessageList(&mlist_), NOERROR);
}

TEST_F(ListTest, TheTextComesAsPreHeaderHeaderAndBodyBackToBack) {
  // With the 17-byte header the text is 20025 bytes, at least three reads of 8192; the ".end" line
  // must come back without dot-stuffing.
  const std::string body = std::string(20000, 'x') + "\r\n.end\r\n";
  const QDBNoteId id = Put({{"a@d.test", "d.test"}}, 3, body);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  ASSERT_EQ(Open(), 1);
  // 7 is less than the header's length, so header and body cannot each arrive in a single read.
  for (u32 chunk : {8192u, 7u}) {
    SCOPED_TRACE(chunk);
    WQOUTBMSG msg;
    WQMREC* m = WQIndexBlock<WQMREC>(Held()->hFirstMsg);
    // Both rounds open the same message of one open list, so Done is cleared before each open.
    WQMRecSetDone(m, 0);
    ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &mlist_, 0, &msg), NOERROR);
    char id_text[80];
    OSHWQGetMsgIdStr(NULLTASKCONTEXT, &msg, id_text, sizeof id_text);
    EXPECT_EQ(std::strlen(id_text), 17u);
    std::string text;
    u16 state = WQOUTB_BODY_FIRST;
    // The guard turns a stream that never ends into a failed comparison instead of a hang; 7-byte
    // reads need about 2861 rounds.
    for (int guard = 0; state != WQS_STREAM_END && guard < 100000; ++guard) {
      std::string buf(chunk, '\0');
      u32 got = 0;
      ASSERT_EQ(WQOutbGetSMTPBody(&msg, &state, buf.data(), chunk, &got), NOERROR);
      // A read may come back empty only together with the end state, or a caller would loop
      // without progress.
      if (state != WQS_STREAM_END) {
        EXPECT_GT(got, 0u);
      }
      text.append(buf.data(), got);
    }
    // The pre-header is empty: the header comes first.
    EXPECT_EQ(text, "Subject: test\r\n\r\n" + body);
    ASSERT_EQ(WQOutbCloseIndexedMessage(&msg), NOERROR);
  }
  ASSERT_EQ(WQOutbCloseMessageList(&mlist_), NOERROR);
  (void)id;
}

}  // namespace
