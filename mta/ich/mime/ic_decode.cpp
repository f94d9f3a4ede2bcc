// The byte decoders: quoted-printable and base64 over one span (their state kept between
// spans of a part), one uuencoded line with its begin line, and BinHex 4.0 characters with
// run-length expansion. They touch only their arguments, so the fuzz targets call them as
// they are.
#include <bit>
#include <cctype>
#include <cstring>
#include <string>

#include "mta/ich/mime/ic_internal.h"
#include "platform/time/qtime.h"

namespace {

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

int B64Value(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

constexpr char kBinHexAlphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

int BinHexValue(unsigned char ch) {
  static int table[256];
  static bool ready = false;
  if (!ready) {
    for (int& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBinHexAlphabet[i])] = i;
    ready = true;
  }
  return table[ch];
}

// A date and time after a uuencode name, as encoders write it: the platform's text forms, or
// the ctime form ("Mon Jun 10 14:03:12 1998").
bool LooksLikeDate(const char* p, u32 n) {
  const std::string rest(p, n);
  TIMEDATE td;
  if (TimeFromText(rest.c_str(), &td) == 0) return true;
  static const char* const kWords[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Jan",
                                       "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
                                       "Oct", "Nov", "Dec"};
  bool word = false;
  for (const char* w : kWords)
    if (rest.compare(0, 3, w) == 0) word = true;
  const size_t colon = rest.find(':');
  const bool clock = colon != std::string::npos && colon > 0 && colon + 2 < rest.size() &&
                     std::isdigit(static_cast<unsigned char>(rest[colon - 1])) &&
                     std::isdigit(static_cast<unsigned char>(rest[colon + 1]));
  return word && clock;
}

}  // namespace

u32 ICDecodeQP(ICQPSTATE* st, const char* in, u32 inlen, char* out, u32* io, int flags,
               int* reterr) {
  const u32 room = *io;
  u32 w = 0;
  *reterr = 0;
  if ((flags & IC_DEC_FIRST) != 0) *st = ICQPSTATE{};
  auto put = [&](char ch) -> bool {
    if (w >= room) return false;
    out[w++] = ch;
    return true;
  };
  auto flushBlanks = [&]() -> bool {
    if (w + st->blanks > room) return false;
    std::memcpy(out + w, st->blank, st->blanks);
    w += st->blanks;
    st->blanks = 0;
    return true;
  };
  u32 i = 0;
  for (; i < inlen; ++i) {
    const char ch = in[i];
    bool ok = true;
    switch (st->state) {
      case 2:
        if (ch == ' ' || ch == '\t') {
          if (st->blanks < sizeof st->blank) st->blank[st->blanks++] = ch;
          continue;
        }
        if (ch == '\r') {
          st->blanks = 0;  // blanks before a line end are transport padding
          ok = put(ch);
          st->state = 1;
          break;
        }
        ok = flushBlanks();
        if (!ok) break;
        st->state = 1;
        [[fallthrough]];
      case 1:
        if (ch == '=') {
          st->state = 3;
        } else if (ch == ' ' || ch == '\t') {
          st->blank[0] = ch;
          st->blanks = 1;
          st->state = 2;
        } else {
          ok = put(ch);
        }
        break;
      case 3:
        if (ch == '\r') {
          st->state = 5;
        } else if (HexValue(ch) >= 0) {
          st->hex = HexValue(ch);
          st->state = 4;
        } else {
          ok = put(ch);  // "=" before a non-hex character: the "=" is dropped
          st->state = 1;
        }
        break;
      case 4:
        if (HexValue(ch) >= 0) ok = put(static_cast<char>(st->hex * 16 + HexValue(ch)));
        else ok = put(ch);
        st->state = 1;
        break;
      case 5:
        if (ch != '\n') {
          *reterr = -205;
          *io = w;
          return i;
        }
        st->state = 1;
        break;
      default: st->state = 1; break;
    }
    if (!ok) {
      *reterr = -203;
      break;
    }
  }
  if ((flags & IC_DEC_FINAL) != 0 && *reterr == 0) {
    if (st->state == 3 || st->state == 4 || st->state == 5) *reterr = -204;
    st->blanks = 0;
  }
  *io = w;
  return i;
}

