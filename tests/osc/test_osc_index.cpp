// outdispatch's domain index against a real outbound queue: what it takes in and holds, which
// domain is due, and how the results a handler books end up in the queue messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/env/env.h"
#include "tests/osc/osc_index_fixture.h"

namespace {

using osctest::IndexTest;
using osctest::Outcome;
using osctest::Recip;
using wqtest::NoteStatus;

TEST_F(IndexTest, LoadsAtMostAHundredMessagesPerUpdateAndHoldsThem) {
  std::vector<QDBNoteId> ids;
  for (int i = 0; i < 150; ++i) {
    ids.push_back(Put({{"u" + std::to_string(i) + "@a.test", i % 2 ? "A.TEST" : "b.test"}}));
  }
  auto held = [&] {
    int n = 0;
    for (QDBNoteId id : ids) n += NoteStatus(out_, id) == WQ_STATUS_OUTB_HELD ? 1 : 0;
    return n;
  };
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(held(), 100);
  EXPECT_TRUE(WQOutbMoreToLoad(&block_.dlist)) << "the rest is loaded without waiting";
  // Listed by the first update: one that has moved on since is not taken; one that came after
  // the listing waits for the next search.
  wqtest::ChangeNote(out_, ids.back(), [](QDBNote note) {
    const double delivered = WQ_STATUS_OUTB_DELIVERED;
    QDBItemSetNumber(note, WQMsgStatus, &delivered);
  });
  const QDBNoteId late = Put({{"late@a.test", "a.test"}});
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(held(), 149);
  EXPECT_EQ(NoteStatus(out_, ids.back()), WQ_STATUS_OUTB_DELIVERED);
  EXPECT_FALSE(WQOutbMoreToLoad(&block_.dlist));
  EXPECT_EQ(NoteStatus(out_, late), WQ_STATUS_OUTB_PENDING);
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, late), WQ_STATUS_OUTB_HELD);
  ids.push_back(late);
  ids.erase(ids.end() - 2);
  // Destroying the index gives every held message back to the queue.
  EXPECT_EQ(WQOutbTermDomainList(&block_.dlist), NOERROR);
  for (QDBNoteId id : ids) EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_PENDING);
  ASSERT_EQ(WQOutbInitDomainList(&out_, &block_.dlist), NOERROR);
}

// A search looks only after the notes the one before settled; a note still being built then
// (a relay copy waiting for its inbound message) is looked at again until it is new, and a
// note that turns new again where the searches no longer look is found by the full search.
TEST_F(IndexTest, ASearchGoesOnAfterTheNotesItSettledAndTheFullSearchFindsTheRest) {
  const auto set_status = [&](QDBNoteId id, u32 status) {
    wqtest::ChangeNote(out_, id, [status](QDBNote note) {
      const double value = status;
      QDBItemSetNumber(note, WQMsgStatus, &value);
    });
  };
  const QDBNoteId finished = Put({{"done@x.test", "x.test"}});
  set_status(finished, WQ_STATUS_OUTB_DELIVERED);
  const QDBNoteId building = Put({{"copy@x.test", "x.test"}});
  set_status(building, WQ_STATUS_BUILDING);
  const QDBNoteId first = Put({{"first@x.test", "x.test"}});
  block_.dlist.FullSearch = false;
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, first), WQ_STATUS_OUTB_HELD);
  const QDBNoteId second = Put({{"second@x.test", "x.test"}});
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, second), WQ_STATUS_OUTB_HELD);
  EXPECT_EQ(NoteStatus(out_, building), WQ_STATUS_BUILDING);
  set_status(building, WQ_STATUS_OUTB_PENDING);
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, building), WQ_STATUS_OUTB_HELD) << "the built copy was found";

  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);  // settles the last list
  set_status(finished, WQ_STATUS_OUTB_PENDING);
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, finished), WQ_STATUS_OUTB_PENDING) << "the search looks after it only";
  block_.dlist.FullSearch = true;
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, finished), WQ_STATUS_OUTB_HELD);
}

