// qdb queue: the messages of a data directory's work queues with their status and each
// recipient's state, next retry and reason, one line each (as mailq shows a mail queue).
//
//   outbound queue /data/smtpobwq.qdb: 2 messages
//   note 5  id 0000ABCD.00001234  status 12 held  size 1234  retries left 3  from <a@x.test>
//     rcpt <u@d.test>  hop d.test  state 2 retry  retries left 2  next retry 28.12.2026 ...
//          reason 13226 "..."
//
// A recipient line ends with "next retry TimeParts" only when one is booked, and with
// "reason N \"TEXT\"" only when its reason is not 0. A message that cannot be read is shown
// with why, and the listing goes on.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/runtime/smls.h"
#include "mta/wq/wq.h"
#include "platform/arena/arena.h"
#include "platform/proc/instance.h"
#include "platform/strings/strings.h"
#include "server/qdb/qdb.h"

namespace {

// Shared memory for the store readers' blocks: the running server's arena of the data
// directory, else a small private one of this process, removed at the end.
class QueueArena {
 public:
  QueueArena(const QueueArena&) = delete;
  QueueArena& operator=(const QueueArena&) = delete;
  explicit QueueArena(const std::string& dir) {
    if (ArenaAttached()) {
      ok_ = true;
      return;
    }
    if (ArenaExists(dir.c_str()) && QuillonInitProcess(dir.c_str()) == NOERROR) {
      joined_ = ok_ = true;
      return;
    }
    char scratch[] = "/tmp/kestrel-qdb-XXXXXX";
    if (mkdtemp(scratch) == nullptr) return;
    private_dir_ = scratch;
    ok_ = ArenaCreate(private_dir_.c_str(), kPrivateArenaMb) == NOERROR;
  }
  ~QueueArena() {
    // The database layer's handles go before the memory they live in.
    QDBTerm();
    if (joined_) QuillonTermProcess();
    if (!private_dir_.empty()) {
      if (ok_) ArenaDestroy();
      std::error_code ec;
      std::filesystem::remove_all(private_dir_, ec);
    }
  }
  bool ok() const { return ok_; }

