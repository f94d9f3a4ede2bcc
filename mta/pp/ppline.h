// Line reading and writing over a transport connection, for the SMTP server and client: one
// receive of up to 8,192 bytes at a time split into lines in memory, and sends of whole texts,
// each transfer bounded by its time-out (300,000 ms in the sessions).
#pragma once

#include "mta/pp/pp.h"

inline constexpr u32 PP_NET_TIMEOUT_MS = 300000;
inline constexpr u32 PP_RCVBUF_SIZE = 8192;
inline constexpr u32 PP_SERVER_LINE = 8192;  // the server's command and text lines
inline constexpr u32 PP_CLIENT_LINE = 512;   // the client's reply lines
inline constexpr u32 PP_MAX_CMDLINE = 512;   // a command or reply with its CR LF

// How often a long receive wait asks its reader's hook whether to go on.
inline constexpr u32 PP_WAIT_SLICE_MS = 250;

// Asked between the slices of a receive wait, with the time waited so far: 0 to go on
// waiting, else the code the wait ends with (not traced: the caller knows why it ended).
using PPWAITHOOK = QSTATUS (*)(void* arg, u32 waited_ms);

// The receive buffer of one connection.
struct PPLINEREADER {
  NTIEP ep;                   // the connection its bytes came from
  char rcv[PP_RCVBUF_SIZE];
  u32 pos;                  // read position
  u32 count;                // unread bytes
  u32 received;             // bytes received, running total
  PPWAITHOOK hook;          // null: a receive waits its whole time-out in one go
  void* hook_arg;
};

// Empties the reader and binds it to no connection; its hook stays.
void pp_reader_reset(PPLINEREADER* r);

// Reads one line from ep into line (room for max bytes and a NUL): the bytes up to and with a
// line feed, or max bytes when no line feed came by then (the line goes on in the next call,
// so a line that does not end in LF was cut). Bytes buffered for another connection are
// dropped first. Returns 0 with *len; ERR_PP_PEER_CLOSED when the connection ended (a partial
// line is dropped); else a failure, traced under `label` and returned marked as reported.
QSTATUS pp_read_line(PPLINEREADER* r, NTIEP ep, char* line, u32 max, u32 timeout_ms,
                    const char* label, u32* len);

// Sends len bytes within timeout_ms; a failure is traced under `label` and returned marked.
QSTATUS pp_write(NTIEP ep, const void* data, u32 len, u32 timeout_ms, const char* label);
// Sends text and CR LF in one send, at most PP_MAX_CMDLINE bytes (a longer text is cut).
// A text holding a CR or LF of its own is refused (ERR_PP_BAD_LINE) and nothing is sent.
QSTATUS pp_write_line(NTIEP ep, const char* text, u32 timeout_ms, const char* label);
// The same for the lines of one multi-line reply, all of them in one send: a reply split over
// several sends waits on the client's delayed acknowledgement of each part.
QSTATUS pp_write_lines(NTIEP ep, const char* const* texts, u32 count, u32 timeout_ms,
                      const char* label);
