// The decoders over a MIME part: dispatch by transfer encoding, the pass-through copy, the
// span driver of quoted-printable and base64 that stops at the part's boundary, uuencode
// with its begin line, and BinHex lines. Each call fills the decode buffer with the next
// portion: 0 more follows, 14211 the last portion, anything else a failure.
#include <algorithm>
#include <cstring>

#include "mta/ich/mime/ic_internal.h"

namespace {

u32 Room(const ICMIMECTX* c) { return IC_BLOCK_SIZE - c->decFill; }

void AppendDec(ICMIMECTX* c, const char* p, u32 n) {
  n = std::min(n, Room(c));
  std::memcpy(c->dec.data() + c->decFill, p, n);
  c->decFill += n;
  c->dec[c->decFill] = 0;
}


constexpr u32 kNoLineStart = 0xFFFFFFFFu;

// The first line start at or after from (from >= 1): the position after a CR LF, or
// kNoLineStart.
u32 NextLineStart(const char* b, u32 n, u32 from) {
  u32 i = from >= 2 ? from - 2 : 0;
  while (i + 1 < n) {
    const void* cr = std::memchr(b + i, '\r', n - 1 - i);
    if (cr == nullptr) return kNoLineStart;
    i = static_cast<u32>(static_cast<const char*>(cr) - b);
    if (b[i + 1] == '\n') return i + 2;
    ++i;
  }
  return kNoLineStart;
}

// The first line start p at or after from, up to limit, where a boundary line could begin: a
// "-" there, or the end of the buffer (the next line is not read yet). from 0 is the read
// position, a line start only when atStart. One search for "-" over the span, since encoded
// data seldom holds one. kNoLineStart when there is none.
u32 NextDashLine(const char* b, u32 n, u32 limit, u32 from, bool atStart) {
  if (from == 0 && atStart && (n == 0 || b[0] == '-')) return 0;
  const u32 end = std::min(limit + 1, n);
  for (u32 q = std::max<u32>(from, 2); q < end; ++q) {
    const void* dash = std::memchr(b + q, '-', end - q);
    if (dash == nullptr) break;
    q = static_cast<u32>(static_cast<const char*>(dash) - b);
    if (b[q - 2] == '\r' && b[q - 1] == '\n') return q;
  }
  if (limit == n && n >= 2 && from <= n && b[n - 2] == '\r' && b[n - 1] == '\n') return n;
  return kNoLineStart;
}

// The next span of the part's encoded bytes, at most maxLen long, never across a boundary
// line: a line that starts with "-" is read through the line reader (which tests it against
// every open boundary) when it lies whole in the buffer; otherwise the buffer is refilled
// from the line end before it, so that a boundary at a block edge is still found.
QSTATUS NextSpan(ICMIMECTX* c, u32 maxLen, const char** retspan, u32* retlen, bool* retended) {
  ICIOSTATE& io = c->io;
  *retspan = nullptr;
  *retlen = 0;
  *retended = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (io.needFill) {
      const QSTATUS s = ICFillBuf(c);
      if (s == IC_END_OF_DATA) {
        *retended = true;
        return 0;
      }
      if (s != 0) return s;
    }
    const char* b = io.in.data() + io.pos;
    const u32 n = io.left;
    const u32 limit = std::min(n, maxLen);
    const bool mime = ICIsMimeContent(c, true) && !c->stack.empty() && c->stack.back().active;
    u32 take = limit;
    bool seekAfter = false;
    if (mime) {
      // Candidate line starts, in order: the read position itself, then after every CR LF.
      for (u32 p = NextDashLine(b, n, limit, 0, io.atLineStart); p != kNoLineStart && p <= limit;
           p = NextDashLine(b, n, limit, p + 1, false)) {
        const u32 cut = p >= 2 ? p - 2 : p;
        if (p == n) {
          if (io.endOfBody) break;
          take = cut;
          seekAfter = true;
          break;
        }
        // Is the whole line in the buffer?
        const bool whole = NextLineStart(b, n, p + 1) != kNoLineStart || io.endOfBody;
        if (!whole) {
          if (cut == 0 && io.pos == 0) continue;  // longer than a block: no boundary
          take = cut;
          seekAfter = true;
          break;
        }
        // The bytes before the line belong to the span; the line decides the rest.
        ICConsume(c, p);
        u32 len = 0;
        const u32 saved = c->flags;
        c->flags &= ~(IC_RD_UNFOLD | IC_RD_KEEP_EOL);
        const QSTATUS s = ICReadLine(c, &len);
        c->flags = saved;
        if (s == IC_END_OF_DATA && ICEndedByBoundary(c, s)) {
          *retspan = b;
          *retlen = cut;
          *retended = true;
          return 0;
        }
        if (s != 0 && s != IC_END_OF_DATA) return s;
        *retspan = b;
        *retlen = static_cast<u32>(io.in.data() + io.pos - b);
        if (s == IC_END_OF_DATA) *retended = true;
        return 0;
      }
    }
    if (!seekAfter && take < n && take > 0 && b[take - 1] == '\r') --take;  // keep CR LF whole
    if (!seekAfter && take == n && !io.endOfBody && n > 0 && b[n - 1] == '\r') {
      take = n - 1;
      seekAfter = true;
    }
    *retspan = b;
    *retlen = take;
    const u32 resume = ICStreamOffset(c, 0) + take;
    ICConsume(c, take);
    if (seekAfter) {
      const QSTATUS s = ICSeekTo(c, resume);
      if (s != 0) return s;
      if (take == 0) continue;  // nothing to decode yet: look again in the refilled buffer
    }
    return 0;
  }
  return 0;
}

