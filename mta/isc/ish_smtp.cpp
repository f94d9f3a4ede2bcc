// The SMTP server dialogue: taking the connection over, the greeting, reading and parsing
// command lines, the command loop, replies and the end of a connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "mta/isc/ish_trace.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The peer's name for the log: its official host name, or the dotted address. A name that
// holds anything but printable characters is not used.
void lookup_peer_name(ISHBLOCK* b, const sockaddr_in& peer) {
  ISCSLOT* slot = b->slot;
  char host[NI_MAXHOST] = "";
  pp_sock_init();
  int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                       nullptr, 0, NI_NAMEREQD);
  if (rc == 0 && host[0] != 0 && !ish_has_control(host, std::strlen(host), false)) {
    std::snprintf(slot->peer_host, sizeof slot->peer_host, "%s", host);
  } else {
    std::snprintf(slot->peer_host, sizeof slot->peer_host, "%s", slot->peer_address);
    SMLSTraceMsg(ISH_TRACE_FLAGS, b->ctx, ISH_MSG_NO_HOSTNAME, slot->peer_address);
  }
}

// Splits the line into a lower-cased verb and its argument (null when none). Returns true
// for a line ended by a bare line feed.
bool parsecmd(ISHBLOCK* b, char** verb, char** arg) {
  ISHSESSION& s = b->s;
  char* line = s.line;
  u32 n = s.line_len;
  bool bare = false;
  if (n > 0 && line[n - 1] == '\n') {
    --n;
    if (n > 0 && line[n - 1] == '\r') {
      --n;
    } else {
      bare = true;
    }
  }
  line[n] = 0;
  u32 v = 0;
  while (v < n && line[v] != ' ' && line[v] != ',') {
    if (line[v] >= 'A' && line[v] <= 'Z') line[v] = static_cast<char>(line[v] - 'A' + 'a');
    ++v;
  }
  *verb = line;
  *arg = nullptr;
  if (v < n) {
    line[v] = 0;
    u32 a = v + 1;
    while (a < n && line[a] == ' ') ++a;
    if (a < n) *arg = line + a;
  }
  // The end of the line as the argument sees it: the CR's position, or the last character
  // before a bare line feed.
  u32 start = *arg != nullptr ? static_cast<u32>(*arg - line) : n;
  u32 end = bare ? (n > 0 ? n - 1 : 0) : n;
  s.eol = end >= start ? end - start : 0;
  const char* shown = *arg != nullptr ? *arg : "<noarg>";
  ish_trace(b, "cmd='%s', arg='%s'", *verb, shown);
  return bare;
}

void strict_refusal(ISHBLOCK* b) {
  ish_trace(b,
            "The sending MTA is generating incompliant SMTP command \ntermination characters. "
            "This MTA is configured for  strict SMTP compliance and will now reject the "
            "connection.");
  static const char* const lines[] = {
      "500-Syntax error, command unrecognized.",
      "500-The receiving SMTP MTA is set for strict SMTP compliance and has",
      "500-detected that the sending SMTP MTA is generating nonstandard",
      "500-SMTP command syntax by terminating commands with only",
      "500 a linefeed character. Please refer to RFC821 section 4.1.1."};
  netreply_lines(b, lines, sizeof lines / sizeof lines[0]);
}

// Between the slices of a wait for the client: a handler told to stop ends the wait at once,
// and a silent client gives up its handler after ISH_STRESS_IDLE_MS while others wait.
QSTATUS wait_hook(void* arg, u32 waited_ms) {
  auto* b = static_cast<ISHBLOCK*>(arg);
  if (b->ctx != NULLTASKCONTEXT && MTAGetQuitNow(b->ctx) != 0) {
    b->s.wait_end = ISH_WAIT_QUIT;
    return NTI_TIMEDOUT;
  }
  if (waited_ms >= ISH_STRESS_IDLE_MS && b->pool_state != nullptr &&
      (__atomic_load_n(b->pool_state, __ATOMIC_ACQUIRE) & ISC_WORK_STRESSED) != 0) {
    b->s.wait_end = ISH_WAIT_STRESS;
    return NTI_TIMEDOUT;
  }
  return NOERROR;
}

// Ends the connection with a 421 naming why.
void close_with(ISHBLOCK* b, const char* why, const char* reason) {
  char reply[ISH_REPLY_SIZE];
  std::snprintf(reply, sizeof reply, "421 %s %s, closing connection", pp_host_name(), why);
  netreply(b, reply);
  disconnect_peer(b, reason);
}

