// The semantic actions of the address parser: the phrase, local part and domain results, and
// the rebuilt address with the comments placed around them.
#include <cstring>

#include "address/asparse_internal.h"
#include "mta/runtime/mtautil.h"
#include "platform/common/status.h"

namespace {

constexpr const char* kUnquoteFirst = "/+=";
constexpr const char* kUnquoteSecond = " ()";
constexpr const char* kPhraseSpecials = "/+=()<>@,;:[]?.";
constexpr const char* kLocalSpecials = "/+=";

// The caller's out buffer; the first write that does not fit fails the whole rebuild.
struct ASOUT {
  char* text;
  std::size_t size;
  std::size_t length;
  bool overflow;
};

void Put(ASOUT& out, const char* text, std::size_t n) {
  if (out.text == nullptr || out.overflow) return;
  if (n >= out.size - out.length) {
    out.overflow = true;
    return;
  }
  std::memcpy(out.text + out.length, text, n);
  out.length += n;
  out.text[out.length] = '\0';
}

void Put(ASOUT& out, const char* text) { Put(out, text, std::strlen(text)); }

// ASStripRedundantQuotes judges a segment only by "/+=" and " ()", so it would also drop the
// quotes of "a/@b", "a/..b" or "J/Q, x" and change what the address says. The unquoted text
// is kept only when, outside its remaining quoted strings, it is words of atom characters
// and escapes with the separators of its kind: single dots between the words of a local
// part, blanks (not tabs) in a phrase.
bool UnquotedKeepsItsWords(const char* text, char separator) {
  const std::size_t length = std::strlen(text);
  bool wordBefore = false;
  std::size_t i = 0;
  while (i < length) {
    const std::size_t n = ASCharLength(text + i, length - i);
    const ASCLASS c = n > 1 ? ASCLASS::Atom : ASClassOf(static_cast<u8>(text[i]));
    if (c == ASCLASS::Quote) {
      for (++i; i < length && text[i] != '"'; i += ASCharLength(text + i, length - i))
        if (text[i] == '\\') ++i;
      if (i >= length) return false;
      ++i;
    } else if (c == ASCLASS::Backslash) {
      if (i + 1 >= length) return false;
      i += 1 + ASCharLength(text + i + 1, length - i - 1);
    } else if (c == ASCLASS::Atom) {
      i += n;
    } else if (text[i] == separator && (wordBefore || separator == ' ')) {
      wordBefore = false;
      ++i;
      continue;
    } else {
      return false;
    }
    wordBefore = true;
  }
  return wordBefore || separator == ' ';
}

// ASStripRedundantQuotes on text in place, unless that would expose a special (above).
// It takes the first '"' after an opening one as the closing one, escaped or not, so a text
// with a backslash keeps its quotes: "a/\"\"b" must not become a/\"b".
void StripRedundantQuotes(char* text, char separator) {
  if (std::strchr(text, '\\') != nullptr) return;
  char stripped[AS_PARSE_TEXT_SIZE];
  if (ASStripRedundantQuotes(text, kUnquoteFirst, kUnquoteSecond, '.', '"', stripped,
                             sizeof stripped) == 0)
    return;
  if (std::strcmp(stripped, text) == 0 || !UnquotedKeepsItsWords(stripped, separator)) return;
  std::memcpy(text, stripped, std::strlen(stripped) + 1);
}

// Joins the texts of an item's children with a separator into result.
bool Join(const ASPARSESTATE& st, const ASITEM& group, char separator, char* result) {
  std::size_t length = 0;
  for (i16 c = group.child; c != AS_NO_ITEM; c = st.items[c].sibling) {
    const ASITEM& word = st.items[c];
    const std::size_t extra = (c != group.child ? 1 : 0) + word.textLength;
    if (length + extra >= AS_PARSE_TEXT_SIZE) return false;
    if (c != group.child) result[length++] = separator;
    std::memcpy(result + length, st.words + word.text, word.textLength);
    length += word.textLength;
  }
  result[length] = '\0';
  return true;
}

// Writes one recorded comment, its text passed through the mode's hook.
void PutComment(ASOUT& out, const ASPARSESTATE& st, const ASCOMMENT& comment,
                MTAI18NSESSION* session, bool outbound, const char* before,
                const char* after) {
  char text[AS_PARSE_TEXT_SIZE];
  const std::size_t length = comment.length >= 2 ? comment.length - 2u : 0u;
  std::memcpy(text, st.input + comment.offset + 1, length);
  text[length] = '\0';
  if (outbound) ASi18nEncodeText(session, text, sizeof text);
  else ASi18nDecodeText(session, text, sizeof text);
  Put(out, before);
  Put(out, text);
  Put(out, after);
}

struct ASACTIONS {
  ASPARSESTATE& st;
  MTAI18NSESSION* session;
  bool outbound;
  bool hasPhrase;
  ASOUT out;
};

QSTATUS GetPhrase(ASACTIONS& a, const ASITEM& item) {
  char* phrase = a.st.result.phrase;
  if (!Join(a.st, item, ' ', phrase)) return ERR_AS_TEXT_TOO_LONG;
  if (a.outbound) {
    StripRedundantQuotes(phrase, ' ');
    ASi18nEncodeText(a.session, phrase, AS_PARSE_TEXT_SIZE);
  } else {
    ASi18nDecodeText(a.session, phrase, AS_PARSE_TEXT_SIZE);
    if (ASQuoteIfSpecial(phrase, kPhraseSpecials, '"', phrase, AS_PARSE_TEXT_SIZE) == 0)
      return ERR_AS_TEXT_TOO_LONG;
  }
  if (a.out.text == nullptr) return AS_PARSE_OK;
  for (std::size_t i = 0; i < a.st.commentCount; ++i)
    if (a.st.comments[i].offset < item.end)
      PutComment(a.out, a.st, a.st.comments[i], a.session, a.outbound, "(", ") ");
  Put(a.out, phrase);
  Put(a.out, " ");
  return AS_PARSE_OK;
}

QSTATUS GetLocalPart(ASACTIONS& a, const ASITEM& item) {
  char* local = a.st.result.localPart;
  if (!Join(a.st, item, '.', local)) return ERR_AS_TEXT_TOO_LONG;
  if (a.outbound)
    StripRedundantQuotes(local, '.');
  else if (ASQuoteIfSpecial(local, kLocalSpecials, '"', local, AS_PARSE_TEXT_SIZE) == 0)
    return ERR_AS_TEXT_TOO_LONG;
  if (a.out.text == nullptr) return AS_PARSE_OK;
  if (a.hasPhrase) {
    Put(a.out, "<");
  } else {
    for (std::size_t i = 0; i < a.st.commentCount; ++i)
      if (a.st.comments[i].offset < item.start)
        PutComment(a.out, a.st, a.st.comments[i], a.session, a.outbound, "(", ") ");
  }
  Put(a.out, local);
  return AS_PARSE_OK;
}

QSTATUS GetDomain(ASACTIONS& a, const ASITEM& item) {
  char joined[AS_PARSE_TEXT_SIZE];
  if (!Join(a.st, item, '.', joined)) return ERR_AS_TEXT_TOO_LONG;
  char* domain = a.st.result.domain;
  const std::size_t had = std::strlen(domain);
  const std::size_t add = std::strlen(joined);
  if (had + add >= AS_PARSE_TEXT_SIZE) return ERR_AS_TEXT_TOO_LONG;
  std::memcpy(domain + had, joined, add + 1);
  if (a.out.text == nullptr) return AS_PARSE_OK;
  Put(a.out, "@");
  Put(a.out, joined);
  if (a.hasPhrase) Put(a.out, ">");
  for (std::size_t i = 0; i < a.st.commentCount; ++i)
    if (a.st.comments[i].offset >= item.end)
      PutComment(a.out, a.st, a.st.comments[i], a.session, a.outbound, " (", ")");
  return AS_PARSE_OK;
}

}  // namespace

