// The engine's file layer over POSIX files. A failed call returns the errno value in the high
// 16 bits and the layer's status in the low 16; the engine keeps only the low half.
//
// Every descriptor is opened with O_CLOEXEC, so no file the engine opens reaches a program it
// starts; files it creates get mode 0600. POSIX has no share modes: the sharing bits of a
// flag word are checked and otherwise have no effect, so CSFIL_SHARED never occurs.
#pragma once

#include "platform/common/qtypes.h"

using CSFILSTATUS = u32;
using CSFILHANDLE = int;
inline constexpr CSFILHANDLE CSFIL_NO_HANDLE = -1;

inline constexpr u16 CSFIL_ACCESS = 0x301;         // access refused, device or directory fault
inline constexpr u16 CSFIL_BAD_ARGUMENT = 0x302;   // null or empty name, null buffer, bad flags
inline constexpr u16 CSFIL_BAD_HANDLE = 0x303;
inline constexpr u16 CSFIL_NOT_FOUND = 0x304;
inline constexpr u16 CSFIL_TOO_MANY_FILES = 0x305;
inline constexpr u16 CSFIL_SHARED = 0x306;
inline constexpr u16 CSFIL_OTHER = 0x307;          // "already exists" on create is this one
inline constexpr u16 CSFIL_DISK_FULL = 0x308;

inline u16 CsfilCode(CSFILSTATUS status) { return static_cast<u16>(status & 0xFFFF); }

// Flag words: access in bits 0-2, fail-if-exists in bit 3, sharing in bits 4-6.
inline constexpr u32 CSFIL_READ = 1;
inline constexpr u32 CSFIL_WRITE = 2;
inline constexpr u32 CSFIL_READ_WRITE = 4;
inline constexpr u32 CSFIL_FAIL_IF_EXISTS = 8;
inline constexpr u32 CSFIL_SHARE_WRITE = 16;
inline constexpr u32 CSFIL_SHARE_READ = 32;
inline constexpr u32 CSFIL_SHARE_BOTH = 64;
// What the engine uses: create new for reading and writing; open for reading.
inline constexpr u32 CSFIL_CREATE_NEW = CSFIL_READ_WRITE | CSFIL_FAIL_IF_EXISTS;
inline constexpr u32 CSFIL_OPEN_READ = CSFIL_READ | CSFIL_SHARE_BOTH;

inline constexpr u32 CSFIL_SEEK_START = 0;
inline constexpr u32 CSFIL_SEEK_CURRENT = 1;
inline constexpr u32 CSFIL_SEEK_END = 2;

// errno -> layer status.
u16 csfilMapErrno(int error);

CSFILSTATUS csfilClose(CSFILHANDLE handle);
// Creates name with mode 0600; with CSFIL_FAIL_IF_EXISTS an existing name (or a symbolic link)
// is refused, else the file is truncated.
CSFILSTATUS csfilCreate(const char* name, u32 flags, CSFILHANDLE* rethandle);
CSFILSTATUS csfilOpen(const char* name, u32 flags, CSFILHANDLE* rethandle);
// Reads up to count bytes (fewer only at the end of the file).
CSFILSTATUS csfilRead(CSFILHANDLE handle, void* buffer, u32 count, u32* retread);
// Writes all count bytes or fails.
CSFILSTATUS csfilWrite(CSFILHANDLE handle, const void* buffer, u32 count, u32* retwritten);
CSFILSTATUS csfilSeek(CSFILHANDLE handle, i32 distance, u32 origin, u32* retposition);
CSFILSTATUS csfilDelete(const char* name);
// Size of a regular file; files of 4 GB or more are refused (CSFIL_OTHER).
CSFILSTATUS csfilSize(const char* name, u32* retsize);
// *retexists is 1 when the name's attributes can be read.
CSFILSTATUS csfilExists(const char* name, QBOOL* retexists);
// The process's current directory into buffer (size bytes, NUL included).
CSFILSTATUS csfilCurrentDirectory(char* buffer, u32 size);
