// message/rfc822 and message/external-body: an embedded message shows its header section as
// a block of text and has its body converted like a message of its own; an external body
// becomes one URL line built from the part's parameters, bounded by the URL buffer.
#include <cstdio>
#include <cstring>

#include "mta/ch/ch.h"
#include "mta/ich/mime/ic_internal.h"

namespace {

// One row of a table that ICMakeURL runs through from the top. With parameter false, text is
// copied as it stands; with true, it names a part parameter whose value goes between prefix and
// suffix. missing is the status for an absent parameter, 0 meaning that the row is skipped along
// with its prefix and suffix. A null text ends the table.
struct URLENTRY {
  const char* text;
  bool parameter;
  std::string (*transform)(const std::string&);
  const char* prefix;
  const char* suffix;
  QSTATUS missing;
};

// The slash belongs to the row before it, so a missing directory leaves no empty path step: site h
// and name f give h/f after the scheme, and directory d makes it h/d/f.
const URLENTRY kFtp[] = {{"ftp://", false, nullptr, nullptr, nullptr, 0},
                         {"site", true, nullptr, nullptr, "/", IC_MP_NO_ATTRIBUTE},
                         {"directory", true, nullptr, nullptr, "/", 0},
                         {"name", true, nullptr, nullptr, nullptr, IC_MP_NO_ATTRIBUTE},
                         {nullptr, false, nullptr, nullptr, nullptr, 0}};
const URLENTRY kFile[] = {{"file://", false, nullptr, nullptr, nullptr, 0},
                          {"name", true, nullptr, nullptr, nullptr, IC_MP_NO_ATTRIBUTE},
                          {nullptr, false, nullptr, nullptr, nullptr, 0}};
const URLENTRY kMail[] = {{"mailto:", false, nullptr, nullptr, nullptr, 0},
                          {"server", true, nullptr, nullptr, nullptr, IC_MP_NO_ATTRIBUTE},
                          {"subject", true, ICURLEscape, "?subject=", nullptr, 0},
                          {nullptr, false, nullptr, nullptr, nullptr, 0}};
const URLENTRY kUrl[] = {{"url", true, ICURLStrip, nullptr, "/", IC_MP_NO_ATTRIBUTE},
                         {nullptr, false, nullptr, nullptr, nullptr, 0}};

// Returns a pointer into the record, valid while its parameter list stays unchanged. Of duplicate
// names the first one counts, and name must be given in lower case.
const std::string* ParamValFind(const MIMEINFO* mi, const char* name) {
  for (const MIMEPARAM& p : mi->pMParam)
    if (p.pAttrName == name) return &p.pAttrValue;  // names are kept in lower case
  return nullptr;
}

// Runs the reader to the next nonzero status, so 0 is not a possible result; at the normal end of
// a part callers get IC_END_OF_DATA, which counts as success.
QSTATUS ReadRest(ICMIMECTX* c) {
  for (;;) {
    u32 len = 0;
    const QSTATUS s = ICReadLine(c, &len);
    if (s != 0) return s;
  }
}

QSTATUS Msg822Begin(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  if (c->stack.empty()) return IC_INVALID_MIME;
  // Kind 2 decides where the embedded header's fields land: ICCheckMimeState puts them into entity
  // when the state is active and into part when it is not.
  c->stack.back().kind = 2;
  return ICSaveAttachPartInfo(c);
}

QSTATUS Msg822Headers(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  std::string buf;
  buf.reserve(4096);
  // A field folded over several lines must reach ICProcessPartHeader as one line. The flag is
  // cleared right after the loop, or the body would be read with it still set.
  c->flags |= IC_RD_UNFOLD;
  QSTATUS s = 0;
  for (;;) {
    u32 len = 0;
    s = ICReadLine(c, &len);
    if (s != 0 && s != IC_END_OF_DATA) break;
    if (s == IC_END_OF_DATA) len = 0;
    // Lines that no longer fit are left out; a later, shorter one may still fit.
    if (buf.size() + len + 2 <= IC_MSG822_HDR_SIZE) {
      buf.append(c->io.line.data(), len);
      buf.append("\r\n");
    }
    if (len == 0) break;
    // A broken MIME field is tolerated here as in any body part's header.
    const QSTATUS h = ICProcessPartHeader(c, c->io.line.data(), len);
    if (h != 0 && !ICIsMimeParseError(h)) {
      s = h;
      break;
    }
  }
  c->flags &= ~IC_RD_UNFOLD;
  QSTATUS w = 0;
  if (s == 0 || s == IC_END_OF_DATA) {
    w = ICEmitText(c, IC_TEXT_EMBEDDED, IC_FORMAT_PLAIN, buf.data(), static_cast<u32>(buf.size()),
                   "MESSAGE/RFC822 Headers", nullptr);
  }
  if (s != 0) return s;  // 14211: the embedded message has no body (data or part ended)
  return w;
}

QSTATUS Msg822Body(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  c->textAppend = false;
  if (!ICIsMimeContent(c, true)) {
    ICLog(c, 40, "Converting non-MIME message");
    return ICConvertRFC822Body(c);
  }
  const MIMEINFO* mi = ICCurMimeInfo(c);
  // In a state of kind 2 a MIME field such as Content-Type is not enough: without MIME-Version the
  // body is converted as plain RFC 822 text.
  if (mi == nullptr || (c->stack.back().kind != 1 && !mi->hasVersion)) return ICConvertRFC822Body(c);
  ICLog(c, 40, "Converting MIME message");
  if (c->stack.size() >= IC_MAX_MIME_DEPTH) {
    ICLog(c, 20, "MIME nesting too deep: embedded message shown as text");
    ++c->warnings;
    return ICConvertRFC822Body(c);
  }
  const QSTATUS s = ICPushMimeState(c, mi->iType);
  if (s != 0) return s;
  return ICConvertMIMEBody(c);
}

QSTATUS Msg822End(void* arg, i32*) {
  ICClearAttachPartInfo(static_cast<ICMIMECTX*>(arg));
  return 0;
}

const CHMsgStateStep kMsg822Steps[] = {
    {0, Msg822Begin}, {0, Msg822Headers}, {0, Msg822Body}, {0, Msg822End}, {-1, nullptr}};
const CHMsgStateDesc kMsg822Desc = {7, 1, 2, 3, nullptr, kMsg822Steps};

}  // namespace

