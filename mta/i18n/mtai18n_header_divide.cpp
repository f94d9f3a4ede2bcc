// Outbound header text: division into charset fragments by the loaded languages, and the
// encoding and folding of each fragment into plain text or RFC 1522 encoded words.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "mta/i18n/mtai18n_header_internal.h"
#include "platform/charset/qmcs.h"

namespace i18nhdr {

namespace {

// The group a QMCS character belongs to: its lead byte, or one group for the 8-bit
// repertoire of single bytes.
int GroupOf(const std::string& text, std::size_t pos, std::size_t length) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (length == 1 && c >= 0x80) return 0x80;
  return c;
}

// An unclaimed run: one character and those after it of the same group.
std::size_t UnclaimedLength(const std::string& text, std::size_t pos) {
  const auto size = static_cast<u32>(text.size());
  u32 step = QMCSNextChar(text.data(), size, static_cast<u32>(pos));
  if (step == 0) return 1;
  const int group = GroupOf(text, pos, step);
  std::size_t end = pos + step;
  while (end < text.size()) {
    step = QMCSNextChar(text.data(), size, static_cast<u32>(end));
    if (step == 0 || GroupOf(text, end, step) != group) break;
    end += step;
  }
  return end - pos;
}

bool IsControl(const std::string& text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  return (c < 0x20 || c == 0x7F) &&
         QMCSNextChar(text.data(), static_cast<u32>(text.size()), static_cast<u32>(pos)) <= 1;
}

// A line break or other control character no language claims must not reach the header
// raw; a run of them becomes one blank.
std::size_t ControlLength(const std::string& text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && IsControl(text, end)) ++end;
  return end - pos;
}

bool Claims(const MTAI18NLANGDESC& desc) {
  return (desc.kind == MTAI18N_KIND_RESIDENT || desc.kind == MTAI18N_KIND_LIBRARY) &&
         desc.scanFragment != nullptr;
}

// Bytes of text that end on a character boundary, at most n but at least one character, so
// that every piece makes progress and no piece splits a character.
std::size_t WholeCharacters(const char* text, std::size_t available, std::size_t n) {
  std::size_t pos = 0;
  while (pos < available) {
    const u32 step = QMCSNextChar(text, static_cast<u32>(available), static_cast<u32>(pos));
    if (step == 0) break;
    if (pos + step > n) {
      if (pos == 0) pos = step;
      break;
    }
    pos += step;
  }
  return pos == 0 ? std::min<std::size_t>(1, available) : pos;
}

// The measure of a language without an encodedLength slot (an info-file language): the
// built-in language's rules with the fragment's own charset name.
i32 DefaultMeasure(const MTAI18NCHARSET& charset, i32 column, i32 fold, const char* text,
                    i32 force) {
  const i32 room = fold - column;
  const auto length = static_cast<i32>(std::strlen(text));
  const auto nameLength = static_cast<i32>(::strnlen(charset.name, sizeof charset.name));
  switch (charset.headerEncoding) {
    case MTAI18N_HEADER_NONE: {
      if (room >= length) return length;
      for (i32 i = std::max<i32>(room, 0) - 1; i > 0; --i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && (std::isspace(c) || std::ispunct(c))) return i;
      }
      return force != 0 ? room - 1 : 0;
    }
    case MTAI18N_HEADER_B: {
      const i32 n = (3 * room) / 4 - nameLength - 7;
      return n <= 0 ? 1 : std::min(n, length);
    }
    case MTAI18N_HEADER_Q: {
      const i32 n = room - nameLength - 7;
      return n <= 0 ? 1 : std::min(n, length);
    }
    default:
      return 0;
  }
}

int Measure(HDRWRITER& w, const HDRFRAGMENT& f, const char* rest, i32 column, i32 force,
            i32* count) {
  *count = 0;
  MTAI18NSESSION* s = w.session;
  if (f.languageIndex >= 0 && f.languageIndex < s->languageCount) {
    const MTAI18NLANGDESC& desc = s->languages[f.languageIndex].desc;
    if ((desc.kind == MTAI18N_KIND_RESIDENT || desc.kind == MTAI18N_KIND_LIBRARY) &&
        desc.encodedLength != nullptr)
      return desc.encodedLength(desc.context, f.languageIndex, &f.charset, column, w.foldColumn,
                                rest, count, force);
  }
  *count = DefaultMeasure(f.charset, column, w.foldColumn, rest, force);
  return MTAi18nE_Success;
}