const char* DecoderErrorText(int err) {
  switch (err) {
    case -205: return "Error QP decoding: Data error - bad escapeseq received after =CR";
    case -203: return "Error decoding: Destination buffer full";
    case -202: return "Error Base64 decoding: Data Error";
    case -201: return "Error Base64 decoding: Excess pad chars";
    case -204: return "Error decoding: Unexpected end data";
    default: return nullptr;
  }
}

QSTATUS DecoderFailed(ICMIMECTX* c, int err) {
  const char* text = DecoderErrorText(err);
  if (text != nullptr) ICLog(c, 30, "%s", text);
  else ICLog(c, 30, "MIME Decoder returned error: MIME decoding error");
  return IC_DECODE_FAILED;
}

// One portion of a quoted-printable or base64 part.
QSTATUS DecodeSpans(ICMIMECTX* c, bool qp) {
  c->decFill = 0;
  bool ended = false;
  // Room for 76 pending blanks behind a full span: quoted-printable never overflows.
  const u32 slack = qp ? 80 : 4;
  while (!ended && Room(c) > slack + 1024) {
    const char* span = nullptr;
    u32 len = 0;
    QSTATUS s = NextSpan(c, Room(c) - slack, &span, &len, &ended);
    if (s != 0) return s;
    int flags = c->decState == 1 ? IC_DEC_FIRST : 0;
    c->decState = 0;
    u32 io = Room(c);
    int err = 0;
    if (len > 0 || (flags & IC_DEC_FIRST) != 0) {
      if (qp) ICDecodeQP(&c->qp, span, len, c->dec.data() + c->decFill, &io, flags, &err);
      else ICDecodeBase64(&c->b64, span, len, c->dec.data() + c->decFill, &io, flags, &err);
      if (err != 0) return DecoderFailed(c, err);
      c->decFill += io;
    }
  }
  if (ended) {
    u32 io = Room(c);
    int err = 0;
    if (qp) ICDecodeQP(&c->qp, "", 0, c->dec.data() + c->decFill, &io, IC_DEC_FINAL, &err);
    else ICDecodeBase64(&c->b64, "", 0, c->dec.data() + c->decFill, &io, IC_DEC_FINAL, &err);
    c->decFill += io;
    if (!qp && (c->b64.skipped > 0 || c->b64.excessPads > 0)) {
      ICLog(c, 30, "Base64 decoding: %u characters outside the alphabet and %u excess pads skipped",
            c->b64.skipped, c->b64.excessPads);
      ++c->warnings;
    }
    if (err == -206) {
      ICLog(c, 30, "Base64 decoding: Invalid data length, missing pad chars at the end");
    } else if (err != 0) {
      return DecoderFailed(c, err);
    }
  }
  c->dec[c->decFill] = 0;
  return ended ? IC_END_OF_DATA : 0;
}

