// wqput: an RFC 822 file stored as an outbound or inbound work-queue message.
#include "tools/wqput.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mta/wq/wq.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: wqput DIR --outbound|--inbound --from ADDRESS --to ADDRESS [--to ADDRESS ...] "
    "[--retries N] FILE\n";
constexpr const char* kIniFile = "quillon.ini";
constexpr const char* kTemplate = "smtpwq.qdt";
// Routing value of an outbound recipient whose next hop is looked up by MX.
constexpr u32 kRoutingMx = 2;
// Largest value the u16 retries field of WQPutRequest can hold; WQPutParseArgs checks against it
// before it narrows the number.
constexpr long kRetriesMax = 0xFFFF;

// Shared memory for the store's blocks while the program runs: the running server's arena of
// the data directory, else a small private one of this process, removed at the end.
class ToolArena {
 public:
  // A copy would run the destructor a second time and tear down the same arena or directory twice.
  ToolArena(const ToolArena&) = delete;
  ToolArena& operator=(const ToolArena&) = delete;
  explicit ToolArena(const std::string& dir) {
    // An arena attached earlier belongs to the caller, so the destructor leaves it and the
    // database layer alone.
    if (ArenaAttached()) {
      attached_before_ = true;
      return;
    }
    std::error_code ec;
    const std::string real = fs::canonical(dir, ec).string();
    // When canonical fails, as for a missing directory, or joining the server's arena fails,
    // control falls through to the private arena. WQPutStore then reports the bad directory
    // itself.
    if (!ec && ArenaExists(real.c_str()) && QuillonInitProcess(real.c_str()) == NOERROR) {
      joined_ = true;
      return;
    }
    char scratch[] = "/tmp/kestrel-wqput-XXXXXX";
    // mkdtemp replaces the X's in scratch with the name it made. On failure no flag is set and
    // private_dir_ stays empty, so ok() is false.
    if (mkdtemp(scratch) == nullptr) return;
    private_dir_ = scratch;
    if (ArenaCreate(private_dir_.c_str(), kPrivateArenaMb) != NOERROR) {
      fs::remove_all(private_dir_);
      // An empty private_dir_ makes ok() false and keeps the destructor from destroying an arena
      // that was never created.
      private_dir_.clear();
    }
  }
  ~ToolArena() {
    if (attached_before_) return;
    // The database layer's handles go before the memory they live in.
    QDBTerm();
    if (joined_) QuillonTermProcess();
    if (!private_dir_.empty()) {
      ArenaDestroy();
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      fs::remove_all(private_dir_, ec);
    }
  }
  // At most one of the three holds, since the constructor returns as soon as it has set a flag.
  bool ok() const { return attached_before_ || joined_ || !private_dir_.empty(); }

 private:
  static constexpr u32 kPrivateArenaMb = 16;
  bool attached_before_ = false;
  bool joined_ = false;
  std::string private_dir_;
};

std::string status_text(QSTATUS st) {
  char text[256] = {};
  OSErrorText(st, PLATFORM_MODULE, text, sizeof text);
  char code[32];
  std::snprintf(code, sizeof code, " (status %u)", static_cast<unsigned>(ERR(st)));
  return std::string(text[0] != 0 ? text : "failure") + code;
}

std::string strip_brackets(const std::string& a) {
  // Takes off one pair only: "<>" becomes "", while "<<a@b>>" becomes "<a@b>", which
  // WQPutAddressDomain then refuses. The size test comes first because front() and back() need a
  // non-empty string.
  if (a.size() >= 2 && a.front() == '<' && a.back() == '>') return a.substr(1, a.size() - 2);
  return a;
}

bool domain_ok(const std::string& d) {
  // An empty label shows up as a leading, trailing or doubled dot, so "b.", ".b" and "a..b" all
  // fail here.
  if (d.empty() || d.front() == '.' || d.back() == '.' || d.find("..") != std::string::npos) {
    return false;
  }
  // The unsigned type matters: isalnum is undefined for negative values, which a plain char above
  // 0x7F could give.
  for (unsigned char c : d) {
    if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

bool read_file(const std::string& path, std::string* text, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = path + ": no such file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  if (!in && !in.eof()) {
    *error = path + ": cannot be read";
    return false;
  }
  *text = all.str();
  if (text->empty()) {
    *error = path + ": the file is empty";
    return false;
  }
  return true;
}

// Where the header ends: after its first empty line (CR LF or LF), else the whole text.
std::size_t header_length(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) return text.size();
    const std::size_t len = eol - at;
    // For "A: b\r\n\r\nhi" the first line ends at index 5, the next holds only the CR at 6, and
    // the result is 8, so the body starts at "hi".
    if (len == 0 || (len == 1 && text[at] == '\r')) return eol + 1;
    at = eol + 1;
  }
  return text.size();
}

