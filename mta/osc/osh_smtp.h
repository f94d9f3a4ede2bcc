// outworker's SMTP client: the MX and address lookup of a destination (osh_mx.cpp), the
// command engine that opens the connection, sends commands, reads replies and streams the
// body (osh_engine.cpp), and the client interface the delivery session calls per step
// (osh_client.cpp). One connection is open at a time per process.
//
// Engine results (int): SM_OK, SM_EHLO and SM_RCPT_OK succeed; every other value but
// SM_SHUTDOWN has bit 0x80 set and is a failure; SM_SHUTDOWN is tested by its value.
// Client results (int): SMTP_OK, SMTP_EHLO, SMTP_TEMP, SMTP_PERM, SMTP_LOST, SMTP_PROTO,
// SMTP_NOREPLY. Failures also leave a reason (a string-table id) and a message text.
//
// Settings (process environment, read once at the first connection):
//   SMTP_OPORT   decimal port of every outbound connection of the process
//   SMTP_PORT    the same, read only when SMTP_OPORT is absent
//   (neither)    the port of the service "smtp"/"tcp", else 25
// The resolver's name servers and options come from /etc/resolv.conf (res_ninit).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "mta/pp/pp.h"
#include "mta/pp/ppline.h"
#include "platform/common/qtypes.h"

inline constexpr u32 OSH_TRACE_FLAGS = 0x10000020;  // the outbound-handler component

// Engine results.
inline constexpr int SM_OK = 9;
inline constexpr int SM_EHLO = 12;       // connected, EHLO accepted
inline constexpr int SM_RCPT_OK = 96;    // recipient accepted
inline constexpr int SM_TEMP = 136;      // temporary refusal
inline constexpr int SM_DNS_TEMP = 137;  // temporary failure of the DNS lookup
inline constexpr int SM_NOREPLY = 145;   // no usable reply, or no address could be reached
inline constexpr int SM_LOST = 146;      // connection lost or not open
inline constexpr int SM_SYNTAX = 194;    // refused for its syntax
inline constexpr int SM_PERM = 201;      // permanent failure of the lookup or the greeting
inline constexpr int SM_PROTO = 209;     // protocol failure
inline constexpr int SM_USER = 216;      // refused by the peer for good
inline constexpr int SM_DATA = 224;      // the message refused for good after its data
inline constexpr int SM_SHUTDOWN = 13156;  // the open was interrupted by a shut-down
inline bool sm_failed(int result) { return result == SM_SHUTDOWN || (result & 0x80) != 0; }

// Client results.
inline constexpr int SMTP_OK = 0;
inline constexpr int SMTP_EHLO = 1;
inline constexpr int SMTP_TEMP = -2;
inline constexpr int SMTP_PERM = -6;
inline constexpr int SMTP_LOST = -7;
inline constexpr int SMTP_PROTO = -8;
inline constexpr int SMTP_NOREPLY = -10;

