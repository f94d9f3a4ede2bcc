// MIME header fields into MIMEINFO: the lexer (blanks, nested comments, tokens, quoted
// strings, the platform's multi-byte characters stepped over whole), the keyword tables, the
// six field parsers, the name rules and the copy of a MIMEINFO. Every scan stops at the NUL
// that ends the value: an escape or a multi-byte lead byte at the end reads nothing past it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "mta/ich/mime/ic_internal.h"
#include "platform/charset/qmcs.h"

namespace {

struct KEYWORD {
  const char* name;
  i32 code;
};

const KEYWORD kTypes[] = {{"application", 4}, {"audio", 6}, {"image", 5},  {"message", 3},
                          {"multipart", 2},   {"text", 1},  {"video", 7},  {nullptr, 8}};
const KEYWORD kSubtypes[] = {
    {"alternative", 3},   {"appledouble", 20},    {"applefile", 19},      {"basic", 13},
    {"digest", 4},        {"enriched", 15},       {"external-body", 8},   {"gif", 11},
    {"html", 22},         {"jpeg", 12},           {"mac-binhex40", 21},   {"mixed", 2},
    {"mpeg", 14},         {"octet-stream", 9},    {"parallel", 5},        {"partial", 7},
    {"plain", 1},         {"postscript", 10},     {"rfc822", 6},          {"richtext", 18},
    {"x-vantor-encap1", 16}, {"x-vantor-encap2", 17}, {nullptr, 24}};
const KEYWORD kEncodings[] = {{"7bit", 1},   {"8bit", 2},   {"base64", 3},     {"binary", 4},
                              {"quoted-printable", 5}, {"uuencode", 6}, {"x-uue", 6},
                              {"x-uuencode", 6}, {nullptr, 7}};
const KEYWORD kAccess[] = {{"anon-ftp", 3}, {"ftp", 1}, {"local-file", 4}, {"mail-server", 5},
                           {"tftp", 2},     {"url", 6}, {nullptr, 7}};
const KEYWORD kParams[] = {{"access-type", 4}, {"boundary", 1},      {"charset", 2},
                           {"name", 3},        {"x-mac-creator", 6}, {"x-mac-type", 7},
                           {"x-vantor-encap", 5}, {nullptr, 8}};
const KEYWORD kEncap[] = {{"encap1", 1}, {"encap2", 2}, {"encap3", 3}, {nullptr, 4}};
const KEYWORD kDisp[] = {{"attachment", 2}, {"inline", 1}, {nullptr, 4}};

struct TABLE {
  const KEYWORD* k;
  int n;
};
const TABLE kTables[] = {{kTypes, 7}, {kSubtypes, 22}, {kEncodings, 8}, {kAccess, 6},
                         {kParams, 7}, {kEncap, 3},    {kDisp, 2}};

// Folds ASCII only: two bytes that differ in the high bit are different letters.
int AsciiICmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char ua = static_cast<unsigned char>(*a), ub = static_cast<unsigned char>(*b);
    const int x = ua < 0x80 ? std::tolower(ua) : ua;
    const int y = ub < 0x80 ? std::tolower(ub) : ub;
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

constexpr const char* kTokenDelims = "\"(),/:;<=>?@[]\\";

// Steps over one character of the platform's set: 2 bytes after 0x01-0x0F, 3 after
// 0x10-0x1F, never past the NUL.
const char* Step(const char* p) {
  const unsigned char b = static_cast<unsigned char>(*p);
  int n = 1;
  if (b >= 0x01 && b <= 0x0F) n = 2;
  else if (b >= 0x10 && b <= 0x1F) n = 3;
  for (int i = 0; i < n && *p != 0; ++i) ++p;
  return p;
}

const char* Skip(const char* p) {
  for (;;) {
    while (*p != 0 && IsBlank(*p)) ++p;
    if (*p != '(') return p;
    int depth = 0;
    while (*p != 0) {
      if (*p == '\\') {
        ++p;
        if (*p == 0) break;
        p = Step(p);
        continue;
      }
      if (*p == '(') ++depth;
      else if (*p == ')' && --depth == 0) {
        ++p;
        break;
      }
      p = Step(p);
    }
  }
}

const char* Token(const char* p, const char* delims, std::string* out) {
  const char* start = p;
  while (*p != 0 && !IsBlank(*p) && std::strchr(delims, *p) == nullptr) p = Step(p);
  out->assign(start, static_cast<size_t>(p - start));
  return p;
}

void Lower(std::string* s) {
  for (char& ch : *s)
    if (static_cast<unsigned char>(ch) < 0x80) ch = static_cast<char>(std::tolower(ch));
}

const char* Value(const char* p, std::string* out) {
  out->clear();
  if (*p != '"') return Token(p, ";", out);
  ++p;
  while (*p != 0 && *p != '"') {
    // A backslash escapes a quote or a backslash; before anything else it is kept (so that
    // a Windows path in a name stays whole).
    if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
    const char* q = Step(p);
    out->append(p, static_cast<size_t>(q - p));
    p = q;
  }
  if (*p == '"') ++p;
  return p;
}

i32 DefaultSubtype(i32 type) {
  switch (type) {
    case IC_TYPE_TEXT: return IC_SUB_PLAIN;
    case IC_TYPE_MULTIPART: return IC_SUB_MIXED;
    case IC_TYPE_MESSAGE: return IC_SUB_RFC822;
    case IC_TYPE_APPLICATION: return IC_SUB_OCTET_STREAM;
    case IC_TYPE_UNKNOWN: return IC_SUB_UNKNOWN;
    default: return IC_SUB_NONE;
  }
}

// A ":" followed by "/" or "\\", as characters of a QMCS name.
bool HoldsDrivePath(const std::string& v) {
  const u32 len = static_cast<u32>(v.size());
  bool colon = false;
  for (u32 pos = 0, n; pos < len && (n = QMCSNextChar(v.data(), len, pos)) != 0; pos += n) {
    const bool single = n == 1;
    if (colon && single && (v[pos] == '/' || v[pos] == '\\')) return true;
    colon = single && v[pos] == ':';
  }
  return false;
}

// The name rule for the name parameter: a drive or path form keeps the text after its last
// separator; "<>|" drops the name.
bool NamePathRule(ICMIMECTX* c, std::string* v) {
  if (!HoldsDrivePath(*v)) return !ICNameHolds(*v, "<>|");
  const char* seps = c != nullptr && c->cfg.avoidSlashProblem ? "\\:" : "\\/:";
  const size_t at = ICNameFindLast(*v, seps);
  if (at != std::string::npos) v->erase(0, at + 1);
  return !v->empty() && !ICNameHolds(*v, "<>|");
}

QSTATUS MimeParam(ICMIMECTX* c, MIMEINFO* mi, i32 index) {
  MIMEPARAM& p = mi->pMParam[static_cast<size_t>(index)];
  const i32 code = KeywordLookup(p.pAttrName.c_str(), IC_KW_PARAMS);
  if (code == IC_PARAM_OTHER) return 0;
  if (p.pAttrValue.empty()) {
    switch (code) {
      case IC_PARAM_BOUNDARY: return IC_MP_NO_BOUNDARY_VALUE;
      case IC_PARAM_CHARSET: return IC_MP_NO_CHARSET_VALUE;
      case IC_PARAM_NAME: return IC_MP_NO_NAME_VALUE;
      case IC_PARAM_ACCESS_TYPE: return IC_PARAM_MISSING;
      default: return 0;
    }
  }
  switch (code) {
    case IC_PARAM_BOUNDARY:
      if (mi->iType == IC_TYPE_MULTIPART) {
        mi->pBoundary = index;
      } else {
        mi->pBoundary = -1;
        if (c != nullptr) ICLog(c, 20, "Boundary parameter ignored for non-multipart");
      }
      break;
    case IC_PARAM_CHARSET: mi->pCharset = index; break;
    case IC_PARAM_NAME:
      mi->pName = NamePathRule(c, &p.pAttrValue) ? index : -1;
      break;
    case IC_PARAM_ACCESS_TYPE:
      mi->pAccessType = index;
      mi->iAccessType = KeywordLookup(p.pAttrValue.c_str(), IC_KW_ACCESS);
      break;
    case IC_PARAM_ENCAP: mi->iEncapType = KeywordLookup(p.pAttrValue.c_str(), IC_KW_ENCAP); break;
    case IC_PARAM_MAC_CREATOR:
    case IC_PARAM_MAC_TYPE: {
      u32* four = code == IC_PARAM_MAC_CREATOR ? mi->macCreator : mi->macFileType;
      unsigned v[4] = {0, 0, 0, 0};
      const bool ok = std::sscanf(p.pAttrValue.c_str(), "%2x%2x%2x%2x", &v[0], &v[1], &v[2], &v[3]) == 4;
      for (int i = 0; i < 4; ++i) four[i] = ok ? v[i] : 0;
      break;
    }
    default: break;
  }
  return 0;
}

// Parameters after the type (Content-Type: every known one; disposition: only filename).
QSTATUS ParseParams(ICMIMECTX* c, const char** pp, MIMEINFO* mi, bool disposition) {
  const char* p = *pp;
  QSTATUS status = 0;
  for (;;) {
    p = Skip(p);
    if (*p != ';') break;
    p = Skip(p + 1);
    if (*p == 0) break;
    std::string name;
    p = Token(p, kTokenDelims, &name);
    Lower(&name);
    bool bad = false;
    if (name.empty()) {
      status = IC_MP_NO_ATTRIBUTE;
      bad = true;
    }
    p = Skip(p);
    if (*p == '=') {
      p = Skip(p + 1);
    } else {
      status = IC_MP_NO_SEPARATOR;
      bad = true;
    }
    std::string value;
    p = Value(p, &value);
    if (bad) {
      if (disposition) break;  // a broken disposition parameter ends the parse
      // Step to the next ';' so that the rest of the list can still be read.
      while (*p != 0 && *p != ';') p = Step(p);
      continue;
    }
    if (disposition) {
      status = 0;
      if (name == "filename") {
        mi->pMParam.push_back({name, value});
        mi->pName = static_cast<i32>(mi->pMParam.size() - 1);
      }
      continue;
    }
    mi->pMParam.push_back({name, value});
    status = MimeParam(c, mi, static_cast<i32>(mi->pMParam.size() - 1));
    if (status != 0) break;
  }
  *pp = p;
  return status;
}

}  // namespace

