// outxlat in this process: a data directory with both queues, a directory names.qdb (this
// server Hub01 in domain Kestrel, Internet mail of *.test carried by this server, mail of
// *.relay.example to the relay 192.0.2.25), the MTA tables and the smtp.box template, and a
// started converter task state over them. Notes are deposited into smtp.box as the router
// would, a pass is run, and what the pass wrote is read back from the outbound queue.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mta/och/och.h"
#include "tests/wq/wq_fixture.h"

namespace ochtest {

// A mail note as the router deposits it. Lists hold their entries; empty = item absent.
struct NoteSpec {
  std::vector<std::string> from = {"Ann Lee/Kestrel"};
  std::vector<std::string> sendTo;
  std::vector<std::string> copyTo;
  std::vector<std::string> blindCopyTo;
  std::vector<std::string> recipients;  // empty: SendTo, CopyTo and BlindCopyTo together
  bool noRecipients = false;            // no Recipients item at all
  std::vector<std::string> subject = {"Hello"};
  std::vector<std::string> fromDomain;
  std::vector<std::string> replyTo;
  std::vector<std::string> smtpOriginator;
  std::string form;
  std::string body = "Hello world.\r\n";
  std::vector<u8> richBody;  // when given: Body as these rich-text records, instead of body
  bool posted = true;
  TIMEDATE postedDate{};  // when posted and not zero
  std::map<std::string, std::string> texts;  // further text items
  bool sealed = false;                        // an encrypted item
};

// One queue message as read back.
struct QueueMsg {
  QDBNoteId id = 0;
  long status = -1;
  std::string msgId;
  std::string from;
  std::vector<std::string> recipients;  // RFC 822 addresses
  std::vector<std::string> nextHops;
  std::vector<std::string> notes;       // the note's recipient entries (WQSPO)
  std::vector<u32> reasons;
  std::string header;
  std::string body;
  msg_state_block_t state{};
};

class OCTest : public wqtest::WQTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the converter (after the test has changed the configuration or the ini).
  void Start();
  QDBNoteId Deposit(const NoteSpec& spec);
  QSTATUS Pass();
  // Every message of the outbound queue, in note-id order.
  std::vector<QueueMsg> Queue();
  // A number item of an smtp.box note; -1 when absent.
  double BoxNumber(QDBNoteId id, const char* item);

  MTACFDATA& Config() { return g_.global->cfdata; }
  i32 ctx_ = -1;
  OCTaskState* ts_ = nullptr;
  QDBDatabase box_ = 0;
};

// The header stream with every Received date and every Date: value replaced by "DATE", and
// the smtp ids and message ids by "ID", so expectations can be written byte for byte.
std::string Normalised(const std::string& header);

// Adds to a session, after the built-in language, a small language that claims runs of the
// 8-bit repertoire as ISO-8859-1 (Q words) and runs of Japanese as ISO-2022-JP (B words), as
// the plug-in languages do for their groups.
void AddTestLanguage(MTAI18NSESSION* session);

}  // namespace ochtest
