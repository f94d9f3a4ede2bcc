// RFC 1522 encoded words: the header forms of base64 and quoted-printable written outbound,
// and the decoding of the words of inbound US-ASCII header text into QMCS.
#include <algorithm>
#include <cstring>

#include "mta/i18n/mtai18n_header.h"
#include "platform/charset/qmcs.h"

namespace {

constexpr const char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char kHex[] = "0123456789ABCDEF";

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Accepts both letter cases; -1 lets DecodeQ tell a real escape from a stray '='.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int Base64Value(unsigned char c) {
  // strchr also finds the terminating NUL, so without this test a zero byte would get the value
  // 64.
  const char* p = c == 0 ? nullptr : std::strchr(kBase64, c);
  return p == nullptr ? -1 : static_cast<int>(p - kBase64);
}

// One inbound word "=?charset?E?text?=" found at text[0].
struct ENCODEDWORD {
  std::string charset;  // without an RFC 2231 language suffix
  char encoding;        // 'B' or 'Q'
  // Points into the scanned text and owns nothing, so a word must not outlive that text.
  const char* data;
  std::size_t dataLength;
  std::size_t length;   // of the whole word
};

// A token of a word (charset, encoding or text) holds no white space or control byte, and
// no '?'. Text longer than the limits is not taken for a word.
bool ParseWord(const char* text, std::size_t length, ENCODEDWORD* word) {
  if (length < 6 || text[0] != '=' || text[1] != '?') return false;
  std::size_t i = 2;
  const std::size_t charsetStart = i;
  while (i < length && text[i] != '?') {
    const auto c = static_cast<unsigned char>(text[i]);
    // At most MTAI18N_WORD_MAX_CHARSET characters pass, which is what lets DecodeWord copy the
    // name into its fixed buffer. The comparison with a blank also rejects NUL and the other
    // control bytes.
    if (c <= ' ' || c == 0x7F || i - charsetStart >= MTAI18N_WORD_MAX_CHARSET) return false;
    ++i;
  }
  const std::size_t charsetLength = i - charsetStart;
  // If no '?' was found, i equals length and the bound check fails before text[i + 2] is read.
  if (charsetLength == 0 || i + 2 >= length || text[i + 2] != '?') return false;
  // Clearing bit 0x20 folds lower case to upper: 'q' (0x71) becomes 'Q' (0x51).
  const char encoding = static_cast<char>(text[i + 1] & ~0x20);
  if (encoding != 'B' && encoding != 'Q') return false;
  i += 3;
  const std::size_t dataStart = i;
  while (i < length && text[i] != '?') {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 0x7F || i - dataStart >= MTAI18N_WORD_MAX_TEXT) return false;
    ++i;
  }
  if (i + 1 >= length || text[i + 1] != '=') return false;
  word->charset.assign(text + charsetStart, charsetLength);
  // "utf-8*en" is cut to "utf-8". A name that is nothing but a suffix becomes empty, and the final
  // return then rejects the word.
  const std::size_t star = word->charset.find('*');
  if (star != std::string::npos) word->charset.resize(star);
  word->encoding = encoding;
  word->data = text + dataStart;
  word->dataLength = i - dataStart;
  word->length = i + 2;
  return !word->charset.empty();
}