const std::string* ICParamValue(const MIMEINFO* mi, i32 ref) {
  if (mi == nullptr || ref < 0 || static_cast<size_t>(ref) >= mi->pMParam.size()) return nullptr;
  return &mi->pMParam[static_cast<size_t>(ref)].pAttrValue;
}

i32 KeywordLookup(const char* name, int table) {
  const TABLE& t = kTables[table];
  int low = 0, high = t.n - 1;
  while (low <= high) {
    const int mid = (low + high) / 2;
    const int cmp = AsciiICmp(name, t.k[mid].name);
    if (cmp == 0) return t.k[mid].code;
    if (cmp < 0) high = mid - 1;
    else low = mid + 1;
  }
  return t.k[t.n].code;
}

QSTATUS ICParseMimeVersion(ICMIMECTX*, const char* value, MIMEINFO* mi) {
  mi->hasVersion = false;
  mi->pOrgVersion.clear();
  mi->pParVersion.clear();
  if (value == nullptr) return 0;
  mi->hasVersion = true;
  mi->pOrgVersion = value;
  Token(Skip(value), kTokenDelims, &mi->pParVersion);
  return mi->pParVersion.empty() ? IC_MP_NO_TOKENS : 0;
}

QSTATUS ICParseContentType(ICMIMECTX* c, const char* value, MIMEINFO* mi) {
  mi->pContentSubType.clear();
  mi->pMParam.clear();
  mi->pBoundary = mi->pCharset = mi->pName = mi->pAccessType = -1;
  mi->iAccessType = 0;
  mi->iEncapType = 0;
  for (int i = 0; i < 4; ++i) mi->macCreator[i] = mi->macFileType[i] = 0;
  mi->iType = IC_TYPE_APPLICATION;
  mi->iSubtype = IC_SUB_OCTET_STREAM;
  mi->hasContentType = false;
  mi->pOrgContentType.clear();
  mi->pParContentType.clear();
  if (value == nullptr) return 0;
  mi->hasContentType = true;
  mi->pOrgContentType = value;
  const char* p = Token(Skip(value), kTokenDelims, &mi->pParContentType);
  Lower(&mi->pParContentType);
  if (mi->pParContentType.empty()) return IC_MP_NO_TYPE;
  mi->iType = KeywordLookup(mi->pParContentType.c_str(), IC_KW_TYPES);
  mi->iSubtype = DefaultSubtype(mi->iType);
  p = Skip(p);
  if (*p == '/') {
    p = Token(Skip(p + 1), kTokenDelims, &mi->pContentSubType);
    Lower(&mi->pContentSubType);
    if (!mi->pContentSubType.empty())
      mi->iSubtype = KeywordLookup(mi->pContentSubType.c_str(), IC_KW_SUBTYPES);
  }
  QSTATUS status = ParseParams(c, &p, mi, false);
  if (status != 0) return status;
  if (*Skip(p) != 0) return IC_MP_BAD_LIST;
  if (mi->iType == IC_TYPE_MULTIPART && mi->pBoundary < 0) return IC_MP_NO_BOUNDARY;
  return status;
}