// A line just read: its length without the CR LF.
u32 BareLength(const ICMIMECTX* c, u32 len) {
  const char* l = c->io.line.data();
  if (len >= 2 && l[len - 2] == '\r' && l[len - 1] == '\n') return len - 2;
  return len;
}

// The first non-empty line of a part; its bare length.
QSTATUS FirstLine(ICMIMECTX* c, u32* retlen, u32* retbare) {
  for (;;) {
    QSTATUS s = ICReadLine(c, retlen);
    if (s != 0) return s;
    *retbare = BareLength(c, *retlen);
    if (*retbare > 0) return 0;
  }
}

// The part is not encoded as it claims: the line goes back as text, the rest is 7bit.
void RevertTo7bit(ICMIMECTX* c, u32 len, u32 bare) {
  if (MIMEINFO* mi = ICCurMimeInfo(c)) mi->iEncoding = IC_ENC_7BIT;
  AppendDec(c, c->io.line.data(), bare);
  (void)len;
  c->pendingCRLF = true;  // the line end is written with the next line, as pass-through does
  c->flags |= IC_RD_KEEP_EOL;
}

QSTATUS DropRest(ICMIMECTX* c) {
  for (;;) {
    u32 len = 0;
    const QSTATUS s = ICReadLine(c, &len);
    if (s != 0) return s;
  }
}

}  // namespace

QSTATUS ICNoDecodeErr(ICMIMECTX* c) {
  c->decFill = 0;
  const u32 saved = c->flags;
  c->flags |= IC_RD_PASSTHROUGH | IC_RD_KEEP_EOL;
  QSTATUS result = 0;
  for (;;) {
    u32 peek = 0;
    bool found = false;
    QSTATUS s = ICPeekLineLen(c, &peek, &found);
    if (s == 0 && c->decFill > 0 && (!found || peek + 2 > Room(c))) break;
    u32 len = 0;
    if (s == 0) s = ICReadLine(c, &len);
    if (s == IC_END_OF_DATA) {
      // The CR LF before a boundary belongs to the boundary; at the end of the data it is data.
      if (c->pendingCRLF && !ICEndedByBoundary(c, s)) AppendDec(c, "\r\n", 2);
      c->pendingCRLF = false;
      result = IC_END_OF_DATA;
      break;
    }
    if (s != 0) {
      result = s;
      break;
    }
    if (c->pendingCRLF) AppendDec(c, "\r\n", 2);
    const char* l = c->io.line.data();
    c->pendingCRLF = len >= 2 && l[len - 2] == '\r' && l[len - 1] == '\n';
    AppendDec(c, l, c->pendingCRLF ? len - 2 : len);
  }
  c->flags = (saved & ~IC_RD_PASSTHROUGH) | (saved & IC_RD_KEEP_EOL);
  c->dec[c->decFill] = 0;
  return result;
}

QSTATUS ICDecodeQPErr(ICMIMECTX* c) { return DecodeSpans(c, true); }
QSTATUS ICDecodeBase64Err(ICMIMECTX* c) { return DecodeSpans(c, false); }