namespace {

// 0..63 for the alphabet, 64 for blanks and line ends, 65 for "=", 66 for anything else.
struct B64TABLE {
  u8 v[256];
  B64TABLE() {
    for (int i = 0; i < 256; ++i) {
      const int x = B64Value(static_cast<unsigned char>(i));
      v[i] = static_cast<u8>(x >= 0 ? x : 66);
    }
    for (unsigned char b : {' ', '\t', '\r', '\n'}) v[b] = 64;
    v[static_cast<unsigned char>('=')] = 65;
  }
};
const B64TABLE kB64;

// The value of an alphabet character at each place of a group of four, shifted into place;
// kB64Bad for every other character, so that one test over a group tells it is whole.
constexpr u32 kB64Bad = 0x80000000u;
struct B64PLACES {
  u32 at[4][256];
  B64PLACES() {
    for (int i = 0; i < 256; ++i) {
      const u32 v = kB64.v[i];
      for (int k = 0; k < 4; ++k) at[k][i] = v < 64 ? v << (18 - 6 * k) : kB64Bad;
    }
  }
};
const B64PLACES kB64Places;

// Whole groups of four alphabet characters from in[*i], three bytes each to out[*w], up to the
// first group that is not whole. Kept apart from the state, so that the bytes written cannot
// be taken to change it.
void DecodeWholeGroups(const u8* in, u32 inlen, char* out, u32 room, u32* ri, u32* rw) {
  u32 i = *ri, w = *rw;
  // Four bytes stored at once while a fourth fits; the last group of the room alone.
  while (i + 4 <= inlen && w + 4 <= room) {
    const u32 v = kB64Places.at[0][in[i]] | kB64Places.at[1][in[i + 1]] | kB64Places.at[2][in[i + 2]] |
                  kB64Places.at[3][in[i + 3]];
    if ((v & kB64Bad) != 0) break;
    const u32 bytes = std::endian::native == std::endian::little ? __builtin_bswap32(v << 8) : v << 8;
    std::memcpy(out + w, &bytes, 4);
    w += 3;
    i += 4;
  }
  if (i + 4 <= inlen && w + 3 <= room) {
    const u32 v = kB64Places.at[0][in[i]] | kB64Places.at[1][in[i + 1]] | kB64Places.at[2][in[i + 2]] |
                  kB64Places.at[3][in[i + 3]];
    if ((v & kB64Bad) == 0) {
      out[w] = static_cast<char>(v >> 16);
      out[w + 1] = static_cast<char>(v >> 8);
      out[w + 2] = static_cast<char>(v);
      w += 3;
      i += 4;
    }
  }
  *ri = i;
  *rw = w;
}

}  // namespace

u32 ICDecodeBase64(ICB64STATE* st, const char* in, u32 inlen, char* out, u32* io, int flags,
                   int* reterr) {
  const u32 room = *io;
  u32 w = 0;
  *reterr = 0;
  if ((flags & IC_DEC_FIRST) != 0) *st = ICB64STATE{};
  // A group of n values (2..4) with its pads gives n - 1 bytes (3 for a full one).
  auto emit = [&](int n) {
    const u32 v = (static_cast<u32>(st->vals[0]) << 18) | (static_cast<u32>(st->vals[1]) << 12) |
                  (static_cast<u32>(n > 2 ? st->vals[2] : 0) << 6) | (n > 3 ? st->vals[3] : 0);
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    for (int k = 0; k < n - 1 && w < room; ++k) out[w++] = bytes[k];
    st->n = 0;
    st->pads = 0;
  };
  const u8* p = reinterpret_cast<const u8*>(in);
  u32 i = 0;
  for (; i < inlen; ++i) {
    // Whole groups of four alphabet characters at once while nothing is pending.
    if (st->n == 0) DecodeWholeGroups(p, inlen, out, room, &i, &w);
    if (i >= inlen) break;
    if (w + 3 > room) {
      *reterr = -203;
      break;
    }
    const u8 v = kB64.v[p[i]];
    if (v == 64) continue;
    if (v == 65) {
      // Pads close their own group, so that concatenated base64 decodes whole.
      if (st->n == 3) emit(3);
      else if (st->n == 2 && st->pads == 0) st->pads = 1;
      else if (st->n == 2) emit(2);
      else ++st->excessPads;
      continue;
    }
    if (v == 66) {
      ++st->skipped;
      continue;
    }
    if (st->pads > 0) emit(2);  // "xx=" followed by data: the group ends at its pad
    st->vals[st->n++] = v;
    if (st->n == 4) emit(4);
  }
  if ((flags & IC_DEC_FINAL) != 0 && *reterr == 0) {
    if (st->n >= 2) {
      if (st->pads == 0) *reterr = -206;  // missing pads: the bytes are kept, with a warning
      emit(st->n);
    } else if (st->n == 1) {
      *reterr = -206;
      st->n = 0;
    }
  }
  *io = w;
  return i;
}

