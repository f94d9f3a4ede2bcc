/*
 * Fills an outbound queue with messages, lets the domain index over it be searched, and plays the
 * delivery side that takes a domain and books outcomes. A message goes from Put into the queue;
 * after an index update Choose hands out a domain's handle, which Serve opens as a message list.
 * StoredRecips and StoredRetriesLeft read the result from the stored message, not from the index.
 * The calls share one queue and one block with its domain list, so SetUp has to succeed first.
 */
#include "tests/osc/osc_index_fixture.h"

#include <cctype>
#include <cstring>

namespace osctest {

void IndexTest::SetUp() {
  WQTest::SetUp();
  // A fatal failure in the base SetUp returns from that function only, so this one must stop by
  // itself.
  if (HasFatalFailure()) return;
  block_.queue = out_;
  ASSERT_EQ(WQOutbInitDomainList(&out_, &block_.dlist), NOERROR);
}

void IndexTest::TearDown() {
  // gtest runs TearDown after a failed SetUp too, so the list is ended just when its table is set,
  // and before the base's TearDown.
  if (block_.dlist.LockedMsgTable != nullptr) {
    EXPECT_EQ(WQOutbTermDomainList(&block_.dlist), NOERROR);
  }
  WQTest::TearDown();
}

// ASSERT_ macros need a void function; here a failed step is recorded with EXPECT_ and the rest
// still runs.
QDBNoteId IndexTest::Put(const std::vector<Recip>& recips, u16 retries, const std::string& body) {
  WQMSG msg{};
  EXPECT_EQ(WQCreateMessage(&out_, WQS_STORE_OUTBOUND, WQ_ORIGINATOR_OUTXLAT, 1, &msg), NOERROR);
  WQSetMsgStateInfo(&msg, 0, 0, 0, 0, retries, 0);
  for (std::size_t i = 0; i < recips.size(); ++i) {
    const Recip& r = recips[i];
    EXPECT_EQ(WQOutbAppendRecipientsList(&msg, r.address.data(), static_cast<u16>(r.address.size()),
                                         r.hop.data(), static_cast<u16>(r.hop.size()),
                                         r.address.data(), static_cast<u16>(r.address.size()), 2,
                                         0),
              NOERROR);
    // The message is new and recipients are appended in order, so entry i is the one just added;
    // its state is written directly into the array.
    auto* data = static_cast<WQSRECIPDATA*>(DAGetEntry(msg.pRecipData, static_cast<u16>(i)));
    data->dwStatus = r.state;
  }
  const std::string from = "<sender@example.org>";
  EXPECT_EQ(WQOutbAddFromItem(&msg, from.data(), static_cast<u32>(from.size())), NOERROR);
  const std::string header = "Subject: test\r\n\r\n";
  EXPECT_EQ(WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODYHEADER], WQS_STREAM_APPEND,
                                     header.data(), static_cast<u32>(header.size())),
            NOERROR);
  EXPECT_EQ(WQSAppendDataStreamBlock(&msg, &msg.Streams[WQ_BODY], WQS_STREAM_APPEND, body.data(),
                                     static_cast<u32>(body.size())),
            NOERROR);
  EXPECT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
  EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
  return msg.Info.State.NoteID;
}

std::vector<WQDREC*> IndexTest::Domains(const std::string& name) {
  std::vector<WQDREC*> found;
  for (u32 b = 0; b < WQ_DOMAIN_BUCKETS; ++b) {
    for (auto* d = WQIndexBlock<WQDREC>(block_.dlist.Buckets[b]); d != nullptr;
         d = WQIndexBlock<WQDREC>(d->Next)) {
      const std::string text(WQIndexBlock<const char>(d->DomainName), d->NameLength);
      if (name.empty() || text == name) found.push_back(d);
    }
  }
  return found;
}

std::vector<u16> IndexTest::RecipIndexes(WQDREC* d, QDBNoteId id) {
  std::vector<u16> out;
  for (auto* m = WQIndexBlock<WQMREC>(d->hFirstMsg); m != nullptr;
       m = WQIndexBlock<WQMREC>(m->hNext)) {
    // Goes on after a match, so a second record for the same message would show up as extra
    // indexes.
    if (m->MsgID != id) continue;
    DARRAY* recips = WQRecipArray(m->hRecipArray);
    for (u32 k = 0; k < DAGetCount(recips); ++k) {
      out.push_back(static_cast<const WQMRECRECIP*>(DAGetEntry(recips, static_cast<u16>(k)))
                        ->RecipIndex);
    }
  }
  return out;
}