QSTATUS ICDecodeMIMEUUEErr(ICMIMECTX* c) {
  c->decFill = 0;
  u32 len = 0, bare = 0;
  if (c->decState == 1) {
    QSTATUS s = FirstLine(c, &len, &bare);
    if (s != 0) return s;
    const char* err = nullptr;
    std::string name;
    u32 mode = 0;
    if (!ICParseBeginLine(c->io.line.data(), bare, &mode, &name, &err)) {
      RevertTo7bit(c, len, bare);
      return 0;
    }
    c->att.hasUUName = true;
    c->att.uuName = name;
    c->att.uuMode = mode;
    c->decState = 0;
  }
  if (c->decState == 2) return DropRest(c);
  while (Room(c) > 45 + 1) {
    QSTATUS s = ICReadLine(c, &len);
    if (s != 0) return s;
    bare = BareLength(c, len);
    const char* l = c->io.line.data();
    if (bare == 3 && std::memcmp(l, "end", 3) == 0) {
      c->decState = 2;
      if (c->plainText) return IC_END_OF_DATA;
      return 0;
    }
    u32 n = 0;
    bool shortLine = false;
    s = uudecode(l, bare, c->dec.data() + c->decFill, &n, &shortLine);
    if (s != 0) {
      ICLog(c, 30, "UUDecode error: improper encoded line length");
      return IC_UUE_ERROR;
    }
    c->decFill += n;
  }
  c->dec[c->decFill] = 0;
  return 0;
}

QSTATUS ICDecodeBinHexLines(ICMIMECTX* c) {
  c->decFill = 0;
  u32 len = 0, bare = 0;
  if (c->decState == 1) {
    QSTATUS s = FirstLine(c, &len, &bare);
    if (s != 0) return s;
    if (!ICIsBinHexMarker(c->io.line.data(), bare)) {
      RevertTo7bit(c, len, bare);
      return IC_BINHEX_ERROR;
    }
    c->decState = 0;
  }
  if (c->decState == 2) return DropRest(c);
  while (Room(c) > 0) {
    std::string text;
    bool last = false;
    if (c->decState == 3) {
      text.swap(c->bhPending);
      c->decState = 0;
      last = c->bhLastPending;
    } else {
      QSTATUS s = ICReadLine(c, &len);
      if (s != 0) return s;
      bare = BareLength(c, len);
      const char* l = c->io.line.data();
      u32 from = 0;
      if (bare >= 3 && l[0] == ':' && l[1] != '\r') from = 1;
      u32 to = bare;
      if (to > from && l[to - 1] == ':') {
        last = true;
        --to;
      } else if (bare == 1 && l[0] == ':') {
        last = true;
        to = from = 0;
      }
      text.assign(l + from, to > from ? to - from : 0);
    }
    u32 used = 0, produced = 0;
    const QSTATUS s = ICBinHexDecodeChars(&c->bh, text.data(), static_cast<u32>(text.size()), &used,
                                          c->dec.data() + c->decFill, Room(c), &produced);
    c->decFill += produced;
    if (s != 0) {
      ICLog(c, 30, "BinHex decode error");
      return IC_BINHEX_ERROR;
    }
    if (used < text.size() || c->bh.repeat > 0) {
      c->bhPending = text.substr(used);
      c->bhLastPending = last;
      c->decState = 3;
      break;
    }
    if (last) {
      c->decState = 2;
      if (c->plainText) return IC_END_OF_DATA;
      return DropRest(c);
    }
  }
  c->dec[c->decFill] = 0;
  return 0;
}

QSTATUS ICDecode(ICMIMECTX* c) {
  c->decFill = 0;
  const MIMEINFO* mi = ICIsMimeContent(c, true) ? ICCurMimeInfo(c) : nullptr;
  const i32 enc = mi != nullptr ? mi->iEncoding : IC_ENC_NONE;
  switch (enc) {
    case IC_ENC_BASE64: return ICDecodeBase64Err(c);
    case IC_ENC_QP: return ICDecodeQPErr(c);
    case IC_ENC_UUENCODE: return ICDecodeMIMEUUEErr(c);
    default: return ICNoDecodeErr(c);
  }
}
