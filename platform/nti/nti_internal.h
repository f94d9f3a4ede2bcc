// What the units of the network transport share: the endpoint table of this process, failure
// recording, bounded waits on CLOCK_MONOTONIC, and the hand-over port and channels.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "platform/nti/nti.h"

namespace nti {

enum class State : u8 {
  Open,          // opened, no address
  Bound,         // bound: a listener is listening; a connection endpoint awaits its connection
  Connected,     // a connection: accepted, connected or internalized
  Externalized,  // the connection was handed to another process
  Ended,         // the end of the connection was taken (nti_rcvdis)
};

struct Endpoint {
  bool in_use = false;
  NTIEP value = NTI_NOENDPOINT;
  u16 mode = NTI_MODE_CONNECTION;
  u16 poll_mode = NTI_MODE_BLOCKING;
  State state = State::Open;
  int fd = -1;
  // A listener's indication taken by nti_listen and not yet accepted.
  int pending_fd = -1;
  sockaddr_in pending_addr{};
  i32 pending_seq = 0;
  i32 next_seq = 0;
  sockaddr_in peer{};
  u32 event = 0;         // pending NTI_EV_DISCONNECT or NTI_EV_ORDREL
  i32 reason = 0;         // errno of a disconnect
  bool eof = false;        // the peer released its side
  bool released = false;   // this side was released (nti_sndrel)
  bool reset = false;      // the connection was reset or refused
  u32 sends = 0;           // send() calls made for this endpoint (a test seam)
  NTIERRINFO last{};
};

// The endpoint of a value: null with *code set when the transport is not initialised, or the
// value is not one of this process's open endpoints.
Endpoint* Find(NTIEP value, QSTATUS* code);
// Records a failure on e (may be null) and for the process; returns code.
QSTATUS Fail(Endpoint* e, QSTATUS code, int err, const char* call);
// The same, and one server-log line: for what only the transport can explain.
QSTATUS FailLogged(Endpoint* e, QSTATUS code, int err, const char* call, const char* what);
// A system call failed with err: 23 for an address in use, else ERR_NTI_SYSTEM, logged.
QSTATUS FailSystem(Endpoint* e, int err, const char* call, const char* what);
// Marks a connection as reset or refused by the system error err; returns NTI_LOOK.
QSTATUS Disconnected(Endpoint* e, int err, const char* call);
// The system's text of an error number.
const char* ErrnoText(int err);
// Closes a descriptor, keeping errno as it was.
void CloseFd(int* fd);
// Sends each write of a TCP connection at once: a reply sent whole must not wait for the
// client's delayed acknowledgement of the one before it (Nagle's algorithm).
void SetNoDelay(int fd);

// The IPv4 socket address of a record's buffer, null when it is not 16 bytes of family 2.
const sockaddr_in* Ipv4Of(const NTINETBUF& buf);
// Copies an address into a caller's buffer; ERR_NTI_BUFFER_SMALL when it has less room.
QSTATUS PutAddress(NTINETBUF* buf, const sockaddr_in& addr);

// A point in CLOCK_MONOTONIC time some milliseconds from now.
struct Deadline {
  std::uint64_t end_ns = 0;
};
Deadline DeadlineIn(u32 ms);
// Milliseconds left, rounded up; 0 once the deadline passed.
int RemainingMs(const Deadline& d);
// At least `grace` ms from now, or d if that is later.
Deadline AtLeast(const Deadline& d, u32 grace_ms);
// Waits until fd has one of events or the deadline passes: the returned events, 0 when the
// time ran out, -1 (errno set) when poll failed.
int WaitFd(int fd, short events, const Deadline& d);
// Sleeps ms, at most until the deadline.
void SleepMs(int ms, const Deadline& d);
// Sleeps us microseconds, at most until the deadline.
void SleepUs(long us, const Deadline& d);

// What a taker sends on its channel: the endpoint value it was told to take.
struct HandoverRequest {
  u32 magic;  // kHandoverMagic
  NTIEP value;
};
// What carries the descriptor (SCM_RIGHTS) to the taker: the value it belongs to.
struct HandoverOffer {
  u32 magic;  // kHandoverOfferMagic
  NTIEP value;
};
inline constexpr u32 kHandoverMagic = 0x4E544948;       // "NTIH"
inline constexpr u32 kHandoverOfferMagic = 0x4E544946;  // "NTIF"

// The directory of the hand-over ports of this server: DATADIR/nti, or without a server
// instance TMPDIR/kestrel-nti-<uid>; made 0700 when missing. Since only this user can make a
// name in it, no other user can take a port's name first. Opened into *fd (the caller closes
// it): 0, or ERR_NTI_PEER_REFUSED when another user owns it (logged, naming the owner), or the
// failure of the system call.
QSTATUS OpenPortDirectory(Endpoint* e, const char* call, int* fd);
// The Unix-domain name of the hand-over port of a process in the opened port directory:
// where the takers of its connections make their channel to it.
socklen_t PortName(int dir_fd, pid_t pid, sockaddr_un* addr);
// The file name of a process's port in the directory.
std::string PortFile(pid_t pid);
// Whether the peer of a hand-over may take part: the same effective user, and the expected
// process when pid is not 0. 0 or ERR_NTI_PEER_REFUSED.
QSTATUS CheckPeer(const ucred& peer, uid_t uid, pid_t pid);
// Closes this process's hand-over port and channels (at nti_cleanup).
void HandoverReset();

// The descriptor of an endpoint, -1 when it has none (for tests).
int EndpointFd(NTIEP value);
// How many send() calls the endpoint has made so far, 0 when it is unknown (for tests).
u32 EndpointSends(NTIEP value);
// The process id an endpoint value names.
inline pid_t ValuePid(NTIEP value) { return static_cast<pid_t>(value >> NTI_INDEX_BITS); }

}  // namespace nti
