// wqput: stores an RFC 822 file as a message of a data directory's work queue, so that tests
// and benchmarks can feed either queue before the converters that fill them run.
//
//   wqput DIR --outbound|--inbound --from A --to B [--to C ...] [--retries N] FILE
//
// Outbound: a message of smtpobwq.qdb in status 1 (pending), one recipient record per --to in
// state 1 whose next hop (WQSNHE) is the recipient's domain, routing value 2 (MX lookup), and
// N retries left (default 4: the default SMTPRetryAttempts of 3, plus one, as relayed mail
// gets); the file's header (up to and including its first empty line) goes into WQBodyHeader,
// the rest into WQBody, byte for byte. Inbound: a message of smtpibwq.qdb in status 6 with its
// recipients in state 6 and the whole file in WQBody, as inworker stores one. --from "" or
// "<>" is the null reverse path (no WQFrom). A queue database that does not exist yet is made
// from the template smtpwq.qdt (the data directory's, else the one beside this program).
//
// The message is saved in one committed, synced transaction; a running server's dispatcher
// finds it at its next refresh. Exit codes: 0 stored, 1 failed (message on stderr), 2 bad
// command line (usage on stderr).
#pragma once

#include <string>
#include <vector>

#include "platform/db/qdb_types.h"

inline constexpr int WQPUT_EXIT_OK = 0;
inline constexpr int WQPUT_EXIT_FAILED = 1;
inline constexpr int WQPUT_EXIT_USAGE = 2;

// Longest address taken (the path limit of RFC 5321 without its brackets).
inline constexpr std::size_t WQPUT_ADDRESS_MAX = 254;
// Retries-left word given to an outbound message when --retries is absent.
inline constexpr u16 WQPUT_DEFAULT_RETRIES = 4;

struct WQPutRequest {
  std::string dir;
  bool outbound = true;
  std::string from;  // "" is the null reverse path
  std::vector<std::string> to;
  std::string file;
  u16 retries = WQPUT_DEFAULT_RETRIES;
};

struct WQPutResult {
  std::string queue;  // path of the queue database
  QDBNoteId note = 0;
  std::string msgid;  // WQMsgID
  u32 status = 0;   // WQMsgStatus stored
};

// The command line after the program name; false with the reason in *error.
bool WQPutParseArgs(const std::vector<std::string>& args, WQPutRequest* request,
                    std::string* error);
// The domain of an address as the next hop takes it (after the last '@'); false with the
// reason when the address is not one wqput stores: no '@', an empty local part or domain, a
// byte outside printable ASCII (blanks and control bytes included), '<', '>' or '"' inside,
// a domain with other than letters, digits, '-' and '.' (or an empty label), or longer than
// WQPUT_ADDRESS_MAX. One pair of enclosing angle brackets is taken off first.
bool WQPutAddressDomain(const std::string& address, std::string* domain, std::string* error);
// Stores the request's file; WQPUT_EXIT_OK with *result filled, else an exit code with the
// reason in *error. Nothing is left in the queue when it fails.
int WQPutStore(const WQPutRequest& request, WQPutResult* result, std::string* error);
// The whole program: parses, stores, prints one line on success, the reason otherwise.
int WQPutMain(const std::vector<std::string>& args);
