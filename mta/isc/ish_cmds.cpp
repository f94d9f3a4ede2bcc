// The SMTP server's command handlers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/isc/ish_trace.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"
#include "platform/db/db.h"
#include "platform/env/env.h"

namespace {

constexpr const char* kNotGreeted = "503 Expecting a HELO/EHLO command";
constexpr const char* kNoMail = "503 You must give a MAIL command first";

bool prefixcmp(const char* text, const char* prefix) {
  return MTAUtilStrNICmp(text, prefix, static_cast<u16>(std::strlen(prefix))) == 0;
}

// Case-insensitive search for an ASCII word.
const char* find_nocase(const char* text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (const char* p = text; *p != 0; ++p) {
    if (MTAUtilStrNICmp(p, word, static_cast<u16>(n)) == 0) return p;
  }
  return nullptr;
}

// True when one of the addresses of name is the dotted address.
bool resolves_to(const char* name, const char* dotted) {
  pp_sock_init();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return false;
  bool match = false;
  for (const addrinfo* a = list; a != nullptr && !match; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = "";
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    match = std::strcmp(text, dotted) == 0;
  }
  freeaddrinfo(list);
  return match;
}

// The '>' that closes a path begun just before from: the first one outside a quoted string
// (a parameter such as AUTH=<> after the path must not become part of the address).
const char* closing_bracket(const char* from) {
  bool quoted = false;
  for (const char* p = from; *p != 0; ++p) {
    if (*p == '\\' && p[1] != 0) {
      ++p;
    } else if (*p == '"') {
      quoted = !quoted;
    } else if (*p == '>' && !quoted) {
      return p;
    }
  }
  return nullptr;
}

const char* peer_address(const ISHBLOCK* b) {
  return b->slot != nullptr ? b->slot->peer_address : "";
}

// The position in arg where the MAIL address token ends: after the colon and blanks, at the
// first blank, comma, end of text, or the closing '>' of a bracketed address.
std::size_t address_token_end(const char* arg) {
  const char* colon = std::strchr(arg, ':');
  std::size_t p = colon != nullptr ? static_cast<std::size_t>(colon - arg) + 1 : 0;
  const char* lt = std::strchr(arg + p, '<');
  const char* gt = lt != nullptr ? closing_bracket(lt + 1) : nullptr;
  while (arg[p] == ' ') ++p;
  while (arg[p] != 0 && arg[p] != ' ' && arg[p] != ',' && arg + p != gt) ++p;
  return p;
}

// The SIZE check of MAIL after EHLO: 0 when accepted, else the reply was sent.
int check_mail_parameters(ISHBLOCK* b, const char* arg, const char* sender) {
  const std::size_t len = std::strlen(arg);
  const std::size_t end = address_token_end(arg);
  const std::size_t eol = b->s.eol;
  if (end >= len || end == eol || end + 1 == eol) return ISH_OK;
  const char* params = arg + end + 1;
  const char* size = find_nocase(params, "size");
  if (size == nullptr) {
    netreply(b, "501 Bad Parameter");
    return ISH_FAILED;
  }
  const char* eq = std::strchr(size, '=');
  if (b->max_size_kb != 0 && eq != nullptr) {
    char value[64];
    std::snprintf(value, sizeof value, "%s", eq + 1);
    MTAUtilTrimSpaces(value);
    const unsigned long long wanted = std::strtoull(value, nullptr, 10);
    if (wanted > static_cast<unsigned long long>(b->max_size_kb) * 1000ULL) {
      char reply[ISH_REPLY_SIZE];
      std::snprintf(reply, sizeof reply, "552 message exceeds fixed maximum message size: %s",
                    sender);
      netreply(b, reply);
      return ISH_FAILED;
    }
  }
  return ISH_OK;
}

}  // namespace

bool ish_has_control(const char* text, std::size_t len, bool allow_tab) {
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' && allow_tab) continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void adrfix(const char* text, char* out, std::size_t outsize) {
  if (outsize == 0) return;
  out[0] = 0;
  if (text == nullptr) return;
  const char* from = text;
  const char* to = text + std::strlen(text);
  const char* lt = std::strchr(text, '<');
  if (lt != nullptr) {
    from = lt + 1;
    const char* gt = closing_bracket(from);
    if (gt != nullptr) to = gt;
  }
  // Leading white space goes, every run of it becomes one blank, a trailing blank goes.
  std::size_t n = 0;
  bool blank = false;
  for (const char* p = from; p < to && *p != 0; ++p) {
    const bool space = *p == ' ' || *p == '\t';
    if (space) {
      blank = n > 0;
      continue;
    }
    if (blank && n + 1 < outsize) out[n++] = ' ';
    blank = false;
    if (n + 1 < outsize) out[n++] = *p;
  }
  out[n] = 0;
}

