// The platform's remote-LAN (dial-up) line service and connection schedule, shared by
// outworker (dials before a dial-up session, hangs up after it), indispatch (attaches to the
// same line for a remote pickup) and outdispatch (tells the schedule about transfers).
//
// A line is brought up and released by commands of the configuration, run with posix_spawn
// and an argument vector (never through a shell); exit status 0 is success. One line per RAS
// entry is shared by every process of the instance: each RLANConnect holds it once, the first
// holder runs the "up" command, the last RLANDisconnect runs "down". The holders are kept in a
// state file per line under the data directory (DATADIR/rlan/line<port>), changed under an
// exclusive flock; a holder whose process has ended no longer counts, so a crashed task never
// keeps a line up for good.
//
// Settings (quillon.ini):
//   KESTREL_ENABLE_DIALUP     "1" turns the service on; otherwise every call but the
//                             schedule's answers ERR_RLAN_NOT_AVAILABLE (the default)
//   KESTREL_RLAN_ENTRIES      the RAS entries, separated by commas or blanks; an entry's port
//                             index is its position in this list, from 1
//   KESTREL_RLAN_UP_<entry>   the command that brings the entry's line up
//   KESTREL_RLAN_DOWN_<entry> the command that releases it (none: releasing needs nothing)
//   KESTREL_RLAN_TIMEOUT      seconds a command may run before it is killed (default 120)
// A command is split at blanks into its arguments, at most 255 characters, the first an
// absolute program path. Commands are never logged here; callers log the setting's name.
//
// Every call returns a 16-bit status; callers test it masked with 0x3FFF. Nothing here logs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr std::size_t RLAN_COMMAND_MAX = 255;
inline constexpr u32 RLAN_DEFAULT_TIMEOUT_SECS = 120;

#pragma pack(push, 1)
// A connection record of a RAS entry; the 16-bit word at byte 6 is the entry's port index.
struct RLANCONNREC {
  u8 head[6];
  u16 port_index;
  char entry[257];
  u8 rest[31];
};
#pragma pack(pop)
static_assert(offsetof(RLANCONNREC, port_index) == 6);

QSTATUS RLANInit();
QSTATUS RLANPrepare(u32 flags);
// The record of a configured entry (kind 2 = by RAS entry name).
QSTATUS RLANFindConnection(u16 kind, u16 flags, const char* entry, u32 reserved1,
                          u32 reserved2, RLANCONNREC* record);
// Holds the line of a RAS entry, bringing it up when no one holds it; *handle is non-zero when
// the line is up on return.
QSTATUS RLANConnect(const char* entry, u16 port_index, u16 flags, u32* handle);
// Lets the line go; the last holder releases it. A failure leaves the line up.
QSTATUS RLANDisconnect(u32 handle, u16 flags);
// True when this process's view says the line of the port is up (tests, show commands).
bool RLANLineIsUp(u16 port_index);

// Runs a command line (split at blanks, the first word an absolute path) and waits for it,
// at most timeout_secs; *exit_code gets its exit status (128 + signal when killed).
QSTATUS RLANRunCommand(const char* command_line, u32 timeout_secs, int* exit_code);
// The argument vector of a command line; false when it is empty, too long or relative.
bool RLANSplitCommand(const char* command_line, std::vector<std::string>* argv);

// The connection schedule of a routing task ("SMTP Mail Routing"). A connection runs every
// KESTREL_RLAN_INTERVAL_<connection> minutes (quillon.ini; absent or 0: never by schedule,
// the default; a transfer can still be asked for on the console). Due: result[0] has
// SCHED_DUE_NOW when dial-up is on and the interval has passed since the connection last ran,
// was begun or was refused (at once when it never ran); answering "due" counts as a run, so
// the connection does not fire again within its interval. Begin and Refused record a transfer
// accepted or refused. The times are kept in DATADIR/rlan/sched.<connection>.
inline constexpr u8 SCHED_DUE_NOW = 0x02;
QSTATUS SchedConnectionDue(const char* task, const char* connection, u8* result);
QSTATUS SchedConnectionBegin(const char* task, const char* connection);
QSTATUS SchedConnectionRefused(const char* task, const char* connection);
