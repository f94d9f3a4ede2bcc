// Translation of platform addresses (hierarchical names, names qualified by platform domains)
// and Internet addresses that travelled through the platform into RFC 822 addresses.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "address/asparse.h"
#include "address/asroute.h"
#include "mta/runtime/mtautil.h"
#include "platform/names/names.h"

namespace {

// Room for an address joined with a further domain. A text that does not fit makes StripComments
// and ReplaceOutsideQuotes hand back their input unchanged, and CommentsOf return nothing.
constexpr std::size_t kWorkSize = 2 * AS_ADDRESS_SIZE;

// The pointer is dereferenced as it comes, so a configuration must be in place before a
// translation starts.
const ASCONFIG& Cfg() { return *ASGetConfig(); }

MTAI18NSESSION* Session() { return ASParserSession(); }

// The first configured suffix, under which Build and ASConvertNonASCIIAddress place translated
// names; empty when no suffix is configured.
std::string PrimaryDomain() {
  const ASCONFIG& c = Cfg();
  return (c.suffixes != nullptr && c.suffixCount > 0) ? std::string(c.suffixes[0]) : std::string();
}

bool Printable(const char* text) { return ASIsPrintableASCII(text) == 1; }
bool Printable(const std::string& text) { return Printable(text.c_str()); }

std::string Trim(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // The last position exists because a first one was found. For "  a b " first is 2 and last is 4,
  // so 3 characters from index 2 give "a b".
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

QSTATUS Fit(const std::string& text, char* out, std::size_t outsize) {
  // The terminator needs a byte too, so a buffer of 10 takes at most 9 characters. A longer text
  // leaves an empty string, not a cut address.
  if (text.size() >= outsize) {
    out[0] = '\0';
    return ERR_AS_ADDRESS;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return NOERROR;
}

// An outbound parse with the rebuilt text in out (when given). A result over the limits is
// an address error; any other failure a parse error.
QSTATUS Parse(const std::string& text, char* out, std::size_t outsize) {
  // The parsed parts stay behind ASParseResult(), where CheckParsed and the callers pick them up,
  // so they must be read before the next parse. A null out asks for those parts alone.
  const QSTATUS status = ParseRFC822Address(Session(), AS_MODE_OUTBOUND, text.c_str(), out,
                                           out == nullptr ? 0 : outsize);
  if (status == AS_PARSE_OK) return NOERROR;
  if (status == ERR_AS_OUT_TOO_SMALL || status == ERR_AS_TEXT_TOO_LONG) return ERR_AS_ADDRESS;
  return ERR_AS_PARSE;
}

std::string StripComments(const std::string& text) {
  char buf[kWorkSize];
  return ASStripComments(text.c_str(), buf, sizeof buf) == NOERROR ? std::string(buf) : text;
}

// The comments of a text, with their parentheses, blank-separated.
std::string CommentsOf(const std::string& text) {
  char buf[kWorkSize];
  if (ASBlankOutsideComments(text.c_str(), buf, sizeof buf) != NOERROR) return {};
  MTAUtilTrimSpaces(buf);
  return buf;
}

std::string ReplaceOutsideQuotes(const std::string& text, char from, char to) {
  char buf[kWorkSize];
  return ASReplaceCharOutsideQuotes(text.c_str(), from, to, buf, sizeof buf) == NOERROR
             ? std::string(buf)
             : text;
}

std::string Replace(std::string text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

// The text inside a quoted string: '"' and '\' escaped, so that a name holding them still
// makes one quoted string.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The text a"b becomes a\"b. Build relies on this for the phrase and for a quoted local part.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool HoldsAny(const std::string& text, const char* set) {
  return text.find_first_of(set) != std::string::npos;
}

const ASDOMAINNODE* TableDomain(const std::string& domain, i32* flag) {
  char key[AS_SPLIT_DOMAIN_MAX + 1];
  // The table is searched by a normalised key, not by the name as written. An empty key finds
  // nothing, which the callers treat like a domain that is not in the table.
  ASDomainKey(domain.c_str(), key, sizeof key);
  *flag = 0;
  if (key[0] == '\0') return nullptr;
  return ASFindDomainNode(ASPlatformDomainTable(), key, static_cast<i16>(std::strlen(key)),
                          flag);
}

std::string CommonName(const std::string& name) {
  char buf[AS_ADDRESS_SIZE];
  // A name that cannot be reduced is returned whole, so callers get a usable text in either case.
  return NAMECommonName(name.c_str(), buf, sizeof buf) == NOERROR ? std::string(buf) : name;
}

bool Canonical(const std::string& name) { return MTAUtilIsCanonicalName(name.c_str(), 0) != 0; }

// The local part and domain of the last parse, checked as the translation's result: 0, or
// 14245 for a non-printable domain; *local_ok tells whether the local part is printable.
QSTATUS CheckParsed(bool* local_ok) {
  // A local part outside US-ASCII is reported and not failed, because a caller can still encode it
  // with ASConvertNonASCIIAddress. A domain has no such way out.
  const ASPARSERESULT& r = ASParseResult();
  *local_ok = Printable(r.localPart);
  return Printable(r.domain) ? NOERROR : ERR_AS_NON_ASCII;
}

// Parse, then CheckParsed: a domain that is not printable leaves no output.
QSTATUS ParseChecked(const std::string& text, char* out, std::size_t outsize, bool* local_ok) {
  // When the parse itself fails, *local_ok keeps the value the caller gave it. Unlike in Parse,
  // out must not be null here.
  QSTATUS status = Parse(text, out, outsize);
  if (status == NOERROR) status = CheckParsed(local_ok);
  if (status == ERR_AS_NON_ASCII) out[0] = '\0';
  return status;
}

// An address whose domain is not a platform domain: the RFC 822 path of the translation.
QSTATUS InternetAddress(std::string text, std::size_t first_at, i32 retry, char* out,
                       std::size_t outsize) {
  // Comments are blanked and not removed so that positions in the copy are valid in text as well;
  // first_at was found in such a copy.
  char blanked[kWorkSize];
  ASBlankComments(text.c_str(), blanked, sizeof blanked);
  const char* second = std::strchr(blanked + first_at + 1, '@');
  if (second != nullptr) text.resize(static_cast<std::size_t>(second - blanked));
  // A comment in front of the '@' decides the path: without one, blanks in the local part are
  // replaced; with one, the comments have to move out of the local part first.
  const std::string before_at = CommentsOf(text.substr(0, first_at));
  if (before_at.empty()) {
    // Blanks become the replacement character in the local part only: in a route address
    // that is the part inside the angle bracket, the phrase keeps its blanks.
    std::size_t start = 0;
    const std::size_t lt = text.rfind('<', first_at);
    if (ASHasRouteAddr(text.c_str()) && lt != std::string::npos) start = lt + 1;
    text = text.substr(0, start) +
           ReplaceOutsideQuotes(text.substr(start, first_at - start), ' ', Cfg().spaceReplChar) +
           text.substr(first_at);
  } else if (!ASHasRouteAddr(text.c_str())) {
    // All comments go behind the address, those after the '@' too, since CommentsOf reads the
    // whole text. A route address is left as it is, with its comments in place.
    text = StripComments(text) + " " + CommentsOf(text);
  }
  bool local_ok = false;
  const QSTATUS status = ParseChecked(text, out, outsize, &local_ok);
  if (status != NOERROR) return status;
  // The encoder starts again from the text, not from what the parser wrote, and puts the address
  // under the primary domain.
  if (!local_ok) return ASConvertNonASCIIAddress(text.c_str(), retry, out, outsize);
  return NOERROR;
}

struct PLATFORMADDR {
  std::string local;
  std::string tail;          // T: separator and domain, per domain kept
  std::string lookupDomain;  // the domain a person is looked up in
};

// Takes domains off the address one by one until none is left; what remains is the local part. The
// mode decides how much of them the tail keeps: 0 nothing, 1 the domain taken last, 2 all of them.
// Domains taken in the order B, A with mode 2 and separator '%' give "%B", then "%A%B".
QSTATUS SplitPlatformAddress(const std::string& text, PLATFORMADDR* pa) {
  const ASCONFIG& cfg = Cfg();
  const char sep = cfg.domainSepChar;
  i32 mode = 0;
  // Once a domain outside the table has been met, the mode and the lookup domain are frozen; table
  // domains taken after it can no longer change them.
  bool foreign_seen = false;
  pa->lookupDomain = cfg.quillonDomain;
  std::string rest = text;
  std::string previous;
  for (;;) {
    char local[AS_ADDRESS_SIZE];
    char domain[AS_SPLIT_DOMAIN_MAX + 1];
    const QSTATUS status =
        NAMESplitAddress(rest.c_str(), local, sizeof local, domain, sizeof domain);
    if (status == ERR_NAMES_TOO_SMALL) return ERR_AS_ADDRESS;
    if (status != NOERROR) return status;
    // The shortened address is stored before any continue below, so a skipped domain still brings
    // the loop closer to its end.
    rest = local;
    if (domain[0] == '\0') break;
    const std::string name = Trim(StripComments(domain));
    // A domain that was only a comment is skipped, and so is one that repeats its neighbour in any
    // case of letters, so Ann@Net@NET yields Net once.
    if (name.empty() || MTAUtilStrICmp(name.c_str(), previous.c_str()) == 0) continue;
    previous = name;
    i32 flag = 0;
    const ASDOMAINNODE* node = TableDomain(name, &flag);
    if (!foreign_seen) {
      if (node == nullptr) {
        mode = 2;
        // The person belongs to a foreign domain. An empty lookup domain switches off the address
        // lookup in ASConvertAddressTo822, and the lookup for option 1 then runs without a domain.
        pa->lookupDomain.clear();
        foreign_seen = true;
      } else if (flag == 0 || cfg.keep1Means1 != 0) {
        mode = cfg.domainIncludedOption;
        pa->lookupDomain = name;
      }
    }
    std::string kept = name;
    // A table value replaces the name in the tail only; the lookup domain set above keeps the
    // original name. A null value means the name is kept, and a length of zero means it is
    // dropped.
    if (node != nullptr && node->value != nullptr) {
      if (node->valueLength == 0) continue;  // mapped to nothing: dropped
      kept.assign(node->value, static_cast<std::size_t>(node->valueLength));
    }
    if (mode == 1) pa->tail = std::string(1, sep) + kept;
    else if (mode == 2) pa->tail = std::string(1, sep) + kept + pa->tail;
  }
  pa->local = Trim(rest);
  return NOERROR;
}

// The person's entry in $Users: its address (ShortName, '@' preferred with the lookup
// switch), or "" when there is none.
std::string LookedUpAddress(const std::string& name, const std::string& domain) {
  char address[AS_TEXT_SIZE];
  char full[AS_TEXT_SIZE];
  // An empty domain is passed as null. Any failure of the lookup counts as no entry, so callers
  // fall back to the name they have.
  if (ASLookupUser(name.c_str(), domain.empty() ? nullptr : domain.c_str(), address, full,
                   nullptr) != NOERROR)
    return {};
  return address;
}

std::string Build(const std::string& phrase, const std::string& local, const std::string& tail,
                  bool phrase_form, bool quoted) {
  const ASCONFIG& cfg = Cfg();
  const std::string a = PrimaryDomain();
  // The first character of a tail is its separator; the right-hand form puts '@' in its place.
  const std::string t1 = tail.empty() ? tail : tail.substr(1);
  const std::string p = Escaped(phrase);
  std::string lp = quoted ? "\"" : "";
  if (cfg.domainOnLeft != 0) {
    lp += quoted ? Escaped(local + tail) : local + tail;
    if (quoted) lp += '"';
    const std::string addr = lp + "@" + a;
    return phrase_form ? "\"" + p + "\"<" + addr + ">" : addr;
  }
  lp += quoted ? Escaped(local) : local;
  if (quoted) lp += '"';
  const std::string addr = t1.empty() ? lp + "@" + a : lp + "@" + t1 + "." + a;
  return phrase_form ? "\"" + p + "\"<" + addr + ">" : addr;
}

}  // namespace

// The language session of the task the block was configured for; none passes text unchanged.
MTAI18NSESSION* ASParserSession() { return Cfg().i18nSession; }

// Makes a printable address from a name outside US-ASCII by encoding the name and moving its
// domain into the local part. With out_is_final set the built text is returned as it is; otherwise
// it must also pass the parser, and the parsed local part and domain are returned.
QSTATUS ASConvertNonASCIIAddress(const char* address, i32 out_is_final, char* out,
                                std::size_t outsize) {
  if (address == nullptr || out == nullptr || outsize == 0) return ERR_AS_MISC;
  out[0] = '\0';
  const ASCONFIG& cfg = Cfg();
  if (cfg.i18nPhrase == 0) return ERR_AS_NON_ASCII;
  // The name becomes encoded words (the language library's header encoding), which are
  // atoms of US-ASCII; what the encoding cannot make printable stays a failure.
  std::string text = StripComments(address);
  std::string tail;
  const std::size_t at = text.find('@');
  if (at != std::string::npos) {
    tail = Trim(text.substr(at + 1));
    text = Trim(text.substr(0, at));
  }
  char encoded[AS_ADDRESS_SIZE];
  // The encoder works in place, so the name and its terminator must fit before the copy.
  if (text.size() >= sizeof encoded) return ERR_AS_NON_ASCII;
  std::memcpy(encoded, text.c_str(), text.size() + 1);
  ASi18nEncodeText(Session(), encoded, sizeof encoded);
  std::string form = Replace(encoded, ' ', cfg.spaceReplChar);
  if (!tail.empty()) form += std::string(1, cfg.domainSepChar) + Replace(tail, ' ', '_');
  form += "@" + PrimaryDomain();
  if (!Printable(form)) return ERR_AS_NON_ASCII;
  if (out_is_final != 0) return Fit(form, out, outsize) == NOERROR ? NOERROR : ERR_AS_ADDRESS;
  if (Parse(form, nullptr, 0) != NOERROR) return ERR_AS_NON_ASCII;
  bool local_ok = false;
  if (CheckParsed(&local_ok) != NOERROR || !local_ok) return ERR_AS_NON_ASCII;
  const ASPARSERESULT& r = ASParseResult();
  return Fit(std::string(r.localPart) + "@" + r.domain, out, outsize);
}

// Tries the Internet form first and treats the rest as a platform name, whose local part comes
// from a lookup, a short name or a name format. A nonzero retry allows a second pass for names
// outside US-ASCII and is also handed to ASConvertNonASCIIAddress as its out_is_final.
QSTATUS ASConvertAddressTo822(const char* address, const char* domain, i32 phrase_form,
                             i32 retry, char* out, std::size_t outsize) {
  if (address == nullptr || out == nullptr || outsize == 0) return ERR_AS_MISC;
  out[0] = '\0';
  const std::size_t length = std::strlen(address);
  if (length == 0 || length > AS_ADDRESS_MAX) return ERR_AS_ADDRESS;
  const ASCONFIG& cfg = Cfg();

  // 1. Redundant quotes off, the given domain on, blanks compressed.
  char work[kWorkSize];
  if (ASStripRedundantQuotesOf(address, work, sizeof work) != NOERROR)
    return ERR_AS_ADDRESS;
  std::string text = work;
  if (domain != nullptr && domain[0] != '\0') text += std::string("@") + domain;
  if (ASCompressSpaces(text.c_str(), work, sizeof work) != NOERROR) return ERR_AS_ADDRESS;
  text = work;
  if (text.empty()) return ERR_AS_ADDRESS;

  // 2. An Internet address: the domain after the first '@' is no platform domain and dotted.
  char blanked[kWorkSize];
  ASBlankComments(text.c_str(), blanked, sizeof blanked);
  if (const char* first = std::strchr(blanked, '@'); first != nullptr) {
    const std::size_t at = static_cast<std::size_t>(first - blanked);
    const char* second = std::strchr(first + 1, '@');
    const std::size_t end = second == nullptr ? text.size() : static_cast<std::size_t>(second - blanked);
    std::string candidate = Trim(StripComments(text.substr(at + 1, end - at - 1)));
    while (!candidate.empty() && (candidate.back() == '>' || candidate.back() == ' '))
      candidate.pop_back();
    i32 flag = 0;
    // The table is asked first, so a dotted name that is listed there still counts as a platform
    // domain.
    if (TableDomain(candidate, &flag) == nullptr && ASIsDottedDomain(candidate.c_str()))
      return InternetAddress(text, at, retry, out, outsize);
  }

  // 3. A platform address: its domains give the tail.
  if (cfg.keep1Means1 != 0) text += std::string("@") + cfg.quillonDomain;
  PLATFORMADDR pa;
  QSTATUS status = SplitPlatformAddress(text, &pa);
  if (status != NOERROR) return status;
  if (pa.local.empty()) return ERR_AS_ADDRESS;

  // 4. The local part by the option, a second pass for a name that is not US-ASCII.
  const std::string original = pa.local;
  std::string local = original;
  std::string phrase;
  std::string comments;
  bool form = phrase_form != 0;
  i32 option = cfg.localPartOption;
  // The first pass uses the configured option. If the name is not printable and encoding is
  // allowed, the second starts over from the original with option 1 and the phrase form on, so the
  // short name stands in the address and the full one in the phrase. Option 1 ends the loop.
  for (int pass = 0; pass < 2; ++pass) {
    local = original;
    phrase = (form || option == 0 || option == 1) ? CommonName(local) : local;
    if (cfg.addrLookup != 0 && !pa.lookupDomain.empty()) {
      const std::string found = LookedUpAddress(local, pa.lookupDomain);
      // A looked-up Internet address replaces the whole translation, and its parse status is
      // final, good or bad. A found address without '@' is ignored here.
      if (found.find('@') != std::string::npos) {
        if (!Printable(found)) return ERR_AS_NON_ASCII;
        bool local_ok = false;
        status = ParseChecked(found, out, outsize, &local_ok);
        if (status == NOERROR && !local_ok) {
          out[0] = '\0';
          status = ERR_AS_NON_ASCII;
        }
        return status;
      }
    }
    if (option == 0) {
      if (Canonical(local)) local = CommonName(local);
    } else if (option == 1) {
      const std::string found = LookedUpAddress(local, pa.lookupDomain);
      // Only a short name is taken. Without one, a canonical name is cut to its common name unless
      // defaultFullName keeps it whole.
      if (!found.empty() && found.find('@') == std::string::npos)
        local = found;
      else if (cfg.defaultFullName == 0 && Canonical(local))
        local = CommonName(local);
    }
    if (Canonical(local)) {
      char abbreviated[AS_ADDRESS_SIZE];
      if (NAMEAbbreviate(local.c_str(), abbreviated, sizeof abbreviated) == NOERROR)
        local = abbreviated;
    }
    // The comments are taken out before the next line strips them; they return behind the finished
    // address.
    comments = CommentsOf(local);
    local = StripComments(local);
    if (Printable(local) || option == 1) break;
    if (retry == 0 || cfg.i18nPhrase == 0) break;
    form = true;
    option = 1;
  }
  if (local.empty()) return ERR_AS_ADDRESS;

  // 5. The address in the shape the options give.
  const char space = cfg.spaceReplChar;
  // With '.' as the replacement character, "A.B C" would turn into A.B.C, where the blank can no
  // longer be told from the dot, so such a name is quoted and not changed.
  const bool dot_blank = space == '.' && local.find('.') != std::string::npos &&
                         local.find(' ') != std::string::npos;
  const bool ends_dot = local.back() == '.';
  std::string tail = Replace(pa.tail, ' ', '_');
  bool quoted = false;
  if (cfg.domainOnLeft != 0) {
    // The tail is part of the local part here, so its characters count too. A final dot matters
    // only at the very end, before the '@': in the tail if there is one, else in the name.
    quoted = HoldsAny(local, AS_LOCAL_SPECIALS) || HoldsAny(tail, AS_LOCAL_SPECIALS) ||
             dot_blank || (tail.empty() && ends_dot) || (!tail.empty() && tail.back() == '.');
  } else {
    // The tail becomes part of the domain, so "%A%B" turns into ".A.B", and Build drops the
    // leading dot. That is why only the name decides about quoting.
    tail = Replace(tail, '%', '.');
    quoted = HoldsAny(local, AS_LOCAL_SPECIALS) || dot_blank || ends_dot;
  }
  if (!Printable(tail)) return ERR_AS_NON_ASCII;
  const std::string before_build = local;
  // Blanks are legal inside quotes and stay there. The copy taken before keeps them for the
  // encoder, which does its own replacement.
  if (!quoted) local = ReplaceOutsideQuotes(local, ' ', space);
  std::string built = Build(phrase, local, tail, form, quoted);
  if (!comments.empty()) built += " " + comments;
  if (built.size() > AS_PARSE_INPUT_MAX) return ERR_AS_ADDRESS;

  // 6. The built address through the parser.
  bool local_ok = false;
  status = ParseChecked(built, out, outsize, &local_ok);
  if (status != NOERROR) return status;
  if (local_ok) return NOERROR;
  out[0] = '\0';
  // The separator is swapped for '@' because ASConvertNonASCIIAddress splits there and puts the
  // separator back itself.
  const std::string rest = tail.empty() ? before_build : before_build + "@" + tail.substr(1);
  return ASConvertNonASCIIAddress(rest.c_str(), retry, out, outsize);
}

// Keeps an address that is already a printable Internet address with a dotted domain, and sends
// the rest through ASConvertAddressTo822. With rebuild set the caller gets the parser's rebuilt
// text, otherwise the bare local part and domain.
QSTATUS ASRouteSMTPOutbAddress(const char* address, const char* domain, i32 phrase_form,
                              i32 rebuild, char* out, std::size_t outsize) {
  if (address == nullptr || out == nullptr || outsize == 0) return ERR_AS_MISC;
  out[0] = '\0';
  if (std::strlen(address) > AS_ADDRESS_MAX) return ERR_AS_ADDRESS;
  // A canonical name goes straight to the translation and is not tried as RFC 822 text.
  if (MTAUtilIsCanonicalName(address, 0) == 0) {
    char* rebuilt = rebuild != 0 ? out : nullptr;
    if (Parse(address, rebuilt, outsize) == NOERROR) {
      const ASPARSERESULT& r = ASParseResult();
      if (Printable(r.localPart) && Printable(r.domain) && ASIsDottedDomain(r.domain)) {
        if (rebuild != 0) return NOERROR;
        return Fit(std::string(r.localPart) + "@" + r.domain, out, outsize);
      }
    }
    // The parser may have written to out before the address was turned down.
    out[0] = '\0';
  }
  return ASConvertAddressTo822(address, domain, phrase_form, 1, out, outsize);
}

QSTATUS ASRouteSMTPOutbNonResponsible(const char* address, const char* domain, char* out,
                                     std::size_t outsize) {
  return ASRouteSMTPOutbAddress(address, domain, Cfg().phraseForm, 1, out, outsize);
}

QSTATUS ASRouteSMTPOutbHeaderOriginator(const char* address, const char* domain,
                                       const void* /*ignored*/, char* out, std::size_t outsize) {
  return ASRouteSMTPOutbAddress(address, domain, Cfg().phraseForm, 1, out, outsize);
}

QSTATUS ASRouteSMTPOutbOriginator(const char* address, const char* domain,
                                 const void* /*ignored*/, char* out, std::size_t outsize) {
  // Phrase form and rebuilding are both off, so an address accepted by the parser comes back as a
  // bare local part and domain, without phrase or comments.
  return ASRouteSMTPOutbAddress(address, domain, 0, 0, out, outsize);
}