MEMID IndexTest::Choose() {
  MEMID handle = MEMID_NONE;
  const char* name = nullptr;
  u16 length = 0;
  QSTATUS st = WQOutbGetSafeMessageListHandle(&block_, &block_.dlist, &handle, &name, &length);
  // No due domain is a normal answer; another error fails the test.
  if (st == WQ_NO_MORE_HANDLES) return MEMID_NONE;
  EXPECT_EQ(st, NOERROR);
  return handle;
}

// Starts from a fresh slot and list, which stay in the fixture, so with `close` false a test can
// go on using the open list.
int IndexTest::Serve(MEMID domain, const std::function<Outcome(const std::string&)>& outcome,
                     u32 message_reason, bool close) {
  slot_ = OSCSLOT{};
  slot_.msglist_handle = domain;
  mlist_ = WQOUTBLIST{&slot_};
  u16 count = 0;
  const char* name = nullptr;
  u16 length = 0;
  u32 flags = 0;
  EXPECT_EQ(WQOutbOpenMessageList(&mlist_, &count, &name, &length, &flags), NOERROR);
  int opened = 0;
  TIMEDATE next{};
  TimeNow(&next);
  TimeDateIncrement(&next, 6000 * 15);
  for (u16 i = 0; i < count; ++i) {
    WQOUTBMSG msg;
    // A message that cannot be opened ends the round without a failure, so the result can be less
    // than `count`.
    if (WQOutbOpenIndexedMessage(&out_, &mlist_, i, &msg) != NOERROR) break;
    ++opened;
    if (message_reason != 0) {
      WQOutbSetMsgReason(&msg, message_reason);
    } else {
      for (u16 r = 0; r < WQGetRecipientCount(&msg, nullptr); ++r) {
        const char* address = nullptr;
        u16 alen = 0;
        WQSRECIPDATA rec{};
        EXPECT_EQ(WQOutbGetMessageRecipient(&msg, r, &address, &alen, &rec), NOERROR);
        switch (outcome(std::string(address, alen))) {
          case Outcome::Sent: WQOutbSetRecipSent(&msg, r); break;
          case Outcome::Retry: WQOutbSetRecipRetry(&msg, r, &next, 13226, TRUE); break;
          case Outcome::RetryUncounted: WQOutbSetRecipRetry(&msg, r, &next, 13156, FALSE); break;
          case Outcome::Failed: WQOutbSetRecipFailed(&msg, r, 13227); break;
          case Outcome::Untouched: break;
        }
      }
    }
    EXPECT_EQ(WQOutbCloseIndexedMessage(&msg), NOERROR);
  }
  if (close) {
    EXPECT_EQ(WQOutbCloseMessageList(&mlist_), NOERROR);
  }
  return opened;
}

std::vector<Stored> IndexTest::StoredRecips(QDBNoteId id) {
  std::vector<Stored> out;
  WQMSGLIST ml{};
  ml.Queue = out_;
  WQMSG msg{};
  EXPECT_EQ(WQSOpenMsg(&ml, id, &msg), NOERROR);
  for (u16 i = 0; i < msg.Info.State.wRecipients; ++i) {
    WQSRECIPIENT r{};
    EXPECT_EQ(WQSGetRecipient(&msg, i, &r), NOERROR);
    out.push_back({r.Data.dwStatus, r.Data.dwReason, r.Data.wRetriesLeft, r.Data.tdNextTry});
  }
  WQSCloseMsg(&msg);
  return out;
}

u16 IndexTest::StoredRetriesLeft(QDBNoteId id) {
  WQMSGLIST ml{};
  ml.Queue = out_;
  WQMSG msg{};
  EXPECT_EQ(WQSOpenMsg(&ml, id, &msg), NOERROR);
  // This is the message's own count; StoredRecips gives the one kept per recipient.
  const u16 left = msg.Info.State.wRetriesLeft;
  WQSCloseMsg(&msg);
  return left;
}

}  // namespace osctest
