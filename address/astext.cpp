// Small text operations on address texts: blank compression, comments, quoting-aware
// replacement and the tests the translation makes.
#include <cstring>
#include <string>

#include "address/asparse_internal.h"
#include "address/asroute.h"
#include "mta/runtime/mtautil.h"

namespace {

// Rewrites address texts and answers simple questions about them, holding no state between calls.
// A rewriting function builds its result in a separate string and only then hands it to Out, which
// checks the size and copies, so src may be overwritten by dst; quote stripping instead passes dst
// on to ASStripRedundantQuotes. The three comment functions all work from CommentMask and differ
// in what they do with the marked bytes.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The terminator needs a byte too: a 4-character text fits only when dstsize is at least 5. On
// failure dst becomes empty, which also loses the input when dst is src. Callers rule out a
// dstsize of 0 first, since dst[0] is written either way.
QSTATUS Out(const std::string& text, char* dst, std::size_t dstsize) {
  if (text.size() >= dstsize) {
    dst[0] = '\0';
    return ERR_AS_ADDRESS;
  }
  std::memcpy(dst, text.data(), text.size());
  dst[text.size()] = '\0';
  return NOERROR;
}

// Marks every byte of src that belongs to a comment outside quoted strings (parentheses
// included); an unclosed comment runs to the end.
std::string CommentMask(const char* src) {
  const std::size_t length = std::strlen(src);
  // One mask byte per source byte, so callers can use the same index in both. For a(b(c)d)e the
  // seven bytes from the first to the last parenthesis are marked.
  std::string mask(length, ' ');
  bool quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = src[i];
    if (depth > 0) {
      mask[i] = 'c';
      // An escaped parenthesis is marked but leaves the depth alone, so \) does not close the
      // comment.
      if (c == '\\' && i + 1 < length) mask[++i] = 'c';
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      continue;
    }
    // Skipping the escaped character keeps \" from toggling the quoted state and \( from opening a
    // comment.
    if (c == '\\' && i + 1 < length) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '(' && !quoted) {
      depth = 1;
      mask[i] = 'c';
    }
  }
  return mask;
}

}  // namespace

QSTATUS ASCompressSpaces(const char* src, char* dst, std::size_t dstsize) {
  if (src == nullptr || dst == nullptr || dstsize == 0) return ERR_AS_MISC;
  const std::size_t length = std::strlen(src);
  std::string out;
  std::size_t i = 0;
  while (i < length && IsWhite(src[i])) ++i;
  bool pending = false;
  while (i < length) {
    if (IsWhite(src[i])) {
      pending = true;
      ++i;
      continue;
    }
    if (src[i] == '@') {
      // Drops the blank owed from before the '@'; the loop below eats those after it, so "joe @
      // host" becomes "joe@host".
      pending = false;
      out += '@';
      ++i;
      while (i < length && IsWhite(src[i])) ++i;
      continue;
    }
    // The blank is written only once another character follows, so trailing white space
    // disappears.
    if (pending && !out.empty()) out += ' ';
    pending = false;
    const std::size_t n = ASCharLength(src + i, length - i);
    out.append(src + i, n);
    i += n;
  }
  return Out(out, dst, dstsize);
}

QSTATUS ASStripComments(const char* src, char* dst, std::size_t dstsize) {
  if (src == nullptr || dst == nullptr || dstsize == 0) return ERR_AS_MISC;
  const std::string mask = CommentMask(src);
  std::string out;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != 'c') out += src[i];
  const std::size_t first = out.find_first_not_of(" \t");
  // A text of nothing but comments and blanks succeeds with an empty result.
  if (first == std::string::npos) return Out("", dst, dstsize);
  out = out.substr(first, out.find_last_not_of(" \t") - first + 1);
  return Out(out, dst, dstsize);
}

QSTATUS ASBlankComments(const char* src, char* dst, std::size_t dstsize) {
  if (src == nullptr || dst == nullptr || dstsize == 0) return ERR_AS_MISC;
  const std::string mask = CommentMask(src);
  std::string out(src);
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == 'c') out[i] = ' ';
  return Out(out, dst, dstsize);
}

QSTATUS ASBlankOutsideComments(const char* src, char* dst, std::size_t dstsize) {
  if (src == nullptr || dst == nullptr || dstsize == 0) return ERR_AS_MISC;
  const std::string mask = CommentMask(src);
  std::string out(src);
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] != 'c') out[i] = ' ';
  return Out(out, dst, dstsize);
}

QSTATUS ASReplaceCharOutsideQuotes(const char* src, char from, char to, char* dst,
                                  std::size_t dstsize) {
  if (src == nullptr || dst == nullptr || dstsize == 0) return ERR_AS_MISC;
  std::string out(src);
  if (out.size() <= AS_ADDRESS_MAX) {
    bool quoted = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // An escaped character is neither replaced nor taken as a quote.
      if (out[i] == '\\' && i + 1 < out.size()) {
        ++i;
      } else if (out[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && out[i] == from) {
        out[i] = to;
      }
    }
  }
  return Out(out, dst, dstsize);
}

QSTATUS ASStripRedundantQuotesOf(const char* src, char* dst, std::size_t dstsize) {
  if (src == nullptr || dst == nullptr || dstsize == 0) return ERR_AS_MISC;
  if (std::strchr(src, '\\') != nullptr) return Out(src, dst, dstsize);
  return ASStripRedundantQuotes(src, "/+=", " ()", '.', '"', dst, dstsize) != 0 ? NOERROR
                                                                                : ERR_AS_ADDRESS;
}

bool ASIsDottedDomain(const char* text) {
  if (text == nullptr) return false;
  const std::size_t length = std::strlen(text);
  // Both neighbours of the dot must exist, so "a.b" passes while ".com" and "com." do not.
  for (std::size_t i = 1; i + 1 < length; ++i) {
    if (text[i] != '.') continue;
    const char before = text[i - 1];
    const char after = text[i + 1];
    if (before != '.' && !IsWhite(before) && after != '.' && !IsWhite(after)) return true;
  }
  return false;
}

bool ASHasRouteAddr(const char* text) {
  if (text == nullptr) return false;
  const char* lt = std::strchr(text, '<');
  // Searching from behind the first '<' keeps "a> <b" from matching.
  return lt != nullptr && std::strchr(lt + 1, '>') != nullptr;
}

int ASIsPrintableASCII(const char* text) {
  if (text == nullptr) return ERR_AS_MISC;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 32 || b > 126) return 0;
  }
  return 1;
}
