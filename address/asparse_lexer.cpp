// The lexer of the address parser: tokens by longest match, one platform character at a
// time. Comments are recorded in the comment table and cut out of the word they are
// attached to; free-standing comments are skipped like blanks.
#include <array>
#include <cstring>

#include "address/asparse_internal.h"

namespace {

constexpr std::array<ASCLASS, 256> MakeClassTable() {
  std::array<ASCLASS, 256> table{};
  for (int b = 0; b < 256; ++b) {
    ASCLASS c = ASCLASS::Atom;  // 0x21-0x7E not named below, and 0x7F-0xFF
    if (b == 0) c = ASCLASS::End;
    else if (b == ' ' || b == '\t') c = ASCLASS::Blank;
    else if (b == '\r') c = ASCLASS::Cr;
    else if (b < 0x20 || b == ',' || b == ';') c = ASCLASS::Bad;
    else if (b == '@') c = ASCLASS::At;
    else if (b == '<') c = ASCLASS::Lt;
    else if (b == '>') c = ASCLASS::Gt;
    else if (b == ':') c = ASCLASS::Colon;
    else if (b == '.') c = ASCLASS::Dot;
    else if (b == '(') c = ASCLASS::Open;
    else if (b == ')') c = ASCLASS::Close;
    else if (b == '"') c = ASCLASS::Quote;
    else if (b == '[') c = ASCLASS::LBracket;
    else if (b == ']') c = ASCLASS::RBracket;
    else if (b == '\\') c = ASCLASS::Backslash;
    table[static_cast<std::size_t>(b)] = c;
  }
  return table;
}

constexpr std::array<ASCLASS, 256> kClasses = MakeClassTable();

// Bytes of the character at pos; 0 at the end of the input.
std::size_t Step(const ASPARSESTATE& st, std::size_t pos) {
  if (pos >= st.inputLength) return 0;
  return ASCharLength(st.input + pos, st.inputLength - pos);
}

u8 ByteAt(const ASPARSESTATE& st, std::size_t pos) {
  return static_cast<u8>(st.input[pos]);
}

// Bytes of an escape at pos (the backslash and the character it makes literal); 0 when the
// backslash is the last character, which ends the input there.
std::size_t Escape(ASPARSESTATE& st, std::size_t pos) {
  if (pos + 1 >= st.inputLength) {
    st.input[pos] = '\0';
    st.inputLength = pos;
    return 0;
  }
  return 1 + Step(st, pos + 1);
}

ASTOKENINFO Token(ASTOKEN term, std::size_t start, std::size_t length) {
  return ASTOKENINFO{term, static_cast<u16>(start), static_cast<u16>(length), 0, 0};
}

void CopyWord(ASPARSESTATE& st, std::size_t pos, std::size_t n) {
  // Each input byte is copied at most once, so words never outgrows the input.
  if (n == 0 || st.wordsLength + n >= sizeof st.words) return;
  std::memcpy(st.words + st.wordsLength, st.input + pos, n);
  st.wordsLength += n;
  st.words[st.wordsLength] = '\0';
}

// A comment from the '(' at pos to its matching ')'; nested parentheses and escapes are part
// of it. The position after it, or 0 when it is not closed before the end of the input.
std::size_t LexComment(ASPARSESTATE& st, std::size_t pos, bool freeStanding) {
  ASCOMMENT* record = nullptr;
  if (st.commentCount < AS_PARSE_MAX_COMMENTS) {
    record = &st.comments[st.commentCount++];
    *record = ASCOMMENT{static_cast<u16>(pos), 0, static_cast<u8>(freeStanding ? 1 : 0)};
  }
  std::size_t depth = 1;
  std::size_t p = pos + 1;
  while (depth > 0) {
    if (p >= st.inputLength) return 0;
    std::size_t n = Step(st, p);
    if (n == 1) {
      const u8 b = ByteAt(st, p);
      if (b == '\\') {
        n = Escape(st, p);
        if (n == 0) return 0;
      } else if (b == '(') {
        ++depth;
      } else if (b == ')') {
        --depth;
      }
    }
    p += n;
  }
  if (record != nullptr) record->length = static_cast<u16>(p - pos);
  return p;
}

// A quoted string or a domain literal from its opening character at pos; the closing
// character and the bytes that may not occur unescaped are given.
ASTOKENINFO LexDelimited(ASPARSESTATE& st, std::size_t pos, ASTOKEN term, u8 close,
                         u8 forbidden) {
  std::size_t p = pos + 1;
  for (;;) {
    if (p >= st.inputLength) return Token(ASTOKEN::Error, pos, p - pos);
    std::size_t n = Step(st, p);
    if (n == 1) {
      const u8 b = ByteAt(st, p);
      if (b == close) {
        ++p;
        break;
      }
      if (b == '\r' || b == forbidden) return Token(ASTOKEN::Error, pos, p - pos);
      if (b == '\\') {
        n = Escape(st, p);
        if (n == 0) return Token(ASTOKEN::Error, pos, p - pos);
      }
    }
    p += n;
  }
  ASTOKENINFO token = Token(term, pos, p - pos);
  token.text = static_cast<u16>(st.wordsLength);
  CopyWord(st, pos, p - pos);
  token.textLength = static_cast<u16>(st.wordsLength - token.text);
  st.position = p;
  return token;
}

// A run of atom characters from pos. A comment directly after atom characters belongs to
// the run and is cut out of its text; the run goes on after it.
ASTOKENINFO LexAtoms(ASPARSESTATE& st, std::size_t pos) {
  const std::size_t start = pos;
  const std::size_t text = st.wordsLength;
  // The characters of the run are copied a stretch at a time: all of them but its comments.
  std::size_t stretch = pos;
  while (pos < st.inputLength) {
    std::size_t n = Step(st, pos);
    if (n == 1) {
      const ASCLASS c = kClasses[ByteAt(st, pos)];
      if (c == ASCLASS::Backslash) {
        n = Escape(st, pos);
        if (n == 0) break;
      } else if (c == ASCLASS::Open) {
        CopyWord(st, stretch, pos - stretch);
        const std::size_t after = LexComment(st, pos, false);
        if (after == 0) return Token(ASTOKEN::Error, start, pos - start);
        pos = after;
        stretch = pos;
        continue;
      } else if (c == ASCLASS::Close) {
        // A ')' without its '(' would unbalance every comment of the rebuilt address.
        return Token(ASTOKEN::Error, start, pos - start);
      } else if (c != ASCLASS::Atom) {
        break;
      }
    }
    pos += n;
  }
  CopyWord(st, stretch, pos - stretch);
  // Only a backslash that ends the input leaves the run empty: the input ends there.
  if (pos == start) return Token(ASTOKEN::Null, start, 0);
  ASTOKENINFO token = Token(ASTOKEN::Atoms, start, pos - start);
  token.text = static_cast<u16>(text);
  token.textLength = static_cast<u16>(st.wordsLength - text);
  st.position = pos;
  return token;
}

}  // namespace

