// Building record bytes by hand for the rich-text tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/richtext/richtext.h"

namespace rttest {

using Bytes = std::vector<u8>;

inline void Add16(Bytes* b, u32 v) {
  b->push_back(static_cast<u8>(v));
  b->push_back(static_cast<u8>(v >> 8));
}
inline void Add32(Bytes* b, u32 v) {
  Add16(b, v);
  Add16(b, v >> 16);
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Zeros(std::size_t n) { return Bytes(n, 0); }
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A word-form record of the given signature around a body, its length word from the body.
inline Bytes Word(u16 sig, const Bytes& body, int length_adjust = 0) {
  Bytes b;
  Add16(&b, sig);
  Add16(&b, static_cast<u32>(static_cast<int>(body.size()) + 4 + length_adjust));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline Bytes Long(u16 sig, const Bytes& body) {
  Bytes b;
  Add16(&b, sig);
  Add32(&b, static_cast<u32>(body.size() + 6));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline Bytes Byte(u8 sig, const Bytes& body) {
  Bytes b{sig, static_cast<u8>(body.size() + 2)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline Bytes U16s(std::initializer_list<u32> words) {
  Bytes b;
  for (u32 w : words) Add16(&b, w);
  return b;
}

// Every record of a stream, or the status that refused it.
struct Walk {
  std::vector<RTRECORD> records;
  RTSTATUS status = RT_OK;
  std::string error;
};
inline Walk ReadAll(const Bytes& bytes, u32 flags = 0) {
  Walk w;
  RTREADER r;
  w.status = RTReaderInit(&r, bytes.data(), static_cast<u32>(bytes.size()), flags);
  bool end = false;
  RTRECORD rec{};
  while (w.status == RT_OK && (w.status = RTReadRecord(&r, &rec, &end)) == RT_OK && !end) {
    w.records.push_back(rec);
  }
  w.error = RTReaderError(r);
  return w;
}

}  // namespace rttest
