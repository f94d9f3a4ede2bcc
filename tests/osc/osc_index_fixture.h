// The outbound queue and its domain index in this process, and a stand-in for outworker that
// takes a due domain through the list access and books an outcome per recipient.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mta/osc/osc.h"
#include "mta/osc/osh_mlist.h"
#include "tests/wq/wq_fixture.h"

namespace osctest {

// One recipient of a queued message: its address and next hop, and its stored state.
struct Recip {
  std::string address;
  std::string hop;
  u32 state = WQ_STATUS_OUTB_PENDING;
};

// What the stand-in handler does with a recipient.
enum class Outcome { Sent, Retry, RetryUncounted, Failed, Untouched };

// A recipient as stored in the note.
struct Stored {
  u32 state;
  u32 reason;
  u16 retries;
  TIMEDATE next;
};

class IndexTest : public wqtest::WQTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  QDBNoteId Put(const std::vector<Recip>& recips, u16 retries = 3,
             const std::string& body = "Hello\r\n");
  QSTATUS Update() { return WQOutbUpdateDomainList(&block_.dlist); }
  // Domain records of the index by name (upper-cased), in chain order.
  std::vector<WQDREC*> Domains(const std::string& name = "");
  // The recipient indexes of a domain record's message record for a message.
  std::vector<u16> RecipIndexes(WQDREC* d, QDBNoteId id);
  // Chooses the next due domain; 0 when none.
  MEMID Choose();
  // Plays outworker on a chosen domain: every message it opens gets `outcome(address)` per
  // recipient; `message_reason` fails whole messages instead when nonzero. Closes the list
  // unless `close` is false. Returns the number of messages it opened.
  int Serve(MEMID domain, const std::function<Outcome(const std::string&)>& outcome,
            u32 message_reason = 0, bool close = true);
  std::vector<Stored> StoredRecips(QDBNoteId id);
  u16 StoredRetriesLeft(QDBNoteId id);

  OSCBLOCK block_;
  OSCSLOT slot_{};
  WQOUTBLIST mlist_{};
};

}  // namespace osctest