 private:
  static constexpr u32 kPrivateArenaMb = 16;
  bool ok_ = false;
  bool joined_ = false;
  std::string private_dir_;
};

struct StateName {
  u32 value;
  const char* name;
};

// Names of WQMsgStatus, and of the recipient states where they differ.
constexpr StateName kStatusNames[] = {
    {1, "pending"},   {2, "retry"},           {3, "transmitted"}, {4, "failed"},
    {5, "finished with failures"},            {6, "pending"},     {7, "retry"},
    {8, "converted"}, {9, "failed (reason)"}, {10, "failed"},     {11, "dead"},
    {12, "held"},     {13, "purging"},        {14, "building"},
};
constexpr StateName kRecipientNames[] = {
    {1, "pending"}, {2, "retry"},     {3, "transmitted"}, {4, "failed"}, {5, "failed"},
    {6, "pending"}, {8, "converted"}, {9, "failed"},      {10, "failed"},
};

template <std::size_t N>
std::string named(const StateName (&names)[N], u32 value) {
  std::string text = std::to_string(value);
  for (const StateName& s : names) {
    if (s.value == value) return text + " " + s.name;
  }
  return text + " unknown";
}

std::string time_text(const TIMEDATE& t) {
  char buf[TIMEDATE_TEXT_MAX + 1] = {};
  if (TimeToText(&t, buf, sizeof buf, nullptr) != NOERROR) return "?";
  return buf;
}

bool is_zero(const TIMEDATE& t) {
  static const TIMEDATE zero{};
  return std::memcmp(&t, &zero, sizeof t) == 0;
}

std::string reason_text(u32 reason) {
  char text[512] = {};
  if (reason > 0xFFFF || OSLoadString(MTAProgramModule(), static_cast<QSTATUS>(reason), text,
                                      sizeof text) == 0) {
    return "";
  }
  return QdbFormatValue(QDB_TYPE_TEXT, reinterpret_cast<const u8*>(text),
                        static_cast<u32>(std::strlen(text)), 0);
}

std::string text_item(WQMSG* msg, const char* name) {
  char buf[1024] = {};
  u32 length = 0;
  if (WQSGetText(msg, name, buf, sizeof buf, &length) != NOERROR) return "";
  return std::string(buf, length);
}

QSTATUS collect_document(void* ctx, const QDBSummary* note) {
  static_cast<std::vector<QDBNoteId>*>(ctx)->push_back(note->id);
  return NOERROR;
}

void print_recipient(WQMSG* msg, u16 i, bool outbound) {
  WQSRECIPIENT r{};
  QSTATUS st = WQSGetRecipient(msg, i, &r);
  if (st != NOERROR) {
    char text[256] = {};
    OSErrorText(st, PLATFORM_MODULE, text, sizeof text);
    std::printf("  rcpt %u  cannot be read: %s\n", unsigned{i}, text);
    return;
  }
  std::string line = "  rcpt <" + std::string(r.pAddress, r.wAddressLength) + ">";
  if (outbound) line += "  hop " + std::string(r.pNextHop, r.wNextHopLength);
  line += "  state " + named(kRecipientNames, r.Data.dwStatus);
  if (outbound) line += "  retries left " + std::to_string(r.Data.wRetriesLeft);
  if (!is_zero(r.Data.tdNextTry)) line += "  next retry " + time_text(r.Data.tdNextTry);
  if (r.Data.dwReason != 0) {
    line += "  reason " + std::to_string(r.Data.dwReason);
    const std::string text = reason_text(r.Data.dwReason);
    if (!text.empty()) line += " " + text;
  }
  std::printf("%s\n", line.c_str());
}

void print_message(const WQQUEUE& queue, QDBNoteId id, bool outbound) {
  WQMSGLIST list{};
  list.Queue = queue;
  WQMSG msg{};
  QSTATUS st = WQSOpenMsg(&list, id, &msg);
  if (st != NOERROR) {
    char text[256] = {};
    OSErrorText(st, PLATFORM_MODULE, text, sizeof text);
    std::printf("note %u  cannot be read: %s\n", static_cast<unsigned>(id), text);
    return;
  }
  u32 status = 0;
  const bool has_status = WQSGetDWORD(&msg, WQMsgStatus, &status) == NOERROR;
  const msg_state_block_t& s = msg.Info.State;
  std::string line = "note " + std::to_string(id) + "  id " + text_item(&msg, WQMsgID) +
                     "  status " + (has_status ? named(kStatusNames, status) : "none") +
                     "  size " + std::to_string(s.dwMsgSize);
  if (outbound) line += "  retries left " + std::to_string(s.wRetriesLeft);
  line += "  from <" + text_item(&msg, WQFrom) + ">";
  if (s.dwFailReason != 0) line += "  failure " + std::to_string(s.dwFailReason);
  std::printf("%s\n", line.c_str());
  for (u16 i = 0; i < s.wRecipients; ++i) print_recipient(&msg, i, outbound);
  WQSCloseMsg(&msg);
}

// A stream of the message as it is stored, bytes unchanged; false when it cannot be read.
bool print_stream(WQMSG* msg, const char* name) {
  WQSDATASTREAM stream{};
  if (WQSOpenDataStream(msg, name, &stream) != NOERROR) return false;
  std::printf("*** %s ***\n", name);
  std::vector<char> buf(65536);
  bool ok = true;
  for (;;) {
    u16 state = 0;
    u32 got = 0;
    if (WQSReadDataStream(msg, &stream, &state, buf.data(), static_cast<u32>(buf.size()), &got) !=
        NOERROR) {
      ok = false;
      break;
    }
    std::fwrite(buf.data(), 1, got, stdout);
    if (state == WQS_STREAM_END || got == 0) break;
  }
  WQSCloseDataStream(&stream);
  return ok;
}

// One message with its envelope and recipient states, then its text: the stored header lines
// added on the way (WQPreHeader), the message's header and its body, as postcat shows a queue
// file.
int print_one(const WQQUEUE& queue, QDBNoteId id, bool outbound) {
  print_message(queue, id, outbound);
  WQMSGLIST list{};
  list.Queue = queue;
  WQMSG msg{};
  if (WQSOpenMsg(&list, id, &msg) != NOERROR) return QDB_EXIT_FAILED;
  int rc = QDB_EXIT_OK;
  for (const char* name : {WQPreHeader, WQBodyHeader, WQBody}) {
    if (!print_stream(&msg, name)) {
      std::printf("*** %s cannot be read ***\n", name);
      rc = QDB_EXIT_FAILED;
    }
  }
  WQSCloseMsg(&msg);
  return rc;
}

// One queue, or one message of it when `only` is set; false when it could not be read at all.
int print_queue(const std::string& dir, bool outbound, bool required, QDBNoteId only = 0) {
  WQDBDESC desc{};
  QSTATUS st = WQLoadQueueDesc(outbound ? TRUE : FALSE, &desc);
  if (st != NOERROR) return QdbFailStatus("the queue's names", st);
  const std::string path = (std::filesystem::path(dir) / desc.szFileName).string();
  const char* which = outbound ? "outbound" : "inbound";
  if (!QdbIsFile(path)) {
    if (required) return QdbFail(path, std::string("no ") + which + " queue");
    std::printf("%s queue %s: none\n", which, path.c_str());
    return QDB_EXIT_OK;
  }
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s", path.c_str());
  WQQUEUE queue{};
  st = WQOpenQueueDb(&desc, 0, &queue);
  if (st != NOERROR) return QdbFailStatus(path, st);
  if (only != 0) {
    int rc = print_one(queue, only, outbound);
    WQCloseQueueDb(&queue);
    return rc;
  }
  std::vector<QDBNoteId> ids;
  st = QDBDbScanSummary(queue.hDB, QDB_CLASS_DOCUMENT, collect_document, &ids);
  if (st != NOERROR) {
    WQCloseQueueDb(&queue);
    return QdbFailStatus(path, st);
  }
  std::printf("%s queue %s: %zu message%s\n", which, path.c_str(), ids.size(),
              ids.size() == 1 ? "" : "s");
  for (QDBNoteId id : ids) print_message(queue, id, outbound);
  WQCloseQueueDb(&queue);
  return QDB_EXIT_OK;
}

}  // namespace

