// The MIME state machine: a stack of states, one per open multipart or embedded message, and
// a boundary test of every line against every open state from the top down, so that a
// boundary of an outer multipart ends the inner ones at once. The multipart handler walks
// preamble, part headers, parts and epilogue as a step table.
#include <cstring>

#include "mta/ch/ch.h"
#include "mta/ich/mime/ic_internal.h"

namespace {

bool IsRFC822(const MIMEINFO* mi) {
  return mi != nullptr && mi->iType == IC_TYPE_MESSAGE && mi->iSubtype == IC_SUB_RFC822;
}

// Picks the record whose boundary counts for this state. In a multipart state that is normally
// entity, since part holds the header of the current body part and, if that is a multipart too, a
// different boundary.
MIMEINFO* MatchInfo(ICMIMESTATE& s) {
  if (s.entity == nullptr) return s.part.get();
  if (s.kind == 1 && s.entity->iSubtype == IC_SUB_RFC822 && s.part != nullptr) return s.part.get();
  return s.entity.get();
}

void PopTo(ICMIMECTX* c, size_t keep) {
  if (c->stack.size() > keep) c->stack.resize(keep);
}

// The part-header table: the fields a body part may carry.
using FIELDPARSER = QSTATUS (*)(ICMIMECTX*, const char*, MIMEINFO*);
struct PARTFIELD {
  const char* name;
  FIELDPARSER parse;  // null: read and ignored
  bool decodeWords;   // RFC 1522 encoded words are decoded first
};
// Names stand in lower case because both lookups fold the incoming name before comparing. A row
// with a null parser still counts as known, so ICMimeHeaderField returns true for it.
const PARTFIELD kPartFields[] = {
    {"content-description", nullptr, false},   {"content-disposition", ICParseContentDisp, true},
    {"content-id", nullptr, false},            {"content-identifier", nullptr, false},
    {"content-transfer-encoding", ICParseContentTE, false},
    {"content-type", ICParseContentType, true}, {"mime-version", ICParseMimeVersion, false},
};

QSTATUS ApplyField(ICMIMECTX* c, const PARTFIELD& f, const char* value) {
  if (f.parse == nullptr) return 0;
  MIMEINFO* mi = ICCheckMimeState(c);
  // value may come to point into this string, so it has to live until the parser has returned.
  std::string decoded;
  if (f.decodeWords && c->hooks.decodeHeader != nullptr && std::strstr(value, "=?") != nullptr &&
      c->hooks.decodeHeader(c->hooks.arg, value, &decoded))
    value = decoded.c_str();
  return f.parse(c, value, mi);
}

QSTATUS DispatchByType(ICMIMECTX* c, i32 type) {
  switch (type) {
    case IC_TYPE_TEXT: return ICMIMETypeText(c);
    case IC_TYPE_MULTIPART: return ICMIMETypeMultipart(c);
    case IC_TYPE_MESSAGE: return ICMIMETypeMessage(c);
    case IC_TYPE_APPLICATION: return ICMIMETypeApplication(c);
    case IC_TYPE_IMAGE:
    case IC_TYPE_AUDIO:
    case IC_TYPE_VIDEO: return ICMIMETypeImage(c);
    default: return ICMIMETypeNoneUNK(c);
  }
}

// A nonzero headerEndResult means that a boundary came before any body, so no handler runs. Result
// 1, a separating boundary, asks for another round; 2, the closing one, marks the state closed for
// ICMultipartTransition; 0 hands the status on.
QSTATUS DispatchStep(void* arg, i32* repeat) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  QSTATUS s = 0;
  i32 result = c->headerEndResult;
  c->headerEndResult = 0;
  if (result == 0) {
    s = ICDispatchPart(c);
    if (s != 0 && s != IC_END_OF_DATA) ICLog(c, 10, "MIME Type Handler failed: %u", s);
    // Read after the handler, from whichever state is then on top: a match with an outer boundary
    // has popped the inner states by now.
    result = c->stack.empty() ? 0 : c->stack.back().lastResult;
  } else {
    s = IC_END_OF_DATA;
  }
  if (result == 1) {
    *repeat = 1;
    return s == IC_END_OF_DATA ? 0 : s;
  }
  if (result == 2) {
    if (!c->stack.empty()) c->stack.back().closed = true;
    return s == IC_END_OF_DATA ? 0 : s;
  }
  return s;
}

const CHMsgStateStep kMultipartSteps[] = {
    {29, ICMultipartInit}, {30, ICReadPreamble}, {0, ICContentHdrMPar}, {0, ICPushPartState},
    {0, DispatchStep},     {32, ICMultipartEnd}, {-1, nullptr}};
const CHMsgStateDesc kMultipartDesc = {6, 2, 4, 5, ICMultipartTransition, kMultipartSteps};

}  // namespace