bool HasShiftSequence(const std::string& net) { return net.find('\x1B') != std::string::npos; }

// One piece of a fragment in its charset and header encoding; *encoded tells whether it
// became an encoded word.
int ConvertPiece(HDRWRITER& w, const HDRFRAGMENT& f, const char* bytes, std::size_t n,
                 std::string* piece, bool* encoded) {
  i32 encoding = f.charset.headerEncoding;
  if (encoding < MTAI18N_HEADER_NONE || encoding > MTAI18N_HEADER_Q) return MTAi18nE_Internal;
  const std::string input(bytes, n);
  char* converted = nullptr;
  i32 convertedLength = 0;
  const int rc = I18nConvertQMCSToNet(w.session, &f.charset, input.c_str(),
                                      static_cast<i32>(n), &converted, &convertedLength);
  if (rc != MTAi18nE_Success) {
    MTAi18nFree(MTAI18N_TAG_HEADER, converted);
    return rc;
  }
  const std::string net(converted == nullptr ? "" : converted,
                        converted == nullptr ? 0 : std::max<i32>(convertedLength, 0));
  MTAi18nFree(MTAI18N_TAG_HEADER, converted);
  piece->clear();
  // The escapes of a stateful charset (ISO-2022-JP) are control bytes, which a header must
  // not carry raw: such text is written as a B word even when no encoding is asked for.
  if (encoding == MTAI18N_HEADER_NONE && HasShiftSequence(net)) encoding = MTAI18N_HEADER_B;
  *encoded = encoding != MTAI18N_HEADER_NONE;
  if (encoding == MTAI18N_HEADER_NONE) {
    piece->assign(net);
    BlankControls(piece);
    return MTAi18nE_Success;
  }
  const char* name = f.charset.name;
  piece->append("=?").append(name, ::strnlen(name, sizeof f.charset.name));
  if (encoding == MTAI18N_HEADER_B) {
    piece->append("?B?");
    I18nHeaderBase64(net.data(), net.size(), piece);
  } else {
    piece->append("?Q?");
    I18nHeaderQuotedPrintable(net.data(), net.size(), w.context, piece);
  }
  piece->append("?=");
  return MTAi18nE_Success;
}

void NewLine(HDRWRITER& w) {
  w.out.append(w.delimiter);
  w.column = w.resetColumn;
}

}  // namespace

