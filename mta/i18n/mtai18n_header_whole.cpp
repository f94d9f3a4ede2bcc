// Whole-header encoding: the fragments of a header value regrouped so that every encoded
// word stands as a whole word. A reader decodes a word only where white space parts it from
// the text around it (RFC 2047 section 5), so "Gr=?...?=e" would reach it undecoded.
#include <cstring>
#include <optional>

#include "mta/i18n/mtai18n_header_internal.h"
#include "platform/charset/qmcs.h"

namespace i18nhdr {

namespace {

enum class HDRKIND { Plain, Word, Literal, Control };

HDRKIND KindOf(const HDRFRAGMENT& f) {
  if (f.control) return HDRKIND::Control;
  if (f.unknown) return HDRKIND::Literal;
  return IsWordFragment(f) ? HDRKIND::Word : HDRKIND::Plain;
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The white space of text[from, to), stepping whole QMCS characters (a trail byte is never
// white space).
struct HDRWHITE {
  bool any = false;
  bool only = true;       // nothing but white space
  std::size_t first = 0;  // the first white-space byte
  std::size_t end = 0;    // just after the last one
};

HDRWHITE WhiteOf(const std::string& text, std::size_t from, std::size_t to) {
  HDRWHITE w;
  const auto bound = static_cast<u32>(to);
  for (std::size_t pos = from; pos < to;) {
    u32 step = QMCSNextChar(text.data(), bound, static_cast<u32>(pos));
    if (step == 0) step = 1;
    if (step == 1 && IsWhite(text[pos])) {
      if (!w.any) w.first = pos;
      w.any = true;
      w.end = pos + 1;
    } else {
      w.only = false;
    }
    pos += step;
  }
  return w;
}

// The regrouped value: its text (white space inside words unbroken) and its segments, each
// a run of that text, in order and without gaps.
struct HDRWHOLE {
  std::string text;
  std::vector<HDRFRAGMENT> segments;
  std::optional<HDRFRAGMENT> word;  // the word being built; its text ends the value's text
};

void Push(HDRWHOLE& h, HDRFRAGMENT segment, const std::string& src, std::size_t from,
          std::size_t to) {
  segment.offset = h.text.size();
  segment.length = to - from;
  h.text.append(src, from, to - from);
  h.segments.push_back(segment);
}

void Extend(HDRWHOLE& h, const std::string& src, std::size_t from, std::size_t to) {
  h.text.append(src, from, to - from);
  h.word->length += to - from;
}

// White space kept inside a word reads as blanks: a line break there would come back out of
// the word as a raw CR LF.
void ExtendUnbroken(HDRWHOLE& h, const std::string& src, std::size_t from, std::size_t to) {
  const std::size_t had = h.text.size();
  for (std::size_t i = from; i < to; ++i) {
    if (src[i] == '\r' && i + 1 < to && src[i + 1] == '\n') ++i;
    h.text.push_back(src[i] == '\t' ? '\t' : ' ');
  }
  h.word->length += h.text.size() - had;
}

void CloseWord(HDRWHOLE& h) {
  if (h.word) h.segments.push_back(*h.word);
  h.word.reset();
}

// A new word begins with the text glued to its front: plain segments before it lose what
// follows their last white space (a segment without any goes whole).
void OpenWord(HDRWHOLE& h, const HDRFRAGMENT& f, const std::string& src) {
  std::size_t start = h.text.size();
  while (!h.segments.empty() && KindOf(h.segments.back()) == HDRKIND::Plain) {
    HDRFRAGMENT& back = h.segments.back();
    const HDRWHITE white = WhiteOf(h.text, back.offset, back.offset + back.length);
    if (white.any) {
      start = white.end;
      back.length = white.end - back.offset;
      break;
    }
    start = back.offset;
    h.segments.pop_back();
  }
  HDRFRAGMENT word = f;
  word.offset = start;
  word.length = h.text.size() - start;
  h.word = word;
  Extend(h, src, f.offset, f.offset + f.length);
}

// The word that the text from fragment i on is glued to (only plain text without white space
// before it), or -1.
long GluedWord(const std::string& src, const std::vector<HDRFRAGMENT>& fragments,
               std::size_t i) {
  for (; i < fragments.size(); ++i) {
    const HDRFRAGMENT& f = fragments[i];
    const HDRKIND kind = KindOf(f);
    if (kind == HDRKIND::Word) return static_cast<long>(i);
    if (kind != HDRKIND::Plain || WhiteOf(src, f.offset, f.offset + f.length).any) break;
  }
  return -1;
}

void Regroup(const std::string& src, const std::vector<HDRFRAGMENT>& fragments, HDRWHOLE* h) {
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const HDRFRAGMENT& f = fragments[i];
    const std::size_t begin = f.offset;
    const std::size_t end = f.offset + f.length;
    switch (KindOf(f)) {
      case HDRKIND::Word:
        if (h->word && SameWordCharset(*h->word, f)) {
          Extend(*h, src, begin, end);
        } else {
          CloseWord(*h);
          OpenWord(*h, f, src);
        }
        break;
      case HDRKIND::Plain: {
        if (!h->word) {
          Push(*h, f, src, begin, end);
          break;
        }
        const HDRWHITE white = WhiteOf(src, begin, end);
        if (!white.any) {
          Extend(*h, src, begin, end);
          break;
        }
        Extend(*h, src, begin, white.first);
        // Only white space between this word and the next (the text after it is glued to
        // the next word): it goes inside the word, where a reader keeps it; between two
        // words it would be dropped.
        const long next = WhiteOf(src, white.first, white.end).only
                              ? GluedWord(src, fragments, i + 1)
                              : -1;
        if (next < 0) {
          CloseWord(*h);
          Push(*h, f, src, white.first, end);
          break;
        }
        ExtendUnbroken(*h, src, white.first, white.end);
        if (SameWordCharset(*h->word, fragments[static_cast<std::size_t>(next)])) {
          Extend(*h, src, white.end, end);
        } else {
          CloseWord(*h);
          if (white.end < end) Push(*h, f, src, white.end, end);
        }
        break;
      }
      case HDRKIND::Control: {
        // Unclaimed line breaks are written as one blank: between two words the blank goes
        // inside them, as white space does.
        const long next = h->word ? GluedWord(src, fragments, i + 1) : -1;
        if (next < 0) {
          CloseWord(*h);
          Push(*h, f, src, begin, end);
          break;
        }
        h->text.push_back(' ');
        ++h->word->length;
        if (!SameWordCharset(*h->word, fragments[static_cast<std::size_t>(next)])) CloseWord(*h);
        break;
      }
      case HDRKIND::Literal:
        CloseWord(*h);
        Push(*h, f, src, begin, end);
        break;
    }
  }
  CloseWord(*h);
}

bool HasNonAscii(const std::string& text, const HDRFRAGMENT& f) {
  for (std::size_t i = f.offset; i < f.offset + f.length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c < 0x20 && !IsWhite(static_cast<char>(c)))) return true;
  }
  return false;
}

// Text of a stateful charset (ISO-2022-JP) carries escape bytes, which a header must not
// hold raw: it becomes a B word even where no encoding is asked for, and so a word here.
int MarkShiftedRuns(MTAI18NSESSION* session, const std::string& text,
                    std::vector<HDRFRAGMENT>* fragments) {
  for (HDRFRAGMENT& f : *fragments) {
    if (KindOf(f) != HDRKIND::Plain || !HasNonAscii(text, f)) continue;
    const std::string run = text.substr(f.offset, f.length);
    char* converted = nullptr;
    i32 length = 0;
    const int rc = I18nConvertQMCSToNet(session, &f.charset, run.c_str(),
                                        static_cast<i32>(run.size()), &converted, &length);
    const bool shifted =
        rc == MTAi18nE_Success && converted != nullptr &&
        std::memchr(converted, '\x1B', static_cast<std::size_t>(length > 0 ? length : 0)) !=
            nullptr;
    MTAi18nFree(MTAI18N_TAG_HEADER, converted);
    if (rc != MTAi18nE_Success) return rc;
    if (shifted) f.charset.headerEncoding = MTAI18N_HEADER_B;
  }
  return MTAi18nE_Success;
}

bool EndsWhite(const std::string& text) { return !text.empty() && IsWhite(text.back()); }

}  // namespace