// Follows where ICCheckMimeState stores fields: in an active state of kind 2 entity holds the
// embedded message's own fields and wins, elsewhere part comes first. The other record is the
// fallback, and null comes back when neither exists.
MIMEINFO* ICGetMimeInfo(ICMIMESTATE* s) {
  if (s == nullptr) return nullptr;
  if (s->kind == 2) {
    if (s->active && s->entity != nullptr) return s->entity.get();
    if (s->part != nullptr) return s->part.get();
    return s->entity.get();
  }
  return s->part != nullptr ? s->part.get() : s->entity.get();
}

MIMEINFO* ICCurMimeInfo(ICMIMECTX* c) {
  return c->stack.empty() ? nullptr : ICGetMimeInfo(&c->stack.back());
}

// With e set, a message/rfc822 record describes the wrapper and does not prove that the embedded
// text is MIME. If entity is such a record, part decides, through MIME-Version or a message type;
// with no entity, part needs MIME-Version and must not be the wrapper itself.
bool ICIsMimeContent(ICMIMECTX* c, bool e) {
  if (c->stack.empty()) return false;
  const MIMEINFO* E = c->stack.back().entity.get();
  const MIMEINFO* P = c->stack.back().part.get();
  if (E != nullptr) {
    if (!(e && IsRFC822(E))) return true;
    if (P == nullptr) return false;
    if (P->hasVersion) return true;
    return P->iType == IC_TYPE_MESSAGE;
  }
  if (P != nullptr) {
    if (e && IsRFC822(P)) return false;
    return P->hasVersion;
  }
  return false;
}

// IC_END_OF_DATA stands both for the end of the body and for the end of a part; a nonzero
// lastResult on the top state tells the second case.
bool ICEndedByBoundary(ICMIMECTX* c, QSTATUS status) {
  return status == IC_END_OF_DATA && !c->stack.empty() && c->stack.back().lastResult != 0;
}

// Does not return null: a missing state or record is created. Callers that merely want to look use
// ICCurMimeInfo, which creates nothing.
MIMEINFO* ICCheckMimeState(ICMIMECTX* c) {
  if (c->stack.empty()) c->stack.emplace_back();
  ICMIMESTATE& s = c->stack.back();
  std::shared_ptr<MIMEINFO>* slot = &s.entity;
  if (s.kind == 1 || (s.kind == 2 && !s.active)) slot = &s.part;
  if (*slot == nullptr) *slot = std::make_shared<MIMEINFO>();
  return slot->get();
}

// Returns 0 for an ordinary line, 1 for a separating and 2 for a closing boundary. With boundary
// ab, "--ab" gives 1, "--ab--" gives 2 and "--abc" gives 0.
i32 ICCheckMimeBoundary(ICMIMECTX* c) {
  if (c->stack.empty() || !c->stack.back().active) return 0;
  const char* line = c->io.line.data();
  u32 L = c->io.lineLen;
  if (L > 0 && line[L - 1] == '\n') --L;
  if (L > 0 && line[L - 1] == '\r') --L;
  // Transport padding after a boundary is not part of it.
  while (L > 0 && (line[L - 1] == ' ' || line[L - 1] == '\t')) --L;
  if (L < 3 || line[0] != '-' || line[1] != '-') {
    c->stack.back().lastResult = 0;
    return 0;
  }
  const char* b = line + 2;
  L -= 2;
  for (size_t i = c->stack.size(); i-- > 0;) {
    ICMIMESTATE& s = c->stack[i];
    const MIMEINFO* m = MatchInfo(s);
    const std::string* value = ICParamValue(m, m != nullptr ? m->pBoundary : -1);
    const u32 B = s.boundaryLength;
    // Without the test for 0 an empty boundary would take a line of four hyphens for its closing
    // line: "----" leaves L at 2, which is B + 2.
    if (B == 0 || value == nullptr || value->size() != B) continue;
    if ((L != B && L != B + 2) || std::memcmp(b, value->data(), B) != 0) continue;
    i32 r = 1;
    if (L == B + 2) {
      if (b[B] != '-' || b[B + 1] != '-') continue;
      r = 2;
    }
    // The line belongs to an outer multipart, so the states above it go, whether or not their own
    // closing boundary came. s stays valid because shrinking the vector does not move the elements
    // that remain.
    if (i + 1 < c->stack.size()) {
      PopTo(c, i + 1);
      s.closed = r == 2;
      if (s.depth != 0) s.part.reset();
    }
    ++s.boundaryCount;
    s.lastResult = r;
    return r;
  }
  // Clears an earlier match; otherwise ICEndedByBoundary would take a later plain end of data for
  // a boundary.
  c->stack.back().lastResult = 0;
  return 0;
}

