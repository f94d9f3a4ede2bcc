// The line reader over the queued body: 64,512-byte blocks of the stream, lines ended by CR LF
// only (also when the CR ends one block and the LF starts the next), unfolding of header
// continuation lines, a position that can be saved and returned to, and the native copy of
// the message written block by block (each stream byte once, whatever the seeks).
#include <cstring>

#include "mta/ich/mime/ic_internal.h"
#include "mta/wq/wqinb.h"
#include "mta/wq/wqtypes.h"

namespace {

QSTATUS WQRead(void* arg, void* buf, u32 wanted, u32* retgot) {
  auto* wq = static_cast<ICWQSOURCE*>(arg);
  return WQInbGetSMTPBody(wq->msg, &wq->state, buf, wanted, retgot);
}
u32 WQTell(void* arg) { return WQInbGetBodyReadPos(static_cast<ICWQSOURCE*>(arg)->msg); }
void WQSeek(void* arg, u32 offset) {
  WQInbBodySeek(static_cast<ICWQSOURCE*>(arg)->msg, offset, WQS_SEEK_SET);
}

QSTATUS MemRead(void* arg, void* buf, u32 wanted, u32* retgot) {
  auto* m = static_cast<ICMEMSOURCE*>(arg);
  // Testing pos against length first keeps the unsigned subtraction from wrapping. At the end this
  // gives 0 bytes with success, which ICFillBuf takes as the end of the body.
  const u32 n = m->pos >= m->length ? 0 : std::min(wanted, m->length - m->pos);
  if (n > 0) std::memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  *retgot = n;
  return 0;
}
u32 MemTell(void* arg) { return static_cast<ICMEMSOURCE*>(arg)->pos; }
void MemSeek(void* arg, u32 offset) {
  auto* m = static_cast<ICMEMSOURCE*>(arg);
  m->pos = std::min(offset, m->length);
}

// Appends the stream bytes of the block just read that the copy does not hold yet.
QSTATUS WriteNativeCopy(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  if (io.nativeComplete) return 0;
  const u32 end = io.blockStart + io.lastFill;
  // With 64,512 bytes copied and a seek back to 60,000, the next full block ends at 124,512, so
  // from is 4,512 and n is 60,000. A block that starts past nativeCopied would leave a gap in the
  // copy, so nothing of it is written.
  if (end > io.nativeCopied && io.blockStart <= io.nativeCopied) {
    if (io.nativeFile == nullptr) {
      io.nativePath = ICWorkPath(c, "msgstore.tmp");
      if (io.nativePath.empty() || io.nativePath.size() >= IC_PATH_MAX ||
          (io.nativeFile = std::fopen(io.nativePath.c_str(), "wb")) == nullptr) {
        ICLog(c, 10, "Error opening temp file for attachment: %s", io.nativePath.c_str());
        return IC_TEMP_OPEN;
      }
    }
    const u32 from = io.nativeCopied - io.blockStart;
    const u32 n = end - io.nativeCopied;
    if (std::fwrite(io.in.data() + from, 1, n, io.nativeFile) != n) {
      ICLog(c, 10, "Error writing temp file for attachment: %s", io.nativePath.c_str());
      std::fclose(io.nativeFile);
      io.nativeFile = nullptr;
      return IC_TEMP_WRITE;
    }
    io.nativeCopied = end;
  }
  if (io.endOfBody) ICCloseNative(c);
  return 0;
}

// Position of the next CR LF at or after the read position within the unread bytes.
u32 FindCRLF(const ICIOSTATE& io, bool* found) {
  const char* p = io.in.data() + io.pos;
  const char* end = p + io.left;
  for (const char* q = p; q + 1 < end; ++q) {
    // The search leaves out the last unread byte so that q[1] stays inside the block. A CR in that
    // last place is therefore not reported; CopyLine notes it in crAtEdge and looks at the next
    // block.
    q = static_cast<const char*>(std::memchr(q, '\r', static_cast<size_t>(end - q - 1)));
    if (q == nullptr) break;
    if (q[1] == '\n') {
      *found = true;
      return static_cast<u32>(q - io.in.data());
    }
  }
  *found = false;
  return io.pos + io.left;
}

void AppendLine(ICIOSTATE& io, const char* p, u32 n) {
  std::memcpy(io.line.data() + io.lineLen, p, n);
  io.lineLen += n;
  io.line[io.lineLen] = 0;
}

// Appends the rest of the current line to the line buffer; stops at an overflow.
QSTATUS CopyLine(ICMIMECTX* c, bool keep, bool* retended) {
  ICIOSTATE& io = c->io;
  bool crAtEdge = false;
  *retended = false;
  for (;;) {
    if (io.left == 0) {
      if (io.endOfBody) return 0;
      const QSTATUS s = ICFillBuf(c);
      if (s == IC_END_OF_DATA) return 0;
      if (s != 0) return s;
      // That CR was already copied as ordinary text. With keep the LF joins it; without keep the
      // CR is taken off again. If something other than LF follows, the CR stays as part of the
      // line.
      if (crAtEdge && io.in[io.pos] == '\n') {
        // The CR at the end of the last block and this LF are one line end.
        if (keep && io.lineLen < IC_LINE_SIZE) {
          AppendLine(io, "\n", 1);
        } else if (!keep) {
          io.line[--io.lineLen] = 0;
        }
        ICConsume(c, 1);
        *retended = true;
        return 0;
      }
    }
    bool found = false;
    const u32 at = FindCRLF(io, &found);
    const u32 n = at - io.pos;
    // take counts what is stored, not what is consumed: without keep, the CR LF is passed over but
    // stays out of the line. With keep and room for the text but not for both end bytes, part is n
    // below, so the CR LF is left for the next read.
    const u32 take = n + (found && keep ? 2 : 0);
    const u32 room = IC_LINE_SIZE - io.lineLen;
    if (take > room) {
      // Over-long: as much as fits now, the rest is the next line (always some progress).
      io.overflow = true;
      const u32 part = std::min(room, n);
      AppendLine(io, io.in.data() + io.pos, part);
      ICConsume(c, part);
      return 0;
    }
    AppendLine(io, io.in.data() + io.pos, take);
    ICConsume(c, n + (found ? 2 : 0));
    if (found) {
      *retended = true;
      return 0;
    }
    crAtEdge = n > 0 && io.line[io.lineLen - 1] == '\r';
    if (io.endOfBody) return 0;
  }
}

// Peeks at the first byte of the next line, loading a block if needed, and joins the line when
// that byte is a space or tab, which is kept: "Subject: a", CR LF, " b" becomes "Subject: a b"
// when line ends are dropped. An overflow stops it, since the unread bytes then belong to the same
// line.
QSTATUS UnfoldLine(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  while (!io.overflow) {
    if (io.left == 0) {
      if (io.endOfBody) return 0;
      const QSTATUS s = ICFillBuf(c);
      if (s == IC_END_OF_DATA) return 0;
      if (s != 0) return s;
    }
    const char ch = io.in[io.pos];
    if (ch != ' ' && ch != '\t') return 0;
    bool ended = false;
    const QSTATUS s = CopyLine(c, false, &ended);
    if (s != 0) return s;
  }
  return 0;
}

}  // namespace