TEST_F(IndexTest, ADomainRecordTakesAtMostItsShareAndMoreMailStartsAnother) {
  std::vector<QDBNoteId> ids;
  const int total = static_cast<int>(WQ_DREC_MAX_MESSAGES) + 50;
  for (int i = 0; i < total; ++i) ids.push_back(Put({{"u" + std::to_string(i) + "@x.test", "x.test"}}));
  while (WQOutbMoreToLoad(&block_.dlist) || Domains("X.TEST").empty()) Update();
  ASSERT_EQ(Domains("X.TEST").size(), 2u) << "two records, each for a handler of its own";
  const auto sent = [](const std::string&) { return Outcome::Sent; };
  std::vector<int> served = {Serve(Choose(), sent), Serve(Choose(), sent)};
  std::sort(served.begin(), served.end());
  EXPECT_EQ(served, (std::vector<int>{50, static_cast<int>(WQ_DREC_MAX_MESSAGES)}));
  EXPECT_EQ(Update(), WQ_NO_NEW_MESSAGES);
  for (QDBNoteId id : ids) EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
}

TEST_F(IndexTest, AnEmptyQueueHasNothingDueAndDumpsAnEmptyList) {
  ASSERT_EQ(EnvSetNumber("KESTREL_DEBUG_WQ", 1), NOERROR);
  EXPECT_EQ(Update(), WQ_NO_NEW_MESSAGES);
  bool empty = false;
  for (const std::string& line : Console()) empty |= line.find("<DEBUG> List Empty") != std::string::npos;
  EXPECT_TRUE(empty);
  ASSERT_EQ(EnvSetNumber("KESTREL_DEBUG_WQ", 0), NOERROR);
}

TEST_F(IndexTest, AMessageWithoutANextHopIsStoredInvalidWithEveryReason) {
  const QDBNoteId bad = Put({{"a@x.test", "x.test"}, {"b@y.test", ""}});
  EXPECT_EQ(Update(), WQ_NO_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, bad), WQ_STATUS_OUTB_LOAD_FAILED);
  for (const auto& r : StoredRecips(bad)) EXPECT_EQ(r.reason, WQ_MSG_INVALID);
  EXPECT_TRUE(Domains().empty());
}

