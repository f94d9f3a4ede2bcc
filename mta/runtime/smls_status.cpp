// Status lines of the tasks on the server console, and message-tracking records.
#include <cstring>

#include "mta/runtime/smls.h"
#include "mta/runtime/smls_state.h"
#include "platform/log/log.h"

using namespace smls;

namespace {

std::string cut(const std::string& s, std::size_t n) { return s.substr(0, n); }

}  // namespace

STATUS SMLSCreateStatusLine(LONG ctx) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  if (state().module == 0) state().module = MTAProgramModule();
  ctx = resolve(ctx);
  if (ctx == NULLTASKCONTEXT) return ERR_MTA_NO_GLOBAL;
  std::string name = cut(message_text(13056), 19);
  bool process_mode = MTAGetCTXRunMode(ctx) != MTA_RUN_THREAD;
  if (!is_controller(g, ctx)) {
    name += ' ';
    name += cut(MTAGetTaskName(ctx), 19);
  }
  if (is_controller(g, ctx) || process_mode) {
    DHANDLE current = MTAGetStatusLineHandle(ctx);
    if (current == NULLHANDLE) current = StatusLineGetDefault();
    if (current != NULLHANDLE) StatusLineDelete(current);
    DHANDLE line = StatusLineCreate(name.c_str());
    MTASetStatusLineHandle(ctx, line);
    StatusLineSetDefault(line);
    return line == NULLHANDLE ? ERR_MEMORY : NOERROR;
  }
  DHANDLE line = StatusLineCreate((controller_name(g) + " " + MTAGetTaskName(ctx)).c_str());
  MTASetStatusLineHandle(ctx, line);
  return line == NULLHANDLE ? ERR_MEMORY : NOERROR;
}

void SMLSSetStatusV(LONG ctx, const char* text, STATUS msgid, const LogArg* args,
                    std::size_t n) {
  std::string format = text != nullptr ? text : "";
  if (format.empty() || ERR(msgid) != 0) format = cut(message_text(msgid), SMLS_MAX_LINE);
  std::string shown = LogFormat(format.c_str(), args, n);
  ctx = resolve(ctx);
  DHANDLE line = ctx == NULLTASKCONTEXT ? NULLHANDLE : MTAGetStatusLineHandle(ctx);
  if (line == NULLHANDLE) line = StatusLineGetDefault();
  StatusLineSetText(line, shown.c_str());
}

STATUS SMLSDeleteStatusLine(LONG ctx) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  ctx = resolve(ctx);
  if (ctx == NULLTASKCONTEXT) return NOERROR;
  // A process's own line goes with the process; a thread's line goes now.
  if (!is_controller(g, ctx) && MTAGetCTXRunMode(ctx) == MTA_RUN_THREAD) {
    StatusLineDelete(MTAGetStatusLineHandle(ctx));
  }
  MTASetStatusLineHandle(ctx, 0);
  return NOERROR;
}

STATUS SMLSMsgtMessageReceived(const char* from, const char* input_id, const char* internal_id,
                               const char* originator, const char* subject, const char* priority,
                               DWORD size, WORD format_id, WORD legend_id) {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr || g->msgtracking_off != 0) return NOERROR;
  const LogArg values[] = {from, input_id, internal_id, originator, subject, priority, size};
  return static_cast<STATUS>(
      MsgTrackRecord(6, format_id, MTAProgramModule(), legend_id, values, 7) & 0x3FFF);
}

STATUS SMLSMsgtRecipientActivity(const char* activity, const char* input_id,
                                 const char* internal_id, const char* recipient,
                                 const char* output_recipient, const char* transformation,
                                 BYTE /*count*/, WORD format_id, WORD legend_id) {
  MTAGLOBCTX* g = MTAReturnGlobal(NULLTASKCONTEXT);
  if (g == nullptr || g->msgtracking_off != 0) return NOERROR;
  const LogArg values[] = {activity, input_id, internal_id, recipient, output_recipient,
                           transformation};
  return static_cast<STATUS>(
      MsgTrackRecord(6, format_id, MTAProgramModule(), legend_id, values, 6) & 0x3FFF);
}