QSTATUS ICPushMimeState(ICMIMECTX* c, i32 type) {
  if (c->stack.empty()) return IC_INVALID_MIME;
  if (type == IC_TYPE_MULTIPART) {
    // This reference must not be used after push_back, which may move the vector's elements. src
    // points to the record itself, not into the vector, and is not affected.
    ICMIMESTATE& top = c->stack.back();
    const MIMEINFO* src = top.kind == 2 && top.active ? top.entity.get() : top.part.get();
    ICMIMESTATE n;
    n.kind = 1;
    n.active = true;
    n.depth = top.depth + 1;
    n.entity = ICCloneMimeInfo(src);
    const std::string* b = ICParamValue(n.entity.get(), n.entity ? n.entity->pBoundary : -1);
    n.boundaryLength = b != nullptr ? static_cast<u32>(b->size()) : 0;
    c->stack.push_back(std::move(n));
    if (src == nullptr) {
      ICLog(c, 10, "Invalid Mime Message");
      return IC_INVALID_MIME;
    }
    return 0;
  }
  if (type == IC_TYPE_MESSAGE) {
    const MIMEINFO* src = ICCurMimeInfo(c);
    ICMIMESTATE n;
    n.kind = 2;
    // ICCheckMimeBoundary gives up at once when the top state is inactive, so an embedded message
    // inside a multipart has to inherit the flag, or the enclosing boundaries would be missed.
    n.active = c->stack.back().active;
    n.depth = c->stack.back().depth;
    n.part = ICCloneMimeInfo(src);
    c->stack.push_back(std::move(n));
    if (src == nullptr) {
      ICLog(c, 10, "Invalid Mime Message");
      return IC_INVALID_MIME;
    }
  }
  return 0;
}

void ICLogBodyPart(ICMIMECTX* c) {
  const MIMEINFO* mi = ICCurMimeInfo(c);
  ICLog(c, 40, "Processing MIME body part (%s)", mi != nullptr ? mi->pOrgContentType.c_str() : "");
}

// A line without a colon, with an empty name or with a blank before the colon is ignored with
// status 0. The value is passed on as a C string, so line needs a NUL behind its len bytes;
// "Content-Type: text/html" reaches the parser as text/html.
QSTATUS ICProcessPartHeader(ICMIMECTX* c, const char* line, u32 len) {
  const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
  if (colon == nullptr || colon == line || colon[-1] == ' ' || colon[-1] == '\t') return 0;
  std::string name(line, static_cast<size_t>(colon - line));
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const PARTFIELD& f : kPartFields) {
    if (name != f.name) continue;
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') ++v;
    return ApplyField(c, f, v);
  }
  return 0;
}

bool ICMimeHeaderField(ICMIMECTX* c, const char* name, const char* value) {
  std::string n(name);
  for (char& ch : n)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const PARTFIELD& f : kPartFields) {
    if (n != f.name) continue;
    const QSTATUS s = ApplyField(c, f, value);
    if (s != 0) ICLog(c, 30, "MIME field %s: error %u", name, s);
    return true;
  }
  return false;
}

QSTATUS ICDispatchPart(ICMIMECTX* c) {
  const MIMEINFO* mi = ICCurMimeInfo(c);
  return DispatchByType(c, mi != nullptr ? mi->iType : IC_TYPE_NONE);
}

QSTATUS ICMultipartInit(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  if (c->stack.empty()) return IC_INVALID_MIME;
  ICMIMESTATE& top = c->stack.back();
  // The kind has to be set before ICCurMimeInfo, which chooses the record by it; active turns on
  // the boundary test for the lines that follow.
  top.kind = 1;
  top.active = true;
  const MIMEINFO* mi = ICCurMimeInfo(c);
  const std::string* b = ICParamValue(mi, mi != nullptr ? mi->pBoundary : -1);
  top.boundaryLength = b != nullptr ? static_cast<u32>(b->size()) : 0;
  return ICSaveAttachPartInfo(c);
}

// 0 means that a boundary was found; data that ends without one gives IC_END_OF_DATA. After a
// closing boundary ICMultipartTransition leads back here, so the same loop skips the lines behind
// the last part.
QSTATUS ICReadPreamble(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  QSTATUS s = 0;
  for (;;) {
    u32 len = 0;
    s = ICReadLine(c, &len);
    if (s != 0) break;
  }
  if (s != IC_END_OF_DATA) {
    ICLog(c, 10, "ICReadLine() failed: %u", s);
    return s;
  }
  if (!ICEndedByBoundary(c, s)) return s;
  ICMIMESTATE& top = c->stack.back();
  if (top.closed) return 0;
  if (top.lastResult == 2) {
    top.closed = true;
    ICLog(c, 40, "Terminating boundary found before opening boundary");
  }
  return 0;
}

