/*
 * Converts hierarchical names between keyed and abbreviated form, splits addresses and makes
 * upper-case lookup keys. The name and address functions cut their input into views, build any new
 * text in a string of their own and write the caller's buffer at the end through CopyOut, which is
 * what lets input and output share a buffer. NAMEIsCanonical decides which path a name takes. The
 * functions keep no state between calls.
 */
#include "platform/names/names.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/common/status.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Copies text into out (outSize bytes with the terminator); too long leaves "".
QSTATUS CopyOut(std::string_view text, char* out, u16 outSize) {
  // The terminator needs a byte too: 8 characters fit only from an outSize of 9.
  if (text.size() >= outSize) {
    out[0] = '\0';
    return ERR_NAMES_TOO_SMALL;
  }
  // memmove, because text may lie inside out, as when a name is abbreviated in place.
  std::memmove(out, text.data(), text.size());
  out[text.size()] = '\0';
  return NOERROR;
}

// The value of one "KEY=value" component; a component without '=' is its own value.
std::string_view ComponentValue(std::string_view part) {
  // Only the first '=' separates, so "O=A=B" has the value "A=B".
  std::size_t eq = part.find('=');
  return eq == std::string_view::npos ? part : part.substr(eq + 1);
}

}  // namespace

QBOOL NAMEIsCanonical(const char* name) {
  if (name == nullptr) return FALSE;
  // The tests stop at the first mismatch, so a name shorter than three characters is not read past
  // its terminator.
  return (name[0] == 'C' || name[0] == 'c') && (name[1] == 'N' || name[1] == 'n') &&
                 name[2] == '='
             ? TRUE
             : FALSE;
}

QSTATUS NAMECommonName(const char* name, char* out, u16 outSize) {
  if (name == nullptr || out == nullptr || outSize == 0) return ERR_BAD_ARGUMENT;
  std::string_view s(name);
  std::string_view first = s.substr(0, s.find('/'));
  if (NAMEIsCanonical(name)) first = ComponentValue(first);
  return CopyOut(Trim(first), out, outSize);
}

QSTATUS NAMEAbbreviate(const char* name, char* out, u16 outSize) {
  if (name == nullptr || out == nullptr || outSize == 0) return ERR_BAD_ARGUMENT;
  std::string_view s(name);
  if (!NAMEIsCanonical(name)) return CopyOut(s, out, outSize);
  std::string result;
  for (;;) {
    std::size_t slash = s.find('/');
    result.append(ComponentValue(s.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    result.push_back('/');
    s.remove_prefix(slash + 1);
  }
  return CopyOut(result, out, outSize);
}

QSTATUS NAMECanonicalize(const char* templ, const char* name, char* out, u16 outSize) {
  if (name == nullptr || out == nullptr || outSize == 0) return ERR_BAD_ARGUMENT;
  std::string_view s(name);
  // An '=' anywhere, even inside the common name, counts as a keyed component and leaves the name
  // unchanged.
  if (NAMEIsCanonical(name) || s.find('/') == std::string_view::npos ||
      s.find('=') != std::string_view::npos)
    return CopyOut(s, out, outSize);

  // Keys of the template after its CN, in order.
  constexpr std::size_t kMaxParts = 32;
  std::string_view keys[kMaxParts];
  std::size_t keyCount = 0;
  // A null template is not canonical and leaves keyCount at 0, as does a template of a CN alone;
  // both lead to the O and OU defaults below.
  if (NAMEIsCanonical(templ)) {
    std::string_view t(templ);
    std::size_t slash = t.find('/');
    while (slash != std::string_view::npos && keyCount < kMaxParts) {
      t.remove_prefix(slash + 1);
      slash = t.find('/');
      std::string_view part = t.substr(0, slash);
      std::size_t eq = part.find('=');
      keys[keyCount++] = eq == std::string_view::npos ? std::string_view("OU") : part.substr(0, eq);
    }
  }

  std::string_view parts[kMaxParts];
  std::size_t count = 0;
  for (;;) {
    if (count == kMaxParts) {  // more components than any hierarchy has
      out[0] = '\0';
      return ERR_BAD_ARGUMENT;
    }
    std::size_t slash = s.find('/');
    parts[count++] = s.substr(0, slash);
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
  }

  std::string result = "CN=";
  result.append(parts[0]);
  for (std::size_t i = 1; i < count; ++i) {
    // Keys are matched from the right. With template keys OU, O, C, the name
    // "Ann/Dev/Sales/Acme/US" gives Dev a fromRight of 4, beyond the three keys, so OU; Sales,
    // Acme and US take keys[0] to keys[2], giving "CN=Ann/OU=Dev/OU=Sales/O=Acme/C=US".
    std::size_t fromRight = count - i;  // 1 for the last component
    std::string_view key = "OU";
    if (keyCount > 0) {
      if (fromRight <= keyCount) key = keys[keyCount - fromRight];
    } else if (fromRight == 1) {
      key = "O";
    }
    result.push_back('/');
    result.append(key);
    result.push_back('=');
    result.append(parts[i]);
  }
  // The keys and parts are views into templ and name, so out may be written only now that the
  // result is complete.
  return CopyOut(result, out, outSize);
}

QSTATUS NAMESplitAddress(const char* address, char* local, u16 localSize, char* domain,
                        u16 domainSize) {
  if (address == nullptr || local == nullptr || localSize == 0 || domain == nullptr ||
      domainSize == 0)
    return ERR_BAD_ARGUMENT;
  std::string_view s(address);
  std::size_t at = std::string_view::npos;
  bool quoted = false;
  // The scan runs to the end and each later '@' replaces the earlier one: "ann @ mail @ acme"
  // splits into "ann @ mail" and "acme". Inside quotes a backslash skips the next character, so an
  // escaped quote does not end the quoted part.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && quoted && i + 1 < s.size()) {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == '@' && !quoted) {
      at = i;
    }
  }
  std::string_view localPart = at == std::string_view::npos ? s : s.substr(0, at);
  std::string_view domainPart = at == std::string_view::npos ? std::string_view{} : s.substr(at + 1);
  // Both parts are copied before either buffer is written, so an input in one of them is safe.
  std::string l(Trim(localPart));
  std::string d(Trim(domainPart));
  QSTATUS st = CopyOut(l, local, localSize);
  if (st == NOERROR) st = CopyOut(d, domain, domainSize);
  // If either part does not fit, both buffers are emptied, so a caller never sees half an address.
  if (st != NOERROR) {
    local[0] = '\0';
    domain[0] = '\0';
  }
  return st;
}

QSTATUS NAMEUpperKey(const char* key, char* out, u16 outSize) {
  if (key == nullptr || out == nullptr || outSize == 0) return ERR_BAD_ARGUMENT;
  std::size_t n = std::strlen(key);
  if (n >= outSize) {
    out[0] = '\0';
    return ERR_NAMES_TOO_SMALL;
  }
  // Runs to n inclusive, so the terminator is copied too. Comparing with 'a' to 'z' instead of
  // calling toupper keeps the key independent of the locale.
  for (std::size_t i = 0; i <= n; ++i) {
    char c = key[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return NOERROR;
}
