/*
 * Turns one item of an open directory document into one field of the configuration record. The
 * caller puts the field description, the two notes and the record into an MTACFREADCTX, and
 * MTACFReadField chooses the reader the field names. The reader takes the note from the field's
 * document number, checks the value and writes it at the field's byte offset. A refusal returns
 * before anything is written, so the earlier value stays. Nothing is kept between calls.
 */
#include "mta/runtime/mtacfread.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"
#include "platform/db/item.h"
#include "platform/strings/strings.h"

namespace {

// Also the common check of the readers: an incomplete context or an unknown document number gives
// QDB_NONE, on which each reader returns 0.
QDBNote document(const MTACFREADCTX* rc) {
  if (rc == nullptr || rc->field == nullptr || rc->record == nullptr) return QDB_NONE;
  switch (rc->field->document) {
    case MTACF_DOC_SERVER:
      return rc->server_record;
    case MTACF_DOC_GLOBAL_DOMAIN:
      return rc->global_domain;
    default:
      return QDB_NONE;
  }
}

u8* destination(const MTACFREADCTX* rc) {
  return reinterpret_cast<u8*>(rc->record) + rc->field->offset;
}

// The item's text, bounded to 256 characters; empty when absent or not text.
std::string read_text(QDBNote note, const char* item) {
  char buf[MTACF_TEXT_BUFSIZE];
  u32 len = 0;
  if (QDBItemGetText(note, item, buf, sizeof buf, &len) != NOERROR) return {};
  return std::string(buf, len);
}

void store_long(const MTACFREADCTX* rc, i32 value) {
  std::memcpy(destination(rc), &value, sizeof value);  // fields are not aligned
}

}  // namespace

// Stores a text with its terminator, or a single character without one when the limit is 1. An
// empty text is refused, so it cannot clear a field.
int MTACFGetText(const MTACFREADCTX* rc) {
  QDBNote note = document(rc);
  if (note == QDB_NONE) return 0;
  const MTACFFIELD* f = rc->field;
  std::string text = read_text(note, f->item);
  if (text.empty()) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetText(): ERROR: The value for text item \"%s\" is not set in N&A Book.\n",
                  f->item);
    return 0;
  }
  // A text must also fit its field with its terminator (the one-character field excepted).
  bool too_long = f->limit != 1 && ((f->limit > 0 && text.size() > f->limit) ||
                                    text.size() + 1 > f->size);
  if (too_long) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetText(): ERROR: The Value exceeds the Maximum length of text item \"%s\".\n",
                  f->item);
    return 0;
  }
  u8* dst = destination(rc);
  if (f->limit == 1) {
    dst[0] = static_cast<u8>(text[0]);
  } else {
    std::memcpy(dst, text.c_str(), text.size() + 1);
  }
  return 1;
}

// Stores the leading digits of a text as a number: "12abc" gives 12, and a text that starts with
// another character gives 0.
int MTACFGetKeyword(const MTACFREADCTX* rc) {
  QDBNote note = document(rc);
  if (note == QDB_NONE) return 0;
  std::string text = read_text(note, rc->field->item);
  if (text.empty()) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetKeyword: ERROR: The value of the text item \"%s\" is not set in the N&A Book.",
                  rc->field->item);
    return 0;
  }
  long value = 0;
  for (char c : text) {
    // The limit is tested before the next digit is added. The largest value that passes is
    // 134217727, which becomes at most 1342177279 and still fits an i32.
    if (c < '0' || c > '9' || value > 0x7FFFFFF) break;
    value = value * 10 + (c - '0');
  }
  store_long(rc, static_cast<i32>(value));
  return 1;
}

// An item that cannot be read as a number counts as 0 and is stored. Negative values and values
// above the limit are refused, and a limit of 0 means no upper bound.
int MTACFGetInt(const MTACFREADCTX* rc) {
  QDBNote note = document(rc);
  if (note == QDB_NONE) return 0;
  const MTACFFIELD* f = rc->field;
  i32 value = 0;
  if (QDBItemGetLong(note, f->item, &value) != NOERROR) value = 0;
  if (value < 0) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetInt(): ERROR: The value of the NUMERIC item \"%s\"  is negative.\n",
                  f->item);
    return 0;
  }
  if (f->limit != 0 && static_cast<u32>(value) > f->limit) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetInt(): ERROR: The Value exceeds the limit of \"%s\" field\n", f->item);
    return 0;
  }
  store_long(rc, value);
  return 1;
}

// Translates a word into the number at the same position in the field's keyword list, ignoring
// letter case. With "A*B*C", the text "c" is word 2 and stores values[2].
int MTACFGetNum(const MTACFREADCTX* rc) {
  QDBNote note = document(rc);
  if (note == QDB_NONE || rc->field->keywords == nullptr) return 0;
  const MTACFFIELD* f = rc->field;
  std::string text = read_text(note, f->item);
  if (text.empty()) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetNum(): ERROR: The value of the text item \"%s\" isnot set in the N&A Book.\n",
                  f->item);
    return 0;
  }
  char list[2049];
  u16 n = OSLoadString(MTAProgramModule(), f->keywords->string_id, list, sizeof list);
  std::string keywords(list, n);
  if (keywords.find('*') == std::string::npos) {
    SMLSTraceText(MTACF_TRACE, NULLTASKCONTEXT,
                  "MTACFGetNum(): ERROR: The string separator in the following         resource string is missing: %s\n",
                  keywords);
    return 0;
  }
  std::vector<std::string> words;
  std::size_t start = 0;
  while (words.size() < 12 && start <= keywords.size()) {
    std::size_t star = keywords.find('*', start);
    if (star == std::string::npos) star = keywords.size();
    words.push_back(keywords.substr(start, star - start).substr(0, 256));
    start = star + 1;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    // An empty word ends the list, so words behind it cannot match.
    if (words[i].empty()) break;
    if (strcasecmp(words[i].c_str(), text.c_str()) == 0) {
      // The resource string may hold more words than the list has values, and a word without a
      // value is refused.
      if (i >= f->keywords->count) return 0;
      store_long(rc, f->keywords->values[i]);
      return 1;
    }
  }
  return 0;
}

int MTACFGetTime(const MTACFREADCTX* rc) {
  QDBNote note = document(rc);
  if (note == QDB_NONE) return 0;
  TIMEDATE td{};
  if (QDBItemGetTime(note, rc->field->item, &td) != NOERROR) return 0;
  std::memcpy(destination(rc), &td, sizeof td);
  return 1;
}

int MTACFReadField(const MTACFREADCTX* rc) {
  if (rc == nullptr || rc->field == nullptr) return 0;
  switch (rc->field->reader) {
    case MTACFREADER::Text:
      return MTACFGetText(rc);
    case MTACFREADER::Keyword:
      return MTACFGetKeyword(rc);
    case MTACFREADER::Integer:
      return MTACFGetInt(rc);
    case MTACFREADER::KeywordText:
      return MTACFGetNum(rc);
    case MTACFREADER::Time:
      return MTACFGetTime(rc);
  }
  return 0;
}