void BlankControls(std::string* text) {
  std::string out;
  out.reserve(text->size());
  for (std::size_t i = 0; i < text->size(); ++i) {
    const auto c = static_cast<unsigned char>((*text)[i]);
    if (c == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') ++i;
    out.push_back((c < 0x20 && c != '\t') || c == 0x7F ? ' ' : static_cast<char>(c));
  }
  text->swap(out);
}

int CopyOut(const std::string& text, char** out) {
  char* block = static_cast<char*>(MTAi18nMalloc(MTAI18N_TAG_HEADER, text.size() + 1));
  if (block == nullptr) return MTAi18nE_NoMemory;
  std::memcpy(block, text.c_str(), text.size() + 1);
  *out = block;
  return MTAi18nE_Success;
}

int Divide(MTAI18NSESSION* session, const std::string& text, i32 encode,
           std::vector<HDRFRAGMENT>* fragments) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    HDRFRAGMENT taken{};
    bool claimed = false;
    for (i32 i = 0; i < session->languageCount && !claimed; ++i) {
      const MTAI18NLANGSLOT& slot = session->languages[i];
      if (slot.desc.kind == MTAI18N_KIND_LIF) {
        if (i != 0) continue;
        taken.charset = slot.lif.charset;
        taken.languageIndex = -1;
        taken.length = text.size() - pos;
        claimed = true;
        break;
      }
      if (slot.desc.kind != MTAI18N_KIND_RESIDENT && slot.desc.kind != MTAI18N_KIND_LIBRARY)
        return MTAi18nE_Internal;
      if (!Claims(slot.desc)) continue;
      MTAI18NFRAGMENT f{};
      const char* cursor = text.c_str() + pos;
      const int rc = slot.desc.scanFragment(slot.desc.context, &cursor, &f);
      if (rc == MTAi18nE_Undetermined) continue;
      if (rc != MTAi18nE_Success) return rc;
      const std::size_t rest = text.size() - pos;
      taken.charset = f.charset;
      taken.languageIndex = i;
      taken.length = f.length <= 0 ? rest : std::min<std::size_t>(f.length, rest);
      I18nMapFragmentCharset(session, &taken.charset);
      claimed = true;
    }
    if (!claimed) {
      I18nUnknownCharset(&taken.charset);
      taken.languageIndex = -1;
      taken.length = ControlLength(text, pos);
      taken.control = taken.length > 0;
      if (!taken.control) {
        taken.length = UnclaimedLength(text, pos);
        taken.unknown = true;
      }
    }
    if (encode == 0) {
      taken.charset.bodyEncoding = MTAI18N_BODY_NONE;
      taken.charset.headerEncoding = MTAI18N_HEADER_NONE;
    }
    taken.offset = pos;
    pos += taken.length;
    fragments->push_back(taken);
  }
  return MTAi18nE_Success;
}

int EncodeFragment(HDRWRITER& w, const std::string& text, const HDRFRAGMENT& f) {
  const auto literal = static_cast<i32>(std::strlen(kUnknownChars));
  if (f.control) {
    w.out.push_back(' ');
    ++w.column;
    return MTAi18nE_Success;
  }
  if (f.unknown) {
    if (w.foldColumn - w.column < literal) NewLine(w);
    w.out.append(kUnknownChars);
    w.column += literal;
    if (w.column > w.foldColumn) NewLine(w);
    return MTAi18nE_Success;
  }
  // The measuring slot sees the fragment's own remaining text, terminated.
  const std::string own = text.substr(f.offset, f.length);
  std::size_t done = 0;
  while (done < own.size()) {
    const char* rest = own.c_str() + done;
    const std::size_t left = own.size() - done;
    i32 n = 0;
    int rc = Measure(w, f, rest, w.column, 0, &n);
    if (rc == MTAi18nE_Success && n <= 0) {
      rc = Measure(w, f, rest, w.resetColumn, 0, &n);
      if (rc == MTAi18nE_Success && n > 0) NewLine(w);
      else if (rc == MTAi18nE_Success) rc = Measure(w, f, rest, w.column, 1, &n);
    }
    if (rc != MTAi18nE_Success) return rc;
    std::size_t take =
        WholeCharacters(rest, left, std::clamp<std::size_t>(n <= 0 ? 1 : n, 1, left));
    std::string piece;
    bool encoded = false;
    rc = ConvertPiece(w, f, rest, take, &piece, &encoded);
    // A language's measure may not count what encoding adds (Q's "=XX", shift sequences):
    // an encoded word that would run past the fold column gives back characters while it
    // holds more than one.
    while (rc == MTAi18nE_Success && encoded &&
           w.column + static_cast<i32>(piece.size()) > w.foldColumn) {
      const std::size_t shorter = WholeCharacters(rest, left, take - 1);
      if (shorter >= take) break;
      take = shorter;
      rc = ConvertPiece(w, f, rest, take, &piece, &encoded);
    }
    if (rc != MTAi18nE_Success) return rc;
    // A measure never answers less than one character, so a word begun late in a line can
    // still run past the fold column: it begins the next line instead.
    if (encoded && w.column + static_cast<i32>(piece.size()) > w.foldColumn &&
        w.column > w.resetColumn && !w.delimiter.empty()) {
      NewLine(w);
      continue;
    }
    w.out.append(piece);
    w.column += static_cast<i32>(piece.size());
    done += take;
    if (done < own.size()) NewLine(w);
  }
  return MTAi18nE_Success;
}

}  // namespace i18nhdr