// The queue database's names with the data directory's paths, and the template found.
bool queue_desc(const WQPutRequest& r, WQDBDESC* desc, std::string* error) {
  WQDBDESC names{};
  // Gives the queue's names without directories; the rest of the descriptor is kept as loaded and
  // only the two names are rewritten below.
  QSTATUS st = WQLoadQueueDesc(r.outbound ? TRUE : FALSE, &names);
  if (st != NOERROR) {
    *error = "the queue's names are missing from the string table: " + status_text(st);
    return false;
  }
  *desc = names;
  const std::string file = (fs::path(r.dir) / names.szFileName).string();
  std::string tpl = (fs::path(r.dir) / names.szTemplateName).string();
  std::error_code ec;
  // The data directory's own template wins. The fallback beside the program uses the fixed name
  // kTemplate, not the one from the string table.
  if (!fs::exists(tpl, ec)) tpl = OSProgramDirectory() + "/" + kTemplate;
  // A name as long as the buffer is refused too, as the terminating zero needs a byte; otherwise
  // snprintf would cut the path silently and another file would be meant.
  if (file.size() >= sizeof desc->szFileName || tpl.size() >= sizeof desc->szTemplateName) {
    *error = r.dir + ": the path is too long";
    return false;
  }
  std::snprintf(desc->szFileName, sizeof desc->szFileName, "%s", file.c_str());
  std::snprintf(desc->szTemplateName, sizeof desc->szTemplateName, "%s", tpl.c_str());
  return true;
}

QSTATUS append_stream(WQMSG* msg, int k, const char* bytes, std::size_t length) {
  QSTATUS st = NOERROR;
  // In pieces well below a stream block, so that any size is taken.
  constexpr std::size_t kPiece = 65536;
  // 150000 bytes go out as 65536, 65536 and 18928. A length of 0 appends nothing and returns
  // NOERROR, which fill relies on for an inbound header or an empty body.
  for (std::size_t at = 0; st == NOERROR && at < length; at += kPiece) {
    const std::size_t n = length - at < kPiece ? length - at : kPiece;
    st = WQSAppendDataStreamBlock(msg, &msg->Streams[k], WQS_STREAM_APPEND, bytes + at,
                                  static_cast<u32>(n));
  }
  return st;
}

QSTATUS add_recipients(WQMSG* msg, const WQPutRequest& r) {
  QSTATUS st = NOERROR;
  for (std::size_t i = 0; st == NOERROR && i < r.to.size(); ++i) {
    // Brackets go first, or the next hop cut from "<a@b>" would be "b>".
    const std::string address = strip_brackets(r.to[i]);
    const auto length = static_cast<u16>(address.size());
    if (r.outbound) {
      const std::string hop = address.substr(address.rfind('@') + 1);
      st = WQOutbAppendRecipientsList(msg, address.data(), length, hop.data(),
                                      static_cast<u16>(hop.size()), address.data(), length,
                                      kRoutingMx, 0);
    } else {
      WQSRECIPIENT recip{};
      // The record only points into the local string, which lives until the append call has
      // returned.
      recip.pAddress = address.data();
      recip.wAddressLength = length;
      recip.Data.dwStatus = WQ_STATUS_INB_PENDING;
      st = WQSAppendRecipient(msg, &recip);
    }
  }
  return st;
}

