// Quoted-printable with hard line breaks for CR LF and soft breaks that keep every line
// within 76 characters.
#include "mta/och/mime/ocenc.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
// A soft break is due once a line passes this many characters ...
constexpr u32 kSoftColumn = 70;
// ... and before any escape that would leave no room for the "=" of a soft break in 76.
constexpr u32 kLastColumn = 75;
// Most a byte can write: a held blank, a soft break, "=0D=XX" and a soft break.
constexpr u32 kByteRoom = 16;

struct Out {
  char* p;
  u32 used;
};

void put(Out* o, char c) { o->p[o->used++] = c; }

void put_escape(Out* o, u8 b) {
  put(o, '=');
  put(o, kHex[b >> 4]);
  put(o, kHex[b & 0x0F]);
}

void soft_break(OCQPState* st, Out* o) {
  put(o, '=');
  put(o, '\r');
  put(o, '\n');
  st->column = 0;
}

// Makes room for width more characters on the line.
void room_for(OCQPState* st, Out* o, u32 width) {
  if (st->column + width > kLastColumn) soft_break(st, o);
}

// A held blank is written as it is: what follows it is not a line break.
void release_blank(OCQPState* st, Out* o) {
  if (st->mode != OC_QP_AFTER_BLANK) return;
  put(o, static_cast<char>(st->blank));
  st->mode = OC_QP_NORMAL;
}

bool literal(u8 b) { return (b >= 0x21 && b <= 0x3C) || (b >= 0x3E && b <= 0x7E); }

void encode_byte(OCQPState* st, Out* o, u8 b) {
  if (st->mode == OC_QP_AFTER_CR) {
    st->mode = OC_QP_NORMAL;
    if (b == '\n') {
      put(o, '\r');
      put(o, '\n');
      st->column = 0;
      return;
    }
    room_for(st, o, 6);
    put_escape(o, '\r');
    put_escape(o, b);
    st->column += 6;
  } else if (b == '\r') {
    if (st->mode == OC_QP_AFTER_BLANK) {
      // The blank would end the line: it is written encoded in place of its literal.
      st->column -= 1;
      room_for(st, o, 3);
      put_escape(o, st->blank);
      st->column += 3;
    }
    st->mode = OC_QP_AFTER_CR;
    return;  // a CR held back moves no column, and no soft break may come between CR and LF
  } else if (b == ' ' || b == '\t') {
    release_blank(st, o);
    st->mode = OC_QP_AFTER_BLANK;
    st->blank = b;
    st->column += 1;
  } else if (literal(b)) {
    release_blank(st, o);
    put(o, static_cast<char>(b));
    st->column += 1;
  } else {
    release_blank(st, o);
    room_for(st, o, 3);
    put_escape(o, b);
    st->column += 3;
  }
  if (st->column > kSoftColumn) {
    release_blank(st, o);
    soft_break(st, o);
    st->mode = OC_QP_NORMAL;
  }
}

}  // namespace

QSTATUS OCEncQP(OCQPState* st, const u8* in, u32 count, char* out, u32* length, u32 flags,
                u32* consumed) {
  const u32 capacity = *length;
  Out o{out, 0};
  if (consumed != nullptr) *consumed = 0;
  if (flags == OC_ENC_CLOSE) {
    release_blank(st, &o);
    if (st->mode == OC_QP_AFTER_CR) {
      room_for(st, &o, 3);
      put_escape(&o, '\r');
    }
    soft_break(st, &o);
    st->mode = OC_QP_NORMAL;
    *length = o.used;
    return NOERROR;
  }
  if (flags == OC_ENC_FIRST) *st = OCQPState{OC_QP_NORMAL, 0, 0};
  u32 i = 0;
  for (; i < count; ++i) {
    if (o.used + kByteRoom > capacity) break;
    encode_byte(st, &o, in[i]);
  }
  *length = o.used;
  if (consumed != nullptr) *consumed = i;
  return i == count ? NOERROR : OC_ERR_QP;
}