int helo(ISHBLOCK* b, const char* arg, bool ehlo) {
  const char* word = ehlo ? "EHLO" : "HELO";
  char reply[ISH_REPLY_SIZE];
  if (arg == nullptr) {
    std::snprintf(reply, sizeof reply, "501 No Argument to %s", word);
    return netreply(b, reply);
  }
  // The name goes into the Received line: nothing there may break or bend that line.
  if (ish_has_control(arg, std::strlen(arg), false)) return netreply(b, "501 Invalid domain name");
  if (b->helo_check != 0 && !resolves_to(arg, peer_address(b))) {
    netreply(b, "501 Invalid domain name");
    SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, b->ctx, 0, ISH_MSG_HELO_AUTH, arg);
    return ISH_FAILED;
  }
  if (ish_denied_address(b, peer_address(b))) {
    netreply(b, "501 Denied domain name");
    SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, b->ctx, 0, ISH_MSG_HELO_DENIED, arg);
    return ISH_FAILED;
  }
  if (std::strlen(arg) > 256) {
    char first[65];
    ish_copy(first, sizeof first, arg);
    ish_trace(b,
              "%s argument domain name has been truncated, due to exceeding 256 bytes. The "
              "first 64 bytes of the domain name: [%s].",
              word, first);
  }
  ISHSESSION& s = b->s;
  if (s.helo_count == 0) {
    std::snprintf(b->helo_name, sizeof b->helo_name, "%s", arg);
    s.ehlo = ehlo ? 1 : 0;
    ++s.helo_count;
    if (!ehlo) {
      std::snprintf(reply, sizeof reply, "250 %s", pp_host_name());
      return netreply(b, reply);
    }
    char size[64];
    std::snprintf(reply, sizeof reply, "250-%s", pp_host_name());
    // EXPN is offered only while it is switched on.
    const bool expn = ish_vrfy_enabled(1);
    std::snprintf(size, sizeof size, "250%c%s %lu", expn ? '-' : ' ', "SIZE",
                  static_cast<unsigned long>(b->max_size_kb) * 1000UL);
    const char* const lines[] = {reply, size, "250 EXPN"};
    return netreply_lines(b, lines, expn ? 3 : 2);
  }
  if (MTAStricmp(arg, b->helo_name) == 0) {
    std::snprintf(reply, sizeof reply, "250 %s", pp_host_name());
  } else {
    std::snprintf(reply, sizeof reply,
                  "500 Session already established. The domain name [%s] passed in with %s will "
                  "be ignored. The current domain name of sending SMTP is [%s].",
                  arg, word, b->helo_name);
  }
  return netreply(b, reply);
}

int mail(ISHBLOCK* b, char* arg) {
  ISHSESSION& s = b->s;
  if (s.helo_count == 0) {
    netreply(b, kNotGreeted);
    return ISH_FAILED;
  }
  if (arg == nullptr) {
    netreply(b, "501 No Argument to supplied");
    return ISH_FAILED;
  }
  if (s.mail_count != 0) {
    netreply(b, "503 MAIL command already accepted");
    return ISH_FAILED;
  }
  if (!prefixcmp(arg, "from:")) {
    netreply(b, "501 No sender named");
    return ISH_FAILED;
  }
  char raw[PP_SERVER_LINE + 1];
  ish_trace(b, "before adrfix, addr '%s'", arg + 5);
  adrfix(arg + 5, raw, sizeof raw);
  ish_trace(b, "after adrfix, addr '%s'", raw);
  // A cut address would be someone else's: refused rather than shortened.
  if (std::strlen(raw) > ISH_ADDRESS_MAX) {
    netreply(b, "501 Address too long");
    return ISH_FAILED;
  }
  if (raw[0] != 0) {
    ish_trace(b, "Originator Address '%s'", raw);
    const char* at = std::strchr(raw, '@');
    const char* domain = at != nullptr ? at + 1 : raw;
    if (ish_denied_domain(b, domain)) {
      SMLSQuickLog(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, b->ctx, 0, ISH_MSG_DENIED_MAIL, domain);
      netreply(b, "501 Denied domain name");
      return ISH_FAILED;
    }
  } else {
    ish_trace(b, "Originator Address is NULL");
  }
  if (s.ehlo != 0 && check_mail_parameters(b, arg, raw) != ISH_OK) return ISH_FAILED;
  int rc = smtp_encode_originator(b, raw);
  if (rc == ISH_FAILED) {
    netreply_error(b, "451 Temporary error");
  } else if (rc != ISH_OK) {
    netreply_error(b, "501 Permanent error");
  } else {
    s.mail_count = 1;
    netreply(b, "250 OK");
  }
  return rc;
}