// Reasons (string-table ids) the client and the lookup give.
inline constexpr QSTATUS OSH_R_SHUTDOWN = 13156;
inline constexpr QSTATUS OSH_R_MSG_ORIGINATOR = 13159;  // the originator cannot be sent
inline constexpr QSTATUS OSH_R_MSG_RECIPIENT = 13160;   // a recipient cannot be sent
inline constexpr QSTATUS OSH_R_MSG_BODY = 13161;
inline constexpr QSTATUS OSH_R_HOST_TRYAGAIN = 13162;
inline constexpr QSTATUS OSH_R_NO_REPLY = 13163;
inline constexpr QSTATUS OSH_R_HELO_FAILED = 13166;
inline constexpr QSTATUS OSH_R_SEND_FAILED = 13167;
inline constexpr QSTATUS OSH_R_TEMP_REFUSAL = 13168;
inline constexpr QSTATUS OSH_R_HOST_LOOKUP = 13169;
inline constexpr QSTATUS OSH_R_GREETING = 13170;
inline constexpr QSTATUS OSH_R_NOT_RESPONDING = 13171;
inline constexpr QSTATUS OSH_R_DNS_UNREACHABLE = 13175;
inline constexpr QSTATUS OSH_R_DNS_FORMERR = 13176;
inline constexpr QSTATUS OSH_R_DNS_SERVFAIL = 13177;
inline constexpr QSTATUS OSH_R_DNS_NXDOMAIN = 13178;
inline constexpr QSTATUS OSH_R_DNS_NOTIMP = 13179;
inline constexpr QSTATUS OSH_R_DNS_REFUSED = 13180;
inline constexpr QSTATUS OSH_R_DNS_UNKNOWN = 13181;
inline constexpr QSTATUS OSH_R_CONN_CLOSED = 13225;
inline constexpr QSTATUS OSH_R_TEMPORARY = 13226;
inline constexpr QSTATUS OSH_R_PERMANENT = 13227;
inline constexpr QSTATUS OSH_R_PROTOCOL = 13228;
inline constexpr QSTATUS OSH_R_HOST_NOT_FOUND = 13230;
inline constexpr QSTATUS OSH_R_HOST_NO_RECOVERY = 13231;
inline constexpr QSTATUS OSH_R_HOST_NO_DATA = 13232;  // also: the domain accepts no mail
inline constexpr QSTATUS OSH_R_BAD_SYNTAX = 13233;
inline constexpr QSTATUS OSH_R_BAD_CODE = 13234;
inline constexpr QSTATUS OSH_R_MAILBOX = 13235;
inline constexpr QSTATUS OSH_R_ABORTED = 13236;

// Log messages of the client.
inline constexpr QSTATUS OSH_MSG_DNS_SEND = 13210;
inline constexpr QSTATUS OSH_MSG_NO_USEFUL = 13211;
inline constexpr QSTATUS OSH_MSG_RECURSIVE_CNAME = 13212;
inline constexpr QSTATUS OSH_MSG_OPEN_FAILED = 13213;
inline constexpr QSTATUS OSH_MSG_CONN_FAILED = 13214;
inline constexpr QSTATUS OSH_MSG_BAD_ORIGINATOR = 13215;
inline constexpr QSTATUS OSH_MSG_PROTOCOL = 13216;
inline constexpr QSTATUS OSH_MSG_USER_ERROR = 13217;
inline constexpr QSTATUS OSH_MSG_BAD_RCPT_REPLY = 13218;
inline constexpr QSTATUS OSH_MSG_HOST_FAILED = 13219;
inline constexpr QSTATUS OSH_MSG_NOT_TRANSFERRED = 13220;
inline constexpr QSTATUS OSH_MSG_TRANSFERRED = 13208;
inline constexpr QSTATUS OSH_MSG_FREE_FAILED = 13127;

// Lookup modes (SMTPAddrResolutionCntl - 1, or 3 for a destination whose routing flags are 3).
inline constexpr int OSH_LOOKUP_DNS = 0;
inline constexpr int OSH_LOOKUP_LOCAL = 1;
inline constexpr int OSH_LOOKUP_DNS_THEN_LOCAL = 2;

inline constexpr u32 OSH_MAX_ADDRS = 30;       // addresses of one destination
inline constexpr u32 OSH_MAX_ADDRS_PER_HOST = 4;
inline constexpr u32 OSH_MAX_MX = 20;          // exchangers kept of one answer
inline constexpr u32 OSH_DNS_ANSWER_SIZE = 65536;
inline constexpr u32 OSH_ERRTEXT_SIZE = 512;
inline constexpr u32 OSH_REASON_TEXT_SIZE = 143;
inline constexpr u32 OSH_NAME_SIZE = 256;