ICBODYSOURCE ICWQBodySource(ICWQSOURCE* wq) {
  ICBODYSOURCE s;
  s.arg = wq;
  s.read = WQRead;
  s.tell = WQTell;
  s.seek = WQSeek;
  return s;
}

ICBODYSOURCE ICMemBodySource(ICMEMSOURCE* mem) {
  ICBODYSOURCE s;
  s.arg = mem;
  s.read = MemRead;
  s.tell = MemTell;
  s.seek = MemSeek;
  return s;
}

void ICResetIO(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  if (io.in.empty()) io.in.assign(IC_BLOCK_SIZE + 1, 0);
  if (io.line.empty()) io.line.assign(IC_LINE_SIZE + 1, 0);
  // This must come before the resets below: closing an open file sets nativeComplete, which would
  // otherwise stop the next copy before its first byte.
  ICCloseNative(c);
  io.pos = io.left = io.lastFill = io.blockStart = 0;
  io.needFill = true;
  io.endOfBody = false;
  io.lineLen = 0;
  io.lineAtStart = io.atLineStart = true;
  io.afterCR = io.overflow = false;
  io.nativePath.clear();
  io.nativeComplete = false;
  io.nativeCopied = 0;
}

void ICCloseNative(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  if (io.nativeFile != nullptr) {
    std::fclose(io.nativeFile);
    io.nativeFile = nullptr;
    io.nativeComplete = true;
  }
}

void ICConsume(ICMIMECTX* c, u32 n) {
  ICIOSTATE& io = c->io;
  if (n == 0) return;
  const char* p = io.in.data() + io.pos;
  if (n >= 2) {
    io.atLineStart = p[n - 2] == '\r' && p[n - 1] == '\n';
  } else {
    // A single byte ends a line only as the LF after a CR consumed by an earlier call, which is
    // how a CR LF split over two blocks still sets atLineStart. afterCR must therefore be read
    // here before it is updated.
    io.atLineStart = io.afterCR && p[0] == '\n';
  }
  io.afterCR = p[n - 1] == '\r';
  io.pos += n;
  io.left = n >= io.left ? 0 : io.left - n;
  io.needFill = io.left == 0;
}

