// The picture filters' common part: the entry every filter exports, its statuses, and the
// writer that turns a decoded picture into the bitmap records of platform/richtext/FORMAT.md
// behind the 2-byte type word the engine skips.
//
// A filter is a shared object loaded by the engine from its fixed directory by absolute path
// (conversion/cvspicture.cpp); it reads the graphics file named by its input and writes the
// record stream into the file named by its output (both paths of the file system). It keeps
// no state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/common/qtypes.h"

extern "C" u16 QIFilterEntry(const char* output, u16 mode, u32 reserved1, u32 reserved2,
                             const char* input);

inline constexpr u16 QI_OK = 0;
inline constexpr u16 QI_BAD_ARGUMENT = 1;
inline constexpr u16 QI_READ_FAILED = 2;
inline constexpr u16 QI_NOT_SUPPORTED = 3;  // a kind of picture this filter does not take
inline constexpr u16 QI_BROKEN = 4;         // the file is not a whole picture of its kind
inline constexpr u16 QI_WRITE_FAILED = 5;
inline constexpr u16 QI_TOO_LARGE = 6;
inline constexpr u16 QI_FILTER_MODE = 3;

// Pictures larger than this are refused rather than decoded.
inline constexpr u32 QI_MAX_SIDE = 0xFFFF;
inline constexpr std::uint64_t QI_MAX_PIXELS = 64ull * 1024 * 1024;

// A decoded picture: rows of RTRowBytes(width, bits) bytes, 1 bit (a set bit is white) or 8
// bits (an index into the colours, RGB triplets).
struct QIPicture {
  u16 width = 0;
  u16 height = 0;
  u16 bits = 0;  // 1 or 8
  std::vector<u8> rows;
  std::vector<u8> colours;  // 3 bytes a colour, at most 256
};

u16 QIReadFile(const char* path, std::vector<u8>* out);
// The picture's records, behind the type word, into the file at path.
u16 QIWritePicture(const char* path, const QIPicture& picture);
// The index of the nearest colour of the 6 x 6 x 6 cube QICubeColours fills.
u8 QICubeIndex(u8 r, u8 g, u8 b);
void QICubeColours(std::vector<u8>* out);
