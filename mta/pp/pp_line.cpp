// Lines over a transport connection.
#include "mta/pp/ppline.h"

#include <cstring>
#include <string>

#include "mta/pp/pp_trace.h"

namespace {

// Cuts a received byte stream into lines and sends texts as whole lines. pp_read_line takes bytes
// from the reader's buffer and calls fill when it is empty; fill makes one or more timed receive
// requests. pp_write_line goes through pp_write_lines, which joins its texts and hands them to
// pp_write. Keep one reader for the life of a connection, since bytes after the current line wait
// in it for the next call.
constexpr u32 kMaxRequest = 0xFFFF;  // a request's length is 16 bits

QSTATUS reported(QSTATUS code) { return static_cast<QSTATUS>(code | STS_REPORTED); }

QSTATUS bad_argument(const char* function) {
  SMLSTraceError(PP_TRACE_FLAGS, pp_state().context, ERR_BAD_ARGUMENT, function, __LINE__, __FILE__);
  return reported(ERR_BAD_ARGUMENT);
}

// One receive request; *bytes what came.
QSTATUS receive(PPLINEREADER* r, NTIEP ep, u32 timeout_ms, u32* bytes, bool* local_error) {
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  req.buffer = r->rcv;
  req.length = static_cast<u16>(sizeof r->rcv);
  req.timeout = timeout_ms;
  *bytes = 0;
  *local_error = false;
  QSTATUS code = nti_rcv(&req);
  // A false nti_wait is kept apart from the code, because fill reports it as ERR_PP_NOT_COMPLETED
  // and does not decode it with NtiError.
  if (code == NOERROR && !nti_wait(&req, bytes, &code)) *local_error = true;
  return code;
}

// One receive into the empty buffer; with a hook, in slices, asking it between them.
QSTATUS fill(PPLINEREADER* r, NTIEP ep, u32 timeout_ms, const char* label) {
  u32 bytes = 0;
  bool local_error = false;
  QSTATUS code = NOERROR;
  for (u32 waited = 0;;) {
    const u32 left = timeout_ms - waited;
    // With a hook, a 600 ms time-out is waited as 250, 250 and 100 ms. The last slice equals what
    // is left, which ends the loop, so waited never passes timeout_ms.
    const u32 slice = r->hook != nullptr && left > PP_WAIT_SLICE_MS ? PP_WAIT_SLICE_MS : left;
    code = receive(r, ep, slice, &bytes, &local_error);
    if (code != NTI_TIMEDOUT || slice == left || local_error) break;
    waited += slice;
    QSTATUS ended = r->hook(r->hook_arg, waited);
    if (ended != NOERROR) return ended;
  }
  if (local_error) {
    pp_trace("Local error, line %d file %s", __LINE__, __FILE__);
    return reported(ERR_PP_NOT_COMPLETED);
  }
  if (code != NOERROR) {
    NtiError(ep, &code, label);
    return reported(code);
  }
  if (bytes > sizeof r->rcv) bytes = sizeof r->rcv;
  r->pos = 0;
  r->count = bytes;
  r->received += bytes;
  // A receive that succeeds with no bytes is taken as the peer's close, and is returned without
  // the reported mark.
  return bytes == 0 ? ERR_PP_PEER_CLOSED : NOERROR;
}

}  // namespace

void pp_reader_reset(PPLINEREADER* r) {
  if (r == nullptr) return;
  r->ep = NTI_NOENDPOINT;
  r->pos = 0;
  r->count = 0;
  r->received = 0;
}

