#include "platform/log/logformat.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

const LogArg kNone{};

// The snprintf formats below are built here from a parsed conversion with the length
// modifier matched to the argument's own type, so they are safe though not literal.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The plain conversions the texts use most, "%s" of a text and "%d"/"%u" of a number of its
// kind, appended as snprintf would write them, without building a format for it.
bool put_plain(std::string& out, const char* spec, const LogArg& a, char conv) {
  if (spec[0] != '%' || spec[1] != 0) return false;
  if (conv == 's' && (a.kind == LogArg::Kind::Text || a.kind == LogArg::Kind::None)) {
    if (a.s != nullptr) out += a.s;
    return true;
  }
  char buf[32];
  std::to_chars_result r{};
  if ((conv == 'd' || conv == 'i') && a.kind == LogArg::Kind::Signed) {
    r = std::to_chars(buf, buf + sizeof buf, a.i);
  } else if (conv == 'u' && a.kind == LogArg::Kind::Unsigned) {
    r = std::to_chars(buf, buf + sizeof buf, a.u);
  } else {
    return false;
  }
  out.append(buf, r.ptr);
  return true;
}

// Appends with snprintf semantics, keeping the output bounded.
void put(std::string& out, const char* spec, const LogArg& a, char conv) {
  if (put_plain(out, spec, a, conv)) return;
  char buf[512];
  int n = 0;
  switch (conv) {
    case 'd':
    case 'i': {
      long long v = a.kind == LogArg::Kind::Unsigned ? static_cast<long long>(a.u)
                    : a.kind == LogArg::Kind::Real   ? static_cast<long long>(a.d)
                                                     : a.i;
      if (a.kind == LogArg::Kind::Text) {
        n = std::snprintf(buf, sizeof buf, "%s", a.s != nullptr ? a.s : "");
        break;
      }
      std::string f = std::string(spec) + "lld";
      n = std::snprintf(buf, sizeof buf, f.c_str(), v);
      break;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      if (a.kind == LogArg::Kind::Text) {
        n = std::snprintf(buf, sizeof buf, "%s", a.s != nullptr ? a.s : "");
        break;
      }
      unsigned long long v = a.kind == LogArg::Kind::Signed ? static_cast<unsigned long long>(a.i)
                             : a.kind == LogArg::Kind::Real ? static_cast<unsigned long long>(a.d)
                                                            : a.u;
      // The texts were written for 32-bit longs: a negative id shows as 8 hex digits.
      if (a.kind == LogArg::Kind::Signed && a.i < 0 && a.i >= INT32_MIN) v &= 0xFFFFFFFFull;
      std::string f = std::string(spec) + "ll" + conv;
      n = std::snprintf(buf, sizeof buf, f.c_str(), v);
      break;
    }
    case 'c': {
      int c = a.kind == LogArg::Kind::Text ? (a.s != nullptr ? a.s[0] : 0)
                                           : static_cast<int>(a.kind == LogArg::Kind::Unsigned ? a.u : a.i);
      std::string f = std::string(spec) + "c";
      n = std::snprintf(buf, sizeof buf, f.c_str(), c == 0 ? ' ' : c);
      break;
    }
    case 'f':
    case 'e':
    case 'g': {
      double v = a.kind == LogArg::Kind::Real       ? a.d
                 : a.kind == LogArg::Kind::Unsigned ? static_cast<double>(a.u)
                                                    : static_cast<double>(a.i);
      std::string f = std::string(spec) + conv;
      n = std::snprintf(buf, sizeof buf, f.c_str(), v);
      break;
    }
    case 's':
    default: {
      std::string f = std::string(spec) + "s";
      if (a.kind == LogArg::Kind::Text || a.kind == LogArg::Kind::None) {
        n = std::snprintf(buf, sizeof buf, f.c_str(), a.s != nullptr ? a.s : "");
      } else if (a.kind == LogArg::Kind::Real) {
        n = std::snprintf(buf, sizeof buf, "%g", a.d);
      } else if (a.kind == LogArg::Kind::Unsigned) {
        n = std::snprintf(buf, sizeof buf, "%llu", a.u);
      } else {
        n = std::snprintf(buf, sizeof buf, "%lld", a.i);
      }
      // A long text is kept whole rather than cut at the local buffer.
      if (n >= static_cast<int>(sizeof buf) && a.kind == LogArg::Kind::Text && a.s != nullptr &&
          f == "%s") {
        out += a.s;
        return;
      }
      break;
    }
  }
  if (n > 0) out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

}  // namespace

std::string LogFormat(const char* format, const LogArg* args, std::size_t count) {
  std::string out;
  if (format == nullptr) return out;
  std::size_t next = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (*p != '%') {
      // The literal text up to the next conversion in one piece.
      const char* end = std::strchr(p, '%');
      if (end == nullptr) end = p + std::strlen(p);
      out.append(p, end);
      p = end - 1;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    // %[flags][width][.precision][length]conversion; '*' widths are not used by the texts.
    std::string spec = "%";
    const char* q = p + 1;
    while (*q != 0 && std::strchr("-+ #0", *q) != nullptr) spec += *q++;
    while (*q >= '0' && *q <= '9') spec += *q++;
    if (*q == '.') {
      spec += *q++;
      while (*q >= '0' && *q <= '9') spec += *q++;
    }
    while (*q == 'l' || *q == 'h' || *q == 'z' || *q == 'L' || *q == 'q' || *q == 'j') ++q;
    if (*q == 0) break;
    char conv = *q;
    const LogArg& a = next < count && args != nullptr ? args[next] : kNone;
    ++next;
    if (conv == 'p') {
      conv = 'X';
    }
    put(out, spec.c_str(), a, conv);
    p = q;
  }
  return out;
}

std::size_t LogFormat(char* out, std::size_t size, const char* format, const LogArg* args,
                      std::size_t count) {
  if (out == nullptr || size == 0) return 0;
  std::string text = LogFormat(format, args, count);
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
  return n;
}