bool IsWordFragment(const HDRFRAGMENT& f) {
  return !f.unknown && !f.control &&
         (f.charset.headerEncoding == MTAI18N_HEADER_B ||
          f.charset.headerEncoding == MTAI18N_HEADER_Q);
}

bool SameWordCharset(const HDRFRAGMENT& a, const HDRFRAGMENT& b) {
  return IsWordFragment(a) && a.languageIndex == b.languageIndex &&
         a.charset.platformCharsetId == b.charset.platformCharsetId &&
         a.charset.headerEncoding == b.charset.headerEncoding &&
         std::strncmp(a.charset.name, b.charset.name, sizeof a.charset.name) == 0;
}

int EncodeText(HDRWRITER& w, const std::string& text, i32 encode) {
  std::vector<HDRFRAGMENT> fragments;
  int rc = Divide(w.session, text, encode, &fragments);
  if (rc == MTAi18nE_Success) rc = MarkShiftedRuns(w.session, text, &fragments);
  if (rc != MTAi18nE_Success) return rc;
  HDRWHOLE whole;
  Regroup(text, fragments, &whole);
  HDRKIND previous = HDRKIND::Control;
  for (std::size_t i = 0; rc == MTAi18nE_Success && i < whole.segments.size(); ++i) {
    const HDRFRAGMENT& segment = whole.segments[i];
    const HDRKIND kind = KindOf(segment);
    const bool apart = i > 0 && ((kind == HDRKIND::Word && (previous == HDRKIND::Word ||
                                                            previous == HDRKIND::Literal)) ||
                                 (kind == HDRKIND::Literal && previous == HDRKIND::Word));
    const std::size_t blank = w.out.size();
    if (apart) {
      w.out.push_back(' ');
      ++w.column;
    }
    rc = EncodeFragment(w, whole.text, segment);
    // A segment that had to begin a new line has the fold's white space before it.
    if (apart && EndsWhite(w.delimiter) &&
        w.out.compare(blank + 1, w.delimiter.size(), w.delimiter) == 0)
      w.out.erase(blank, 1);
    previous = kind;
  }
  return rc;
}

}  // namespace i18nhdr