int QdbQueue(const QdbArgs& args) {
  if (args.empty() || args.size() > 3) return QdbUsage();
  bool outbound = true;
  bool inbound = true;
  if (args.size() >= 2) {
    if (args[1] == "--outbound") {
      inbound = false;
    } else if (args[1] == "--inbound") {
      outbound = false;
    } else {
      return QdbUsage();
    }
  }
  QDBNoteId only = 0;
  if (args.size() == 3) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(args[2].c_str(), &end, 0);
    if (end == args[2].c_str() || *end != 0 || id == 0 || id > 0xFFFFFFFFul) {
      return QdbFail(args[2], "not a note id (decimal or 0x hex)");
    }
    only = static_cast<QDBNoteId>(id);
  }
  const std::string dir = QdbAbsolute(args[0]);
  if (!QdbIsDirectory(dir)) return QdbFail(args[0], "no such directory");
  std::error_code ec;
  QueueArena arena(std::filesystem::canonical(dir, ec).string());
  if (!arena.ok()) return QdbFail(args[0], "no shared memory for reading the queues");
  // Asked for one queue, its absence is an error; asked for both, each says it has none.
  const bool one = outbound != inbound;
  int rc = QDB_EXIT_OK;
  if (outbound) rc = print_queue(dir, true, one, only);
  if (inbound && rc == QDB_EXIT_OK) rc = print_queue(dir, false, one, only);
  return rc;
}
