// The header line reader over the queued message text: physical lines end with CR LF only;
// continuation lines (a blank or TAB first) are joined; a logical line longer than the line
// buffer is handed over in pieces, each piece at least one byte, so reading always advances.
#include <cstring>

#include "mta/ich/ich.h"

namespace {

// A header section is mostly a few KB: it is read in pieces of this size, not in the body's
// blocks of ICH_BLOCK_SIZE, which would be cleared and copied for every message.
constexpr u32 kHeaderPiece = 8192;

// Reads another piece; false at the end of the stream.
bool Fill(ICHDRREADER* r) {
  if (r->eof) return false;
  if (r->at > 0) {
    r->block.erase(0, r->at);
    r->at = 0;
  }
  const std::size_t old = r->block.size();
  r->block.resize(old + kHeaderPiece);
  u16 state = 0;
  u32 got = 0;
  const QSTATUS st = WQInbGetSMTPBody(r->msg, &state, r->block.data() + old, kHeaderPiece, &got);
  r->block.resize(old + (st == NOERROR ? got : 0));
  if (st != NOERROR || state != WQS_STREAM_MORE) r->eof = true;
  return got > 0;
}

// The index of the CR of the next CR LF at or after from, filling as needed; npos at the end.
std::size_t FindLineEnd(ICHDRREADER* r, std::size_t from) {
  for (;;) {
    const std::size_t p = r->block.find("\r\n", r->at + from);
    if (p != std::string::npos) return p - r->at;
    const std::size_t have = r->block.size() - r->at;
    if (!Fill(r)) return std::string::npos;
    from = have > 0 ? have - 1 : 0;  // a CR may end the old bytes
  }
}

// The byte at offset from the read position, filling as needed; -1 at the end.
int Peek(ICHDRREADER* r, std::size_t offset) {
  while (r->at + offset >= r->block.size()) {
    if (!Fill(r)) return -1;
  }
  return static_cast<unsigned char>(r->block[r->at + offset]);
}

void Take(ICHDRREADER* r, std::size_t n) {
  r->at += n;
  r->consumed += static_cast<u32>(n);
}

}  // namespace

QSTATUS ICReadHeaderLine(ICHDRREADER* r, std::string* line, bool* more) {
  line->clear();
  *more = false;
  if (Peek(r, 0) < 0) return ICH_END_OF_DATA;
  for (;;) {
    const std::size_t room = ICH_LINE_MAX - line->size();
    std::size_t end = FindLineEnd(r, 0);
    const bool last = end == std::string::npos;
    if (last) end = r->block.size() - r->at;
    if (end > room) {
      // Too long for the buffer: this piece now, the rest at the next call.
      line->append(r->block, r->at, room);
      Take(r, room);
      *more = true;
      return NOERROR;
    }
    line->append(r->block, r->at, end);
    Take(r, last ? end : end + 2);
    if (last || line->empty()) return NOERROR;
    const int next = Peek(r, 0);
    if (next != ' ' && next != '\t') return NOERROR;
    if (line->size() >= ICH_LINE_MAX) {
      *more = true;
      return NOERROR;
    }
  }
}