QSTATUS pp_read_line(PPLINEREADER* r, NTIEP ep, char* line, u32 max, u32 timeout_ms,
                    const char* label, u32* len) {
  if (len != nullptr) *len = 0;
  if (r == nullptr || line == nullptr || max == 0 || len == nullptr) return bad_argument("pp_read_line()");
  line[0] = 0;
  if (r->ep != ep) {
    pp_reader_reset(r);
    r->ep = ep;
  }
  u32 n = 0;
  while (n < max) {
    // Refill only when nothing is unread: fill stores from the start of rcv and would overwrite
    // what remains.
    if (r->count == 0) {
      QSTATUS code = fill(r, ep, timeout_ms, label);
      if (code != NOERROR) {
        // Bytes copied in earlier rounds have already left the reader, so calling again cannot
        // recover this line.
        line[0] = 0;
        return code;
      }
    }
    // Up to the line feed, the end of the buffered bytes, or the room left.
    u32 take = r->count < max - n ? r->count : max - n;
    const char* from = r->rcv + r->pos;
    const void* lf = std::memchr(from, '\n', take);
    // The extra 1 takes the line feed too: from "OK\r\nNEXT" four bytes are taken and four stay
    // buffered.
    if (lf != nullptr) take = static_cast<u32>(static_cast<const char*>(lf) - from) + 1;
    std::memcpy(line + n, from, take);
    n += take;
    r->pos += take;
    r->count -= take;
    if (lf != nullptr) break;
  }
  // n can equal max here, hence the extra byte the caller must provide. With max 512, a 600-byte
  // line comes back as 512 bytes and then 88.
  line[n] = 0;
  *len = n;
  return NOERROR;
}

QSTATUS pp_write(NTIEP ep, const void* data, u32 len, u32 timeout_ms, const char* label) {
  if (data == nullptr && len != 0) return bad_argument("pp_write()");
  const char* at = static_cast<const char*>(data);
  while (len > 0) {
    // 100,000 bytes go out as requests of 65,535 and 34,465, each given the full timeout_ms.
    u32 chunk = len < kMaxRequest ? len : kMaxRequest;
    NTIREQUEST req;
    nti_clearreq(&req, sizeof req, 0);
    req.ep = ep;
    req.buffer = const_cast<char*>(at);
    req.length = static_cast<u16>(chunk);
    req.timeout = timeout_ms;
    QSTATUS code = nti_snd(&req);
    u32 bytes = 0;
    if (code == NOERROR && !nti_wait(&req, &bytes, &code)) {
      pp_trace("Local error, line %d file %s", __LINE__, __FILE__);
      return reported(ERR_PP_NOT_COMPLETED);
    }
    if (code != NOERROR) {
      NtiError(ep, &code, label);
      return reported(code);
    }
    at += chunk;
    len -= chunk;
  }
  return NOERROR;
}

QSTATUS pp_write_line(NTIEP ep, const char* text, u32 timeout_ms, const char* label) {
  return pp_write_lines(ep, &text, 1, timeout_ms, label);
}

QSTATUS pp_write_lines(NTIEP ep, const char* const* texts, u32 count, u32 timeout_ms,
                      const char* label) {
  if (texts == nullptr || count == 0) return bad_argument("pp_write_lines()");
  // The texts are gathered before any send, so a null text or an inner line break anywhere in the
  // list means that none of them goes out.
  std::string out;
  for (u32 i = 0; i < count; ++i) {
    const char* text = texts[i];
    if (text == nullptr) return bad_argument("pp_write_lines()");
    // A line break inside would let the text pass for more than one command or reply.
    std::size_t n = std::strcspn(text, "\r\n");
    if (text[n] != 0) {
      SMLSTraceError(PP_TRACE_FLAGS, pp_state().context, ERR_PP_BAD_LINE, "pp_write_line()",
                     __LINE__, __FILE__);
      return reported(ERR_PP_BAD_LINE);
    }
    // Leaves room for CR LF: a 600-byte text is cut to 510 and goes out as 512 bytes.
    if (n > PP_MAX_CMDLINE - 2) n = PP_MAX_CMDLINE - 2;
    out.append(text, n);
    out += "\r\n";
  }
  return pp_write(ep, out.data(), static_cast<u32>(out.size()), timeout_ms, label);
}
