// Text into rich text: the chunking the conversion engine takes (at most 15,360 bytes and 900
// lines, each chunk cut before a CR LF that is dropped), and the conversion of one chunk.
//
// ICTextToRichText is the one call into the engine's text conversion. Until the engine's
// inbound entries exist it writes the records itself with the rich-text library: one
// paragraph definition, and one paragraph with a text run per line, in QMCS.
#include <cstring>
#include <string>
#include <string_view>

#include "mta/ich/ich.h"
#include "platform/charset/charset.h"
#include "platform/richtext/richtext.h"

namespace {

constexpr u16 kBodyItemFlags = 2;
constexpr u32 kRunMax = 65000;  // bytes of one text run

bool IsAscii(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

bool IsUtf8(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || (n == 1 && c < 0xC2) || i + n >= length + (n == 0 ? 1 : 0)) {
      if (n != 0) return false;
    }
    for (std::size_t k = 1; k <= n; ++k)
      if (i + k >= length || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// The text in QMCS: control bytes but TAB become blanks (QMCS reads 0x01-0x1F as lead bytes).
std::string ToQmcs(const char* text, std::size_t length, const char* charset) {
  std::string in(text, length);
  for (char& c : in)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') c = ' ';
  if (IsAscii(in.data(), in.size())) return in;
  u16 set = CS_ISO_8859_1;
  if (charset == nullptr || CSSetByName(charset, &set) != NOERROR)
    set = IsUtf8(in.data(), in.size()) ? CS_UTF8 : CS_ISO_8859_1;
  std::string out;
  if (CSTranslateString(set, CS_QMCS, nullptr, in.data(), static_cast<u32>(in.size()), &out,
                        nullptr) != NOERROR) {
    for (char& c : in)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return in;
  }
  return out;
}

}  // namespace

QSTATUS ICTextToRichText(ICHSTATE* h, const char* text, std::size_t length, const char* charset,
                         std::string* records) {
  const std::string q = ToQmcs(text, length, charset);
  RTWRITER w;
  RTPARADEF def;
  def.id = 4;
  def.alignment = static_cast<u16>(h != nullptr && h->m.alignment != 0 ? RT_ALIGN_WIDE : RT_ALIGN_LEFT);
  def.left_margin = 0;
  RTWriteParaDef(&w, def);
  RTWriteParaDefRef(&w, 4);
  std::size_t at = 0;
  while (at <= q.size()) {
    std::size_t end = q.find("\r\n", at);
    if (end == std::string::npos) end = q.size();
    RTWriteParagraph(&w);
    for (std::size_t p = at; p < end; p += kRunMax) {
      const std::size_t n = end - p < kRunMax ? end - p : kRunMax;
      RTWriteText(&w, RT_FONT_PLAIN, q.data() + p, static_cast<u32>(n));
    }
    if (end >= q.size()) break;
    at = end + 2;
  }
  if (w.status != RT_OK) return static_cast<QSTATUS>(14301 + (w.status == RT_NO_MEMORY ? 23 : 0));
  records->assign(reinterpret_cast<const char*>(w.bytes.data()), w.bytes.size());
  return NOERROR;
}

QSTATUS ICCnvToRichText(ICHSTATE* h, QDBNote note, const char* text, std::size_t length,
                        const char* item, const char* charset) {
  const char* target = std::strcmp(item, "$AdditionalHeaders") == 0 ? "Body" : item;
  std::size_t at = 0;
  QSTATUS last = NOERROR;
  while (at < length) {
    std::size_t n = length - at < ICH_CHUNK_BYTES ? length - at : ICH_CHUNK_BYTES;
    std::size_t skip = 0;
    // Cut before the last CR LF of the chunk; the pair itself is not converted.
    const std::string_view chunk(text + at, n);
    const std::size_t last_crlf = chunk.rfind("\r\n");
    if (last_crlf != std::string_view::npos) {
      n = last_crlf;
      skip = 2;
    }
    // At most 900 lines: cut before the 900th CR LF.
    std::size_t pairs = 0;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      if (text[at + p] == '\r' && text[at + p + 1] == '\n' && ++pairs == ICH_CHUNK_LINES) {
        n = p;
        skip = 2;
        break;
      }
    }
    if (n > 0) {
      std::string records;
      last = ICTextToRichText(h, text + at, n, charset, &records);
      if (last != NOERROR) return last;
      last = QDBItemAppend(note, kBodyItemFlags, target, QDB_TYPE_RICHTEXT, records.data(),
                           static_cast<u32>(records.size()));
      if (last != NOERROR) return last;
    }
    at += n + skip;
  }
  return last;
}
