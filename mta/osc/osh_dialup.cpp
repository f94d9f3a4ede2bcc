// The dial-up side of a job: bringing the RAS entry's line up through the remote-LAN service,
// the job's local command, and the hang-up.
#include <cstdio>
#include <cstring>
#include <string>

#include "mta/osc/osh.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/rlan/rlan.h"

namespace {

// Keeps a session's dial-up line in step with line_up and line_handle, which OSHDial sets together
// and OSHHangUp clears together. OSHDial also takes the slot's request for a local command over
// into the session, so OSHRunLocalCommand has to come after it.
template <typename... A>
void log_text(const OSHSESSION* s, u16 level, QSTATUS status, const char* format, const A&... a) {
  SMLSQuickLogText(SMLS_FAILURE, level, s->ctx, status, format, a...);
}

}  // namespace

bool OSHDial(OSHSESSION* s) {
  if (s->line_up) return true;
  OSCSLOT* slot = s->slot;
  SMLSSetStatus(s->ctx, "Initiating Dial-up to RLAN %s", 0, s->ras_entry);
  log_text(s, 20, 0, "Transfer using RLAN connection to %s, will linger %ld secs", s->ras_entry,
           static_cast<long>(slot->linger_seconds));
  s->linger_seconds = slot->linger_seconds;
  QSTATUS st = RLANInit();
  if (ERR(st) == 0) st = RLANPrepare(0);
  RLANCONNREC record{};
  // Each step runs if the one before it succeeded, so st ends up holding the first failure. The
  // lookup fills in the port that RLANConnect needs.
  if (ERR(st) == 0) st = RLANFindConnection(2, 0, s->ras_entry, 0, 0, &record);
  u32 handle = 0;
  if (ERR(st) == 0) st = RLANConnect(s->ras_entry, record.port_index, 1, &handle);
  // A zero handle counts as failure even with a good status, because OSHHangUp would skip the
  // disconnect for it.
  if (ERR(st) != 0 || handle == 0) {
    log_text(s, 20, 0, "Dial-up to RLAN %s failed: status 0x%04X", s->ras_entry,
             static_cast<unsigned>(st));
    s->line_handle = 0;
    return false;
  }
  s->line_handle = handle;
  s->line_up = true;
  s->port_index = record.port_index;
  slot->ras_port = static_cast<i32>(record.port_index);
  // The request moves from slot to session, so one successful dial uses it up; a failed dial has
  // returned already and leaves it in the slot.
  s->run_local_command = slot->run_local_command;
  slot->run_local_command = 0;
  return true;
}

void OSHRunLocalCommand(OSHSESSION* s) {
  s->local_command_ran = false;
  if (s->run_local_command != 1) return;
  const std::string name = std::string("KESTREL_RLANCMD_") + s->ras_entry;
  char command[OSH_RLANCMD_SIZE] = "";
  if (!EnvGetString(name.c_str(), command, sizeof command)) {
    s->run_local_command = 0;
    return;
  }
  if (command[0] == 0) return;
  // The command may carry credentials: the log names the setting, never its value.
  log_text(s, 10, 0, "Executing: %s before initiating SMTP Protocol", name.c_str());
  int exit_code = 0;
  QSTATUS st = RLANRunCommand(command, RLAN_DEFAULT_TIMEOUT_SECS, &exit_code);
  if (st != NOERROR || exit_code != 0) {
    log_text(s, 10, 0, "%s did not run successfully: status 0x%04X, exit %d", name.c_str(),
             static_cast<unsigned>(st), exit_code);
  }
  // Set even after a failed run: it records the attempt, not its success.
  s->local_command_ran = true;
}

void OSHHangUp(OSHSESSION* s) {
  if (!s->line_up) return;
  SMLSSetStatus(s->ctx, "Disconnecting Dial-up to RLAN at %s", 0, s->ras_entry);
  log_text(s, 10, 0, "Performing logical Disconnect from RLAN: %s", s->ras_entry);
  if (s->line_handle != 0) {
    QSTATUS st = RLANDisconnect(s->line_handle, 1);
    if (ERR(st) != 0) {
      log_text(s, 20, 0, "Error Disconnecting RLAN %s: status 0x%04X", s->ras_entry,
               static_cast<unsigned>(st));
      // line_up and the handle stay set, so a later call tries the disconnect again.
      return;
    }
  }
  s->line_handle = 0;
  s->line_up = false;
}
