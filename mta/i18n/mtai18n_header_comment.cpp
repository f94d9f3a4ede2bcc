// Comments-only header encoding: the words inside the comments of a header value become
// encoded words where they need to; everything else keeps its form.
#include <cstring>

#include "mta/i18n/mtai18n_header_internal.h"
#include "platform/charset/qmcs.h"

using namespace i18nhdr;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsEightBit(const std::string& text, std::size_t pos, u32 step) {
  return step > 1 || static_cast<unsigned char>(text[pos]) >= 0x80;
}

// Text outside the comments keeps its form; a line break or other control byte becomes a
// blank, and a word holding characters that are not 7-bit goes through the division, since
// raw QMCS bytes would be control bytes in the header.
int PutKept(MTAI18NSESSION* session, const std::string& kept, i32 encode, std::string* out) {
  const auto length = static_cast<u32>(kept.size());
  std::string word;
  bool eightBit = false;
  int rc = MTAi18nE_Success;
  auto flush = [&]() {
    if (word.empty()) return;
    if (eightBit) rc = EncodePhraseText(session, word, false, encode, out);
    else out->append(word);
    word.clear();
    eightBit = false;
  };
  for (u32 pos = 0; pos < length && rc == MTAi18nE_Success;) {
    u32 step = QMCSNextChar(kept.c_str(), length, pos);
    if (step == 0) break;
    const char c = kept[pos];
    if (step == 1 && (IsBlank(c) || c == '(' || c == ')')) {
      flush();
      if (c == '\r' && pos + 1 < length && kept[pos + 1] == '\n') ++step;
      out->push_back(c == '\r' || c == '\n' ? ' ' : c);
    } else if (step == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
      word.push_back(' ');
    } else {
      eightBit = eightBit || IsEightBit(kept, pos, step);
      word.append(kept, pos, step);
    }
    pos += step;
  }
  if (rc == MTAi18nE_Success) flush();
  return rc;
}

}  // namespace

char* concatStr(char* first, const char* bytes, std::size_t count) {
  const std::size_t had = first == nullptr ? 0 : std::strlen(first);
  char* joined = static_cast<char*>(MTAi18nMalloc(MTAI18N_TAG_HEADER, had + count + 1));
  if (joined != nullptr) {
    if (had > 0) std::memcpy(joined, first, had);
    if (count > 0) std::memcpy(joined + had, bytes, count);
    joined[had + count] = '\0';
  }
  MTAi18nFree(MTAI18N_TAG_HEADER, first);
  return joined;
}

int maskComments(const char* text, char** mask) {
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(MTAi18nMalloc(MTAI18N_TAG_HEADER, length + 1));
  if (copy == nullptr) return MTAi18nE_NoMemory;
  int depth = 0;
  bool quoted = false;
  std::size_t pos = 0;
  while (pos < length) {
    u32 step = QMCSNextChar(text, static_cast<u32>(length), static_cast<u32>(pos));
    if (step == 0) step = 1;
    const char c = text[pos];
    // A backslash takes the next character with it, inside or outside a comment.
    if (step == 1 && c == '\\' && pos + 1 < length)
      step += QMCSNextChar(text, static_cast<u32>(length), static_cast<u32>(pos + 1));
    const bool single = step == 1;
    if (depth == 0 && single && c == '"') quoted = !quoted;
    if (!quoted && single && c == '(') {
      ++depth;
      copy[pos] = c;
    } else if (!quoted && single && c == ')' && depth > 0) {
      --depth;
      copy[pos] = c;
    } else if (depth > 0) {
      std::memset(copy + pos, ' ', step);
    } else {
      std::memcpy(copy + pos, text + pos, step);
    }
    pos += step;
  }
  copy[length] = '\0';
  *mask = copy;
  return MTAi18nE_Success;
}

int encodeCommentPhraseOnly(MTAI18NSESSION* session, const char* text, char** out,
                            i32 column, i32 encode) {
  (void)column;  // no comment word is folded
  char* mask = nullptr;
  int rc = maskComments(text, &mask);
  if (rc != MTAi18nE_Success) return rc;
  const std::size_t length = std::strlen(text);
  std::string result;
  std::string kept;
  std::size_t pos = 0;
  const auto n = static_cast<u32>(length);
  // Characters differ from the mask when they lie inside a comment and are not blanks.
  auto differs = [&](std::size_t at, u32* step) {
    *step = QMCSNextChar(text, n, static_cast<u32>(at));
    if (*step == 0) *step = 1;
    return std::memcmp(text + at, mask + at, *step) != 0;
  };
  auto agreeingBlanks = [&](std::size_t at) {
    while (at < length && IsBlank(text[at]) && text[at] == mask[at]) ++at;
    return at;
  };
  while (pos < length && rc == MTAi18nE_Success) {
    // A stretch of comment words and the blanks between them is encoded as one text, so
    // that a blank between two encoded words survives.
    std::size_t end = pos;
    u32 step = 1;
    for (;;) {
      while (end < length && differs(end, &step)) end += step;
      const std::size_t next = agreeingBlanks(end);
      if (end == pos || next == end || next >= length || !differs(next, &step)) break;
      end = next;
    }
    if (end > pos) {
      rc = PutKept(session, kept, encode, &result);
      kept.clear();
      if (rc == MTAi18nE_Success)
        rc = EncodePhraseText(session, std::string(text + pos, end - pos), false, encode, &result);
      pos = end;
      continue;
    }
    differs(pos, &step);
    kept.append(text + pos, step);
    pos += step;
  }
  if (rc == MTAi18nE_Success) rc = PutKept(session, kept, encode, &result);
  MTAi18nFree(MTAI18N_TAG_HEADER, mask);
  return rc != MTAi18nE_Success ? rc : CopyOut(result, out);
}
