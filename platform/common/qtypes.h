// Basic platform types shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using SWORD = std::int16_t;
using LONG = std::int32_t;
using BOOL = int;
using STATUS = std::uint16_t;
// A 32-bit handle of a shared-memory block or a queue; valid in every process of an instance.
using DHANDLE = std::uint32_t;
using MQHANDLE = std::uint32_t;

inline constexpr DHANDLE NULLHANDLE = 0;
inline constexpr MQHANDLE NULLMQHANDLE = 0;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
