// Transfer requests of the controller (TRANSFER texts) and remote-pickup requests of the
// handlers (DIALUP texts to indispatch).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/osc/osc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"

namespace {

// Reads the leading number and ignores what follows it, so "30s" gives 30. Text without a number,
// zero, a negative value or one above 0x7FFFFFFF gives OSC_DEFAULT_LINGER.
i32 LingerOf(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || value < 1 || value > 0x7FFFFFFFL) return OSC_DEFAULT_LINGER;
  return static_cast<i32>(value);
}

}  // namespace

// Splits at single blanks, and two blanks in a row make an empty field: "TRANSFER conn  ras 60"
// gives five fields with an empty domain. An empty text still counts as one field, an empty
// keyword.
int OSCParseTransferText(const char* text, OSCTRANSFERFIELDS* fields) {
  *fields = OSCTRANSFERFIELDS{};
  // The order of this table is the order of the fields in the text.
  struct {
    char* field;
    std::size_t size;
  } const slots[] = {{fields->keyword, sizeof fields->keyword},
                     {fields->connection, sizeof fields->connection},
                     {fields->domain, sizeof fields->domain},
                     {fields->ras_entry, sizeof fields->ras_entry},
                     {fields->linger, sizeof fields->linger}};
  int count = 0;
  const char* at = text;
  for (;;) {
    const char* blank = std::strchr(at, ' ');
    const std::size_t length = blank != nullptr ? static_cast<std::size_t>(blank - at) : std::strlen(at);
    // Fields after the fifth are dropped; without this test they would index past the table.
    if (count < 5) MTAUtilCopyText(slots[count].field, slots[count].size, at, length);
    ++count;
    if (blank == nullptr) break;
    at = blank + 1;
  }
  return count < 5 ? count : 5;
}

// Leaves connection_name and remote_pickup_allowed as they are.
void OSCClearTransferRequest(OSCBLOCK* block) {
  block->ras_entry[0] = 0;
  block->dialup_pending = 0;
  block->transfer_domain[0] = 0;
  block->linger = 0;
  block->run_local_command = 0;
}

// Sorts a request into three cases: no connection named, a connection over the LAN, or a dial-up
// connection. Any other keyword returns before the block is touched.
void OSCTransferRequest(OSCBLOCK* block, i32 ctx, const char* data, u16 size) {
  char text[OSC_MSG_BUFFER + 1] = {};
  // At most OSC_MSG_BUFFER bytes are copied into the zeroed buffer, so its last byte stays 0 and
  // ends a text that came without a terminator.
  std::memcpy(text, data, size < OSC_MSG_BUFFER ? size : OSC_MSG_BUFFER);
  // The text ends at its terminator or its line end.
  text[std::strcspn(text, "\r\n")] = 0;
  OSCTRANSFERFIELDS f;
  const int count = OSCParseTransferText(text, &f);
  if (MTAStricmp(f.keyword, "TRANSFER") != 0) return;
  // "TRANSFER" alone gives a count of 1; with a trailing blank it gives 2 and an empty connection.
  if (count < 2 || f.connection[0] == 0) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, 0,
                     "Initiating processing for all Directly Connected SMTP Domains");
    block->dialup_pending = 0;
    return;
  }
  MTAUtilCopyText(block->connection_name, sizeof block->connection_name, f.connection,
                  sizeof block->connection_name);
  // Stored before the line test because the LAN case needs it too; a refusal clears it again.
  MTAUtilCopyText(block->transfer_domain, sizeof block->transfer_domain, f.domain,
                  sizeof block->transfer_domain);
  if (f.ras_entry[0] == 0) {
    // A connection without a RAS entry: that domain (every one when it is empty) over the LAN.
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, 0,
                     "Initiating processing for Domain: %s via Directly Connected LAN",
                     block->transfer_domain);
    return;
  }
  i32 busy = NULLTASKCONTEXT;
  if (OSCDialupBusy(ctx, block, &busy) != 0) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, 0,
                     "Only one SMTP MTA Dial-up connection at a time, please %s",
                     " modify NAB schedule to eliminate the conflict");
    OSCScheduleRefused(ctx, block->connection_name);
    OSCClearTransferRequest(block);
    return;
  }
  // Permits one remote pickup for this request; OSCRemotePickup takes the permission back once its
  // text is sent.
  block->remote_pickup_allowed = 1;
  block->run_local_command = 1;
  // While this is not empty, the choice of the next domain ignores retry times, so waiting
  // messages go out over the dialled line as well.
  MTAUtilCopyText(block->ras_entry, sizeof block->ras_entry, f.ras_entry, sizeof block->ras_entry);
  block->linger = LingerOf(f.linger);
  SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_NORMAL, ctx, 0,
                   "Initiating processing for Connection: %s, Domain: %s, using RAS: %s, "
                   "Lingering: %ld secs",
                   block->connection_name, block->transfer_domain, block->ras_entry,
                   static_cast<long>(block->linger));
  block->dialup_pending = 1;
  OSCScheduleBegin(ctx, block->connection_name);
}