QSTATUS ICBinHexDecodeChars(ICBINHEXSTATE* st, const char* in, u32 inlen, u32* retconsumed,
                            char* out, u32 room, u32* retproduced) {
  u32 w = 0, i = 0;
  QSTATUS status = 0;
  auto flushRepeat = [&]() {
    while (st->repeat > 0 && w < room) {
      out[w++] = static_cast<char>(st->last);
      --st->repeat;
    }
  };
  for (; i < inlen; ++i) {
    flushRepeat();
    if (st->repeat > 0 || w >= room) break;
    const unsigned char ch = static_cast<unsigned char>(in[i]);
    if (ch == '\r' || ch == '\n' || ch == 0) continue;
    const int v = BinHexValue(ch);
    if (v < 0) {
      status = IC_BINHEX_ERROR;
      break;
    }
    st->bits = (st->bits << 6) | static_cast<u32>(v);
    st->group += 6;
    if (st->group < 8) continue;
    st->group -= 8;
    const u8 byte = static_cast<u8>(st->bits >> st->group);
    st->bits &= (1u << st->group) - 1;
    if (st->marker) {
      st->marker = false;
      if (byte == 0) {
        out[w++] = static_cast<char>(0x90);
        st->last = 0x90;
        st->haveLast = true;
      } else if (st->haveLast) {
        st->repeat = byte - 1u;
      }
    } else if (byte == 0x90) {
      st->marker = true;
    } else {
      out[w++] = static_cast<char>(byte);
      st->last = byte;
      st->haveLast = true;
    }
  }
  if (status == 0) flushRepeat();
  *retconsumed = i;
  *retproduced = w;
  return status;
}

QSTATUS uudecode(const char* line, u32 len, char* out, u32* retcount, bool* retshort) {
  *retcount = 0;
  *retshort = false;
  if (len == 0) return 0;
  const unsigned char first = static_cast<unsigned char>(line[0]);
  if (first < 32 || first > 96) return IC_UUE_ERROR;
  const u32 n = (first - 32u) & 0x3F;
  if (n > 45) return IC_UUE_ERROR;
  const u32 want = 4 * ((n + 2) / 3);
  if (len - 1 < want) *retshort = true;
  auto val = [&](u32 k) -> u32 {
    if (1 + k >= len) return 0;
    return (static_cast<unsigned char>(line[1 + k]) - 32u) & 0x3F;
  };
  u32 w = 0;
  for (u32 g = 0; w < n; g += 4) {
    const u32 v = (val(g) << 18) | (val(g + 1) << 12) | (val(g + 2) << 6) | val(g + 3);
    const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    for (int k = 0; k < 3 && w < n; ++k) out[w++] = bytes[k];
  }
  *retcount = n;
  return 0;
}

bool ICParseBeginLine(const char* line, u32 len, u32* retmode, std::string* retname,
                      const char** reterror) {
  *reterror = nullptr;
  if (len < 7 || std::memcmp(line, "begin ", 6) != 0) {
    *reterror = "not a begin line";
    return false;
  }
  u32 i = 6;
  const u32 modeStart = i;
  while (i < len && line[i] != ' ') ++i;
  if (i >= len) {
    *reterror = "Parse begin error: can't find second space";
    return false;
  }
  const u32 modeLen = i - modeStart;
  if (modeLen < 1 || modeLen > 3) {
    *reterror = "Parse begin error: improper length for mode";
    return false;
  }
  u32 mode = 0;
  for (u32 k = modeStart; k < i; ++k) {
    if (line[k] < '0' || line[k] > '7') {
      *reterror = "Parse begin error: improper character in mode";
      return false;
    }
    mode = mode * 8 + static_cast<u32>(line[k] - '0');
  }
  ++i;
  if (i >= len) {
    *reterror = "Parse begin error: no name";
    return false;
  }
  std::string name;
  for (u32 k = i; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(line[k]);
    if (b != 27 && b < 32) {
      *reterror = "Parse begin error: improper character in name";
      return false;
    }
    if (b == ' ' && k + 1 < len && LooksLikeDate(line + k + 1, std::min<u32>(80, len - k - 1))) break;
    name += static_cast<char>(b);
  }
  *retmode = mode;
  *retname = name;
  return true;
}

bool ICIsBinHexMarker(const char* line, u32 len) {
  static constexpr char kMarker[] = "(This file must be converted with BinHex 4.0)";
  return len >= 45 && std::memcmp(line, kMarker, 45) == 0;
}
