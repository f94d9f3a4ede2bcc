// hkt's passes in this process: an instance with both queues, smtp.box, mail.box and a
// directory, hkt's control block started on the controller's context, and helpers that make
// queue messages and smtp.box notes in the states hkt handles and read what it did.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "mta/hkt/hkt.h"
#include "tests/wq/wq_fixture.h"

namespace hkttest {

inline constexpr i32 kCtx = MTA_FIRST_CTX;
inline constexpr const char* kHost = "mx.kestrel.test";
inline constexpr const char* kAdmin = "Admin/Kestrel";

// One recipient of a made message: address, record state and reason.
struct Rcpt {
  std::string address;
  u32 state = 0;  // 0: the writer's default
  u32 reason = 0;
};

// What one mail.box note holds, by item name (text lists joined by "|").
using Items = std::map<std::string, std::string>;

// Adds to DIR/names.qdb the foreign SMTP domain document that routes every Internet domain
// through this server's smtp.box.
void AddForeignSmtpDomain(const std::string& dir);

// The notes of the mail file `path` with that Form ("": all), their items; a server may be
// writing the file meanwhile.
std::vector<Items> NotesOfForm(const std::string& path, const std::string& form);

class HktTest : public wqtest::WQTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An inbound message of `status` from `from` (WQFrom absent when null).
  QDBNoteId Inbound(u32 status, const char* from, const std::vector<Rcpt>& rcpts, u32 fail_reason = 0,
                    const std::string& body = "Subject: hi\r\n\r\nbody text\r\n");
  // An outbound message of `status` made from smtp.box note `source` (0: none).
  QDBNoteId Outbound(u32 status, u32 originator, QDBNoteId source, const std::vector<Rcpt>& rcpts,
                     u32 fail_reason = 0, u32 report_flags = 0, const char* from = "bob@example.test");
  // A mail note in smtp.box; och_state < 0 leaves $KESTRELOCHState out, copies < 0 the count.
  QDBNoteId SmtpBoxNote(const char* from, const char* from_domain, const std::vector<std::string>& recipients,
                        int och_state, int copies, const char* form = "Memo");
  // Replaces the WQFrom of a stored queue message, byte for byte.
  void SetFrom(const WQQUEUE& q, QDBNoteId id, const std::string& from);
  // Runs one poll's passes (outbound, then inbound).
  void Pass();
  // The same without checking the statuses (a fault test).
  void PassQuietly();
  // Notes of mail.box with that Form, their items.
  std::vector<Items> MailBox(const std::string& form);
  Items SmtpBoxItems(QDBNoteId id);
  bool SmtpBoxHas(QDBNoteId id);
  // The outbound messages of status s, and the pre-header text of one.
  std::vector<QDBNoteId> OutboundOf(u32 status);
  std::string Stream(const WQQUEUE& q, QDBNoteId id, int k);
  std::string Text(const WQQUEUE& q, QDBNoteId id, const char* item);
  long long Stat(const char* name);

  HKTCntrl_t* cb_ = nullptr;
  QDBDatabase smtpbox_ = QDB_NONE;
  QDBDatabase mailbox_ = QDB_NONE;
};

}  // namespace hkttest