QSTATUS ICParseContentTE(ICMIMECTX*, const char* value, MIMEINFO* mi) {
  mi->hasCTE = false;
  mi->pOrgCTE.clear();
  mi->pParCTE.clear();
  if (value == nullptr) return 0;
  mi->hasCTE = true;
  mi->pOrgCTE = value;
  const char* p = Token(Skip(value), kTokenDelims, &mi->pParCTE);
  Lower(&mi->pParCTE);
  if (mi->pParCTE.empty()) return IC_MP_NO_TOKENS;
  if (*Skip(p) != 0) return IC_MP_TOO_MANY_TOKENS;
  mi->iEncoding = KeywordLookup(mi->pParCTE.c_str(), IC_KW_ENCODINGS);
  return 0;
}

QSTATUS ICParseContentID(ICMIMECTX*, const char* value, MIMEINFO* mi) {
  mi->hasContentID = value != nullptr;
  mi->pOrgContentID = value != nullptr ? value : "";
  return 0;
}

QSTATUS ICParseContentDesc(ICMIMECTX*, const char* value, MIMEINFO* mi) {
  mi->hasContentDesc = value != nullptr;
  mi->pOrgContentDesc = value != nullptr ? value : "";
  return 0;
}

QSTATUS ICParseContentDisp(ICMIMECTX* c, const char* value, MIMEINFO* mi) {
  mi->hasDisposition = false;
  mi->pOrgContentDisp.clear();
  mi->pParContentDisp.clear();
  mi->iDisposition = 0;
  if (value == nullptr) return 0;
  mi->hasDisposition = true;
  mi->pOrgContentDisp = value;
  const char* p = Token(Skip(value), kTokenDelims, &mi->pParContentDisp);
  Lower(&mi->pParContentDisp);
  if (mi->pParContentDisp.empty()) return IC_MP_NO_TYPE;
  mi->iDisposition = KeywordLookup(mi->pParContentDisp.c_str(), IC_KW_DISPOSITIONS);
  return ParseParams(c, &p, mi, true);
}

