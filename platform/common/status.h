// Platform status codes. Codes the system's tasks test are kept at the values they test;
// the platform's own further codes start at 0x1000, below the task string-table ids (13056+).
#pragma once

#include "platform/common/qtypes.h"

inline constexpr STATUS NOERROR = 0;

// Bit set on a status that has already been reported; the code itself is in the low 14 bits.
inline constexpr STATUS STS_REPORTED = 0x8000;
inline constexpr STATUS ERR_MASK = 0x3FFF;
inline constexpr STATUS ERR(STATUS s) { return static_cast<STATUS>(s & ERR_MASK); }

// Values the tasks test by number.
inline constexpr STATUS ERR_NOEXIST = 259;             // file does not exist
inline constexpr STATUS ERR_MEMORY = 263;              // allocation refused: arena has no room
inline constexpr STATUS ERR_MEMORY_LIMIT = 315;        // allocation refused: request too large
inline constexpr STATUS ERR_NULL_QUEUE = 413;          // no queue handle given
inline constexpr STATUS ERR_SEGMENTS_FULL = 418;       // block table of the arena is full
inline constexpr STATUS ERR_MQ_TIMEOUT = 1119;         // nothing arrived in time / queue empty
inline constexpr STATUS ERR_MQ_EXISTS = 1121;          // a queue of that name exists
inline constexpr STATUS ERR_MQ_EMPTY_DATA = 1124;      // null payload handle
inline constexpr STATUS ERR_MQ_QUITTING = 1126;        // the server is shutting down

// The platform's own codes.
inline constexpr STATUS ERR_BAD_HANDLE = 0x1000;       // unknown, freed or foreign handle
inline constexpr STATUS ERR_NOT_ATTACHED = 0x1001;     // this process has no arena
inline constexpr STATUS ERR_ARENA_CREATE = 0x1002;     // shared-memory object could not be made
inline constexpr STATUS ERR_ARENA_ATTACH = 0x1003;     // no running instance for the data directory
inline constexpr STATUS ERR_ARENA_CORRUPT = 0x1004;    // arena header not recognised
inline constexpr STATUS ERR_MQ_FULL = 0x1010;          // queue holds its quota
inline constexpr STATUS ERR_MQ_NOT_FOUND = 0x1011;     // no queue of that name
inline constexpr STATUS ERR_MQ_BAD_NAME = 0x1012;      // empty or over-long queue name
inline constexpr STATUS ERR_MQ_TOO_BIG = 0x1013;       // message longer than a queue takes
inline constexpr STATUS ERR_MQ_TABLE_FULL = 0x1014;    // no free queue entry
inline constexpr STATUS ERR_MQ_BAD_QUOTA = 0x1015;     // quota 0 or too large
inline constexpr STATUS ERR_ENV_BAD_NAME = 0x1020;     // empty or over-long variable name
inline constexpr STATUS ERR_ENV_FULL = 0x1021;         // no room in the shared overlay
inline constexpr STATUS ERR_INI_MISSING = 0x1022;      // quillon.ini not found
inline constexpr STATUS ERR_INI_MALFORMED = 0x1023;    // a line of quillon.ini is not Name=Value
inline constexpr STATUS ERR_PROC_SPAWN = 0x1030;       // program could not be started
inline constexpr STATUS ERR_PROC_NOT_FOUND = 0x1031;   // program not in the program directory
inline constexpr STATUS ERR_PROC_BAD_NAME = 0x1032;    // task name with a path or odd bytes
inline constexpr STATUS ERR_TIME_CONVERT = 0x1040;     // text or value is not a valid time
inline constexpr STATUS ERR_BAD_ARGUMENT = 0x1050;     // a required argument is missing or out of range
inline constexpr STATUS ERR_DIR_MISSING = 0x1051;      // data directory missing or not a directory
inline constexpr STATUS ERR_DIR_ACCESS = 0x1052;       // data directory not writable
