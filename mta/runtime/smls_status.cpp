// Status lines of the tasks on the server console, and message-tracking records.
#include <cstring>

#include "mta/runtime/smls.h"
#include "mta/runtime/smls_state.h"
#include "platform/log/log.h"

using namespace smls;

namespace {

// A text shorter than n comes back whole, since substr clamps the length.
std::string cut(const std::string& s, std::size_t n) { return s.substr(0, n); }

}  // namespace

// Gives the controller or a process-mode task the one line its process shows by default, replacing
// the earlier one; a thread gets an extra line beside it.
QSTATUS SMLSCreateStatusLine(i32 ctx) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  // Cached on first use and set before message_text() below, which looks the text up with this
  // module.
  if (state().module == 0) state().module = MTAProgramModule();
  ctx = resolve(ctx);
  if (ctx == NULLTASKCONTEXT) return ERR_MTA_NO_GLOBAL;
  std::string name = cut(message_text(13056), 19);
  bool process_mode = MTAGetCTXRunMode(ctx) != MTA_RUN_THREAD;
  // The controller shows the message text alone; another task adds a space and its own name, so
  // the result holds at most 19 + 1 + 19 = 39 characters.
  if (!is_controller(g, ctx)) {
    name += ' ';
    name += cut(MTAGetTaskName(ctx), 19);
  }
  if (is_controller(g, ctx) || process_mode) {
    MEMID current = MTAGetStatusLineHandle(ctx);
    // A task without a line of its own takes over the process default, so the old default is
    // deleted and does not stay on the console beside the new one.
    if (current == MEMID_NONE) current = StatusLineGetDefault();
    if (current != MEMID_NONE) StatusLineDelete(current);
    MEMID line = StatusLineCreate(name.c_str());
    // Stored even when creation failed: the task then holds MEMID_NONE, and SMLSSetStatusV falls
    // back to the default line.
    MTASetStatusLineHandle(ctx, line);
    StatusLineSetDefault(line);
    return line == MEMID_NONE ? ERR_ARENA_FULL : NOERROR;
  }
  // A thread's line is not made the default, because the default belongs to the whole process.
  // Neither name is cut here.
  MEMID line = StatusLineCreate((controller_name(g) + " " + MTAGetTaskName(ctx)).c_str());
  MTASetStatusLineHandle(ctx, line);
  return line == MEMID_NONE ? ERR_ARENA_FULL : NOERROR;
}

void SMLSSetStatusV(i32 ctx, const char* text, QSTATUS msgid, const LogArg* args,
                    std::size_t n) {
  std::string format = text != nullptr ? text : "";
  // A message id with a nonzero ERR() part wins over text; text is used only when it is not empty
  // and the id carries no error. The cut applies to the format, so inserted arguments can still
  // make the shown line longer than SMLS_MAX_LINE.
  if (format.empty() || ERR(msgid) != 0) format = cut(message_text(msgid), SMLS_MAX_LINE);
  std::string shown = LogFormat(format.c_str(), args, n);
  ctx = resolve(ctx);
  MEMID line = ctx == NULLTASKCONTEXT ? MEMID_NONE : MTAGetStatusLineHandle(ctx);
  if (line == MEMID_NONE) line = StatusLineGetDefault();
  StatusLineSetText(line, shown.c_str());
}

QSTATUS SMLSDeleteStatusLine(i32 ctx) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  ctx = resolve(ctx);
  if (ctx == NULLTASKCONTEXT) return NOERROR;
  // A process's own line goes with the process; a thread's line goes now.
  if (!is_controller(g, ctx) && MTAGetCTXRunMode(ctx) == MTA_RUN_THREAD) {
    StatusLineDelete(MTAGetStatusLineHandle(ctx));
  }
  // Cleared in both cases, and only after the deletion above has read the handle, so the task
  // keeps no reference to a deleted line.
  MTASetStatusLineHandle(ctx, 0);
  return NOERROR;
}

// Formats and writes in one step. With tracking off the first call succeeds and leaves held empty,
// which SMLSMsgtWriteHeld accepts as nothing to do.
QSTATUS SMLSMsgtMessageReceived(const char* from, const char* input_id, const char* internal_id,
                               const char* originator, const char* subject, const char* priority,
                               u32 size, u16 format_id, u16 legend_id) {
  std::string held;
  const QSTATUS st = SMLSMsgtMessageReceivedHeld(&held, from, input_id, internal_id, originator,
                                                 subject, priority, size, format_id, legend_id);
  return st != NOERROR ? st : SMLSMsgtWriteHeld(&held);
}

// Only formats the record into *held; the caller decides when SMLSMsgtWriteHeld writes it.
QSTATUS SMLSMsgtMessageReceivedHeld(std::string* held, const char* from, const char* input_id,
                                   const char* internal_id, const char* originator,
                                   const char* subject, const char* priority, u32 size,
                                   u16 format_id, u16 legend_id) {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr || g->msgtracking_off != 0) return NOERROR;
  const LogArg values[] = {from, input_id, internal_id, originator, subject, priority, size};
  // Keeps the low 14 bits of the status and drops the flag bits above them: 0x4123 becomes 0x0123.
  // The 7 must match the number of entries in values.
  return static_cast<QSTATUS>(
      MsgTrackFormat(held, 6, format_id, MTAProgramModule(), legend_id, values, 7) & 0x3FFF);
}

// Recipient counterpart of SMLSMsgtMessageReceivedHeld, with the same early success and status
// mask but six values, whose order the format text relies on.
QSTATUS SMLSMsgtRecipientActivityHeld(std::string* held, const char* activity,
                                     const char* input_id, const char* internal_id,
                                     const char* recipient, const char* output_recipient,
                                     const char* transformation, u16 format_id,
                                     u16 legend_id) {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr || g->msgtracking_off != 0) return NOERROR;
  const LogArg values[] = {activity, input_id, internal_id, recipient, output_recipient,
                           transformation};
  return static_cast<QSTATUS>(
      MsgTrackFormat(held, 6, format_id, MTAProgramModule(), legend_id, values, 6) & 0x3FFF);
}

QSTATUS SMLSMsgtWriteHeld(std::string* held) {
  if (held == nullptr || held->empty()) return NOERROR;
  const QSTATUS st = MsgTrackWrite(*held);
  // Cleared whether or not the write succeeded, so a second call with the same string writes
  // nothing and a failed record is not retried.
  held->clear();
  return static_cast<QSTATUS>(st & 0x3FFF);
}

// The count argument is ignored; one call yields at most one record.
QSTATUS SMLSMsgtRecipientActivity(const char* activity, const char* input_id,
                                 const char* internal_id, const char* recipient,
                                 const char* output_recipient, const char* transformation,
                                 u8 /*count*/, u16 format_id, u16 legend_id) {
  std::string held;
  const QSTATUS st =
      SMLSMsgtRecipientActivityHeld(&held, activity, input_id, internal_id, recipient,
                                    output_recipient, transformation, format_id, legend_id);
  return st != NOERROR ? st : SMLSMsgtWriteHeld(&held);
}
