// The journal of what a handler's peers took: one file per handler slot beside the outbound
// queue ("outworker3.sent" for the handler of slot 3, in the directory of smtpobwq.qdb), to
// which outworker appends a record per recipient the moment the peer answered the message's
// final "." (mta/osc/osh_sent.cpp). It is what survives when outdispatch dies before it merged
// the job: the index goes with outdispatch's process, and the handler is ended with it. A
// new outdispatch stores every record in the queue (state 3, transmitted) and syncs before it
// takes up any held message (WQOutbReplySentJournals, mta/osc/osc_wqsent.cpp); a running one
// empties a handler's journal once that handler has reported and its results are merged and
// synced (OSCEmptySentJournals).
//
// An append is one write(2) of whole records: a process killed after it loses nothing (the
// page cache keeps it); the job's end syncs the file once, for a power cut. A record that a
// power cut left torn or zeroed fails its check and is passed over.
#pragma once

#include <cstddef>
#include <string>

#include "platform/common/qtypes.h"

inline constexpr const char* OSC_SENT_JOURNAL_SUFFIX = ".sent";
inline constexpr u32 OSC_SENT_MAGIC = 0x544E534Bu;  // "KSNT"

#pragma pack(push, 1)
struct OSCSENTREC {
  u32 Magic;       // OSC_SENT_MAGIC
  u32 NoteID;      // the queue message
  u16 RecipIndex;  // the recipient in it
  u16 Reserved;    // 0
  u32 Check;       // OSCSentCheck of the fields before
};
#pragma pack(pop)
static_assert(sizeof(OSCSENTREC) == 16);
static_assert(offsetof(OSCSENTREC, NoteID) == 4);
static_assert(offsetof(OSCSENTREC, RecipIndex) == 8);
static_assert(offsetof(OSCSENTREC, Check) == 12);

inline u32 OSCSentCheck(const OSCSENTREC& r) {
  u32 h = 2166136261u;  // FNV-1a over the 12 bytes before the check
  const auto* p = reinterpret_cast<const u8*>(&r);
  for (std::size_t i = 0; i < offsetof(OSCSENTREC, Check); ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The directory of the journals: the one of the queue file at queue_path.
inline std::string OSCSentJournalDir(const std::string& queue_path) {
  const std::size_t slash = queue_path.find_last_of('/');
  return slash == std::string::npos ? "." : queue_path.substr(0, slash);
}

// The journal of a handler task (its name, e.g. "outworker3") beside the queue file at
// queue_path.
inline std::string OSCSentJournalPath(const std::string& queue_path, const char* task_name) {
  return OSCSentJournalDir(queue_path) + "/" + task_name + OSC_SENT_JOURNAL_SUFFIX;
}