std::shared_ptr<MIMEINFO> ICCloneMimeInfo(const MIMEINFO* mi) {
  if (mi == nullptr) return nullptr;
  auto copy = std::make_shared<MIMEINFO>(*mi);
  for (int i = 0; i < 4; ++i) copy->macCreator[i] = copy->macFileType[i] = 0;
  return copy;
}

size_t ICNameFindLast(const std::string& name, const char* set) {
  const u32 len = static_cast<u32>(std::min<size_t>(name.size(), 0xFFFFFFF0u));
  size_t found = std::string::npos;
  for (u32 pos = 0; pos < len;) {
    u32 n = QMCSNextChar(name.data(), len, pos);
    if (n == 0) n = 1;  // a NUL
    if (n == 1 && name[pos] != 0 && std::strchr(set, name[pos]) != nullptr) found = pos;
    pos += n;
  }
  return found;
}

bool ICNameHolds(const std::string& name, const char* set) {
  return ICNameFindLast(name, set) != std::string::npos;
}

namespace {

// One character of a name: its QMCS bytes and what it is.
struct NAMECHAR {
  std::string bytes;
  char32_t code;  // the character; 0 for bytes that are no character
};

// The characters of a QMCS name. A group sequence is one character, so that its lead byte
// (below 0x20) and trail bytes (which may be '/', '\\' or '|') are never read as controls or
// separators; bytes that form no character come out with code 0.
std::vector<NAMECHAR> NameChars(const std::string& name) {
  std::vector<NAMECHAR> out;
  const u32 len = static_cast<u32>(std::min<size_t>(name.size(), 0xFFFFFFF0u));
  for (u32 pos = 0; pos < len;) {
    u32 n = QMCSNextChar(name.data(), len, pos);
    if (n == 0) n = 1;  // a NUL
    const u8 byte = static_cast<u8>(name[pos]);
    if (n == 1 && byte >= 0x20 && byte < 0x7F) {
      // Printable ASCII is itself in QMCS: no conversion for the common case.
      out.push_back(NAMECHAR{std::string(1, name[pos]), byte});
      ++pos;
      continue;
    }
    NAMECHAR ch{name.substr(pos, n), 0};
    std::u16string units;
    u32 losses = 0;
    if (name[pos] != 0 && QMCSToUTF16(ch.bytes.data(), n, &units, &losses) == NOERROR && losses == 0 &&
        !units.empty()) {
      ch.code = units.size() == 2 ? 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) +
                                        (static_cast<char32_t>(units[1]) - 0xDC00)
                                  : units[0];
    } else if (n > 1) {
      // A lead byte whose sequence is no character: the byte alone goes, the bytes after it
      // are read again.
      n = 1;
      ch.bytes.resize(1);
    }
    out.push_back(ch);
    pos += n;
  }
  return out;
}