// A command line longer than the line buffer: the rest of it up to its line feed is read and
// dropped, so that no part of it is taken for a command of its own.
bool drop_long_line(ISHBLOCK* b) {
  for (;;) {
    const ISHSESSION& s = b->s;
    if (s.line_len > 0 && s.line[s.line_len - 1] == '\n') return true;
    if (!ish_getline(b)) return false;
  }
}

}  // namespace

void reset_session(ISHBLOCK* b) {
  b->s.helo_count = 0;
  b->s.mail_count = 0;
  b->s.rcpt_count = 0;
  b->helo_name[0] = 0;
}

void disconnect_peer(ISHBLOCK* b, const char* reason) {
  ISHSESSION& s = b->s;
  if (s.ep == NTI_NOENDPOINT) return;
  reset_session(b);
  NtiClose(s.ep);
  s.ep = NTI_NOENDPOINT;
  const char* address = b->slot != nullptr ? b->slot->peer_address : "";
  const int port = b->slot != nullptr ? b->slot->peer_port : 0;
  ish_trace(b, "Closed connection from %s/%d (%s)", address, port, reason);
}

int netreply(ISHBLOCK* b, const char* text) { return netreply_lines(b, &text, 1); }

int netreply_lines(ISHBLOCK* b, const char* const* texts, u32 count) {
  ISHSESSION& s = b->s;
  if (s.ep == NTI_NOENDPOINT) {
    ish_trace(b, "in writing [%s] (%s)", texts[0], "no connection");
    return ISH_CLOSED;
  }
  QSTATUS code = pp_write_lines(s.ep, texts, count, PP_NET_TIMEOUT_MS, "*** nti_snd");
  if (code != NOERROR) {
    disconnect_peer(b, "Net write error");
    ish_trace(b, "in writing [%s] (%s)", texts[0], "Net write error");
    return ISH_CLOSED;
  }
  return ISH_OK;
}

void netreply_error(ISHBLOCK* b, const char* text) {
  char reply[ISH_REPLY_SIZE];
  if (b->reason[0] != 0) {
    std::snprintf(reply, sizeof reply, "%s: %s", text, b->reason);
  } else {
    std::snprintf(reply, sizeof reply, "%s: reason unknown", text);
  }
  netreply(b, reply);
}

bool ish_getline(ISHBLOCK* b) {
  ISHSESSION& s = b->s;
  s.line_len = 0;
  s.line[0] = 0;
  if (s.ep == NTI_NOENDPOINT) return false;
  u32 timeout = PP_NET_TIMEOUT_MS;
  bool session_bound = false;
  if (s.deadline_ms != 0) {
    std::int64_t left = s.deadline_ms - now_ms();
    if (left <= 0) left = 0;
    if (left < static_cast<std::int64_t>(timeout)) {
      timeout = static_cast<u32>(left);
      session_bound = true;
    }
  }
  const u32 before = s.reader.received;
  s.wait_end = 0;
  u32 len = 0;
  QSTATUS code = NTI_TIMEDOUT;
  // A session whose time is up gets no further read.
  if (!session_bound || timeout > 0) {
    code = pp_read_line(&s.reader, s.ep, s.line, PP_SERVER_LINE, timeout, "*** nti_rcv", &len);
  }
  if (code == NOERROR) {
    s.line_len = len;
    if (s.in_data != 0 && s.reader.received != before) {
      ish_trace(b, "Message body received over network, data received %d bytes",
                static_cast<int>(s.reader.received - before));
      ish_trace(b, "Message body data not traced for security and privacy consideration.");
    }
    if (s.in_data == 0) {
      char shown[257];
      u32 n = len > 0 ? len - 1 : 0;
      if (n > 256) n = 256;
      std::memcpy(shown, s.line, n);
      shown[n] = 0;
      ish_trace(b, "<- %s", shown);
    }
    return true;
  }
  if (code == ERR_PP_PEER_CLOSED) {
    disconnect_peer(b, "Net Read EOF");
  } else if (s.wait_end == ISH_WAIT_QUIT) {
    netreply(b, "421 Service shutting down: inbound mail is stopping");
    disconnect_peer(b, "Quit_Now requested, Start SHUTDOWN process immediately.");
  } else if (s.wait_end == ISH_WAIT_STRESS) {
    close_with(b, "Idle time limit exceeded", "Idle while every handler is busy");
  } else if (session_bound && ERR(code) == NTI_TIMEDOUT) {
    close_with(b, "Session time limit exceeded", "Session time limit exceeded");
  } else {
    disconnect_peer(b, "Net read error");
  }
  return false;
}