// Padding ends the data, so it never yields bytes; the caller drops NUL bytes. A byte of
// 128 or more in the text makes the word undecodable.
bool DecodeBase64(const char* data, std::size_t length, std::string* bytes) {
  unsigned bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) return false;
    if (c == '=') break;
    const int v = Base64Value(c);
    bits = (bits << 6) | static_cast<unsigned>(v < 0 ? 0 : v);
    // Four characters carry 24 bits, or three bytes: "TWFu" has the values 19, 22, 5 and 46, which
    // give 0x4D, 0x61, 0x6E, "Man".
    if (++count == 4) {
      bytes->push_back(static_cast<char>((bits >> 16) & 0xFF));
      bytes->push_back(static_cast<char>((bits >> 8) & 0xFF));
      bytes->push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Two characters left over hold 12 bits, of which the top 8 are data: "TQ==" gives 19 * 64 + 16
  // = 1232, and 1232 >> 4 is 77, 'M'. Three hold 18 bits and yield two bytes. A single one has too
  // few bits for a byte and is dropped.
  if (count == 2) {
    bytes->push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else if (count == 3) {
    bytes->push_back(static_cast<char>((bits >> 10) & 0xFF));
    bytes->push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return true;
}

bool DecodeQ(const char* data, std::size_t length, std::string* bytes) {
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) return false;
    if (c == '_') {
      // An underscore stands for a blank, the counterpart of what I18nHeaderQuotedPrintable
      // writes.
      bytes->push_back(' ');
    } else if (c == '=' && i + 2 < length && HexValue(data[i + 1]) >= 0 &&
               HexValue(data[i + 2]) >= 0) {
      bytes->push_back(static_cast<char>(HexValue(data[i + 1]) * 16 + HexValue(data[i + 2])));
      i += 2;
    } else {
      bytes->push_back(static_cast<char>(c));
    }
  }
  return true;
}

// The QMCS text of a word, or false when it cannot be decoded.
bool DecodeWord(MTAI18NSESSION* session, const ENCODEDWORD& word, std::string* out) {
  MTAI18NCHARSET charset{};
  char name[MTAI18N_WORD_MAX_CHARSET + 1];
  // The copy includes the terminating NUL; it fits because ParseWord limits the length of the
  // name.
  std::memcpy(name, word.charset.c_str(), word.charset.size() + 1);
  // An unknown charset name falls back to the session's default charset; the word is given up only
  // when that lookup fails too.
  if (I18nFindCharset(session, name, &charset) != MTAi18nE_Success &&
      I18nGetDefaultCharsetInfo(session, &charset) != MTAi18nE_Success)
    return false;
  std::string bytes;
  const bool decoded = word.encoding == 'B' ? DecodeBase64(word.data, word.dataLength, &bytes)
                                            : DecodeQ(word.data, word.dataLength, &bytes);
  if (!decoded) return false;
  // A NUL would cut the stored text short.
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  // A word without bytes counts as decoded, so it vanishes from the text instead of showing in its
  // raw form.
  if (bytes.empty()) return true;
  char* result = nullptr;
  i32 resultLength = 0;
  if (I18nConvertNetToQMCS(session, &charset, bytes.c_str(), static_cast<i32>(bytes.size()),
                           &result, &resultLength) != MTAi18nE_Success)
    return false;
  // out is touched only here, after everything that can fail, so a word that cannot be decoded
  // leaves no partial text.
  if (result != nullptr)
    out->append(result, ::strnlen(result, resultLength < 0 ? 0 : resultLength));
  MTAi18nFree(MTAI18N_TAG_HEADER, result);
  return true;
}

// Control bytes would be QMCS lead bytes that swallow what follows them.
void AppendPlainByte(unsigned char c, std::string* out) {
  // Escape, 0x1B, is written as "(?0x1B)"; bytes from 0x20 up pass through unchanged.
  if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') {
    char mark[8];
    mark[0] = '(';
    mark[1] = '?';
    mark[2] = '0';
    mark[3] = 'x';
    mark[4] = kHex[c >> 4];
    mark[5] = kHex[c & 0xF];
    mark[6] = ')';
    out->append(mark, 7);
    return;
  }
  out->push_back(static_cast<char>(c));
}

// A decoded word's structure characters, escaped for a phrase or a comment.
void AppendEscaped(const std::string& qmcs, std::string* out) {
  const auto length = static_cast<u32>(qmcs.size());
  for (u32 pos = 0; pos < length;) {
    // Stepping by whole characters keeps a trail byte that happens to equal a backslash,
    // parenthesis or quote from being escaped, which would split its character. strchr would match
    // a NUL as well, but DecodeWord's strnlen keeps NULs out of this text.
    u32 step = QMCSNextChar(qmcs.c_str(), length, pos);
    if (step == 0) break;
    if (step == 1 && std::strchr("\\()\"", qmcs[pos]) != nullptr) out->push_back('\\');
    out->append(qmcs, pos, step);
    pos += step;
  }
}

}  // namespace