QSTATUS ASRunSemanticActions(ASPARSESTATE& st, i16 chain, MTAI18NSESSION* session,
                            i32 mode, char* out, std::size_t outsize) {
  ASACTIONS a{st, session, mode == AS_MODE_OUTBOUND, false,
              ASOUT{out, out == nullptr ? 0 : outsize, 0, false}};
  if (a.out.text != nullptr && a.out.size == 0) return ERR_BAD_ARGUMENT;
  if (a.out.text != nullptr) a.out.text[0] = '\0';
  for (i16 i = chain; i != AS_NO_ITEM; i = st.items[i].sibling)
    if (st.items[i].kind == ASSEMANTIC::GetPhrase) a.hasPhrase = true;
  for (i16 i = chain; i != AS_NO_ITEM; i = st.items[i].sibling) {
    const ASITEM& item = st.items[i];
    QSTATUS status = AS_PARSE_OK;
    if (item.kind == ASSEMANTIC::GetPhrase) status = GetPhrase(a, item);
    else if (item.kind == ASSEMANTIC::GetLocalPart) status = GetLocalPart(a, item);
    else if (item.kind == ASSEMANTIC::GetDomain) status = GetDomain(a, item);
    if (status != AS_PARSE_OK) return status;
  }
  if (a.out.overflow) return ERR_AS_OUT_TOO_SMALL;
  // Outbound the rebuilt text becomes a header line: a raw line break would start a header
  // of the sender's choosing.
  if (a.outbound && a.out.text != nullptr && std::strpbrk(a.out.text, "\r\n") != nullptr)
    return ERR_AS_LINE_BREAK;
  return AS_PARSE_OK;
}