ASCLASS ASClassOf(u8 b) { return kClasses[b]; }

ASTOKENINFO ASNextToken(ASPARSESTATE& st) {
  for (;;) {
    std::size_t pos = st.position;
    while (pos < st.inputLength && kClasses[ByteAt(st, pos)] == ASCLASS::Blank) ++pos;
    st.position = pos;
    if (pos >= st.inputLength) return Token(ASTOKEN::Null, pos, 0);
    if (Step(st, pos) > 1) return LexAtoms(st, pos);
    switch (kClasses[ByteAt(st, pos)]) {
      case ASCLASS::At: st.position = pos + 1; return Token(ASTOKEN::At, pos, 1);
      case ASCLASS::Lt: st.position = pos + 1; return Token(ASTOKEN::Lt, pos, 1);
      case ASCLASS::Gt: st.position = pos + 1; return Token(ASTOKEN::Gt, pos, 1);
      case ASCLASS::Colon: st.position = pos + 1; return Token(ASTOKEN::Colon, pos, 1);
      case ASCLASS::Dot: st.position = pos + 1; return Token(ASTOKEN::Dot, pos, 1);
      case ASCLASS::Open: {
        const std::size_t after = LexComment(st, pos, true);
        if (after == 0) return Token(ASTOKEN::Error, pos, st.inputLength - pos);
        st.position = after;
        continue;  // a free-standing comment is skipped
      }
      case ASCLASS::Quote:
        return LexDelimited(st, pos, ASTOKEN::QuotedString, '"', '\0');
      case ASCLASS::LBracket:
        return LexDelimited(st, pos, ASTOKEN::DLiteral, ']', '[');
      case ASCLASS::Backslash:
      case ASCLASS::Atom:
        return LexAtoms(st, pos);
      default:  // bad, cr, or a ')' or ']' where a token would start
        st.position = st.inputLength;
        return Token(ASTOKEN::Error, pos, st.inputLength - pos);
    }
  }
}
