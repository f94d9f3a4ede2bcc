// Translation between any two sets through UTF-16 (CSTranslate, CSTranslateString).
//
// The source is decoded into one UTF-16 text in which every NUL and lone surrogate has
// become U+FFFD, so encoders only ever see well-formed text. QMCS <-> UTF-8 skips the UTF-16
// step. A loss is counted once: a U+FFFD that stands for undecodable source and that the
// target cannot carry either is not counted again.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/charset/charset.h"
#include "platform/charset/charset_icu.h"
#include "platform/charset/charset_internal.h"
#include "platform/charset/unicode_text.h"

namespace charset {

namespace {

std::size_t SourceLength(const CSSETINFO& set, const void* in, u32 in_len) {
  if (in_len != CS_NUL_TERMINATED) return in_len;
  if (set.terminator_size == 2) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    std::size_t n = 0;
    while (bytes[n] != 0 || bytes[n + 1] != 0) n += 2;
    return n;
  }
  return std::strlen(static_cast<const char*>(in));
}

// Replaces NULs and lone surrogates, counting them.
u32 Sanitize(std::u16string* text) {
  u32 losses = 0;
  for (std::size_t i = 0; i < text->size(); ++i) {
    const char16_t unit = (*text)[i];
    bool bad = unit == 0;
    if (IsHighSurrogate(unit)) {
      if (i + 1 < text->size() && IsLowSurrogate((*text)[i + 1])) {
        ++i;
        continue;
      }
      bad = true;
    } else if (IsLowSurrogate(unit)) {
      bad = true;
    }
    if (bad) {
      (*text)[i] = static_cast<char16_t>(kReplacement);
      ++losses;
    }
  }
  return losses;
}

QSTATUS Decode(const CSSETINFO& set, const char* in, std::size_t n, std::u16string* out,
              u32* losses) {
  u32 count = 0;
  switch (set.id) {
    case CS_QMCS: {
      QSTATUS status = QMCSToUTF16(in, static_cast<u32>(n), out, &count);
      if (status != NOERROR) return status;
      break;
    }
    case CS_UNICODE: {
      out->reserve(n / 2 + 1);
      for (std::size_t i = 0; i + 1 < n; i += 2) {
        out->push_back(static_cast<char16_t>(static_cast<unsigned char>(in[i]) |
                                             static_cast<unsigned char>(in[i + 1]) << 8));
      }
      if (n % 2 != 0) {  // half a unit at the end
        out->push_back(static_cast<char16_t>(kReplacement));
        ++count;
      }
      break;
    }
    case CS_UTF8: {
      const auto* p = reinterpret_cast<const unsigned char*>(in);
      out->reserve(n);
      for (std::size_t i = 0; i < n;) {
        bool bad = false;
        AppendUTF16(out, NextUTF8(p, n, &i, &bad));
        if (bad) ++count;
      }
      break;
    }
    default:
      if (QSTATUS status = IcuDecode(set.converter, in, n, out, &count); status != NOERROR) {
        return status;
      }
  }
  *losses = count + Sanitize(out);
  return NOERROR;
}

QSTATUS Encode(const CSSETINFO& set, QMCSScript script, const std::u16string& text,
              std::string* out, EncodeLosses* losses) {
  switch (set.id) {
    case CS_QMCS:
      return QMCSFromUTF16(text.data(), static_cast<u32>(text.size()), script, out, nullptr);
    case CS_UNICODE:
      out->reserve(text.size() * 2);
      for (char16_t unit : text) {
        out->push_back(static_cast<char>(unit & 0xFF));
        out->push_back(static_cast<char>(unit >> 8));
      }
      return NOERROR;
    case CS_UTF8: {
      out->reserve(text.size() * 3 / 2);
      for (std::size_t i = 0; i < text.size();) {
        bool bad = false;
        AppendUTF8(out, NextUTF16(text.data(), text.size(), &i, &bad));
      }
      return NOERROR;
    }
    default:
      return IcuEncode(set.converter, text.data(), text.size(), out, losses);
  }
}

// ICU sets: the source index at which each character starts is found by encoding again with
// offsets, as far as the limit; the prefix up to such a start is then encoded on its own, so
// that a stateful set's closing shift is part of it and it decodes by itself.
std::string IcuPrefix(const CSSETINFO& set, const std::u16string& pivot, std::size_t limit) {
  std::string encoded;
  std::vector<long long> offsets;
  EncodeLosses ignored;
  if (IcuEncode(set.converter, pivot.data(), pivot.size(), &encoded, &ignored, &offsets, limit) !=
      NOERROR) {
    return {};
  }
  std::vector<std::size_t> starts;  // source indexes, ascending
  for (std::size_t k = 1; k < offsets.size() && k <= limit; ++k) {
    // UTF-7 writes the halves of a surrogate pair as two units: never cut between them.
    if (offsets[k] >= 0 && offsets[k] != offsets[k - 1] && !IsLowSurrogate(pivot[offsets[k]])) {
      starts.push_back(static_cast<std::size_t>(offsets[k]));
    }
  }
  // The closing bytes are few: a handful of tries from the longest prefix down suffice.
  constexpr int kMaxTries = 16;
  for (int tries = 0; tries < kMaxTries && !starts.empty(); ++tries) {
    std::string prefix;
    if (IcuEncode(set.converter, pivot.data(), starts.back(), &prefix, &ignored) != NOERROR) {
      return {};
    }
    if (prefix.size() <= limit) return prefix;
    starts.pop_back();
  }
  return {};
}

// The longest prefix of the translation, at most limit bytes (limit < result.size()), that
// ends between characters and is complete in itself.
std::string Prefix(const CSSETINFO& set, const std::string& result, const std::u16string& pivot,
                   std::size_t limit) {
  std::size_t cut = 0;
  switch (set.id) {
    case CS_QMCS:
      for (u32 step; (step = QMCSNextChar(result.data(), static_cast<u32>(result.size()),
                                            static_cast<u32>(cut))) != 0 &&
                       cut + step <= limit;) {
        cut += step;
      }
      break;
    case CS_UNICODE:
      cut = limit & ~std::size_t{1};
      if (cut >= 2) {
        const unsigned low = static_cast<unsigned char>(result[cut - 2]);
        const unsigned high = static_cast<unsigned char>(result[cut - 1]);
        if (IsHighSurrogate(static_cast<char16_t>(low | high << 8))) cut -= 2;
      }
      break;
    case CS_UTF8:
      cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
      break;
    default:
      return IcuPrefix(set, pivot, limit);
  }
  return result.substr(0, cut);
}

// Sets whose bytes 0x20-0x7E, TAB, CR and LF are those ASCII characters, one byte each, with
// no shift states or escapes: text of those bytes alone is the same bytes in any two of them
// (QMCS among them).
bool KeepsAscii(u16 id) { return CSKeepsAscii(id); }

bool PlainAsciiUnit(unsigned c) { return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\r' || c == '\n'; }

// Blocks of 64 bytes are judged whole, without a branch per byte, so that the compiler widens
// the loop: a mail body of ASCII is looked at many bytes a step.
bool PlainAscii(const char* text, std::size_t n) {
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned bad = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      bad |= static_cast<unsigned>(static_cast<unsigned char>(c - 0x20) > 0x5E) &
             static_cast<unsigned>(c != '\t') & static_cast<unsigned>(c != '\r') &
             static_cast<unsigned>(c != '\n');
    }
    if (bad != 0) return false;
  }
  for (; i < n; ++i) {
    if (!PlainAsciiUnit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Plain ASCII between a set that keeps it and UTF-16LE is a widening or narrowing of every
// unit. False when the text is not plain ASCII.
bool AsciiWidened(const char* text, std::size_t n, std::string* out) {
  if (!PlainAscii(text, n)) return false;
  out->resize(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    (*out)[2 * i] = text[i];
    (*out)[2 * i + 1] = 0;
  }
  return true;
}

bool AsciiNarrowed(const char* text, std::size_t n, std::string* out) {
  if (n % 2 != 0) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    if (text[i + 1] != 0 || !PlainAsciiUnit(static_cast<unsigned char>(text[i]))) return false;
  }
  out->resize(n / 2);
  for (std::size_t i = 0; i < n; i += 2) (*out)[i / 2] = text[i];
  return true;
}

}  // namespace

QSTATUS TranslateAll(const CSSETINFO& from, const CSSETINFO& to, QMCSScript script,
                    const void* in, u32 in_len, std::string* out, u32* losses,
                    std::u16string* pivot) {
  const std::size_t n = in == nullptr ? 0 : SourceLength(from, in, in_len);
  const char* text = in != nullptr ? static_cast<const char*>(in) : "";
  out->clear();
  pivot->clear();
  if (from.script != QMCSScript::Default) script = from.script;
  // Most mail text is plain ASCII: its bytes are kept, without the round trip through UTF-16.
  if (KeepsAscii(from.id) && KeepsAscii(to.id) && PlainAscii(text, n)) {
    out->assign(text, n);
    pivot->assign(text, text + n);  // for a cut of the result
    *losses = 0;
    return NOERROR;
  }
  if (KeepsAscii(from.id) && to.id == CS_UNICODE && AsciiWidened(text, n, out)) {
    pivot->assign(text, text + n);
    *losses = 0;
    return NOERROR;
  }
  if (from.id == CS_UNICODE && KeepsAscii(to.id) && AsciiNarrowed(text, n, out)) {
    pivot->assign(out->begin(), out->end());
    *losses = 0;
    return NOERROR;
  }
  if (from.id == CS_QMCS && to.id == CS_UTF8) {
    return QMCSToUTF8(text, static_cast<u32>(n), out, losses);
  }
  if (from.id == CS_UTF8 && to.id == CS_QMCS) {
    return QMCSFromUTF8(text, static_cast<u32>(n), script, out, losses);
  }
  u32 decode_losses = 0;
  if (QSTATUS status = Decode(from, text, n, pivot, &decode_losses); status != NOERROR) {
    return status;
  }
  EncodeLosses encode_losses;
  if (QSTATUS status = Encode(to, script, *pivot, out, &encode_losses); status != NOERROR) {
    return status;
  }
  *losses = decode_losses + encode_losses.all -
            std::min(encode_losses.replacement, decode_losses);
  return NOERROR;
}

QSTATUS ResolveSets(u16 from_set, u16 to_set, const char* locale, const CSSETINFO** from,
                   const CSSETINFO** to, QMCSScript* script) {
  *from = CSFindSet(from_set);
  *to = CSFindSet(to_set);
  if (*from == nullptr || *to == nullptr) return ERR_CHARSET_UNKNOWN;
  if (!ValidLocale(locale)) return ERR_CHARSET_BAD_LOCALE;
  *script = QMCSScriptForLocale(locale);
  return NOERROR;
}

QSTATUS TranslateInto(const CSSETINFO& from, const CSSETINFO& to, QMCSScript script,
                     const void* in, u32 in_len, void* out, u32 out_size,
                     CSTRANSLATION* retinfo) {
  *retinfo = {};
  // Plain ASCII between sets that keep it, when it fits: straight into the caller's buffer,
  // without the strings of the general path (a body of mail text is copied once, not four
  // times).
  if (in != nullptr && out != nullptr && KeepsAscii(from.id) && KeepsAscii(to.id)) {
    const std::size_t n = SourceLength(from, in, in_len);
    const std::size_t terminator = to.terminator_size;
    const auto* text = static_cast<const char*>(in);
    if (n + terminator <= out_size && n + terminator <= 0xFFFFFFFFu && PlainAscii(text, n)) {
      auto* bytes = static_cast<char*>(out);
      std::memmove(bytes, text, n);  // a caller may translate in place
      std::memset(bytes + n, 0, terminator);
      retinfo->needed = static_cast<u32>(n + terminator);
      retinfo->written = static_cast<u32>(n);
      return NOERROR;
    }
  }
  std::string result;
  std::u16string pivot;
  u32 losses = 0;
  if (QSTATUS status = TranslateAll(from, to, script, in, in_len, &result, &losses, &pivot);
      status != NOERROR) {
    return status;
  }
  const std::size_t terminator = to.terminator_size;
  retinfo->losses = losses;
  if (losses != 0) retinfo->flags |= CS_TRANSLATE_SUBSTITUTED;
  const std::size_t needed = result.size() + terminator;
  retinfo->needed = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(needed);
  if (needed > out_size) {
    retinfo->flags |= CS_TRANSLATE_INCOMPLETE;
    result = out_size >= terminator ? Prefix(to, result, pivot, out_size - terminator) : "";
  }
  const std::size_t length = result.size();
  if (out_size >= terminator) {
    auto* bytes = static_cast<char*>(out);
    std::memcpy(bytes, result.data(), length);
    std::memset(bytes + length, 0, terminator);
  }
  retinfo->written = static_cast<u32>(length);
  return NOERROR;
}

}  // namespace charset