inline constexpr u32 OSH_REPLY_TEXT_SIZE = 5120;
inline constexpr u32 OSH_SENDBUF_SIZE = 16386;
inline constexpr std::size_t OSH_PENDING_MAX = 65536;
inline constexpr u32 OSH_BODY_CHUNK = 8192;
// Lines of one reply, the replies with a code below 100 that it replaces counted too: a peer
// that never ends its reply is cut off here.
inline constexpr u32 OSH_MAX_REPLY_LINES = 200;
// The longest address a command carries: the 512-byte command line less "MAIL FROM:<>" and
// CR LF.
inline constexpr std::size_t OSH_MAX_ADDRESS = PP_MAX_CMDLINE - 14;

// The addresses of a destination, in the order to try them.
struct OSHHOSTENT {
  char name[OSH_NAME_SIZE + 1];  // the name looked up
  u16 addrtype;                 // AF_INET
  u16 length;                   // 4
  u32 count;
  in_addr_t addr[OSH_MAX_ADDRS + 1];  // network byte order; addr[count] is 0
};

// One reply read ahead for a pipelined command.
struct SMREPLY {
  int result;  // SM_OK, or the failure result of the read (the connection is then closed)
  QSTATUS reason;  // of a failed read
  int code;
  std::string text;
  bool valid;
};

// The one connection of the process.
struct SMCONN {
  u16 port;         // network byte order; 0 until the first connection
  char host[OSH_NAME_SIZE];  // the destination while a connection exists
  NTIEP ep;
  PPLINEREADER reader;
  char line[PP_CLIENT_LINE + 1];
  u32 bytes_received;
  int reply_code;  // of the last reply, or the failure result of the last command
  char reply_text[OSH_REPLY_TEXT_SIZE];
  u32 reply_len;
  bool reply_valid;
  u32 accepted;    // recipients accepted since the last MAIL FROM
  u32 data_bytes;  // bytes sent for the body, inserted ones too
  u32 timer;
  u8 last_byte;    // the last body byte sent; 0 after the end of data
  bool body_begun;   // a byte of this message's text has been sent
  char sendbuf[OSH_SENDBUF_SIZE];
  // Body bytes stuffed and not sent yet: they go out with the next command (the final dot)
  // or once OSH_PENDING_MAX of them wait, so that a message is a write or two, not one per
  // piece of its text.
  std::string pending;
  // Set by the caller before an open: greet with EHLO (HELO when it is refused) so that a
  // peer offering PIPELINING gets each message's envelope in one write.
  bool ehlo_wanted;
  bool pipelining;  // the open connection's peer offered PIPELINING to our EHLO
  // Replies read ahead for a pipelined group, handed out in order by the commands that
  // follow (sm_take_reply); rest as the failure of the read that ended the group.
  std::vector<SMREPLY> readahead;
  std::size_t readahead_next;
  OSHHOSTENT hostent;
  char dotted[OSH_MAX_ADDRS][INET_ADDRSTRLEN];  // the connected address, for texts
  int connected_index;
};
SMCONN& sm_conn();
// Closes nothing: forgets the connection state, the port included (tests).
void sm_reset_conn();

// ---- MX and address lookup (osh_mx.cpp) -----------------------------------------------------
// The addresses of a destination by lookup mode: SM_OK, SM_DNS_TEMP, SM_TEMP, SM_NOREPLY
// (temporary) or SM_PERM, with errtext (OSH_ERRTEXT_SIZE) and *reason on failure.
int gethp(int mode, const char* name, OSHHOSTENT* host, char* errtext, QSTATUS* reason);
// The MX lookup and the addresses of the exchangers: SM_OK, SM_DNS_TEMP or SM_PERM.
int ns_gethost(const char* name, OSHHOSTENT* host, char* errtext, QSTATUS* reason);
// The text of a DNS response code; sets *reason for a failure code.
const char* prcode(int rcode, QSTATUS* reason, char* buf, std::size_t size);
// The reason text of a string-table id, at most OSH_REASON_TEXT_SIZE characters.
void osh_reason_text(QSTATUS reason, char* out, std::size_t size);

