// The SMTP client interface of the delivery session: one call per step, each classifying the
// peer's reply into a client result and a reason.
//
// Reply classes follow RFC 5321: a 5xx to MAIL, DATA or the final "." refuses that for good,
// and 552 to RCPT is taken as 452 (RFC 5321 4.5.3.1.10). A code the tables do not name is
// classed by its first digit.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mta/osc/osh_smtp.h"
#include "mta/runtime/smls.h"

namespace {

// Carries one message to the connected peer in the order MAIL, RCPT, DATA, body and final dot,
// turning engine results into SMTP_ results, a message text and log entries. The MAIL, RCPT, DATA
// and dot calls go through command, which prefers a reply stored by smtp_pipeline_envelope and
// otherwise sends the line; classify then looks the code up in that command's table. They share
// the single connection behind sm_conn: an accepted MAIL zeroes its recipient count, RCPT raises
// it and DATA clears the body state. A refused MAIL or DATA is followed by RSET, and a lost
// connection is closed.
i32 ctx() { return pp_state().context; }

template <typename... A>
void trace(const char* format, const A&... a) {
  SMLSTraceText(OSH_TRACE_FLAGS, ctx(), format, a...);
}

void set_reason(QSTATUS* reason, QSTATUS value) {
  if (reason != nullptr) *reason = value;
}

void set_message(char* message, std::size_t size, const char* text) {
  if (message != nullptr && size > 0) std::snprintf(message, size, "%s", text);
}

// A row with reason 0 leaves the caller's reason as it was, so a success row does not clear a
// value set earlier. A table must end in a row with code 0, because classify has no other bound on
// its scan.
struct ReplyRow {
  int code;  // a reply code; 4 or 5: any other code of that class; 0: any other at all
  int result;
  QSTATUS reason;
};

// The engine result of a command's reply by its table; the table ends with its 0 row.
int classify(const ReplyRow* table, int code, QSTATUS* reason) {
  const ReplyRow* fallback = nullptr;
  const ReplyRow* by_class = nullptr;
  // An exact row wins wherever it stands, since the scan returns on it at once; the class row is
  // merely remembered until the end. With kMailTable, 450 gives OSH_R_MAILBOX by its own row, 455
  // falls to row 4 (455 / 100) for SM_TEMP, and 354 matches neither and takes the 0 row.
  for (const ReplyRow* row = table;; ++row) {
    if (row->code == code) {
      if (row->reason != 0) set_reason(reason, row->reason);
      return row->result;
    }
    if (row->code == code / 100) by_class = row;
    if (row->code == 0) {
      fallback = row;
      break;
    }
  }
  const ReplyRow* row = by_class != nullptr ? by_class : fallback;
  if (row->reason != 0) set_reason(reason, row->reason);
  return row->result;
}

// The 0 row gives SM_NOREPLY although a reply did arrive. command returns SM_LOST for a real
// failure of MAIL, so in smtp_send_originator this value lands in the default case and becomes
// SMTP_PROTO with the connection still open.
constexpr ReplyRow kMailTable[] = {
    {250, SM_OK, 0},
    {421, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {451, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {452, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {450, SM_TEMP, OSH_R_MAILBOX},
    {500, SM_SYNTAX, OSH_R_BAD_SYNTAX},
    {501, SM_SYNTAX, OSH_R_BAD_SYNTAX},
    {550, SM_USER, OSH_R_MAILBOX},
    {551, SM_USER, OSH_R_MAILBOX},
    {553, SM_USER, OSH_R_MAILBOX},
    {4, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {5, SM_USER, OSH_R_ABORTED},
    {0, SM_NOREPLY, OSH_R_PROTOCOL},
};

// 552 needs its own row: without it row 5 would give SM_USER, and the recipient would be reported
// as permanently refused rather than as a temporary failure.
constexpr ReplyRow kRcptTable[] = {
    {250, SM_RCPT_OK, 0},
    {251, SM_RCPT_OK, 0},
    {421, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {451, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {452, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {552, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {450, SM_TEMP, OSH_R_MAILBOX},
    {500, SM_SYNTAX, OSH_R_BAD_SYNTAX},
    {501, SM_SYNTAX, OSH_R_BAD_SYNTAX},
    {550, SM_USER, OSH_R_MAILBOX},
    {551, SM_USER, OSH_R_MAILBOX},
    {553, SM_USER, OSH_R_MAILBOX},
    {554, SM_USER, OSH_R_ABORTED},
    {4, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {5, SM_USER, OSH_R_ABORTED},
    {0, SM_PROTO, OSH_R_BAD_CODE},
};

// 354 has no class row to fall back on, so without its own row it would take the 0 row and end as
// a protocol error. A 550 goes to row 5 and gives OSH_R_BAD_CODE, where 554 gives OSH_R_ABORTED.
constexpr ReplyRow kDataTable[] = {
    {250, SM_OK, 0},
    {354, SM_OK, 0},
    {421, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {451, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {452, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {500, SM_SYNTAX, OSH_R_BAD_SYNTAX},
    {501, SM_SYNTAX, OSH_R_BAD_SYNTAX},
    {552, SM_USER, OSH_R_ABORTED},
    {554, SM_USER, OSH_R_ABORTED},
    {4, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {5, SM_USER, OSH_R_BAD_CODE},
    {0, SM_PROTO, OSH_R_BAD_CODE},
};

// Refusals give SM_DATA, the value smtp_data_end turns into SMTP_PERM. An unclassed code such as
// 354 becomes SM_TEMP, so the message is reported as a temporary failure and not as refused.
constexpr ReplyRow kDotTable[] = {
    {250, SM_OK, 0},
    {251, SM_OK, 0},
    {421, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {451, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {452, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {552, SM_DATA, OSH_R_ABORTED},
    {554, SM_DATA, OSH_R_ABORTED},
    {4, SM_TEMP, OSH_R_TEMP_REFUSAL},
    {5, SM_DATA, OSH_R_BAD_CODE},
    {0, SM_TEMP, OSH_R_BAD_CODE},
};

// Returns the table's result, or failed_result when no reply came; the different failures of
// sm_cmd are folded into that one value. Stored replies are matched to commands purely by order,
// so a caller must ask for MAIL, RCPT and DATA in the order they were pipelined.
int command(const char* text, const ReplyRow* table, int failed_result, QSTATUS* reason) {
  // A command of a pipelined group was sent with it; its reply has been read already.
  int rc = SM_OK;
  if (!sm_take_readahead(&rc, reason)) rc = sm_cmd(text, reason);
  if (rc != SM_OK) return failed_result;
  return classify(table, sm_conn().reply_code, reason);
}

// The result can be dropped because smtp_send_reset closes the connection itself when RSET fails,
// and later commands then find it closed.
void reset_quietly() { smtp_send_reset(); }

// The open host's name, taken before a close forgets it.
void connection_failed(char* message, std::size_t size) {
  char text[OSH_NAME_SIZE + 40];
  const char* host = sm_conn().host;
  std::snprintf(text, sizeof text, "Connection failed to host [%s]", host);
  set_message(message, size, text);
  // host points into the connection's own buffer, which sm_nclose blanks, so the log entry after
  // the close needs this copy.
  char name[OSH_NAME_SIZE];
  std::snprintf(name, sizeof name, "%s", host);
  sm_nclose(true);
  SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_CONN_FAILED, name);
}

}  // namespace

int sm_wfrom(const char* address, QSTATUS* reason) {
  char text[PP_MAX_CMDLINE + 1];
  // An empty address gives MAIL FROM:<>, the null reverse-path that SMTP uses for delivery
  // reports.
  std::snprintf(text, sizeof text, "MAIL FROM:<%s>", address);
  int rc = command(text, kMailTable, SM_LOST, reason);
  if (rc == SM_LOST)
    trace("An invalid reply or connection problem occurred on sender address: %s", address);
  return rc;
}

int sm_wto(const char* address, QSTATUS* reason) {
  char text[PP_MAX_CMDLINE + 1];
  std::snprintf(text, sizeof text, "RCPT TO:<%s>", address);
  int rc = command(text, kRcptTable, SM_LOST, reason);
  if (rc == SM_LOST) trace("Bad recipient data string <%s>", address);
  return rc;
}

int sm_wrdata(QSTATUS* reason) { return command("DATA", kDataTable, SM_LOST, reason); }

// A missing reply gives SM_NOREPLY here, not SM_LOST: the peer may have taken the message before
// the connection went, and smtp_data_end reports that case separately. The stored replies must be
// used up by DATA, or the dot would be given one of them.
int sm_wrdot(QSTATUS* reason) { return command(".", kDotTable, SM_NOREPLY, reason); }

// False means that nothing was sent and the envelope has to go command by command. After true the
// caller makes the same calls, which find either stored replies or a closed connection. count + 2
// allows for MAIL and DATA, so three recipients make five lines.
bool smtp_pipeline_envelope(const char* from, std::size_t from_len, const char* const* rcpts,
                            const std::size_t* lengths, u32 count) {
  SMCONN& c = sm_conn();
  if (!c.pipelining || c.ep == NTI_NOENDPOINT || count + 2 > OSH_MAX_PIPELINED ||
      !smtp_address_ok(from, from_len)) {
    return false;
  }
  std::vector<std::string> lines;
  lines.reserve(count + 2);
  lines.push_back(std::string("MAIL FROM:<") + from + ">");
  for (u32 i = 0; i < count; ++i) {
    // smtp_send_recipient applies the same check and returns before it takes a reply, so a
    // recipient left out here does not shift the replies of those after it.
    if (smtp_address_ok(rcpts[i], lengths[i])) lines.push_back(std::string("RCPT TO:<") + rcpts[i] + ">");
  }
  lines.push_back("DATA");
  // The pointers are taken once lines is complete, because growth of the vector could move the
  // strings they point into.
  std::vector<const char*> texts;
  for (const std::string& line : lines) texts.push_back(line.c_str());
  QSTATUS reason = 0;
  if (sm_pipeline(texts.data(), static_cast<u32>(texts.size()), &reason) != SM_OK) {
    // The write failed and closed the connection: the commands find it closed.
    return true;
  }
  const std::vector<SMREPLY>& r = c.readahead;
  const SMREPLY& data = r.back();
  // Without a 354 the peer is not waiting for text, so nothing has to be ended and the stored
  // replies can be handed out as they are.
  if (data.result != SM_OK || data.code != 354) return true;
  const bool mail_ok = r.front().result == SM_OK && r.front().code == 250;
  bool accepted = false;
  bool unclassed = false;
  // The bounds leave out the first entry, MAIL, and the last, DATA: with two recipients there are
  // four replies and k runs over 1 and 2.
  for (std::size_t k = 1; k + 1 < r.size(); ++k) {
    accepted = accepted || r[k].code == 250 || r[k].code == 251;
    const int cls = r[k].code / 100;
    unclassed = unclassed || r[k].result != SM_OK || (cls != 2 && cls != 4 && cls != 5);
  }
  if (!mail_ok || !accepted) {
    // Nothing could be delivered by an empty text: it ends the data the peer waits for.
    trace("DATA accepted without a transaction; ending it empty");
    QSTATUS ignored = 0;
    sm_cmd(".", &ignored);
  } else if (unclassed) {
    // The envelope ends in a retry while the peer waits for the text: an unfinished text is
    // never delivered, so the connection goes.
    sm_nclose(true);
    // With the stored replies gone, the MAIL call goes on to sm_cmd, finds no endpoint and reports
    // SM_LOST, instead of taking a reply that belongs to the closed connection.
    sm_drop_readahead();
  }
  return true;
}

bool smtp_address_ok(const char* address, std::size_t length) {
  // strnlen stops at an embedded NUL, so an address shorter than its stated length is rejected.
  // Length 0 passes. The command is later built with %s, so the caller must also have the address
  // NUL-terminated at length.
  if (address == nullptr || length > OSH_MAX_ADDRESS || strnlen(address, length) != length)
    return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char ch = static_cast<unsigned char>(address[i]);
    // A CR or LF would end the command line and start another. The unsigned type matters: bytes
    // from 0x80 up could be negative as plain char and would then fail the first test.
    if (ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

// Meant for failures: SMTP_PROTO has no case of its own and takes the default, and so would
// SMTP_OK.
QSTATUS OSHMapReplyToReason(int client_result) {
  switch (client_result) {
    case SMTP_NOREPLY: return OSH_R_NO_REPLY;
    case SMTP_LOST: return OSH_R_CONN_CLOSED;
    case SMTP_PERM: return OSH_R_PERMANENT;
    case SMTP_TEMP: return OSH_R_TEMPORARY;
    default: return OSH_R_PROTOCOL;
  }
}

int smtp_open(i32 task, int mode, const char* host, u32 etrn_count, const char (*etrn)[257],
              QSTATUS* reason, char* errtext) {
  // An open connection is ended first, with QUIT, since sm_nopen stores its new endpoint over the
  // old one without closing it.
  if (sm_conn().ep != NTI_NOENDPOINT) sm_nclose(false);
  int rc = sm_nopen(task, mode, host, errtext, reason, etrn_count, etrn);
  if (rc == SM_OK || rc == SM_EHLO) {
    trace("Host Name [%s] opened successfully", host);
    return rc == SM_OK ? SMTP_OK : SMTP_EHLO;
  }
  if (rc == SM_PERM) {
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_OPEN_FAILED, host, errtext);
    return SMTP_PERM;
  }
  // What is left, such as no address answering, a shutdown request or a HELO refused with a 4xx,
  // is reported as SMTP_TEMP.
  if (rc != SM_SHUTDOWN) trace("Host Name opened failed : Timeout");
  SMLSTraceMsg(OSH_TRACE_FLAGS, ctx(), OSH_MSG_OPEN_FAILED, host, errtext);
  return SMTP_TEMP;
}

// Mode 2 says QUIT before closing; any other mode drops the connection without it.
void smtp_close(int mode) { sm_nclose(mode != 2); }

int smtp_send_originator(const char* address, std::size_t length, char* message,
                         std::size_t msgsize, QSTATUS* reason) {
  trace("Input string Originator: '%s'", address);
  if (!smtp_address_ok(address, length)) {
    // Sent as it stands it would end the command early or be cut: the message cannot go.
    set_message(message, msgsize, "The originator's address cannot be sent in a command");
    set_reason(reason, OSH_R_MSG_ORIGINATOR);
    return SMTP_PERM;
  }
  int rc = sm_wfrom(address, reason);
  switch (rc) {
    case SM_OK:
      sm_conn().accepted = 0;
      return SMTP_OK;
    case SM_TEMP:
      // The message is filled before the reset because sm_reply_or returns the shared reply
      // buffer, which the reply to RSET overwrites.
      set_message(message, msgsize,
                  sm_reply_or("A temporary failure occurred but cause not known. Connection will "
                              "be retried."));
      reset_quietly();
      return SMTP_TEMP;
    case SM_LOST:
      connection_failed(message, msgsize);
      return SMTP_LOST;
    case SM_SYNTAX:
      set_message(message, msgsize, sm_reply_or("Bad Parameter"));
      reset_quietly();
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_BAD_ORIGINATOR, address);
      return SMTP_PERM;
    case SM_USER:
      set_message(message, msgsize, sm_reply_or("Permanent failure, cause not known"));
      reset_quietly();
      return SMTP_PERM;
    default:
      set_message(message, msgsize, sm_reply_or("An SMTP protocol error has occurred."));
      reset_quietly();
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_PROTOCOL);
      return SMTP_PROTO;
  }
}

int smtp_send_recipient(const char* address, std::size_t length, char* message,
                        std::size_t msgsize, QSTATUS* reason) {
  trace("Input string Recipient : '%s'", address);
  if (!smtp_address_ok(address, length)) {
    set_message(message, msgsize, "The recipient's address cannot be sent in a command");
    set_reason(reason, OSH_R_MSG_RECIPIENT);
    return SMTP_PERM;
  }
  int rc = sm_wto(address, reason);
  char text[OSH_REPLY_TEXT_SIZE + OSH_NAME_SIZE + 64];
  switch (rc) {
    case SM_RCPT_OK:
      ++sm_conn().accepted;
      return SMTP_OK;
    // No RSET here: it would throw away the sender and the recipients already accepted. The
    // refusal counts for this recipient alone, as it does for SM_SYNTAX and SM_USER below.
    case SM_TEMP:
      set_message(message, msgsize,
                  sm_reply_or("A temporary failure occurred but cause not known. Connection will "
                              "be retried."));
      return SMTP_TEMP;
    case SM_LOST:
      connection_failed(message, msgsize);
      return SMTP_LOST;
    case SM_SYNTAX:
      set_message(message, msgsize, sm_reply_or("Bad Parameter"));
      return SMTP_PERM;
    case SM_USER:
      std::snprintf(text, sizeof text, "User Error: MTA '%s' gives error message %s",
                    sm_conn().host, sm_reply_or("User Error"));
      set_message(message, msgsize, text);
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_USER_ERROR, sm_conn().host,
                   sm_reply_or("User Error"));
      return SMTP_PERM;
    // An unclassed reply abandons the whole transaction, including recipients accepted before it.
    // The message and the log entry come before the reset since both read the reply buffer.
    default:
      set_message(message, msgsize, sm_reply_or("Bad Reply"));
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_BAD_RCPT_REPLY, sm_reply_or("Bad Reply"));
      reset_quietly();
      return SMTP_PROTO;
  }
}

int smtp_data_start(char* message, std::size_t msgsize, QSTATUS* reason) {
  int rc = sm_wrdata(reason);
  switch (rc) {
    case SM_OK:
      // The body writer keeps this state between calls. With body_begun false the first byte
      // counts as the start of a line, so a leading dot is doubled.
      sm_conn().data_bytes = 0;
      sm_conn().last_byte = 0;
      sm_conn().body_begun = false;
      timer_start(&sm_conn().timer);
      trace("Initialized counter and timer");
      return SMTP_OK;
    case SM_TEMP:
      set_message(message, msgsize,
                  sm_reply_or("A temporary failure occurred but cause not known. Connection will "
                              "be retried."));
      reset_quietly();
      return SMTP_TEMP;
    case SM_LOST:
      set_message(message, msgsize, "Connection failed to host");
      sm_nclose(true);
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_HOST_FAILED);
      return SMTP_LOST;
    case SM_SYNTAX:
    case SM_USER:
      set_message(message, msgsize, sm_reply_or("Permanent failure, cause not known"));
      reset_quietly();
      return SMTP_PERM;
    default:
      set_message(message, msgsize, sm_reply_or("Bad Reply"));
      reset_quietly();
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, "Bad Reply");
      return SMTP_PROTO;
  }
}

int smtp_send_bp_data(const char* data, u32 length, char* message, std::size_t msgsize,
                      QSTATUS* reason) {
  // SM_OK may mean that the bytes are merely buffered, so a write failure can show up in a later
  // call. An empty piece must come with a non-null pointer, as null with length 0 is the mark for
  // the end of the body.
  if (sm_wstm(data, length, reason) != SM_OK) {
    set_message(message, msgsize, "Connection failed to host");
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_HOST_FAILED);
    sm_nclose(true);
    return SMTP_LOST;
  }
  return SMTP_OK;
}

int smtp_data_end(char* message, std::size_t msgsize, QSTATUS* reason) {
  // Ends an unfinished last line in the pending buffer, which sm_wrdot then sends together with
  // the dot. Without it a body ending in "abc" would have the dot as part of its last line.
  if (sm_wstm(nullptr, 0, reason) != SM_OK) {
    set_message(message, msgsize, "Host connection failed while terminating");
    sm_nclose(true);
    return SMTP_LOST;
  }
  int rc = sm_wrdot(reason);
  char text[OSH_REPLY_TEXT_SIZE + 64];
  switch (rc) {
    case SM_OK:
      timer_end(&sm_conn().timer, sm_conn().data_bytes, "Data Transferred");
      trace("Data transferred, byte count = %d", static_cast<int>(sm_conn().data_bytes));
      return SMTP_OK;
    case SM_NOREPLY:
      set_message(message, msgsize,
                  "The peer SMTP host did not return a reply or TCP timed out connection");
      sm_nclose(true);
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0,
                       "The peer SMTP host did not return a reply or TCP timed out connection");
      return SMTP_NOREPLY;
    case SM_DATA:
      std::snprintf(text, sizeof text, "Data Error: DATA transfer to host failed: %s",
                    sm_reply_or("Permanent failure, cause not known"));
      set_message(message, msgsize, text);
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, "%s", text);
      reset_quietly();
      return SMTP_PERM;
    default:
      set_message(message, msgsize,
                  sm_reply_or("A temporary failure occurred but cause not known. Connection will "
                              "be retried."));
      reset_quietly();
      return SMTP_TEMP;
  }
}

int smtp_send_enddist(char* message, std::size_t msgsize, QSTATUS* reason) {
  int rc = smtp_data_end(message, msgsize, reason);
  // Neither the RSET nor the close inside smtp_data_end touches accepted, so the count still
  // belongs to this message.
  const int accepted = static_cast<int>(sm_conn().accepted);
  if (rc != SMTP_OK)
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, OSH_MSG_NOT_TRANSFERRED, accepted);
  else
    SMLSTraceMsg(OSH_TRACE_FLAGS, ctx(), OSH_MSG_TRANSFERRED, accepted);
  return rc;
}

int smtp_send_reset() {
  QSTATUS reason = 0;
  int rc = SMTP_OK;
  // sm_cmd succeeds on any reply code, so even a refused RSET gives SMTP_OK; the failure branch
  // means that the command could not be sent or got no usable reply.
  if (sm_cmd("RSET", &reason) != SM_OK) {
    sm_nclose(true);
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx(), 0, "RSET error: reset failed");
    rc = SMTP_PERM;
  }
  trace("Current function will return value [%d]", rc);
  return rc;
}