QSTATUS ICFillBuf(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  if (io.endOfBody) return IC_END_OF_DATA;
  io.blockStart = c->src.tell != nullptr ? c->src.tell(c->src.arg) : 0;
  u32 got = 0;
  while (got < IC_BLOCK_SIZE) {
    u32 n = 0;
    const QSTATUS s = c->src.read(c->src.arg, io.in.data() + got, IC_BLOCK_SIZE - got, &n);
    if (s != 0) {
      io.needFill = true;
      ICLog(c, 10, "WQInbGetSMTPBody() failed: %u", static_cast<unsigned>(s));
      return s;
    }
    if (n == 0) break;
    got += n;
  }
  io.pos = 0;
  io.in[got] = 0;
  if (got == 0) {
    io.needFill = true;
    io.endOfBody = true;
    io.left = io.lastFill = 0;
    ICCloseNative(c);
    return IC_END_OF_DATA;
  }
  io.needFill = false;
  io.left = io.lastFill = got;
  // A short block means the end because the loop above reads on until the block is full or 0 bytes
  // come. A body of exactly 64,512 bytes leaves this false; the next fill then gets nothing and
  // sets it.
  io.endOfBody = got < IC_BLOCK_SIZE;
  if (c->cfg.groupPresent[1] || c->cfg.groupPresent[2]) return WriteNativeCopy(c);
  return 0;
}

QSTATUS ICReadLine(ICMIMECTX* c, u32* retlen) {
  ICIOSTATE& io = c->io;
  if (!c->stack.empty()) c->stack.back().lastResult = 0;
  *retlen = 0;
  if (io.needFill) {
    const QSTATUS s = ICFillBuf(c);
    if (s != 0) return s;
  }
  io.lineLen = 0;
  io.line[0] = 0;
  io.overflow = false;
  // Saved before CopyLine, because ICConsume changes atLineStart as it goes.
  io.lineAtStart = io.atLineStart;
  bool ended = false;
  QSTATUS s = CopyLine(c, (c->flags & IC_RD_KEEP_EOL) != 0, &ended);
  // Without kept line ends an empty line has lineLen 0 and is not unfolded, so the blank line
  // after a header does not swallow a following line that starts with a space.
  if (s == 0 && (c->flags & IC_RD_UNFOLD) != 0 && io.lineLen > 0) s = UnfoldLine(c);
  if (s != 0) return s;
  *retlen = io.lineLen;
  // Only a whole line can be a boundary, never the second piece of a split one.
  if (io.lineAtStart && ICCheckMimeBoundary(c) != 0) return IC_END_OF_DATA;
  return 0;
}

// Consumes nothing and looks at the current block only: for a line that runs past it, retlen is
// the length held here and retfound is false.
QSTATUS ICPeekLineLen(ICMIMECTX* c, u32* retlen, bool* retfound) {
  ICIOSTATE& io = c->io;
  if (io.needFill) {
    const QSTATUS s = ICFillBuf(c);
    if (s != 0) return s;
  }
  const u32 at = FindCRLF(io, retfound);
  *retlen = at - io.pos + (*retfound && (c->flags & IC_RD_KEEP_EOL) != 0 ? 2 : 0);
  return 0;
}

bool ICAtPartEnd(ICMIMECTX* c) {
  if (c->io.endOfBody && c->io.left == 0) return true;
  return !c->stack.empty() && c->stack.back().lastResult != 0;
}

u32 ICStreamOffset(const ICMIMECTX* c, u32 back) {
  // With nothing loaded since a seek, pos may still be from the block before it, so blockStart
  // alone counts. Otherwise blockStart 64,512, pos 100 and back 20 give 64,592.
  const u32 at = c->io.needFill && c->io.lastFill == 0 ? c->io.blockStart
                                                          : c->io.blockStart + c->io.pos;
  return at >= back ? at - back : 0;
}

QSTATUS ICWQSavePos(ICMIMECTX* c, u32 back) {
  c->savedPos = ICStreamOffset(c, back);
  return 0;
}

QSTATUS ICSeekTo(ICMIMECTX* c, u32 offset) {
  ICIOSTATE& io = c->io;
  c->src.seek(c->src.arg, offset);
  io.endOfBody = false;
  io.needFill = true;
  io.left = 0;
  io.lastFill = 0;
  io.blockStart = offset;
  const QSTATUS s = ICFillBuf(c);
  return s == IC_END_OF_DATA ? 0 : s;
}

QSTATUS ICWQRestorePos(ICMIMECTX* c) {
  const QSTATUS s = ICSeekTo(c, c->savedPos);
  // ICSeekTo leaves the line flags as they were, so they are set here on the rule that a saved
  // position is the start of a line; otherwise ICReadLine could skip its boundary check there.
  c->io.atLineStart = true;
  c->io.afterCR = false;
  return s;
}