bool IsControl(char32_t c) { return c == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string ICSafeName(const std::string& name) {
  std::vector<NAMECHAR> chars = NameChars(name);
  // The last path component, whichever separator the sender's system used.
  size_t first = 0;
  for (size_t i = 0; i < chars.size(); ++i)
    if (chars[i].code == '/' || chars[i].code == '\\' || chars[i].code == ':') first = i + 1;
  std::vector<NAMECHAR> kept;
  for (size_t i = first; i < chars.size(); ++i) {
    NAMECHAR ch = chars[i];
    if (IsControl(ch.code)) continue;
    if (ch.code < 0x80 && std::strchr("<>|\"*?", static_cast<char>(ch.code)) != nullptr) ch = {"_", '_'};
    kept.push_back(ch);
  }
  auto dotOrBlank = [](const NAMECHAR& ch) { return ch.code == '.' || ch.code == ' '; };
  while (!kept.empty() && dotOrBlank(kept.back())) kept.pop_back();
  size_t lead = 0;
  while (lead < kept.size() && dotOrBlank(kept[lead])) ++lead;
  std::string out, base;
  bool inBase = true;
  for (size_t i = lead; i < kept.size(); ++i) {
    if (kept[i].code == '.') inBase = false;
    // Whole characters only, within the name's length.
    if (out.size() + kept[i].bytes.size() > IC_NAME_MAX) break;
    out += kept[i].bytes;
    if (inBase) base += kept[i].code < 0x80 ? static_cast<char>(std::toupper(static_cast<int>(kept[i].code))) : '\x80';
  }
  // Device names that some systems open instead of a file.
  static const char* const kReserved[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "COM1", "COM2",
                                          "COM3", "COM4", "COM5", "COM6", "COM7", "COM8",
                                          "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5",
                                          "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const char* r : kReserved)
    if (base == r) {
      out = "_" + out;
      break;
    }
  if (out.size() > IC_NAME_MAX) {
    // The mark made it longer: drop whole characters from the end.
    while (out.size() > IC_NAME_MAX) {
      u32 last = 0;
      for (u32 pos = 0, n; pos < out.size() && (n = QMCSNextChar(out.data(), static_cast<u32>(out.size()), pos)) != 0;
           pos += n)
        last = pos;
      out.resize(last);
    }
  }
  return out;
}