TEST_F(IndexTest, RecipientsGoToOneRecordPerDestinationAndTheMessageEndsAfterBoth) {
  const QDBNoteId id = Put({{"a@x.test", "x.test"}, {"b@y.test", "y.test"}, {"c@x.test", "X.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_HELD);
  // "X.test" has other bytes than "x.test": its own chain, its own record.
  ASSERT_EQ(Domains("X.TEST").size(), 2u);
  ASSERT_EQ(Domains("Y.TEST").size(), 1u);
  EXPECT_EQ(RecipIndexes(Domains("Y.TEST")[0], id), std::vector<u16>{1});
  int served = 0;
  for (MEMID d = Choose(); d != MEMID_NONE; d = Choose()) {
    Serve(d, [](const std::string&) { return Outcome::Sent; });
    if (++served == 1) {
      ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
      EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_HELD) << "one destination left";
    }
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(Update(), WQ_NO_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
  for (const auto& r : StoredRecips(id)) EXPECT_EQ(r.state, WQ_RECIP_SENT);
  EXPECT_TRUE(Domains().empty());
}

TEST_F(IndexTest, HandlerOutcomesAreStoredPerRecipient) {
  const struct {
    const char* name;
    Outcome outcome;
    u16 retries;          // the message's attempts
    u32 state;           // stored recipient state after the merge
    u32 reason;          // stored reason
    u32 status;          // message status after the merge
  } cases[] = {
      {"sent", Outcome::Sent, 3, WQ_RECIP_SENT, 0, WQ_STATUS_OUTB_DELIVERED},
      {"retry", Outcome::Retry, 3, WQ_RECIP_RETRY, 13226, WQ_STATUS_OUTB_HELD},
      {"retry, no attempts left", Outcome::Retry, 0, WQ_RECIP_FAILED, 13226,
       WQ_STATUS_OUTB_LOAD_FAILED},
      {"failed", Outcome::Failed, 3, WQ_RECIP_FAILED, 13227, WQ_STATUS_OUTB_LOAD_FAILED},
      // A recipient the handler never got to is retried, never taken as transmitted.
      {"never tried", Outcome::Untouched, 3, WQ_RECIP_RETRY, 13225, WQ_STATUS_OUTB_HELD},
      {"never tried, no attempts left", Outcome::Untouched, 0, WQ_RECIP_FAILED, 13225,
       WQ_STATUS_OUTB_LOAD_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QDBNoteId id = Put({{"a@one.test", "one.test"}}, c.retries);
    ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
    const MEMID d = Choose();
    ASSERT_NE(d, MEMID_NONE);
    EXPECT_EQ(Serve(d, [&](const std::string&) { return c.outcome; }), 1);
    Update();
    EXPECT_EQ(NoteStatus(out_, id), static_cast<long>(c.status));
    const auto stored = StoredRecips(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].state, c.state);
    EXPECT_EQ(stored[0].reason, c.reason);
    // Clear the index for the next case.
    EXPECT_EQ(WQOutbTermDomainList(&block_.dlist), NOERROR);
    WQMSGLIST ml{};
    ml.Queue = out_;
    WQMSG msg{};
    ASSERT_EQ(WQSOpenMsg(&ml, id, &msg), NOERROR);
    ASSERT_EQ(WQSDeleteMsg(&msg), NOERROR);
    ASSERT_EQ(WQOutbInitDomainList(&out_, &block_.dlist), NOERROR);
  }
}

TEST_F(IndexTest, AWholeMessageFailedByTheHandlerFailsEveryRecipientWithItsReason) {
  const QDBNoteId id = Put({{"a@one.test", "one.test"}, {"b@one.test", "one.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  Serve(Choose(), nullptr, 13233);
  Update();
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_LOAD_FAILED);
  for (const auto& r : StoredRecips(id)) {
    EXPECT_EQ(r.state, WQ_RECIP_FAILED);
    EXPECT_EQ(r.reason, 13233u);
    EXPECT_EQ(r.retries, 0);
  }
}

TEST_F(IndexTest, ARetryWaitsForItsTimeUnlessADialUpRequestAsks) {
  const QDBNoteId id = Put({{"a@one.test", "one.test"}, {"b@one.test", "one.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  Serve(Choose(), [](const std::string& a) { return a[0] == 'a' ? Outcome::Sent : Outcome::Retry; });
  EXPECT_EQ(Update(), WQ_NO_NEW_MESSAGES) << "not due before its retry time";
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_HELD);
  const auto stored = StoredRecips(id);
  EXPECT_EQ(stored[0].state, WQ_RECIP_SENT);
  EXPECT_EQ(stored[1].state, WQ_RECIP_RETRY);
  TIMEDATE now{};
  TimeNow(&now);
  EXPECT_GT(TimeDifference(&stored[1].next, &now), 800);
  EXPECT_EQ(Choose(), MEMID_NONE);
  // A dial-up request serves the destination at once.
  std::strcpy(block_.ras_entry, "isp");
  std::strcpy(block_.transfer_domain, "one.test");
  const MEMID d = Choose();
  ASSERT_NE(d, MEMID_NONE);
  // The kept record holds only the recipient still to send: "a" got the message already.
  std::vector<std::string> offered;
  Serve(d, [&](const std::string& a) {
    offered.push_back(a);
    return Outcome::Sent;
  });
  EXPECT_EQ(offered, std::vector<std::string>{"b@one.test"});
  block_.ras_entry[0] = 0;
  block_.transfer_domain[0] = 0;
  Update();
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
}

TEST_F(IndexTest, OneRetryRoundCostsTheMessageOneAttemptWhateverItsDestinations) {
  const QDBNoteId id = Put({{"a@one.test", "one.test"}, {"b@two.test", "two.test"}}, 3);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  // The two destinations finish at different merges, both asking for a retry.
  Serve(Choose(), [](const std::string&) { return Outcome::Retry; });
  Update();
  EXPECT_EQ(StoredRetriesLeft(id), 2);
  Serve(Choose(), [](const std::string&) { return Outcome::Retry; });
  Update();
  EXPECT_EQ(StoredRetriesLeft(id), 2) << "the second destination's retry is the same round";
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_HELD);
}

TEST_F(IndexTest, AttemptsRunOutAndTheMessageEndsFailed) {
  const QDBNoteId id = Put({{"a@one.test", "one.test"}}, 2);
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  std::strcpy(block_.ras_entry, "isp");  // ignore the retry times
  int rounds = 0;
  for (MEMID d = Choose(); d != MEMID_NONE && rounds < 10; d = Choose()) {
    Serve(d, [](const std::string&) { return Outcome::RetryUncounted; });
    Update();
    ++rounds;
  }
  EXPECT_EQ(rounds, 3) << "the first attempt and two retries";
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_LOAD_FAILED);
  EXPECT_EQ(StoredRecips(id)[0].state, WQ_RECIP_FAILED);
}

TEST_F(IndexTest, AHeldDomainIsNeitherExtendedNorMergedUntilItsHandlerLetsGo) {
  ASSERT_EQ(EnvSetNumber("KESTREL_DEBUG_WQ", 1), NOERROR);
  const QDBNoteId first = Put({{"a@one.test", "one.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  const MEMID d = Choose();
  ASSERT_NE(d, MEMID_NONE);
  Serve(d, [](const std::string&) { return Outcome::Sent; }, 0, /*close=*/false);
  const QDBNoteId second = Put({{"b@one.test", "one.test"}});
  Update();
  EXPECT_EQ(Domains("ONE.TEST").size(), 2u) << "new mail starts a second record";
  EXPECT_EQ(NoteStatus(out_, first), WQ_STATUS_OUTB_HELD) << "not merged while held";
  int dumped = 0;
  for (const std::string& line : Console()) dumped += line == "<DEBUG> DomainName: ONE.TEST";
  EXPECT_GE(dumped, 2);
  ASSERT_EQ(EnvSetNumber("KESTREL_DEBUG_WQ", 0), NOERROR);
  EXPECT_EQ(WQOutbCloseMessageList(&mlist_), NOERROR);
  Update();
  EXPECT_EQ(NoteStatus(out_, first), WQ_STATUS_OUTB_DELIVERED);
  EXPECT_EQ(NoteStatus(out_, second), WQ_STATUS_OUTB_HELD);
}

// outdispatch dies while a handler is in the middle of a long session: the handler ends with
// it, and the next outdispatch takes every held message up again. What the peer already took
// must not be sent again.
TEST_F(IndexTest, WhatAHeldDomainTransmittedIsNotSentAgainAfterOutdispatchDies) {
  const QDBNoteId waiting = Put({{"a@one.test", "one.test"}});
  const QDBNoteId sent = Put({{"b@one.test", "one.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  const MEMID d = Choose();
  slot_ = OSCSLOT{};
  slot_.msglist_handle = d;
  mlist_ = WQOUTBLIST{&slot_};
  u16 count = 0;
  ASSERT_EQ(WQOutbOpenMessageList(&mlist_, &count, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(count, 2);
  WQOUTBMSG msg;
  ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &mlist_, 0, &msg), NOERROR);
  ASSERT_EQ(msg.pMRec->MsgID, sent);
  WQOutbSetRecipSent(&msg, 0);
  WQOutbCloseIndexedMessage(&msg);
  Update();  // a pass of the old outdispatch while the session goes on
  EXPECT_EQ(NoteStatus(out_, sent), WQ_STATUS_OUTB_HELD);
  EXPECT_EQ(StoredRecips(sent)[0].state, WQ_RECIP_SENT);
  EXPECT_EQ(StoredRecips(waiting)[0].state, WQ_STATUS_OUTB_PENDING);

  // The old index is lost with its process; the new outdispatch builds its own.
  const WQDOMAINLIST old = block_.dlist;
  const WQOUTBLIST old_list = mlist_;
  block_.dlist = WQDOMAINLIST{};
  ASSERT_EQ(WQOutbInitDomainList(&out_, &block_.dlist), NOERROR);
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, sent), WQ_STATUS_OUTB_DELIVERED);
  std::vector<std::string> offered;
  Serve(Choose(), [&](const std::string& a) {
    offered.push_back(a);
    return Outcome::Sent;
  });
  EXPECT_EQ(offered, std::vector<std::string>{"a@one.test"});
  Update();
  EXPECT_EQ(NoteStatus(out_, waiting), WQ_STATUS_OUTB_DELIVERED);

  // The old records go (the test's process lives on).
  mlist_ = old_list;
  EXPECT_EQ(WQOutbCloseMessageList(&mlist_), NOERROR);
  WQDOMAINLIST dead = old;
  WQOutbTermDomainList(&dead);
}

// A message with recipients at two destinations has two writers at once: the merge of the
// destination whose handler has reported, and the handler of the other one, which stores
// what its peer took the moment it took it. Neither may undo the other's recipients.
TEST_F(IndexTest, AMergeAndAHandlersRecordOfOneMessageKeepEachOthersRecipients) {
  const QDBNoteId id = Put({{"a@one.test", "one.test"}, {"b@two.test", "two.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  const MEMID first = Choose();
  const MEMID second = Choose();
  ASSERT_NE(second, MEMID_NONE);
  const MEMID one = Domains("ONE.TEST").at(0)->Handle;
  const MEMID two = first == one ? second : first;
  // The handler of two.test is in the message, its peer has just taken it.
  OSCSLOT other_slot{};
  other_slot.msglist_handle = two;
  WQOUTBLIST other{&other_slot};
  u16 count = 0;
  ASSERT_EQ(WQOutbOpenMessageList(&other, &count, nullptr, nullptr, nullptr), NOERROR);
  WQOUTBMSG msg;
  ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &other, 0, &msg), NOERROR);
  WQOutbSetRecipSent(&msg, 0);
  // one.test's handler reports; its merge reads the message, and then the handler of two.test
  // stores what its peer took before the merge stores the message.
  Serve(one, [](const std::string&) { return Outcome::Sent; });
  int records = 0;
  block_.dlist.MergeStoreHook = [&] {
    if (records++ == 0) {
      EXPECT_EQ(WQOutbRecordSent(&out_, &msg), NOERROR);
    }
  };
  Update();
  block_.dlist.MergeStoreHook = nullptr;
  EXPECT_EQ(records, 1) << "the merge stored nothing";
  std::vector<osctest::Stored> stored = StoredRecips(id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].state, WQ_RECIP_SENT) << "the merge's result was lost";
  EXPECT_EQ(stored[1].state, WQ_RECIP_SENT) << "the handler's record was undone";
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_HELD);
  // two.test's handler reports too: the message ends delivered.
  EXPECT_EQ(WQOutbCloseIndexedMessage(&msg), NOERROR);
  EXPECT_EQ(WQOutbCloseMessageList(&other), NOERROR);
  Update();
  EXPECT_EQ(NoteStatus(out_, id), WQ_STATUS_OUTB_DELIVERED);
}

TEST_F(IndexTest, ADomainOfADeadHandlerIsRetriedWhereItWasAndDueAgainWhereItWasNot) {
  // A domain's message records come newest first.
  const QDBNoteId unreached = Put({{"a@one.test", "one.test"}});
  const QDBNoteId midway = Put({{"b@one.test", "one.test"}});
  const QDBNoteId sent = Put({{"c@one.test", "one.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  const MEMID d = Choose();
  slot_ = OSCSLOT{};
  slot_.msglist_handle = d;
  mlist_ = WQOUTBLIST{&slot_};
  u16 count = 0;
  ASSERT_EQ(WQOutbOpenMessageList(&mlist_, &count, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(count, 3);
  // The handler sends one message, is in the middle of the next, and dies.
  WQOUTBMSG msg;
  ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &mlist_, 0, &msg), NOERROR);
  EXPECT_EQ(msg.pMRec->MsgID, sent);
  WQOutbSetRecipSent(&msg, 0);
  WQOutbCloseIndexedMessage(&msg);
  ASSERT_EQ(WQOutbOpenIndexedMessage(&out_, &mlist_, 1, &msg), NOERROR);
  EXPECT_EQ(msg.pMRec->MsgID, midway);
  for (auto& stream : msg.Msg.Streams) WQSCloseDataStream(&stream);
  WQSCloseMsg(&msg.Msg);  // nothing more is written by it
  OSCReleaseAbandonedDomain(d);
  EXPECT_EQ(WQDRecGetLock(WQIndexBlock<WQDREC>(d)), 0u);
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, sent), WQ_STATUS_OUTB_DELIVERED);
  EXPECT_EQ(StoredRecips(midway)[0].state, WQ_RECIP_RETRY) << "not stored as transmitted";
  EXPECT_EQ(StoredRetriesLeft(midway), 2) << "the attempt counts";
  EXPECT_EQ(StoredRetriesLeft(unreached), 3) << "never reached: not counted";
  // Both are due again at once.
  std::vector<std::string> offered;
  Serve(Choose(), [&](const std::string& a) {
    offered.push_back(a);
    return Outcome::Sent;
  });
  EXPECT_EQ(offered.size(), 2u);
  Update();
  EXPECT_EQ(NoteStatus(out_, midway), WQ_STATUS_OUTB_DELIVERED);
  EXPECT_EQ(NoteStatus(out_, unreached), WQ_STATUS_OUTB_DELIVERED);
}

TEST_F(IndexTest, TheChoiceFollowsTheTransferDomainAndKeepsDialUpDestinationsForRequests) {
  Put({{"a@dial.test", "dial.test"}});
  Put({{"b@lan.test", "lan.test"}});
  ASSERT_EQ(Update(), WQ_NEW_MESSAGES);
  MTACFCONNECTION c{};
  std::strcpy(c.OptionalNetworkAddress, "DIAL.test");
  block_.connections = {c};
  const struct {
    const char* name;
    u32 dialup;
    const char* transfer;
    const char* chosen;  // null: none
  } cases[] = {
      {"dial-up on: LAN destinations only", 1, "", "LAN.TEST"},
      {"a transfer in lower case", 1, "dial.test", "DIAL.TEST"},
      {"dial-up off: its destinations go over the LAN", 0, "", nullptr},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    block_.dialup_enabled = c2.dialup;
    std::strcpy(block_.transfer_domain, c2.transfer);
    std::vector<std::string> chosen;
    std::vector<MEMID> handles;
    for (MEMID d = Choose(); d != MEMID_NONE; d = Choose()) {
      auto* rec = WQIndexBlock<WQDREC>(d);
      chosen.emplace_back(WQIndexBlock<const char>(rec->DomainName), rec->NameLength);
      handles.push_back(d);
    }
    if (c2.chosen != nullptr) {
      EXPECT_EQ(chosen, std::vector<std::string>{c2.chosen});
    } else {
      EXPECT_EQ(chosen.size(), 2u);
    }
    for (MEMID d : handles) WQDRecSetLock(WQIndexBlock<WQDREC>(d), 0);
  }
}

TEST_F(IndexTest, TheChainIndexIsTheSignedByteSumOfTheTextAsWritten) {
  EXPECT_EQ(WQDomainHash("a", 1), 97u);
  EXPECT_NE(WQDomainHash("x.test", 6), WQDomainHash("X.test", 6));
  const char high[] = {static_cast<char>(0xFF), 'a'};
  EXPECT_EQ(WQDomainHash(high, 2), 96u);
  const char low[] = {static_cast<char>(0x80)};
  EXPECT_EQ(WQDomainHash(low, 1), static_cast<u32>(0xFFFFFF80u % 2039u));
}

TEST_F(IndexTest, AMessageWhoseRecipientsAllHaveTheirOutcomeEndsAtLoad) {
  const QDBNoteId sent = Put({{"a@x.test", "x.test", WQ_RECIP_SENT}});
  const QDBNoteId mixed = Put({{"a@x.test", "x.test", WQ_RECIP_SENT}, {"b@x.test", "x.test", 4}});
  const QDBNoteId partial = Put({{"a@x.test", "x.test", WQ_RECIP_SENT}, {"b@x.test", "x.test", 2}});
  Update();
  EXPECT_EQ(NoteStatus(out_, sent), WQ_STATUS_OUTB_DELIVERED);
  EXPECT_EQ(NoteStatus(out_, mixed), WQ_STATUS_OUTB_LOAD_FAILED);
  ASSERT_EQ(NoteStatus(out_, partial), WQ_STATUS_OUTB_HELD);
  Serve(Choose(), [](const std::string&) { return Outcome::Sent; });
  Update();
  EXPECT_EQ(NoteStatus(out_, partial), WQ_STATUS_OUTB_DELIVERED);
}

}  // namespace

namespace {

TEST_F(IndexTest, ANoteThatCannotBeOpenedDoesNotKeepTheOthersOut) {
  const QDBNoteId broken = Put({{"a@x.test", "x.test"}});
  const QDBNoteId good = Put({{"b@x.test", "x.test"}});
  wqtest::ChangeNote(out_, broken, [](QDBNote note) { QDBItemDelete(note, WQSRecipData); });
  Console();
  EXPECT_EQ(Update(), WQ_NEW_MESSAGES);
  EXPECT_EQ(NoteStatus(out_, good), WQ_STATUS_OUTB_HELD);
  EXPECT_EQ(NoteStatus(out_, broken), WQ_STATUS_OUTB_PENDING) << "left as it is";
}

// The jobs waiting decide how many handlers start beside the one a job needs: a held domain
// counts for nothing, each other due domain for one, and listed mail not yet loaded for a job
// per early share of it.
TEST_F(IndexTest, TheJobsWaitingCountDueDomainsAndTheListedMailNotYetLoaded) {
  EXPECT_EQ(WQOutbJobsWaiting(&block_, &block_.dlist, 9), 0u) << "an empty queue";
  for (int i = 0; i < 2; ++i) Put({{"t" + std::to_string(i) + "@one.test", "one.test"}});
  Update();
  ASSERT_NE(Choose(), MEMID_NONE);
  EXPECT_EQ(WQOutbJobsWaiting(&block_, &block_.dlist, 9), 0u) << "a trickle held by its handler";
  for (const char* domain : {"a.test", "b.test", "c.test"}) Put({{std::string("u@") + domain, domain}});
  Update();
  EXPECT_EQ(WQOutbJobsWaiting(&block_, &block_.dlist, 9), 3u) << "three due domains";
  for (int i = 0; i < 300; ++i) Put({{"u" + std::to_string(i) + "@x.test", "x.test"}});
  Update();
  ASSERT_TRUE(WQOutbMoreToLoad(&block_.dlist));
  const u32 unloaded = static_cast<u32>(block_.dlist.Pending.size() - block_.dlist.PendingNext);
  const u32 expected = 3 + static_cast<u32>(Domains("X.TEST").size()) +
                       (unloaded + OSC_EARLY_JOB_MESSAGES - 1) / OSC_EARLY_JOB_MESSAGES;
  EXPECT_EQ(WQOutbJobsWaiting(&block_, &block_.dlist, 20), expected) << "with the listed mail";
  EXPECT_EQ(WQOutbJobsWaiting(&block_, &block_.dlist, 5), 5u) << "never more than asked for";
}

}  // namespace
