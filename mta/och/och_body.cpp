// The body of a note as plain text (OCRenderBodyText); the body entry OCConvertBody is the
// MIME side's (och_body_mime.cpp).
#include "mta/och/och.h"
#include "platform/charset/charset.h"
#include "platform/richtext/richtext.h"

namespace {

// Turns the Body item of a note into text whose line ends are all CRLF. OCRenderBodyText locks the
// item's value, sends rich text through rich_text and plain text straight to append_lines, then
// unlocks it and settles the final line end. A missing item or one of another type leaves the text
// empty and still counts as success.
constexpr const char* kCRLF = "\r\n";

// Line ends as CRLF: a lone LF or CR, and a NUL (a rich-text line break), each make one.
void append_lines(std::string* out, const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\r') {
      // The LF of a CR LF pair is consumed with its CR, so "a\r\nb" gets one line end, while
      // "a\n\rb" gets two.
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
      // The break goes before each paragraph but the first: paragraphs "a", "b", "c" give
      // "a\r\nb\r\nc".
      if (paragraph) *out += kCRLF;
      paragraph = true;
    } else if (r.signature == RT_TEXT) {
      RTTEXT t{};
      if (RTGetText(r, &t) == RT_OK) append_lines(out, reinterpret_cast<const char*>(t.text), t.length);
    }
  }
  return NOERROR;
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
    // The value's first two bytes are not text; the rich-text branch passes them on to its reader.
    append_lines(text, reinterpret_cast<const char*>(p + 2), length - 2);
  }
  OSUnlockBlock(value);
  // With the OC_MSG_FAILURE bit an unreadable body fails this note and not the task.
  if (s != NOERROR) return static_cast<QSTATUS>(s | OC_MSG_FAILURE);
  if (!text->empty() && text->size() >= 2 && text->compare(text->size() - 2, 2, kCRLF) != 0) {
    *text += kCRLF;
  }
  return NOERROR;
}