// Works from the sender's slot, not from the block, whose request fields may have changed since
// the job was handed over. A sender without a slot is ignored.
void OSCRemotePickup(OSCBLOCK* block, i32 ctx, i32 sender) {
  const i32 index = OSCSlotOfHandler(block, sender);
  if (index < 0) return;
  const OSCSLOT* slot = block->slots[static_cast<std::size_t>(index)];
  char domain[OSC_DOMAIN_SIZE + 1] = {};
  MTAUtilCopyText(domain, sizeof domain, slot->domain, sizeof domain);
  i32 indispatch = NULLTASKCONTEXT;
  if (MTAFindCTXByName("indispatch", &indispatch) != NOERROR) {
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0,
                     "The %s is not running, skipping Remotely Queued mail pickup from %s",
                     "indispatch", domain);
    return;
  }
  // A job over the LAN has no line to pick up mail on, and a pickup already requested is not
  // repeated.
  if (slot->ras_entry[0] == 0 || block->remote_pickup_allowed == 0) return;
  char ras[OSC_NAME_SIZE + 1] = {};
  MTAUtilCopyText(ras, sizeof ras, slot->ras_entry, sizeof ras);
  if (domain[0] == 0) {
    // indispatch reads the text by blanks: an empty domain would shift every later field.
    SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0,
                     "Remotely Queued mail pickup over %s skipped: the connection names no domain",
                     ras);
    return;
  }
  // The 64 extra bytes hold the keyword, four blanks, both numbers and the terminator: at most 6 +
  // 4 + 40 + 1 = 51 with 64-bit longs.
  char text[OSC_DOMAIN_SIZE + OSC_NAME_SIZE + 64];
  std::snprintf(text, sizeof text, "%s %s %s %ld %ld", "DIALUP", domain, ras,
                static_cast<long>(slot->ras_port), static_cast<long>(slot->linger_seconds));
  // The length counts the terminator, so the receiver gets a complete string.
  QSTATUS s = MTAPutMsg(ctx, MTAGetOwnMQ(indispatch), QCMD_TEXT_CMD,
                       static_cast<u16>(std::strlen(text) + 1), text);
  // The permission stays set after a failed send, so a later call can try again.
  if (s != NOERROR) {
    SMLSTraceError(OSC_TRACE_FLAGS, ctx, s, "MTAPutMsg()", __LINE__, __FILE__);
    return;
  }
  SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_INFORMATIONAL, ctx, 0, "DIALUP CONNECT COMMAND IPC: %s,  sent to %s", text,
                   "indispatch");
  block->remote_pickup_allowed = 0;
  // Puts the job's destination back into the block: while it stands, only this domain is eligible
  // and its retry times are ignored.
  MTAUtilCopyText(block->transfer_domain, sizeof block->transfer_domain, domain,
                  sizeof block->transfer_domain);
  MTAUtilCopyText(block->ras_entry, sizeof block->ras_entry, ras, sizeof block->ras_entry);
  block->linger = slot->linger_seconds;
}