int rcpt(ISHBLOCK* b, char* arg) {
  ISHSESSION& s = b->s;
  if (s.helo_count == 0) {
    netreply(b, kNotGreeted);
    return ISH_FAILED;
  }
  if (s.mail_count == 0) {
    ish_trace(b, "RCPT but no MAIL");
    netreply(b, kNoMail);
    return ISH_FAILED;
  }
  char address[PP_SERVER_LINE + 1] = "";
  if (arg != nullptr && prefixcmp(arg, "to:")) adrfix(arg + 3, address, sizeof address);
  if (address[0] == 0) {
    netreply(b, "501 No recipient named.");
    return ISH_FAILED;
  }
  if (std::strlen(address) > ISH_ADDRESS_MAX) {
    netreply(b, "501 Address too long");
    return ISH_FAILED;
  }
  if (s.rcpt_count >= b->max_rcpts) {
    netreply(b, "452 Too many recipients");
    return ISH_FAILED;
  }
  ish_trace(b, "Recipient Address '%s'", address);
  u32 value = 0;
  if (ish_relay_check(b, address, &value) != ISH_OK) return ISH_FAILED;
  int rc = smtp_encode_recipient(b, address, value);
  if (rc == ISH_OK) {
    ++s.rcpt_count;
    netreply(b, "250 OK");
    return rc;
  }
  // The store dropped the message: the transaction is over, and a new MAIL starts the next.
  s.mail_count = 0;
  s.rcpt_count = 0;
  netreply_error(b, rc == ISH_FAILED ? "451 Temporary error" : "550 Permanent error");
  return rc;
}

bool data_ok(ISHBLOCK* b) {
  const ISHSESSION& s = b->s;
  if (s.helo_count == 0) {
    netreply(b, kNotGreeted);
  } else if (s.mail_count == 0) {
    ish_trace(b, "RCPT but no MAIL");
    netreply(b, kNoMail);
  } else if (s.rcpt_count == 0) {
    netreply(b, "503 No recipients have been specified.");
  } else {
    return true;
  }
  return false;
}

int data(ISHBLOCK* b) {
  ISHSESSION& s = b->s;
  // The size limit holds for every client, whichever greeting it used.
  b->size_exceeded = 0;
  const unsigned long long limit = static_cast<unsigned long long>(b->max_size_kb) * 1000ULL;
  u32 timer = 0;
  timer_start(&timer);
  int rc = store_message_init(b);
  if (rc != ISH_OK) {
    netreply_error(b, "451 Temporary error");
    reset_session(b);
    return rc;
  }
  netreply(b, "354 Enter Mail, end by a line with only '.'");
  ish_trace(b, "Message Body");
  s.in_data = 1;
  unsigned long long total = 0;
  bool at_line_start = true;  // the last piece ended with a line feed
  bool after_crlf = true;     // ... with CR LF (or DATA just began)
  bool after_cr = false;      // the last piece, cut from a longer line, ended with a CR
  bool ended = false;
  bool store_failed = false;
  bool quit_now = false;
  while (ish_getline(b)) {
    const char* line = s.line;
    u32 n = s.line_len;
    const bool complete = n > 0 && line[n - 1] == '\n';
    // A cut can fall between the CR and the LF of a line end.
    const bool crlf = complete && ((n >= 2 && line[n - 2] == '\r') || (n == 1 && after_cr));
    // Only CR LF "." CR LF ends the text: never a bare line feed, never a piece of a longer
    // line, so that text a relay passed on cannot end the message and start commands.
    if (at_line_start && after_crlf && n == 3 && std::memcmp(line, ".\r\n", 3) == 0) {
      ended = true;
      break;
    }
    total += n;
    const bool line_start = at_line_start;
    at_line_start = complete;
    after_cr = !complete && n > 0 && line[n - 1] == '\r';
    if (complete) after_crlf = crlf;
    if (limit != 0 && total > limit) {
      if (b->size_exceeded == 0) {
        b->size_exceeded = 1;
        ISHDiscardMessage(b);
      }
      continue;
    }
    if (b->size_exceeded != 0 || store_failed) continue;
    if (line_start && line[0] == '.') {
      ++line;
      --n;
    }
    const bool fix = complete && !crlf && b->strict821 == 0;
    rc = store_message_data(b, line, fix ? n - 1 : n);
    if (rc == ISH_OK && fix) rc = store_message_data(b, "\r\n", 2);
    if (rc != ISH_OK) {
      ish_trace(b, "DATA input failed: %s", b->reason);
      store_failed = true;
      continue;
    }
    if (b->ctx != NULLTASKCONTEXT && MTAGetQuitNow(b->ctx) != 0) {
      ISHDiscardMessage(b);
      quit_now = true;
      break;
    }
  }
  s.in_data = 0;
  s.mail_count = 0;
  const u32 recipients = s.rcpt_count;
  s.rcpt_count = 0;
  if (quit_now) {
    netreply_error(b, "421 Service shutting down");
    disconnect_peer(b, "Quit_Now requested, Start SHUTDOWN process immediately.");
    return ISH_QUIT;
  }
  if (!ended) {
    ISHDiscardMessage(b);
    disconnect_peer(b, "peer disconnected");
    return ISH_CLOSED;
  }
  if (store_failed) {
    netreply_error(b, "451 Temporary error");
    disconnect_peer(b, "451 Temporary error");
    return ISH_FAILED;
  }
  rc = ISH_OK;
  if (b->size_exceeded == 0) {
    rc = store_message_end(b);
    if (rc != ISH_OK) ish_trace(b, "DATA input failed: %s", b->reason);
  }
  ish_trace(b, "Finished receiving text.");
  timer_end(&timer, static_cast<u32>(total), "Data Received");
  if (b->size_exceeded != 0) {
    netreply(b, "552 message exceeds fixed maximum message size");
    return ISH_OK;
  }
  if (rc != ISH_OK) {
    netreply_error(b, "451 Temporary error");
    return ISH_FAILED;
  }
  ish_trace(b, "Message received (%d recipients, %d bytes)", static_cast<int>(recipients),
            static_cast<int>(total));
  ++s.stored;
  s.last_stored = 1;
  netreply(b, "250 Message received OK.");
  // The client's QUIT comes next, and a checkpoint run now would hold it (and the client's
  // next connection) back: the first message's is run once the connection has ended
  // (ISHReceiveMail). A session that goes on sending runs each owed one here, so that the
  // WAL does not grow with it.
  if (s.stored > 1) QDBDbRunOwedCheckpoint(b->queue.hDB);
  return ISH_OK;
}

