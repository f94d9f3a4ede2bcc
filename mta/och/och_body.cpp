// The body of a note: OCConvertBody is the one entry the pipeline calls. Until the MIME writer
// (forms, parts, attachments, encoders) takes its place, a body is its Body item's text as one
// text/plain part.
#include "mta/och/och.h"
#include "platform/charset/charset.h"
#include "platform/richtext/richtext.h"

namespace {

constexpr const char* kCRLF = "\r\n";

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Line ends as CRLF: a lone LF or CR, and a NUL (a rich-text line break), each make one.
void append_lines(std::string* out, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\r') {
      if (i + 1 < n && p[i + 1] == '\n') ++i;
      *out += kCRLF;
    } else if (c == '\n' || c == '\0') {
      *out += kCRLF;
    } else {
      *out += c;
    }
  }
}

QSTATUS rich_text(const u8* value, u32 length, std::string* out) {
  RTREADER reader;
  if (RTReaderInit(&reader, value, length, RT_READ_ITEM_VALUE) != RT_OK) return ERR_OC_ITEM_TYPE;
  bool paragraph = false;
  for (;;) {
    RTRECORD r{};
    bool end = false;
    if (RTReadRecord(&reader, &r, &end) != RT_OK) return ERR_OC_ITEM_TYPE;
    if (end) break;
    if (r.signature == RT_PARAGRAPH) {
      if (paragraph) *out += kCRLF;
      paragraph = true;
    } else if (r.signature == RT_TEXT) {
      RTTEXT t{};
      if (RTGetText(r, &t) == RT_OK) append_lines(out, reinterpret_cast<const char*>(t.text), t.length);
    }
  }
  return NOERROR;
}

std::string base64_lines(const std::string& in) {
  static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const u32 a = static_cast<u8>(in[i]);
    const u32 b = i + 1 < in.size() ? static_cast<u8>(in[i + 1]) : 0;
    const u32 c = i + 2 < in.size() ? static_cast<u8>(in[i + 2]) : 0;
    const u32 v = a << 16 | b << 8 | c;
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < in.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
    column += 4;
    if (column == 76) {
      out += kCRLF;
      column = 0;
    }
  }
  out += kCRLF;
  return out;
}

}  // namespace

QSTATUS OCRenderBodyText(OCTaskState*, QDBNote note, std::string* text) {
  text->clear();
  u16 type = 0;
  QDBItemBlock value{};
  u32 length = 0;
  if (QDBItemInfo(note, "Body", nullptr, &type, &value, &length) != NOERROR) return NOERROR;
  const auto* p = static_cast<const u8*>(OSLockBlock(value));
  if (p == nullptr || length < 2) return NOERROR;
  QSTATUS s = NOERROR;
  if (type == QDB_TYPE_RICHTEXT) {
    s = rich_text(p, length, text);
  } else if (type == QDB_TYPE_TEXT) {
    append_lines(text, reinterpret_cast<const char*>(p + 2), length - 2);
  }
  OSUnlockBlock(value);
  if (s != NOERROR) return static_cast<QSTATUS>(s | OC_MSG_FAILURE);
  if (!text->empty() && text->size() >= 2 && text->compare(text->size() - 2, 2, kCRLF) != 0) {
    *text += kCRLF;
  }
  return NOERROR;
}

QSTATUS OCConvertBody(OCTaskState* ts, QDBNote note, OCUniqueMsg* target) {
  std::string text;
  QSTATUS s = OCRenderBodyText(ts, note, &text);
  if (s != NOERROR || text.empty()) return s;  // no body: no body stream
  std::string body;
  const bool ascii = is_ascii(text);
  std::string net = text;
  if (!ascii) {
    net.clear();
    if (CSTranslateString(CS_QMCS, CS_UTF8, nullptr, text.data(), static_cast<u32>(text.size()),
                          &net, nullptr) != NOERROR) {
      return static_cast<QSTATUS>(ERR_OC_FILE_SYSTEM | OC_MSG_FAILURE);
    }
  }
  if (ts->switches.mime != 0) {
    body = "Mime-Version: 1.0\r\nContent-type: text/plain";
    if (ts->i18n != nullptr) body += ascii ? "; charset=US-ASCII" : "; charset=UTF-8";
    body += "\r\nContent-Disposition: inline\r\n";
    if (!ascii) body += "Content-transfer-encoding: base64\r\n";
    body += kCRLF;
    body += ascii ? net + kCRLF : base64_lines(net);
    body += kCRLF;
  } else {
    body = net + kCRLF;
  }
  return OCWQOutbAppendSMTPBody(ts, target, body.data(), static_cast<u32>(body.size()));
}
