// MTAi18nProcOutboundHeader: a QMCS header value as 7-bit header text, in whole-header,
// phrase and comments-only modes.
#include <cstring>
#include <new>

#include "mta/i18n/mtai18n_header_internal.h"
#include "platform/charset/qmcs.h"

using namespace i18nhdr;

namespace {

constexpr i32 kNoFold = 65536;

bool IsEncoded(const HDRFRAGMENT& f) { return IsWordFragment(f); }

// Runs of one charset, apart only by plain text, go into one word.
bool SameCharset(const HDRFRAGMENT& a, const HDRFRAGMENT& b) { return SameWordCharset(a, b); }

// A word of a phrase as written (quotes and escapes kept) and as it reads.
struct PHRASETOKEN {
  bool blank;
  std::string raw;
  std::string value;
  bool encoded;  // a word with something to encode
};

bool IsBlankChar(const char* text, u32 length, u32 pos, u32 step) {
  if (step != 1) return false;
  const char c = text[pos];
  (void)length;
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Splits at blanks outside quoted strings; a backslash escapes the character after it.
std::vector<PHRASETOKEN> Tokenize(const std::string& text, bool quotes) {
  std::vector<PHRASETOKEN> tokens;
  const auto length = static_cast<u32>(text.size());
  const char* p = text.c_str();
  bool quoted = false;
  u32 pos = 0;
  while (pos < length) {
    u32 step = QMCSNextChar(p, length, pos);
    if (step == 0) break;
    const bool blank = !quoted && IsBlankChar(p, length, pos, step);
    if (tokens.empty() || tokens.back().blank != blank)
      tokens.push_back(PHRASETOKEN{blank, {}, {}, false});
    PHRASETOKEN& t = tokens.back();
    if (blank) {
      t.raw.push_back(p[pos] == '\t' ? '\t' : ' ');
      if (p[pos] == '\r' && pos + 1 < length && p[pos + 1] == '\n') ++step;
    } else if (step == 1 && quotes && p[pos] == '"') {
      quoted = !quoted;
      t.raw.push_back('"');
    } else if (step == 1 && p[pos] == '\\' && pos + 1 < length) {
      const u32 next = QMCSNextChar(p, length, pos + 1);
      t.raw.append(p + pos, 1 + next);
      t.value.append(p + pos + 1, next);
      step += next;
    } else {
      t.raw.append(p + pos, step);
      t.value.append(p + pos, step);
    }
    pos += step;
  }
  return tokens;
}

int NeedsWords(MTAI18NSESSION* session, const std::string& text, i32 encode, bool* needed) {
  std::vector<HDRFRAGMENT> fragments;
  const int rc = Divide(session, text, encode, &fragments);
  *needed = false;
  for (const HDRFRAGMENT& f : fragments)
    if (IsEncoded(f)) *needed = true;
  return rc;
}

HDRWRITER Unfolded(MTAI18NSESSION* session, i32 column, I18NWORDCONTEXT context) {
  return HDRWRITER{session, kNoFold, session->headerResetColumn, "", context, column, {}};
}

}  // namespace

namespace i18nhdr {

int EncodeWordRun(MTAI18NSESSION* session, const std::string& run, i32 encode,
                  std::string* out, bool* encoded) {
  std::vector<HDRFRAGMENT> fragments;
  int rc = Divide(session, run, encode, &fragments);
  *encoded = false;
  if (rc != MTAi18nE_Success) return rc;
  for (const HDRFRAGMENT& f : fragments)
    if (IsEncoded(f)) *encoded = true;
  if (!*encoded) return MTAi18nE_Success;

  // Plain text joins the encoded fragment before it, or else the one after it; plain text
  // between unclaimed runs becomes a Q word of its own charset.
  std::vector<HDRFRAGMENT> segments;
  bool pending = false;
  HDRFRAGMENT plain{};
  auto flushPlain = [&]() {
    if (!pending) return;
    plain.charset.headerEncoding = MTAI18N_HEADER_Q;
    segments.push_back(plain);
    pending = false;
  };
  for (const HDRFRAGMENT& f : fragments) {
    if (f.unknown || f.control) {
      flushPlain();
      segments.push_back(f);
    } else if (IsEncoded(f) && !pending && !segments.empty() && SameCharset(segments.back(), f)) {
      segments.back().length = f.offset + f.length - segments.back().offset;
    } else if (IsEncoded(f)) {
      HDRFRAGMENT s = f;
      if (pending) {
        s.offset = plain.offset;
        s.length = f.offset + f.length - plain.offset;
        pending = false;
      }
      segments.push_back(s);
    } else if (!pending && !segments.empty() && IsEncoded(segments.back())) {
      segments.back().length = f.offset + f.length - segments.back().offset;
    } else if (pending) {
      plain.length = f.offset + f.length - plain.offset;
    } else {
      plain = f;
      pending = true;
    }
  }
  flushPlain();

  // Each word is measured as if it began a continuation line, so none is longer than a
  // folded header line; the header's writer folds at the blanks between them.
  HDRWRITER w{session, session->headerFoldColumn, session->headerResetColumn, " ",
              I18NWORDCONTEXT::Phrase, session->headerResetColumn, {}};
  for (std::size_t i = 0; rc == MTAi18nE_Success && i < segments.size(); ++i) {
    if (i > 0) w.out.push_back(' ');
    if (segments[i].control) continue;  // the separator is its blank
    if (segments[i].unknown) {
      w.out.append(kUnknownChars);
      continue;
    }
    w.column = w.resetColumn;
    rc = EncodeFragment(w, run, segments[i]);
  }
  if (rc == MTAi18nE_Success) out->append(w.out);
  return rc;
}

int EncodePhraseText(MTAI18NSESSION* session, const std::string& text, bool quotes,
                     i32 encode, std::string* out) {
  std::vector<PHRASETOKEN> tokens = Tokenize(text, quotes);
  int rc = MTAi18nE_Success;
  for (PHRASETOKEN& t : tokens)
    if (!t.blank && rc == MTAi18nE_Success) rc = NeedsWords(session, t.value, encode, &t.encoded);
  for (std::size_t i = 0; rc == MTAi18nE_Success && i < tokens.size();) {
    if (tokens[i].blank) {
      out->append(tokens[i++].raw);
      continue;
    }
    if (!tokens[i].encoded) {
      HDRWRITER w = Unfolded(session, 0, I18NWORDCONTEXT::Phrase);
      rc = EncodeText(w, tokens[i++].raw, encode);
      out->append(w.out);
      continue;
    }
    // Words to encode and the blanks between them are one run, so that the blanks stay
    // inside the words and a reader keeps them.
    std::string run = tokens[i].value;
    std::size_t end = i + 1;
    while (end + 1 < tokens.size() && tokens[end].blank && tokens[end + 1].encoded) {
      run.append(tokens[end].raw).append(tokens[end + 1].value);
      end += 2;
    }
    bool encoded = false;
    rc = EncodeWordRun(session, run, encode, out, &encoded);
    i = end;
  }
  return rc;
}

}  // namespace i18nhdr

int I18nDivideOutboundHeader(MTAI18NSESSION* session, const char* text, char** out,
                             i32 column, i32 encode, i32 fold) {
  HDRWRITER w = Unfolded(session, column, I18NWORDCONTEXT::Text);
  if (fold != 0) {
    w.foldColumn = session->headerFoldColumn;
    w.delimiter.assign(session->headerLineDelimiter,
                       ::strnlen(session->headerLineDelimiter,
                                 sizeof session->headerLineDelimiter));
  }
  const int rc = EncodeText(w, text, encode);
  return rc != MTAi18nE_Success ? rc : CopyOut(w.out, out);
}

int I18nEncodePhrase(MTAI18NSESSION* session, const char* text, char** out, i32 column,
                     i32 encode) {
  (void)column;  // a phrase is never folded here: its words are measured on their own
  std::string result;
  const int rc = EncodePhraseText(session, text, true, encode, &result);
  return rc != MTAi18nE_Success ? rc : CopyOut(result, out);
}

int MTAi18nProcOutboundHeader(MTAI18NSESSION* session, const char* text, char** out,
                              i32 column, i32 encode, i32 whole) {
  int rc = validateSessionHandle(session);
  if (rc != MTAi18nE_Success) return rc;
  if (out == nullptr || text == nullptr) {
    I18nTraceError(session, MTAi18nE_InvArgument, "MTAi18nProcOutboundHeader", __LINE__);
    return MTAi18nE_InvArgument;
  }
  *out = nullptr;
  const char* step = "I18nDivideOutboundHeader";
  try {
    if (whole == MTAI18N_HEADER_COMMENTS) {
      step = "encodeCommentPhraseOnly";
      rc = encodeCommentPhraseOnly(session, text, out, column, encode);
    } else if (whole == MTAI18N_HEADER_PHRASE) {
      step = "I18nEncodePhrase";
      rc = I18nEncodePhrase(session, text, out, column, encode);
    } else {
      rc = I18nDivideOutboundHeader(session, text, out, column, encode, 1);
    }
  } catch (const std::bad_alloc&) {
    rc = MTAi18nE_NoMemory;
  }
  if (rc != MTAi18nE_Success) {
    MTAi18nFree(MTAI18N_TAG_HEADER, *out);
    *out = nullptr;
    I18nTraceError(session, rc, step, __LINE__);
  }
  return rc;
}
