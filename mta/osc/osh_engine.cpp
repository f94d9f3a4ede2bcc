// The SMTP client's command engine: opening the connection (every address of the destination
// in turn), command lines, single- and multi-line replies, the body with dot-stuffing, and
// the close.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/osc/osh_smtp.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/smls.h"

namespace {

// Holds the process's one SMTP connection and does the traffic on it. sm_nopen resolves the host,
// connects, reads the greeting and says EHLO or HELO; after that sm_cmd sends a line and reads its
// reply, while sm_pipeline sends a group and stores the replies for sm_take_readahead. Body text
// goes through sm_wstm into a pending buffer, which later commands send ahead of themselves so
// that order is kept. A failed command write or reply read closes the connection at once, and
// later commands see the missing endpoint.
SMCONN g_conn{};

i32 ctx() { return pp_state().context; }

template <typename... A>
void trace(const char* format, const A&... a) {
  SMLSTraceText(OSH_TRACE_FLAGS, ctx(), format, a...);
}

template <typename... A>
void log_text(u16 level, const char* format, const A&... a) {
  SMLSQuickLogText(SMLS_FAILURE, level, ctx(), 0, format, a...);
}

// A task whose context is not valid counts as having made no request to quit.
bool quit_requested(i32 task) { return MTAIsValidCTX(task) && MTAGetQuitNow(task) != 0; }

void set_reason(QSTATUS* reason, QSTATUS value) {
  if (reason != nullptr) *reason = value;
}

// The result is in network byte order, which is how start_conn stores it in the socket address.
// SMTP_OPORT goes before SMTP_PORT, then comes the services database, whose s_port is already in
// that order, and last port 25.
u16 configured_port() {
  const char* names[] = {"SMTP_OPORT", "SMTP_PORT"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    char* end = nullptr;
    unsigned long port = std::strtoul(value, &end, 10);
    // The whole value must be a number from 1 to 65535. Settings such as "25x", "0" or "70000" are
    // passed over and the next source is tried.
    if (end != value && *end == 0 && port > 0 && port <= 0xFFFF)
      return htons(static_cast<uint16_t>(port));
  }
  servent* s = getservbyname("smtp", "tcp");
  return s != nullptr ? static_cast<u16>(s->s_port) : htons(25);
}

// The 3-digit code that starts a reply line, or 0 when the line does not start with exactly
// three digits followed by its end, a blank or '-'.
int line_code(const char* line, std::size_t len) {
  if (len < 3) return 0;
  for (int i = 0; i < 3; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
  // Without this test "2500 ok" would count as code 250. A bare "250" is valid.
  if (len > 3 && line[3] != ' ' && line[3] != '-') return 0;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// One reply line into the line buffer, without its CR LF. A line longer than the buffer keeps
// its first part; the rest of it is read and dropped, so that it is never taken for the next
// line of the reply.
bool get_replyline(QSTATUS* reason, int* result) {
  SMCONN& c = g_conn;
  if (c.ep == NTI_NOENDPOINT) {
    trace("Invalid socket number, sm_rfp = -1");
    trace("Return NULL string");
  } else {
    u32 len = 0;
    QSTATUS code = pp_read_line(&c.reader, c.ep, c.line, PP_CLIENT_LINE, PP_NET_TIMEOUT_MS,
                               "*** nti_rcv error", &len);
    if (code == NOERROR) {
      // The newline tells whether the line fitted the buffer. If it is missing, the loop reads on
      // into rest until the newline turns up or a read fails.
      bool whole = len > 0 && c.line[len - 1] == '\n';
      char rest[PP_CLIENT_LINE + 1];
      while (!whole && code == NOERROR) {
        u32 more = 0;
        code = pp_read_line(&c.reader, c.ep, rest, PP_CLIENT_LINE, PP_NET_TIMEOUT_MS,
                            "*** nti_rcv error", &more);
        whole = more > 0 && rest[more - 1] == '\n';
      }
    }
    if (code == NOERROR) {
      c.bytes_received = c.reader.received;
      while (len > 0 && (c.line[len - 1] == '\n' || c.line[len - 1] == '\r')) c.line[--len] = 0;
      return true;
    }
    if (code == ERR_PP_PEER_CLOSED) trace("Net Read EOF");
    trace("get_replyline read [%d] bytes on endpoint [%d]", static_cast<int>(c.reader.received),
          static_cast<int>(c.ep));
  }
  // Both failures end here. Closing makes sure that a reply arriving late cannot be taken as the
  // answer to a later command.
  sm_nclose(true);
  set_reason(reason, OSH_R_NO_REPLY);
  *result = SM_NOREPLY;
  return false;
}

void append_text(const char* text) {
  SMCONN& c = g_conn;
  // reply_len never exceeds OSH_REPLY_TEXT_SIZE - 1, which keeps this unsigned subtraction from
  // wrapping. Text beyond the room is cut.
  std::size_t room = OSH_REPLY_TEXT_SIZE - 1 - c.reply_len;
  std::size_t n = std::strlen(text);
  if (n > room) n = room;
  std::memcpy(c.reply_text + c.reply_len, text, n);
  c.reply_len += static_cast<u32>(n);
  c.reply_text[c.reply_len] = 0;
}

// One reply, possibly of many lines: 9, or the failure result of a line read.
int read_one_reply(QSTATUS* reason, u32* lines) {
  SMCONN& c = g_conn;
  c.reply_valid = false;
  c.reply_len = 0;
  c.reply_text[0] = 0;
  bool first = true;
  for (;;) {
    // The counter belongs to sm_irdrply and runs on over the replies it skips, so a peer sending
    // endless lines without a code is cut off too.
    if (++*lines > OSH_MAX_REPLY_LINES) {
      log_text(20, "Reply of more than %d lines from [%s] refused",
               static_cast<int>(OSH_MAX_REPLY_LINES), c.host);
      sm_nclose(true);
      set_reason(reason, OSH_R_BAD_CODE);
      return SM_NOREPLY;
    }
    int result = SM_OK;
    if (!get_replyline(reason, &result)) return result;
    trace("<- %s", c.line);
    const std::size_t len = std::strlen(c.line);
    const int code = line_code(c.line, len);
    bool continuation = false;
    const char* text = "";
    if (len > 3) {
      continuation = c.line[3] == '-';
      // With len above 3, offset 4 is at worst the terminating NUL, as for "250 " with no text.
      text = c.line + 4;
      while (*text == ' ' || *text == '\t') ++text;
    }
    if (first) {
      // The first line's code stands for the whole reply. A different code on a later line is
      // logged and otherwise ignored.
      c.reply_code = code;
      if (*text == 0) text = "No reply text given";
      first = false;
    } else if (code != c.reply_code) {
      log_text(20, "Reply code changed from %d to %d during multi-line reply", c.reply_code, code);
    }
    const u32 before = c.reply_len;
    append_text(text);
    // The separator marks the line boundaries that sm_reply_offers relies on: "250-mx.example",
    // "250-PIPELINING" and "250 ETRN" become "mx.example; PIPELINING; ETRN".
    if (c.reply_len > before && continuation) {
      if (c.reply_len >= OSH_REPLY_TEXT_SIZE - 4)
        log_text(20, "Part of multi-line reply lost due to buffer overrun");
      else
        append_text("; ");
    }
    if (!continuation) break;
  }
  // Set after the last line, so a reply that broke off stays invalid and sm_reply_or gives its
  // fallback.
  c.reply_valid = true;
  return SM_OK;
}

bool send_bytes(const char* data, u32 len, const char* label) {
  return pp_write(g_conn.ep, data, len, PP_NET_TIMEOUT_MS, label) == NOERROR;
}

bool flush_pending() {
  SMCONN& c = g_conn;
  if (c.pending.empty()) return true;
  const bool sent = send_bytes(c.pending.data(), static_cast<u32>(c.pending.size()), "*** nti_snd error");
  // Cleared even when the write failed, since part of it may have gone out and must not be sent
  // twice.
  c.pending.clear();
  return sent;
}

// Connects to one address: an endpoint, or NTI_NOENDPOINT with the error text set.
NTIEP start_conn(in_addr_t address, const char* host, char* errtext) {
  NTIEP ep = NTI_NOENDPOINT;
  QSTATUS code = nti_open("TCP", NTI_MODE_CONNECTION, nullptr, &ep);
  if (code != NOERROR) {
    NtiError(ep, &code, "*** nti_open error");
    return NTI_NOENDPOINT;
  }
  code = nti_bind(ep, nullptr, nullptr);
  if (code != NOERROR) {
    NtiError(ep, &code, "*** nti_bind error");
    nti_close(ep);
    return NTI_NOENDPOINT;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = g_conn.port;
  sa.sin_addr.s_addr = address;
  NTICALL call{};
  call.addr.buf = &sa;
  call.addr.len = sizeof sa;
  call.addr.maxlen = sizeof sa;
  code = nti_connect(ep, &call, nullptr);
  if (code != NOERROR) {
    NtiError(ep, &code, "*** nti_connect error");
    // The endpoint was bound above, so it is unbound before it is closed; a failed unbind is
    // reported and does not stop the close.
    QSTATUS unbind = nti_unbind(ep);
    if (unbind != NOERROR) NtiError(ep, &unbind, "*** nti_unbind");
    nti_close(ep);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
    std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Connection failed to %s [%s]", host, dotted);
    return NTI_NOENDPOINT;
  }
  trace("Return Socket = %d", static_cast<int>(ep));
  return ep;
}

void reason_text_of(int code, char* out, std::size_t size) {
  QSTATUS id = code == 421 ? OSH_R_ABORTED
              : (code == 500 || code == 501 || code == 504) ? OSH_R_BAD_SYNTAX
                                                            : OSH_R_BAD_CODE;
  osh_reason_text(id, out, size);
}

// The greeting of a fresh connection: true on 220.
bool read_greeting(const char* host, char* errtext, QSTATUS* reason) {
  SMCONN& c = g_conn;
  QSTATUS ignored = 0;
  int rc = sm_irdrply(&ignored);
  char why[OSH_REASON_TEXT_SIZE + 1];
  if (rc != SM_OK) {
    std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Bad response from host [%s]: %s", host,
                  sm_reply_or("Bad Reply"));
    // Closing leaves reply_code and the reply text alone, so the code can still be logged
    // afterwards. A false return sends sm_nopen on to the next address.
    sm_nclose(true);
    reason_text_of(c.reply_code, why, sizeof why);
    log_text(10, "Connect - network bad reply error = %d %s", c.reply_code, why);
    return false;
  }
  if (c.reply_code != 220) {
    set_reason(reason, OSH_R_GREETING);
    sm_nclose(true);
    reason_text_of(c.reply_code, why, sizeof why);
    log_text(10, "Connect -- network valid reply error = %d %s", c.reply_code, why);
    return false;
  }
  return true;
}

bool word_is_etrn(const char* text) { return sm_reply_offers(text, "etrn"); }

// EHLO for its keywords alone (no ETRN domains): SM_OK when accepted (PIPELINING noted),
// SM_TEMP when refused with the connection still open, or the failure of the command.
int ehlo_for_keywords(const char* host) {
  SMCONN& c = g_conn;
  char command[PP_MAX_CMDLINE + 1];
  // "EHLO " takes 5 characters and the name at most PP_MAX_CMDLINE - 7, so the command stays two
  // characters below the limit, the size of a CR LF.
  std::snprintf(command, sizeof command, "EHLO %.*s", static_cast<int>(PP_MAX_CMDLINE - 7),
                pp_host_name());
  QSTATUS reason = 0;
  const int rc = sm_cmd(command, &reason);
  trace("sm_cmd(%s) returned %d", command, rc);
  if (rc != SM_OK) return rc;
  if (c.reply_code != 250) {
    trace("Host %s refused EHLO, greeting with HELO", host);
    // The peer answered and the connection is open, so sm_nopen can go on to HELO on it.
    return SM_TEMP;
  }
  c.pipelining = sm_reply_offers(c.reply_text, "pipelining");
  if (c.pipelining) trace("%s supports PIPELINING", host);
  return SM_OK;
}

// EHLO and the ETRN commands: true when EHLO was accepted.
bool ehlo_and_etrn(const char* host, const char* dotted, u32 etrn_count,
                   const char (*etrn)[257]) {
  SMCONN& c = g_conn;
  char command[PP_MAX_CMDLINE + 1];
  std::snprintf(command, sizeof command, "EHLO %.*s", static_cast<int>(PP_MAX_CMDLINE - 7),
                pp_host_name());
  QSTATUS reason = 0;
  int rc = sm_cmd(command, &reason);
  trace("sm_cmd(%s) returned %d", command, rc);
  if (rc != SM_OK) log_text(20, "Host %s rejected EHLO command", host);
  if (rc != SM_OK || c.reply_code != 250) return false;
  // Pipelining only when asked for: the ETRN domains alone do not ask for it.
  c.pipelining = c.ehlo_wanted && sm_reply_offers(c.reply_text, "pipelining");
  if (word_is_etrn(c.reply_text)) {
    trace("%s supports ETRN", host);
    for (u32 i = 0; i < etrn_count; ++i) {
      trace("Sending ETRN command for domain %s", etrn[i]);
      std::snprintf(command, sizeof command, "ETRN @%.*s", static_cast<int>(PP_MAX_CMDLINE - 8),
                    etrn[i]);
      int r = sm_cmd(command, &reason);
      // A failure is logged and does not change the result. If the connection went with it, the
      // next command finds the endpoint closed.
      if (r != SM_OK) log_text(20, "ETRN command not accepted -- %d returned", r);
    }
  } else {
    log_text(20, "Host %s does not support ETRN", host);
  }
  trace("Connected to hostname %s [%s] and ETRN sent", host, dotted);
  return true;
}

int helo(const char* host, const char* dotted, char* errtext, QSTATUS* reason) {
  SMCONN& c = g_conn;
  char command[PP_MAX_CMDLINE + 1];
  std::snprintf(command, sizeof command, "HELO %.*s", static_cast<int>(PP_MAX_CMDLINE - 7),
                pp_host_name());
  QSTATUS ignored = 0;
  int rc = sm_cmd(command, &ignored);
  if (rc == SM_OK && c.reply_code == 250) {
    trace("Connected to hostname %s [%s]", host, dotted);
    return SM_OK;
  }
  std::snprintf(errtext, OSH_ERRTEXT_SIZE, "Bad response to HELO : %s", sm_reply_or("Bad helo"));
  const int code = c.reply_code;
  sm_nclose(true);
  char why[OSH_REASON_TEXT_SIZE + 1];
  reason_text_of(code, why, sizeof why);
  log_text(10, "HELO -- network reply protocol fail error = %d %s %s", code, command, why);
  // A 550 gives SM_PERM, which smtp_open reports as SMTP_PERM; a 421 gives SM_PROTO, which it
  // reports as SMTP_TEMP.
  if (code < 500) return SM_PROTO;
  set_reason(reason, OSH_R_HELO_FAILED);
  return SM_PERM;
}

}  // namespace

// Callers get the live state, not a copy, and no lock guards it, so a command changes what a held
// reference shows.
SMCONN& sm_conn() { return g_conn; }

// Forgets the endpoint without closing it, so an open connection must go through sm_nclose first.
// Port 0 makes the next open look the port up again.
void sm_reset_conn() {
  g_conn.port = 0;
  g_conn.host[0] = 0;
  g_conn.ep = NTI_NOENDPOINT;
  pp_reader_reset(&g_conn.reader);
  g_conn.reply_code = 0;
  g_conn.reply_len = 0;
  g_conn.reply_text[0] = 0;
  g_conn.reply_valid = false;
  g_conn.accepted = 0;
  g_conn.data_bytes = 0;
  g_conn.last_byte = 0;
  g_conn.body_begun = false;
  g_conn.pending.clear();
  g_conn.bytes_received = 0;
  g_conn.ehlo_wanted = false;
  g_conn.pipelining = false;
  sm_drop_readahead();
}

// The pointer is into the shared buffer and its text changes with the next reply; use or copy it
// before another command.
const char* sm_reply_or(const char* fallback) {
  return g_conn.reply_valid ? g_conn.reply_text : fallback;
}

void sm_nclose(bool no_quit) {
  SMCONN& c = g_conn;
  // A failing QUIT makes sm_cmd call this function again with no_quit true, which closes the
  // endpoint. That is why ep is tested afresh below.
  if (!no_quit && c.ep != NTI_NOENDPOINT) {
    QSTATUS ignored = 0;
    sm_cmd("QUIT", &ignored);
  }
  c.pending.clear();
  if (c.host[0] != 0) trace("Closing connection to [%s]", c.host);
  c.host[0] = 0;
  if (c.ep != NTI_NOENDPOINT) {
    NtiClose(c.ep);
    c.ep = NTI_NOENDPOINT;
  }
  pp_reader_reset(&c.reader);
}

bool sm_reply_offers(const char* text, const char* keyword) {
  // The text before the first separator is the peer's greeting line, not a keyword, so a one-line
  // reply offers nothing. In "mx.example; SIZE 1000; PIPELINING" the words compared are SIZE, 1000
  // and PIPELINING, whole and without regard to case.
  const char* first = std::strstr(text, "; ");
  if (first == nullptr) return false;
  char copy[OSH_REPLY_TEXT_SIZE];
  // strtok_r writes into its input, so it works on a copy and leaves the stored reply intact.
  std::snprintf(copy, sizeof copy, "%s", first + 2);
  char* save = nullptr;
  for (char* w = strtok_r(copy, " ;", &save); w != nullptr; w = strtok_r(nullptr, " ;", &save))
    if (strcasecmp(w, keyword) == 0) return true;
  return false;
}

int sm_pipeline(const char* const* lines, u32 count, QSTATUS* reason) {
  SMCONN& c = g_conn;
  sm_drop_readahead();
  if (c.ep == NTI_NOENDPOINT) {
    c.reply_code = SM_LOST;
    return SM_LOST;
  }
  std::string group;
  // Bytes still pending go in front of the group, in the same write, so that the order on the wire
  // is kept.
  group.swap(c.pending);
  for (u32 i = 0; i < count; ++i) {
    trace("Input Command String -> %s", lines[i]);
    group += lines[i];
    group += "\r\n";
  }
  if (!send_bytes(group.data(), static_cast<u32>(group.size()), "*** nti_snd error")) {
    set_reason(reason, OSH_R_SEND_FAILED);
    trace("Host Died?");
    sm_nclose(true);
    c.reply_code = SM_LOST;
    return SM_LOST;
  }
  // Each reply is read whole before the next; once a read fails the connection is closed and
  // every later command gets that failure.
  int failed = SM_OK;
  QSTATUS why = 0;
  for (u32 i = 0; i < count; ++i) {
    if (failed == SM_OK) failed = sm_irdrply(&why);
    if (failed != SM_OK) {
      // SM_OK from this function means that the group was written, not that it was answered. If
      // the third of four reads fails, entries three and four both carry that failure, and there
      // is still one entry for each command.
      c.readahead.push_back(SMREPLY{failed, why, failed, std::string(), false});
      continue;
    }
    c.readahead.push_back(SMREPLY{SM_OK, 0, c.reply_code, c.reply_text, c.reply_valid});
  }
  return SM_OK;
}

bool sm_take_readahead(int* result, QSTATUS* reason) {
  SMCONN& c = g_conn;
  if (c.readahead_next >= c.readahead.size()) return false;
  const SMREPLY& r = c.readahead[c.readahead_next++];
  if (r.result != SM_OK) set_reason(reason, r.reason);
  // The stored reply is put back into the connection, so classify and sm_reply_or see it as if it
  // had just been read.
  c.reply_code = r.code;
  c.reply_valid = r.valid;
  std::snprintf(c.reply_text, sizeof c.reply_text, "%s", r.text.c_str());
  c.reply_len = static_cast<u32>(std::strlen(c.reply_text));
  *result = r.result;
  // r refers into the vector that this clears, so its fields have to be copied out before.
  if (c.readahead_next >= c.readahead.size()) sm_drop_readahead();
  return true;
}

void sm_drop_readahead() {
  g_conn.readahead.clear();
  g_conn.readahead_next = 0;
}

bool sm_idle_usable() {
  SMCONN& c = g_conn;
  // Input waiting while no command is outstanding would be taken as the reply to the next command,
  // so such a connection is not reused.
  if (c.ep == NTI_NOENDPOINT || c.reader.count != 0) return false;
  u32 event = 0;
  return nti_look(c.ep, &event) == NOERROR && event == 0;
}

int sm_irdrply(QSTATUS* reason) {
  u32 lines = 0;
  for (;;) {
    int rc = read_one_reply(reason, &lines);
    if (rc != SM_OK) return rc;
    // Codes below 100 are skipped, including the 0 of a line without a code: "hello there" is
    // dropped and "220 mx ready" after it is returned.
    if (g_conn.reply_code >= 100) return SM_OK;
  }
}

// SM_OK means that a reply arrived, whatever its code; the caller has to look at reply_code. On
// failure reply_code holds the engine result instead.
int sm_cmd(const char* command, QSTATUS* reason) {
  SMCONN& c = g_conn;
  trace("Input Command String -> %s", command);
  if (c.ep == NTI_NOENDPOINT) {
    c.reply_code = SM_LOST;
    return SM_LOST;
  }
  bool written = false;
  // Pending body bytes and the command leave in one write, which is how the end of the body and
  // the final dot travel together.
  if (c.pending.empty()) {
    written = pp_write_line(c.ep, command, PP_NET_TIMEOUT_MS, "*** nti_snd error") == NOERROR;
  } else {
    c.pending += command;
    c.pending += "\r\n";
    written = flush_pending();
  }
  if (!written) {
    set_reason(reason, OSH_R_SEND_FAILED);
    trace("Host Died?");
    sm_nclose(true);
    c.reply_code = SM_LOST;
    return SM_LOST;
  }
  int rc = sm_irdrply(reason);
  if (rc != SM_OK) {
    c.reply_code = rc;
    return rc;
  }
  return SM_OK;
}

int sm_nopen(i32 task, int mode, const char* host, char* errtext, QSTATUS* reason,
             u32 etrn_count, const char (*etrn)[257]) {
  SMCONN& c = g_conn;
  trace("host name = %s", host);
  errtext[0] = 0;
  sm_drop_readahead();
  int rc = gethp(mode, host, &c.hostent, errtext, reason);
  if (rc != SM_OK) return rc;
  // The port is kept for later opens until sm_reset_conn sets it back to 0.
  if (c.port == 0) c.port = configured_port();
  for (u32 i = 0; i < c.hostent.count; ++i) {
    char dotted[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = c.hostent.addr[i];
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    trace("Attempting open to [%s]", dotted);
    // Asked before each address, so a shutdown does not wait for the remaining connection
    // attempts.
    if (quit_requested(task)) {
      set_reason(reason, OSH_R_SHUTDOWN);
      osh_reason_text(OSH_R_SHUTDOWN, errtext, OSH_ERRTEXT_SIZE);
      return SM_SHUTDOWN;
    }
    NTIEP ep = start_conn(c.hostent.addr[i], host, errtext);
    if (ep == NTI_NOENDPOINT) continue;
    c.ep = ep;
    // Bytes left over from an earlier connection must not be read as this one's greeting.
    pp_reader_reset(&c.reader);
    std::snprintf(c.host, sizeof c.host, "%s", host);
    // read_greeting has closed the endpoint when it fails, so the loop can move on without leaking
    // it.
    if (!read_greeting(host, errtext, reason)) continue;
    c.connected_index = static_cast<int>(i);
    c.pipelining = false;
    if (etrn_count > 0 && ehlo_and_etrn(host, dotted, etrn_count, etrn)) return SM_EHLO;
    if (etrn_count == 0 && c.ehlo_wanted) {
      const int greeted = ehlo_for_keywords(host);
      if (greeted == SM_OK) {
        trace("Connected to hostname %s [%s]", host, dotted);
        return SM_OK;
      }
    }
    // If the EHLO could not be written, the 220 greeting would still be the valid reply, and helo
    // would quote it as the bad response.
    if (c.ep == NTI_NOENDPOINT) {
      // The EHLO lost the connection; HELO has nothing to go over.
      c.reply_valid = false;
    }
    // Once a host has greeted with 220, its result is final: a refused HELO does not lead to the
    // remaining addresses.
    return helo(host, dotted, errtext, reason);
  }
  set_reason(reason, OSH_R_NOT_RESPONDING);
  trace("Tried all Addresses, but failed to establish connection to any");
  return SM_NOREPLY;
}

namespace {

// Stuffs and sends one piece of at most OSH_BODY_CHUNK bytes (at most doubled: it fits the
// send buffer).
bool send_piece(const char* data, u32 length) {
  SMCONN& c = g_conn;
  u32 n = 0;
  // last_byte carries the state over piece boundaries, so splitting the body differently does not
  // change what is sent.
  bool line_start = !c.body_begun || c.last_byte == '\n';
  u8 prev = c.body_begun ? c.last_byte : 0;
  for (u32 i = 0; i < length; ++i) {
    const char ch = data[i];
    // A bare LF gets a CR, and a dot at the start of a line is doubled. "a\n.b" at the start of a
    // body, 4 bytes, goes out as "a\r\n..b", 6 bytes. A CR that ended the previous piece still
    // counts, so CR LF split over two pieces gets no second CR.
    if (ch == '\n' && prev != '\r') c.sendbuf[n++] = '\r';
    if (ch == '.' && line_start) c.sendbuf[n++] = '.';
    c.sendbuf[n++] = ch;
    line_start = ch == '\n';
    prev = static_cast<u8>(ch);
  }
  // An empty piece leaves the state as it was, so the next byte is still judged by the last real
  // one.
  if (length > 0) {
    c.last_byte = prev;
    c.body_begun = true;
  }
  // Counts the bytes after stuffing, so the total can be larger than the message given.
  c.data_bytes += n;
  c.pending.append(c.sendbuf, n);
  return c.pending.size() < OSH_PENDING_MAX || flush_pending();
}

}  // namespace

int sm_wstm(const char* data, u32 length, QSTATUS* reason) {
  SMCONN& c = g_conn;
  trace("Message body data not traced for security and privacy consideration.");
  if (c.ep == NTI_NOENDPOINT) {
    set_reason(reason, OSH_R_SEND_FAILED);
    c.reply_code = SM_LOST;
    return SM_LOST;
  }
  bool sent = true;
  // Null is allowed with length 0 alone, where it marks the end of the body; with another length
  // it would be read as data.
  if (data == nullptr && length == 0) {
    u32 n = 0;
    // Brings the body to exactly one line end: after "abc\r" an LF is added, after "abc" or an
    // empty body a CR LF, and after "abc\n" nothing.
    if (c.body_begun && c.last_byte == '\r') {
      c.sendbuf[n++] = '\n';
    } else if (!c.body_begun || c.last_byte != '\n') {
      c.sendbuf[n++] = '\r';
      c.sendbuf[n++] = '\n';
    }
    // Leaves the state ready for the next body, so that its first byte is again at the start of a
    // line.
    c.last_byte = 0;
    c.body_begun = false;
    c.data_bytes += n;
    c.pending.append(c.sendbuf, n);  // goes out with the final dot
  } else {
    for (u32 at = 0; sent && at < length; at += OSH_BODY_CHUNK) {
      // The last piece takes the remainder, and no piece exceeds OSH_BODY_CHUNK, the size that
      // sendbuf is able to hold when doubled.
      const u32 piece = length - at < OSH_BODY_CHUNK ? length - at : OSH_BODY_CHUNK;
      sent = send_piece(data + at, piece);
    }
  }
  // The endpoint is left open here. The caller must close it, because the peer has an unfinished
  // body and would read the next command as text.
  if (!sent) {
    set_reason(reason, OSH_R_SEND_FAILED);
    return SM_LOST;
  }
  return SM_OK;
}