int ish_session_open(ISHBLOCK* b, NTIEP ep) {
  ISHSESSION& s = b->s;
  ISCSLOT* slot = b->slot;
  s = ISHSESSION{};
  s.ep = ep;
  pp_reader_reset(&s.reader);
  s.reader.hook = wait_hook;
  s.reader.hook_arg = b;
  b->helo_name[0] = 0;
  b->size_exceeded = 0;
  if (b->session_secs != 0)
    s.deadline_ms = now_ms() + static_cast<std::int64_t>(b->session_secs) * 1000;
  sockaddr_in peer{};
  std::memcpy(&peer, slot->peer_sockaddr, sizeof peer);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  std::snprintf(slot->peer_address, sizeof slot->peer_address, "%s", dotted);
  slot->peer_port = ntohs(peer.sin_port);
  lookup_peer_name(b, peer);
  SMLSSetStatus(b->ctx, nullptr, ISH_MSG_ATTEMPTING, slot->peer_host);
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_INFORMATIONAL, b->ctx, 0, ISH_MSG_ATTEMPTING, slot->peer_host);
  SMLSTraceMsg(ISH_TRACE_FLAGS, b->ctx, ISH_MSG_ATTEMPTING, slot->peer_host);
  char greeting[ISH_REPLY_SIZE];
  std::snprintf(greeting, sizeof greeting, "220 %s %s Service Ready", pp_host_name(),
                "Vantor SMTP MTA");
  int rc = netreply(b, greeting);
  if (rc == ISH_OK) {
    if (b->mtrk != nullptr) std::memset(b->mtrk, 0, sizeof *b->mtrk);
    ISHMTrkGetHost(b);
  }
  return rc;
}

int smtp_accept(ISHBLOCK* b) {
  NTIEP ep = NTI_NOENDPOINT;
  QSTATUS code = nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep);
  if (code != NOERROR) {
    NtiError(ep, &code, "*** nti_open");
    return ISH_FAILED;
  }
  code = nti_internalize(b->slot->connection, ep, ISH_INTERNALIZE_MS);
  if (code != NOERROR) {
    NtiError(ep, &code, "*** nti_internalize");
    NtiClose(ep);
    return ISH_FAILED;
  }
  pp_state().internalized = 1;
  return ish_session_open(b, ep);
}

int smtp_receive_mail(ISHBLOCK* b) {
  ISHSESSION& s = b->s;
  s.last_stored = 0;
  while (ish_getline(b)) {
    const bool cut = s.line_len == PP_SERVER_LINE && s.line[s.line_len - 1] != '\n';
    if (cut) {
      if (!drop_long_line(b)) break;
      netreply(b, "500 Line too long");
      continue;
    }
    // Control bytes never reach a name, an address or the Received line.
    u32 body = s.line_len;
    if (body > 0 && s.line[body - 1] == '\n') --body;
    if (body > 0 && s.line[body - 1] == '\r') --body;
    const bool control = ish_has_control(s.line, body, true);
    char* verb = nullptr;
    char* arg = nullptr;
    const bool bare = parsecmd(b, &verb, &arg);
    if (bare && b->strict821 != 0) {
      strict_refusal(b);
      break;
    }
    if (control) {
      netreply(b, "501 Syntax error, control character in command");
      continue;
    }
    if (std::strcmp(verb, "rcpt") == 0) {
      rcpt(b, arg);
    } else if (std::strcmp(verb, "mail") == 0) {
      mail(b, arg);
    } else if (std::strcmp(verb, "data") == 0) {
      if (data_ok(b)) return data(b);
    } else if (std::strcmp(verb, "ehlo") == 0) {
      helo(b, arg, true);
    } else if (std::strcmp(verb, "helo") == 0) {
      helo(b, arg, false);
    } else if (std::strcmp(verb, "vrfy") == 0) {
      vrfy_expn(b, arg, 0);
    } else if (std::strcmp(verb, "expn") == 0) {
      vrfy_expn(b, arg, 1);
    } else if (std::strcmp(verb, "quit") == 0) {
      quit(b);
    } else if (std::strcmp(verb, "rset") == 0) {
      rset(b);
    } else if (std::strcmp(verb, "noop") == 0) {
      confirm(b);
    } else if (std::strcmp(verb, "help") == 0) {
      help(b, arg);
    } else {
      ish_trace(b, "Unknown command: %s", verb);
      netreply(b, "500 Command unknown or not implemented");
    }
  }
  ISHDiscardMessage(b);
  disconnect_peer(b, "peer disconnected");
  ish_trace(b, "peer disconnected");
  return ISH_CLOSED;
}
