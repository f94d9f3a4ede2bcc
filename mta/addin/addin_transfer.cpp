// The Transfer command: hands outdispatch a connection to serve (dial-up support only).
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/addin/addin_console.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_transfer.cpp";
// The trailing blank is part of the request: it parts the command word from the destination. The
// length is 9.
constexpr const char* kPrefix = "Transfer ";

// outdispatch reads the request by position, one blank between fields: a value must not hold
// a blank itself, and an empty one stays as an empty field (two blanks in a row).
bool no_blank(const std::string& value) {
  // An empty value passes; the caller decides separately whether a field may be empty.
  return value.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// Returns 1 with the fields in text, 0 when no connection fits or an argument is unusable, and -1
// when the connection was found but refused. Text is emptied first, so it holds an empty string
// after 0 or -1 if it has room.
int MTAGetTransferArgs(const MTAGLOBCTX* g, const char* destination, char* text, u16 room) {
  if (text != nullptr && room > 0) text[0] = 0;
  if (g == nullptr || destination == nullptr || *destination == 0 || text == nullptr || room == 0) {
    return 0;
  }
  const MTACFDATA& cf = g->cfdata;
  // Clamped to 0..MTACF_MAX_CONNECTIONS, so the index stays in that range whatever the record
  // holds.
  i32 count = cf.connection_count;
  if (count < 0) count = 0;
  if (count > static_cast<i32>(MTACF_MAX_CONNECTIONS)) count = MTACF_MAX_CONNECTIONS;
  for (i32 i = 0; i < count; ++i) {
    const MTACFCONNECTION& c = cf.connections[i];
    const std::string dest = MTAFieldText(c.Destination, sizeof c.Destination);
    const std::string mode = MTAFieldText(c.ConnectionMode, sizeof c.ConnectionMode);
    // The destination alone is not enough: an entry with another mode is passed over and the
    // search goes on. The first entry that meets both tests settles the result, even if it is then
    // refused.
    if (MTAStricmp(dest.c_str(), destination) != 0 || MTAStricmp(mode.c_str(), "1") != 0) continue;
    const std::string address =
        MTAFieldText(c.OptionalNetworkAddress, sizeof c.OptionalNetworkAddress);
    const std::string dial = MTAFieldText(c.DialViaName, sizeof c.DialViaName);
    const struct {
      const char* item;
      const std::string& value;
      bool may_be_empty;  // the connection is found by its Destination: that one never is
    } values[] = {{"Destination", dest, false},
                  {"OptionalNetworkAddress", address, true},
                  {"DialViaName", dial, true}};
    for (const auto& v : values) {
      if (no_blank(v.value) && (v.may_be_empty || !v.value.empty())) continue;
      SMLSQuickLogText(ADDIN_WARNING, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                       "Transfer to %s refused: its %s \"%s\" is empty or holds a blank", dest,
                       v.item, v.value);
      return -1;
    }
    const i32 linger = c.LingerSeconds;
    // With destination alpha, no address, dial name modem and linger 30, the line becomes "alpha
    // modem 30"; the two blanks keep the empty address in its position.
    char line[4 * MTACF_LONG_TEXT];
    std::snprintf(line, sizeof line, "%s %s %s %ld", dest.c_str(), address.c_str(), dial.c_str(),
                  static_cast<long>(linger));
    MTACopyField(text, room, line);
    return 1;
  }
  return 0;
}

int MTABuildTransferRequest(const MTAGLOBCTX* g, const char* destination, char* request,
                            u16 room) {
  const std::size_t prefix = std::strlen(kPrefix);
  // Room must cover the prefix, its terminator and at least one more character, so 11 is the
  // smallest size accepted. A smaller buffer is left untouched.
  if (request == nullptr || room <= prefix + 1) return 0;
  std::memcpy(request, kPrefix, prefix + 1);
  // The fields are written straight behind the prefix, over its terminator; a buffer of 256 leaves
  // them 247 bytes.
  const int found =
      MTAGetTransferArgs(g, destination, request + prefix, static_cast<u16>(room - prefix));
  // Clears the prefix too, so a failed build does not leave a bare command word behind.
  if (found != 1) request[0] = 0;
  return found;
}

// Returns NOERROR on every path; problems show up in the log or trace instead.
QSTATUS MTAConTransfer(MTAGLOBCTX* g, i32 ctx, const char* text, const char* connection) {
  if (g->cfdata.dialup_enabled == 0) return NOERROR;
  i32 outdispatch = NULLTASKCONTEXT;
  if (MTAFindCTXByName("outdispatch", &outdispatch) != NOERROR) {
    SMLSTraceError(ADDIN_TRACE, ctx, ERR_MTA_BAD_TASKNAME,
                   "MTAFindCTXByName () failed, continuing...", __LINE__, kSource);
    return NOERROR;
  }
  char request[256];
  const int found = MTABuildTransferRequest(g, connection, request, sizeof request);
  // A refusal (-1) was already logged by MTAGetTransferArgs, so just 0 is reported here. Neither
  // is sent.
  if (found == 0) MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
  if (found != 1) return NOERROR;
  // Counts the terminator, so the message carries a complete string: "Transfer alpha  modem 30"
  // has 24 characters and is sent as 25 bytes.
  const u16 length = static_cast<u16>(std::strlen(request) + 1);
  // A failed put is traced by MTAPutMsg.
  MTAPutMsg(ctx, MTAGetOwnMQ(outdispatch), QCMD_TEXT_CMD, length, request);
  return NOERROR;
}