// Appends one complete base64 unit, padding included. Since DecodeBase64 stops at the first '=',
// the output of two calls cannot be joined in one word unless the first count is a multiple of 3.
void I18nHeaderBase64(const char* bytes, std::size_t count, std::string* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out->push_back(kBase64[(v >> 18) & 63]);
    out->push_back(kBase64[(v >> 12) & 63]);
    out->push_back(kBase64[(v >> 6) & 63]);
    out->push_back(kBase64[v & 63]);
  }
  // One byte left, 'M' (77), gives the values 19 and 16 and so "TQ=="; two bytes left give three
  // characters and one '='.
  if (i < count) {
    const unsigned v = (b[i] << 16) | (i + 1 < count ? b[i + 1] << 8 : 0);
    out->push_back(kBase64[(v >> 18) & 63]);
    out->push_back(kBase64[(v >> 12) & 63]);
    out->push_back(i + 1 < count ? kBase64[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

void I18nHeaderQuotedPrintable(const char* bytes, std::size_t count, I18NWORDCONTEXT context,
                               std::string* out) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    bool plain;
    if (c == ' ') {
      out->push_back('_');
      continue;
    }
    // Quotes, parentheses and backslashes are not in this set, so they become hex escapes and
    // cannot end a quoted string or comment. The test for 0 is needed because strchr would find
    // the terminator.
    if (context == I18NWORDCONTEXT::Phrase)
      plain = IsAsciiAlnum(c) || (c != 0 && std::strchr("!*+-/", c) != nullptr);
    else
      plain = c > ' ' && c < 0x7F && c != '=' && c != '?' && c != '_';
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('=');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    }
  }
}

// Appends to out. A word that cannot be parsed or decoded passes through byte by byte as plain
// text. In phrase context only decoded text is escaped; the quotes and parentheses around it are
// the header's own structure and stay.
int I18nDecodeEncodedWords(MTAI18NSESSION* session, const char* text, std::size_t length,
                           std::string* out, I18NWORDCONTEXT context) {
  auto put = [&](const std::string& decoded) {
    if (context == I18NWORDCONTEXT::Phrase) AppendEscaped(decoded, out);
    else out->append(decoded);
  };
  // Local to one call, so white space is dropped only between words that lie in the same US-ASCII
  // run.
  bool afterWord = false;
  std::size_t i = 0;
  while (i < length) {
    // White space after a decoded word is held back: it goes when another word follows.
    if (afterWord && IsWhite(static_cast<unsigned char>(text[i]))) {
      std::size_t end = i;
      while (end < length && IsWhite(static_cast<unsigned char>(text[end]))) ++end;
      ENCODEDWORD next;
      std::string decoded;
      // Two words parted by a blank are joined without it, and afterWord stays true for a third.
      // When plain text, the end of the run or an undecodable word follows, the white space is
      // written after all.
      if (ParseWord(text + end, length - end, &next) && DecodeWord(session, next, &decoded)) {
        put(decoded);
        i = end + next.length;
        continue;
      }
      out->append(text + i, end - i);
      i = end;
      afterWord = false;
      continue;
    }
    ENCODEDWORD word;
    std::string decoded;
    // No white space is required before a word, so one glued to plain text is decoded too.
    if (text[i] == '=' && ParseWord(text + i, length - i, &word) &&
        DecodeWord(session, word, &decoded)) {
      put(decoded);
      i += word.length;
      afterWord = true;
      continue;
    }
    afterWord = false;
    if (text[i] != '\0') AppendPlainByte(static_cast<unsigned char>(text[i]), out);
    // Only one byte is passed over, so a real word that starts inside a rejected one is still
    // found.
    ++i;
  }
  return MTAi18nE_Success;
}
