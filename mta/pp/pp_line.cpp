// Lines over a transport connection.
#include "mta/pp/ppline.h"

#include <cstring>

#include "mta/pp/pp_trace.h"

namespace {

constexpr DWORD kMaxRequest = 0xFFFF;  // a request's length is 16 bits

STATUS reported(STATUS code) { return static_cast<STATUS>(code | STS_REPORTED); }

STATUS bad_argument(const char* function) {
  SMLSTraceError(PP_TRACE_FLAGS, pp_state().context, ERR_BAD_ARGUMENT, function, __LINE__, __FILE__);
  return reported(ERR_BAD_ARGUMENT);
}

// One receive into the empty buffer.
STATUS fill(PPLINEREADER* r, NTIEP ep, DWORD timeout_ms, const char* label) {
  NTIREQUEST req;
  nti_clearreq(&req, sizeof req, 0);
  req.ep = ep;
  req.buffer = r->rcv;
  req.length = static_cast<WORD>(sizeof r->rcv);
  req.timeout = timeout_ms;
  STATUS code = nti_rcv(&req);
  DWORD bytes = 0;
  if (code == NOERROR) {
    if (!nti_wait(&req, &bytes, &code)) {
      pp_trace("Local error, line %d file %s", __LINE__, __FILE__);
      return reported(ERR_PP_NOT_COMPLETED);
    }
  }
  if (code != NOERROR) {
    NtiError(ep, &code, label);
    return reported(code);
  }
  if (bytes > sizeof r->rcv) bytes = sizeof r->rcv;
  r->pos = 0;
  r->count = bytes;
  r->received += bytes;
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

STATUS pp_read_line(PPLINEREADER* r, NTIEP ep, char* line, DWORD max, DWORD timeout_ms,
                    const char* label, DWORD* len) {
  if (len != nullptr) *len = 0;
  if (r == nullptr || line == nullptr || max == 0 || len == nullptr) return bad_argument("pp_read_line()");
  line[0] = 0;
  if (r->ep != ep) {
    pp_reader_reset(r);
    r->ep = ep;
  }
  DWORD n = 0;
  while (n < max) {
    if (r->count == 0) {
      STATUS code = fill(r, ep, timeout_ms, label);
      if (code != NOERROR) {
        line[0] = 0;
        return code;
      }
    }
    // Up to the line feed, the end of the buffered bytes, or the room left.
    DWORD take = r->count < max - n ? r->count : max - n;
    const char* from = r->rcv + r->pos;
    const void* lf = std::memchr(from, '\n', take);
    if (lf != nullptr) take = static_cast<DWORD>(static_cast<const char*>(lf) - from) + 1;
    std::memcpy(line + n, from, take);
    n += take;
    r->pos += take;
    r->count -= take;
    if (lf != nullptr) break;
  }
  line[n] = 0;
  *len = n;
  return NOERROR;
}

STATUS pp_write(NTIEP ep, const void* data, DWORD len, DWORD timeout_ms, const char* label) {
  if (data == nullptr && len != 0) return bad_argument("pp_write()");
  const char* at = static_cast<const char*>(data);
  while (len > 0) {
    DWORD chunk = len < kMaxRequest ? len : kMaxRequest;
    NTIREQUEST req;
    nti_clearreq(&req, sizeof req, 0);
    req.ep = ep;
    req.buffer = const_cast<char*>(at);
    req.length = static_cast<WORD>(chunk);
    req.timeout = timeout_ms;
    STATUS code = nti_snd(&req);
    DWORD bytes = 0;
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

STATUS pp_write_line(NTIEP ep, const char* text, DWORD timeout_ms, const char* label) {
  if (text == nullptr) return bad_argument("pp_write_line()");
  // A line break inside would let the text pass for more than one command or reply.
  std::size_t n = std::strcspn(text, "\r\n");
  if (text[n] != 0) {
    SMLSTraceError(PP_TRACE_FLAGS, pp_state().context, ERR_PP_BAD_LINE, "pp_write_line()",
                   __LINE__, __FILE__);
    return reported(ERR_PP_BAD_LINE);
  }
  char buf[PP_MAX_CMDLINE];
  if (n > sizeof buf - 2) n = sizeof buf - 2;
  std::memcpy(buf, text, n);
  buf[n] = '\r';
  buf[n + 1] = '\n';
  return pp_write(ep, buf, static_cast<DWORD>(n + 2), timeout_ms, label);
}