// Fills the open message; the first failing step's status.
QSTATUS fill(WQMSG* msg, const WQPutRequest& r, const std::string& text, std::string* step) {
  WQSetMsgStateInfo(msg, 0, 0, 0, 0, r.outbound ? r.retries : 0, 0);
  *step = "recipients";
  QSTATUS st = add_recipients(msg, r);
  const std::string from = strip_brackets(r.from);
  // For the null reverse path, "" or "<>", no from item is added at all.
  if (st == NOERROR && !from.empty()) {
    *step = "WQFrom";
    st = WQOutbAddFromItem(msg, from.data(), static_cast<u32>(from.size()));
  }
  if (st == NOERROR) {
    *step = "the message text";
    // Inbound, a header length of 0 sends the whole text to WQ_BODY. Outbound text without an
    // empty line is all header and leaves the body empty.
    const std::size_t header = r.outbound ? header_length(text) : 0;
    st = append_stream(msg, WQ_BODYHEADER, text.data(), header);
    if (st == NOERROR) st = append_stream(msg, WQ_BODY, text.data() + header, text.size() - header);
  }
  if (st == NOERROR && !r.outbound) {
    *step = "WQPostedDate";
    TIMEDATE now{};
    TimeNow(&now);
    st = WQSAddTimeDate(msg, 0, WQPostedDate, &now);
  }
  if (st == NOERROR) {
    *step = "WQMsgID";
    st = WQOutbSetMsgIDStr(msg, nullptr);
  }
  return st;
}

}  // namespace

bool WQPutAddressDomain(const std::string& address, std::string* domain, std::string* error) {
  const std::string a = strip_brackets(address);
  const std::string shown = "\"" + address + "\"";
  // The limit counts the address without its brackets, so exactly 254 characters pass. It also
  // keeps lengths within the u16 that add_recipients casts to.
  if (a.size() > WQPUT_ADDRESS_MAX) {
    *error = "the address " + shown.substr(0, 40) + "...\" is longer than " +
             std::to_string(WQPUT_ADDRESS_MAX) + " characters";
    return false;
  }
  for (unsigned char c : a) {
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '"') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      *error = "the address " + (c < 0x20 || c >= 0x7F ? std::string("given") : shown) +
               " holds the byte " + hex + ", which an address may not hold here";
      return false;
    }
  }
  // The last '@' splits the address, so "a@x@b" has the domain "b".
  const std::size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0 || !domain_ok(a.substr(at + 1))) {
    *error = "the address " + shown + " is not local-part@domain";
    return false;
  }
  *domain = a.substr(at + 1);
  return true;
}

bool WQPutParseArgs(const std::vector<std::string>& args, WQPutRequest* request,
                    std::string* error) {
  // Options gather in a local copy, so *request stays untouched when any check fails.
  WQPutRequest r;
  int directions = 0;
  bool has_from = false;
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before the branches that read args[++i], which keeps the index in range. A value is
    // taken as it stands, even if it starts with "--".
    const bool has_value = i + 1 < args.size();
    if (a == "--outbound" || a == "--inbound") {
      r.outbound = a == "--outbound";
      ++directions;
    } else if ((a == "--from" || a == "--to" || a == "--retries") && !has_value) {
      *error = a + " wants a value";
      return false;
    } else if (a == "--from") {
      r.from = args[++i];
      has_from = true;
    } else if (a == "--to") {
      r.to.push_back(args[++i]);
    } else if (a == "--retries") {
      const std::string& v = args[++i];
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      // An empty string needs its own test, since strtol leaves end on the terminating zero there
      // as well. Overflow returns LONG_MAX or LONG_MIN, which the range test refuses.
      if (v.empty() || *end != 0 || n < 0 || n > kRetriesMax) {
        *error = "--retries wants a number from 0 to 65535, not \"" + v + "\"";
        return false;
      }
      r.retries = static_cast<u16>(n);
    } else if (a.rfind("--", 0) == 0) {
      *error = "unknown option " + a;
      return false;
    } else {
      plain.push_back(a);
    }
  }
  if (plain.size() != 2) {
    *error = "give the data directory and the message file (" + std::to_string(plain.size()) +
             " names given)";
    return false;
  }
  r.dir = plain[0];
  r.file = plain[1];
  // Counting, not just storing, the direction catches a missing flag, both flags and the same flag
  // given twice.
  if (directions != 1) {
    *error = "say --outbound or --inbound, once";
    return false;
  }
  // An empty r.from is a valid null path, so only this flag tells it from a missing option.
  if (!has_from) {
    *error = "--from is needed (\"\" for the null reverse path)";
    return false;
  }
  if (r.to.empty()) {
    *error = "at least one --to is needed";
    return false;
  }
  std::string domain;
  const std::string from = strip_brackets(r.from);
  // The null path skips the check, which would refuse it for having no '@'. The domain is thrown
  // away here; add_recipients cuts it out again.
  if (!from.empty() && !WQPutAddressDomain(r.from, &domain, error)) return false;
  for (const std::string& to : r.to) {
    if (!WQPutAddressDomain(to, &domain, error)) return false;
  }
  *request = r;
  return true;
}

