// A data directory with an arena and both queue databases, created from the template the
// build writes beside the programs, and helpers that build, read and inspect queue messages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mta/wq/wq.h"
#include "platform/db/db.h"
#include "tests/runtime/global_fixture.h"

namespace wqtest {

// A copy of a field of a packed record: the test macros bind their arguments by reference,
// which a packed field does not allow.
template <typename T>
T Got(T value) {
  return value;
}

// Deterministic bytes (a body that is not all one byte, so a misplaced block shows).
std::string Bytes(std::size_t n, unsigned seed);
// The i-th recipient address, padded to `width` characters.
std::string Address(int i, std::size_t width);

// What a message is made of.
struct MsgShape {
  u16 storeType = WQS_STORE_OUTBOUND;
  u32 status = WQ_STATUS_OUTB_PENDING;
  int recipients = 1;
  std::size_t addressWidth = 24;
  u32 recipientState = 0;  // 0: the writer's default (1 outbound, 6 inbound)
  std::string from = "<sender@example.org>";
  std::string preheader;
  std::string header = "Subject: test\r\n\r\n";
  std::string body = "Hello\r\n";
  std::size_t piece = 1000;  // bytes per append
  u16 retries = 3;
};

// Writes, closes and returns the note id of a message made to `shape`; *saved (when given)
// is the message as it is after its save.
QDBNoteId SaveMessage(const WQQUEUE& q, const MsgShape& shape, WQMSG* saved = nullptr);
// Appends shape's recipients to an open message.
void AddRecipients(WQMSG* msg, const MsgShape& shape);

// A list that opens notes of the queue by id.
WQMSGLIST ListOf(const WQQUEUE& q);
// The whole of stream k of an open message, read in requests of `chunk` bytes; the states
// returned by the reads go to *states when given.
std::string ReadStream(WQMSG* msg, int k, u32 chunk, std::vector<u16>* states = nullptr);
// The three streams of a stored message, read in requests of `chunk` bytes.
std::vector<std::string> ReadMessage(const WQQUEUE& q, QDBNoteId id, u32 chunk);

// The note ids a formula selects (at most 1000); empty when none.
std::vector<QDBNoteId> Select(const WQQUEUE& q, const char* formula);
// WQMsgStatus of a note; -1 when the note or the item is absent.
long NoteStatus(const WQQUEUE& q, QDBNoteId id);
bool NoteExists(const WQQUEUE& q, QDBNoteId id);
std::size_t NoteCount(const WQQUEUE& q);
// The file names of a note's $FILE items, in item order.
std::vector<std::string> FileNames(const WQQUEUE& q, QDBNoteId id);
// An item's data after the type word; empty when absent. *flags gets its flags when given.
std::vector<u8> ItemData(const WQQUEUE& q, QDBNoteId id, const char* name, u16* flags = nullptr);
TIMEDATE Modified(const WQQUEUE& q, QDBNoteId id);
// Opens the stored note, lets `change` edit it and stores it.
void ChangeNote(const WQQUEUE& q, QDBNoteId id, const std::function<void(QDBNote)>& change);
// Rewrites an item of an open note: its data after the type word as `edit` leaves it, under
// `new_name` when given, else under its own name; the item moves to the end of the note.
void PatchItem(QDBNote note, const char* name, const std::function<void(std::vector<u8>&)>& edit,
               const char* new_name = nullptr);
// Rewrites a stored version-4 message in the form of store version 3: the 86-byte
// WQSMsgInfo and every stream block as an item of its own.
void MakeVersion3(const WQQUEUE& q, QDBNoteId id);

class WQTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Lines the server console received since the last call.
  std::vector<std::string> Console();

  TestGlobal g_;
  WQQUEUE in_{};
  WQQUEUE out_{};
  MQID console_ = MQID_NONE;
};

}  // namespace wqtest