int rset(ISHBLOCK* b) {
  ISHSESSION& s = b->s;
  if (s.helo_count == 0) return netreply(b, kNotGreeted);
  if (s.mail_count != 0) smtp_encode_reset(b);
  s.mail_count = 0;
  s.rcpt_count = 0;
  return netreply(b, "250 OK");
}

int confirm(ISHBLOCK* b) {
  if (b->s.helo_count == 0) return netreply(b, kNotGreeted);
  return netreply(b, "250 OK");
}

int quit(ISHBLOCK* b) {
  ISHReleasePeerAddress(b);  // the client may connect again as soon as it reads the 221
  int rc = netreply(b, "221 GoodBye");
  if (b->s.mail_count != 0) smtp_encode_reset(b);
  b->s.mail_count = 0;
  disconnect_peer(b, "Peer QUIT");
  return rc;
}

int help(ISHBLOCK* b, const char* arg) {
  if (b->s.helo_count == 0) return netreply(b, kNotGreeted);
  if (arg == nullptr) {
    static const char* const lines[] = {"214-The following commands are accepted:",
                                        "214 data helo help mail noop quit rcpt rset"};
    return netreply_lines(b, lines, 2);
  }
  static const struct {
    const char* word;
    const char* text;
  } topics[] = {
      {"help", "214 The help command gives help text."},
      {"helo", "214 The helo command is used to identify the sender-SMTP to the receiver-SMTP."},
      {"mail", "214 The mail command is used to initiate a mail transaction."},
      {"rcpt", "214 The rcpt command is used to identify a recipient of the mail data."},
      {"data", "214 The data command indicates that the sender is now going to send the data."},
      {"noop", "214 The noop command does virtually nothing except return this response line."},
      {"quit",
       "214 The quit command specifies that the receiver must send an OK reply and then "
       "close the transmission channel."},
      {"rset",
       "214 The rset command specifies that the current mail transaction is to be "
       "aborted."},
  };
  char word[PP_SERVER_LINE + 1];
  std::snprintf(word, sizeof word, "%s", arg);
  for (char* p = word; *p != 0; ++p) *p = MTAUtilToLower(*p);
  for (const auto& t : topics) {
    if (std::strcmp(word, t.word) == 0) return netreply(b, t.text);
  }
  return netreply(b,
                  "214 Sorry...the specified help argument is not recognized. Just enter "
                  "<help> with no arguments for the list of supported commands.");
}