int WQPutStore(const WQPutRequest& r, WQPutResult* result, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(r.dir, ec)) {
    *error = r.dir + ": no such directory";
    return WQPUT_EXIT_FAILED;
  }
  // Opening the queue may create its database, so this check keeps a mistyped path from getting
  // one.
  if (!fs::is_regular_file(fs::path(r.dir) / kIniFile, ec)) {
    *error = r.dir + ": not a data directory (it has no " + kIniFile +
             "; make one with qserver --setup)";
    return WQPUT_EXIT_FAILED;
  }
  std::string text;
  // The message file is read before the queue is opened, so an unreadable or empty file does not
  // create a queue database.
  if (!read_file(r.file, &text, error)) return WQPUT_EXIT_FAILED;
  WQDBDESC desc{};
  if (!queue_desc(r, &desc, error)) return WQPUT_EXIT_FAILED;
  WQQUEUE queue{};
  QSTATUS st = WQOpenQueueDb(&desc, 1, &queue);
  if (st != NOERROR) {
    *error = std::string(desc.szFileName) + ": cannot be opened or made from " +
             desc.szTemplateName + ": " + status_text(st);
    return WQPUT_EXIT_FAILED;
  }
  WQMSG msg{};
  const u32 status = r.outbound ? WQ_STATUS_OUTB_PENDING : WQ_STATUS_INB_PENDING;
  st = WQCreateMessage(&queue, r.outbound ? WQS_STORE_OUTBOUND : WQS_STORE_INBOUND,
                       WQ_ORIGINATOR_SMTP, status, &msg);
  std::string step = "a new message";
  if (st == NOERROR) {
    st = fill(&msg, r, text, &step);
    if (st == NOERROR) {
      step = "the save";
      // This close is the save; before it the message is only open in msg.
      st = WQCloseMessage(&msg);
    }
    // Reached by a failed fill and a failed save alike, but not when WQCreateMessage failed and
    // there is no message to drop.
    if (st != NOERROR) WQDiscardMessage(&msg);
  }
  if (st == NOERROR) {
    result->queue = desc.szFileName;
    // Read after the close, once the save has succeeded.
    result->note = msg.Info.State.NoteID;
    result->msgid = msg.szMsgID;
    result->status = status;
  } else {
    *error = std::string(desc.szFileName) + ": " + step + " failed: " + status_text(st);
  }
  WQCloseQueueDb(&queue);
  return st == NOERROR ? WQPUT_EXIT_OK : WQPUT_EXIT_FAILED;
}

int WQPutMain(const std::vector<std::string>& args) {
  WQPutRequest request;
  std::string error;
  if (!WQPutParseArgs(args, &request, &error)) {
    std::fprintf(stderr, "wqput: %s\n%s", error.c_str(), kUsage);
    return WQPUT_EXIT_USAGE;
  }
  WQPutResult result;
  // Stays at failed when no arena is available, as that branch sets only the error text.
  int rc = WQPUT_EXIT_FAILED;
  {
    // The inner block ends the arena's life before any output. WQPutStore has closed its queue by
    // then, and result holds its own strings, so printing needs no shared memory.
    ToolArena arena(request.dir);
    if (arena.ok()) {
      rc = WQPutStore(request, &result, &error);
    } else {
      error = "no shared memory: neither the server's of " + request.dir + " nor one of its own";
    }
  }
  if (rc != WQPUT_EXIT_OK) {
    std::fprintf(stderr, "wqput: %s\n", error.c_str());
    return rc;
  }
  std::printf("stored note %u (WQMsgID %s) in %s, status %u, %zu recipient%s\n",
              static_cast<unsigned>(result.note), result.msgid.c_str(), result.queue.c_str(),
              static_cast<unsigned>(result.status), request.to.size(),
              request.to.size() == 1 ? "" : "s");
  return WQPUT_EXIT_OK;
}
