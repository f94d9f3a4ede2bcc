// The records CompoundText writes for a plain text item: a paragraph at every LF (a CR just
// before it dropped), each non-empty line one plain run; with leading, a paragraph first.
#pragma once

#include <string>
#include <vector>

#include "platform/richtext/richtext.h"

inline std::vector<u8> PlainTextRecords(const std::string& text, bool leading) {
  RTWRITER w;
  if (leading) RTWriteParagraph(&w);
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string::npos ? text.size() : lf;
    const std::size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
    if (!first) RTWriteParagraph(&w);
    if (stop > at) RTWriteText(&w, RT_FONT_PLAIN, text.data() + at, static_cast<u32>(stop - at));
    if (lf == std::string::npos) break;
    at = end + 1;
  }
  return w.bytes;
}