bool CSKeepsAscii(u16 id) {
  return id == CS_QMCS || id == CS_US_ASCII || (id >= CS_ISO_8859_1 && id <= CS_ISO_8859_15) ||
         (id >= CS_WINDOWS_1250 && id <= CS_WINDOWS_1258) || id == CS_UTF8 || id == CS_KOI8_R;
}

QSTATUS CSTranslate(u16 from_set, u16 to_set, const char* locale, const void* in, u32 in_len,
                   void* out, u32 out_size, CSTRANSLATION* retinfo) {
  if (retinfo == nullptr || (in == nullptr && in_len != 0) || (out == nullptr && out_size != 0)) {
    return ERR_BAD_ARGUMENT;
  }
  const CSSETINFO* from = nullptr;
  const CSSETINFO* to = nullptr;
  QMCSScript script = QMCSScript::Default;
  if (QSTATUS status = charset::ResolveSets(from_set, to_set, locale, &from, &to, &script);
      status != NOERROR) {
    return status;
  }
  try {
    return charset::TranslateInto(*from, *to, script, in, in_len, out, out_size, retinfo);
  } catch (const std::bad_alloc&) {
    return ERR_NO_MEMORY;
  }
}

QSTATUS CSTranslateString(u16 from_set, u16 to_set, const char* locale, const void* in,
                         u32 in_len, std::string* retout, u32* retlosses) {
  if (retout == nullptr || (in == nullptr && in_len != 0)) return ERR_BAD_ARGUMENT;
  const CSSETINFO* from = nullptr;
  const CSSETINFO* to = nullptr;
  QMCSScript script = QMCSScript::Default;
  if (QSTATUS status = charset::ResolveSets(from_set, to_set, locale, &from, &to, &script);
      status != NOERROR) {
    return status;
  }
  try {
    std::u16string pivot;
    u32 losses = 0;
    QSTATUS status = charset::TranslateAll(*from, *to, script, in, in_len, retout, &losses, &pivot);
    if (status != NOERROR) retout->clear();
    if (retlosses != nullptr) *retlosses = status == NOERROR ? losses : 0;
    return status;
  } catch (const std::bad_alloc&) {
    retout->clear();
    return ERR_NO_MEMORY;
  }
}