// White space is dropped wherever it stands, so a URL broken over several lines is joined again.
// An opening quote is skipped if it is the very first character; the closing one is looked for in
// the result, so blanks behind it do not hide it: "ab c" with a blank after it gives abc.
std::string ICURLStrip(const std::string& v) {
  std::string out;
  size_t i = !v.empty() && v[0] == '"' ? 1 : 0;
  for (; i < v.size(); ++i) {
    const char ch = v[i];
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f') continue;
    out += ch;
  }
  if (!out.empty() && out.back() == '"') out.pop_back();
  return out;
}

std::string ICURLEscape(const std::string& v) {
  std::string out;
  for (char ch : v) {
    // strchr also finds the NUL that ends its list, hence the test for 0. The percent sign is in
    // the list, so a value that looks escaped is escaped again: "a b%" becomes a%20b%25.
    if (std::strchr(" ;/?:@&=+%", ch) != nullptr && ch != 0) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(ch));
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// mi must not be null. On a nonzero status out holds what was built before the missing parameter
// and is not a usable URL.
QSTATUS ICMakeURL(const MIMEINFO* mi, i32 accessType, std::string* out) {
  const URLENTRY* t = accessType <= 3 ? kFtp : accessType == 4 ? kFile : accessType == 5 ? kMail : kUrl;
  out->clear();
  for (; t->text != nullptr; ++t) {
    if (!t->parameter) {
      *out += t->text;
      continue;
    }
    const std::string* v = ParamValFind(mi, t->text);
    if (v == nullptr) {
      if (t->missing != 0) return t->missing;
      continue;
    }
    if (t->prefix != nullptr) *out += t->prefix;
    *out += t->transform != nullptr ? t->transform(*v) : *v;
    if (t->suffix != nullptr) *out += t->suffix;
  }
  return 0;
}

QSTATUS ICMIMESubtypeRFC822(ICMIMECTX* c) {
  const QSTATUS s = CHMsgState(c, &kMsg822Desc);
  if (s != 0 && s != IC_END_OF_DATA) ICLog(c, 10, "ICMIMESubtypeRFC822() failed: %u", s);
  return s;
}

QSTATUS ICMIMESubtypeExtBody(ICMIMECTX* c) {
  const MIMEINFO* mi = ICCurMimeInfo(c);
  std::string url;
  const QSTATUS s = ICMakeURL(mi, mi->iAccessType, &url);
  if (s != 0) {
    // Like a part that does not decode: the message goes on without this reference.
    ICLog(c, 20, "External body: a required parameter is missing (%u), part dropped", s);
    ICWarnBody(c, "Note: An external body reference without its required parameters was dropped.\r\n");
    return ReadRest(c);
  }
  // The longest URL shown has 1023 bytes; one of 1024 is already refused.
  if (url.size() >= IC_URL_SIZE) {
    // The URL does not fit its buffer: this part is dropped, the message goes on.
    ICLog(c, 20, "External body: URL longer than %u bytes, part dropped", IC_URL_SIZE - 1);
    ICWarnBody(c, "Note: An external body reference was too long to be shown.\r\n");
    return ReadRest(c);
  }
  const QSTATUS w = ICEmitText(c, IC_TEXT_URL, IC_FORMAT_PLAIN, url.data(),
                               static_cast<u32>(url.size()), "FTP URL (temp string....)", nullptr);
  if (w != 0) return w;
  // The part's own lines are read past without being shown, which brings the reader to the
  // boundary where the multipart walk goes on.
  return ReadRest(c);
}