QSTATUS ICContentHdrMPar(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  if (c->stack.empty()) return IC_INVALID_MIME;
  c->flags |= IC_RD_UNFOLD;
  // The previous part's record must go first, or its type and encoding would carry over to this
  // one.
  c->stack.back().part.reset();
  c->headerEndResult = 0;
  u32 count = 0;
  QSTATUS s = 0;
  for (;;) {
    u32 len = 0;
    s = ICReadLine(c, &len);
    if (s != 0 || len == 0) break;
    ++count;
    const QSTATUS h = ICProcessPartHeader(c, c->io.line.data(), len);
    if (h != 0 && !ICIsMimeParseError(h)) {
      s = h;
      break;
    }
  }
  c->flags &= ~IC_RD_UNFOLD;
  if (s == IC_END_OF_DATA && ICEndedByBoundary(c, s)) {
    c->headerEndResult = c->stack.back().lastResult;  // an empty part: no body to hand out
    s = 0;
  }
  if (s != 0) return s;
  ICMIMESTATE& top = c->stack.back();
  if (count > 0 && top.part != nullptr && top.part->hasContentType) return 0;
  const MIMEINFO* e = top.entity.get();
  const bool digest = e != nullptr && e->iType == IC_TYPE_MULTIPART && e->iSubtype == IC_SUB_DIGEST;
  // A part without a usable Content-Type gets the MIME default: message/rfc822 inside
  // multipart/digest, text/plain elsewhere. ICCheckMimeState makes the record if no field has done
  // so.
  ICParseContentType(c, digest ? "message/rfc822" : "text/plain", ICCheckMimeState(c));
  return 0;
}

QSTATUS ICPushPartState(void* arg, i32*) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  if (c->headerEndResult != 0) return 0;
  MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi == nullptr) return 0;
  if (c->stack.size() >= IC_MAX_MIME_DEPTH &&
      (mi->iType == IC_TYPE_MULTIPART || mi->iType == IC_TYPE_MESSAGE)) {
    // Too deep to follow: the part is kept as a file, unchanged.
    ICLog(c, 20, "MIME nesting too deep: part attached unconverted");
    // mi is the live record, so DispatchStep sees the new type and sends the part to the
    // application handler; no state is pushed for it.
    mi->iType = IC_TYPE_APPLICATION;
    mi->iSubtype = IC_SUB_OCTET_STREAM;
    mi->iEncoding = IC_ENC_7BIT;
    ++c->warnings;
    return 0;
  }
  const QSTATUS s = ICPushMimeState(c, mi->iType);
  return s;
}

QSTATUS ICMultipartEnd(void* arg, i32*) {
  ICClearAttachPartInfo(static_cast<ICMIMECTX*>(arg));
  return 0;
}

// Clearing closed makes the jump back happen once for one closing boundary. Counted from zero,
// step 1 is ICReadPreamble.
i32 ICMultipartTransition(void* arg, const CHMsgStateDesc*, i32 index, i32) {
  auto* c = static_cast<ICMIMECTX*>(arg);
  if (!c->stack.empty() && c->stack.back().closed) {
    c->stack.back().closed = false;
    return 1;
  }
  return index + 1;
}

QSTATUS ICMIMETypeMultipart(ICMIMECTX* c) {
  ICLogBodyPart(c);
  MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi == nullptr) return IC_INVALID_MIME;
  if (mi->pBoundary < 0) {
    // Without a boundary nothing in it can be found: keep its lines as text.
    ICLog(c, 20, "MIME parse error: Multipart must specify boundary");
    ICWarnBody(c, "Note: A multipart body part without a boundary is shown as text.\r\n");
    // With plain text, no name and an inline disposition, ICMIMETypeText takes its inline branch
    // whatever the attachment setting says.
    mi->iType = IC_TYPE_TEXT;
    mi->iSubtype = IC_SUB_PLAIN;
    mi->pName = -1;
    mi->iDisposition = IC_DISP_INLINE;
    return ICMIMETypeText(c);
  }
  if (mi->iSubtype == IC_SUB_ALTERNATIVE && mi->iEncapType == 1) {
    ICLog(c, 10, "Encap1 not implemented");
    return IC_ENCAP1 | IC_MSG_RETRY;
  }
  if (mi->iSubtype == IC_SUB_ALTERNATIVE && mi->iEncapType == 3) return ICMAEncap3(c);
  if (mi->iSubtype == IC_SUB_APPLEDOUBLE && c->cfg.macSupport) return ICCnvAppleDouble(c);
  const QSTATUS s = CHMsgState(c, &kMultipartDesc);
  if (s != 0 && s != IC_END_OF_DATA) ICLog(c, 10, "CHMsgState() failed: %u", s);
  return s;
}