// ---- Command engine (osh_engine.cpp) --------------------------------------------------------
int sm_nopen(i32 ctx, int mode, const char* host, char* errtext, QSTATUS* reason, u32 etrn_count,
             const char (*etrn)[257]);
void sm_nclose(bool no_quit);
// The open connection can carry a new transaction: nothing unread from the peer, no end or
// reset of it pending (an idle peer that gave up sends 421 or closes).
bool sm_idle_usable();
int sm_cmd(const char* command, QSTATUS* reason);
int sm_irdrply(QSTATUS* reason);
int sm_wfrom(const char* address, QSTATUS* reason);
int sm_wto(const char* address, QSTATUS* reason);
int sm_wrdata(QSTATUS* reason);
int sm_wrdot(QSTATUS* reason);
// Streams body bytes with dot-stuffing and CR LF line ends; null data and 0 length end it.
int sm_wstm(const char* data, u32 length, QSTATUS* reason);
// Sends the lines of a pipelined group (each without CR LF) in one write and reads their
// replies in order; the commands then issued for them (sm_wfrom, sm_wto, sm_wrdata) take
// those replies instead of going to the wire. SM_OK, or SM_LOST when the write failed.
int sm_pipeline(const char* const* lines, u32 count, QSTATUS* reason);
// The next reply read ahead, when one waits: it becomes the last reply and *result its
// result (a failed read also sets *reason). False when none waits (the command goes to the
// wire).
bool sm_take_readahead(int* result, QSTATUS* reason);
// Drops replies read ahead and not taken.
void sm_drop_readahead();
// The peer's EHLO reply text (its lines joined with "; ") names the keyword as a word of a
// line after the first.
bool sm_reply_offers(const char* text, const char* keyword);
// Lines of one pipelined group at the most (MAIL, the RCPTs, DATA): a longer envelope goes
// one command at a time, so that the replies never fill the socket while we still write.
inline constexpr u32 OSH_MAX_PIPELINED = 102;
// The reply text when valid, else the fallback.
const char* sm_reply_or(const char* fallback);

// ---- Client interface (osh_client.cpp) -------------------------------------------------------
// An address that a command can carry as it stands: no control byte, no NUL inside its
// length, at most OSH_MAX_ADDRESS characters.
bool smtp_address_ok(const char* address, std::size_t length);
int smtp_open(i32 ctx, int mode, const char* host, u32 etrn_count, const char (*etrn)[257],
              QSTATUS* reason, char* errtext);
void smtp_close(int mode);
int smtp_send_originator(const char* address, std::size_t length, char* message,
                         std::size_t msgsize, QSTATUS* reason);
// When the open connection's peer offered PIPELINING: sends MAIL, the RCPT of every
// recipient whose address a command can carry, and DATA in one write and reads their
// replies, which smtp_send_originator, smtp_send_recipient and smtp_data_start then take in
// that order. A peer that accepted DATA although no transaction can follow gets the end of
// an empty text (nothing can be delivered by it), or the connection is dropped when some
// recipient was accepted. False when nothing was sent this way (go one command at a time).
bool smtp_pipeline_envelope(const char* from, std::size_t from_len, const char* const* rcpts,
                            const std::size_t* lengths, u32 count);
int smtp_send_recipient(const char* address, std::size_t length, char* message,
                        std::size_t msgsize, QSTATUS* reason);
int smtp_data_start(char* message, std::size_t msgsize, QSTATUS* reason);
int smtp_send_bp_data(const char* data, u32 length, char* message, std::size_t msgsize,
                      QSTATUS* reason);
int smtp_data_end(char* message, std::size_t msgsize, QSTATUS* reason);
int smtp_send_enddist(char* message, std::size_t msgsize, QSTATUS* reason);
int smtp_send_reset();
// Client result to the reason the session stores: -10 13163, -7 13225, -6 13227, -2 13226,
// any other 13228.
QSTATUS OSHMapReplyToReason(int client_result);
