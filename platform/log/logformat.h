// Type-safe filling of the C-style formats of the string table ("%s", "%ld", "%08lX", ...).
// Each argument carries its kind, so a format never reads a value of the wrong width; a
// conversion that does not match its argument prints the argument as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct LogArg {
  enum class Kind { None, Signed, Unsigned, Text, Real };
  Kind kind = Kind::None;
  long long i = 0;
  unsigned long long u = 0;
  const char* s = nullptr;
  double d = 0;

  LogArg() = default;
  LogArg(int v) : kind(Kind::Signed), i(v) {}
  LogArg(long v) : kind(Kind::Signed), i(v) {}
  LogArg(long long v) : kind(Kind::Signed), i(v) {}
  LogArg(short v) : kind(Kind::Signed), i(v) {}
  LogArg(unsigned v) : kind(Kind::Unsigned), u(v) {}
  LogArg(unsigned long v) : kind(Kind::Unsigned), u(v) {}
  LogArg(unsigned long long v) : kind(Kind::Unsigned), u(v) {}
  LogArg(unsigned short v) : kind(Kind::Unsigned), u(v) {}
  LogArg(char c) : kind(Kind::Signed), i(static_cast<unsigned char>(c)) {}
  LogArg(const char* v) : kind(Kind::Text), s(v) {}
  LogArg(const std::string& v) : kind(Kind::Text), s(v.c_str()) {}
  LogArg(double v) : kind(Kind::Real), d(v) {}
};

// Formats into out (always NUL-terminated when size > 0); returns the length written.
// Arguments past `count` read as empty/zero.
std::size_t LogFormat(char* out, std::size_t size, const char* format, const LogArg* args,
                      std::size_t count);
std::string LogFormat(const char* format, const LogArg* args, std::size_t count);
