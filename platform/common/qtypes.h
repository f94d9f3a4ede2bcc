// Basic platform types shared by every module.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using QBOOL = int;
using QSTATUS = std::uint16_t;
// A 32-bit handle of a shared-memory block or a queue; valid in every process of an instance.
using MEMID = std::uint32_t;
using MQID = std::uint32_t;

inline constexpr MEMID MEMID_NONE = 0;
inline constexpr MQID MQID_NONE = 0;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
