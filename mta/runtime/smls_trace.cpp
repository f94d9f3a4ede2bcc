// Trace lines: selected by the trace mask; a child writes them into its "Mail Routing" entry,
// renewed every 256 lines, the controller into the server log.
#include <cstring>

#include "mta/runtime/smls.h"
#include "mta/runtime/smls_state.h"
#include "platform/log/log.h"

using namespace smls;

namespace {

// Starts from type 4 and adds a bit for each of the two flags, so with both set the result is 4 +
// 0x10 + 0x08 = 0x1C.
u16 entry_type(u32 flags) {
  u16 type = 4;
  if ((flags & 0x10000000u) != 0) type |= 0x10;
  if ((flags & 0x40000000u) != 0) type |= 0x08;
  return type;
}

// Expects a context already resolved by traced(). The controller writes to the server log, other
// tasks to their own entry, with the server log as fallback when no entry can be opened.
void write_line(u32 flags, i32 ctx, const std::string& text) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  u16 type = SMLSMapSeverity(flags);
  if (is_controller(g, ctx)) {
    const LogArg arg(text);
    // The text goes in as an argument of "%s", so percent signs inside it are not read as format
    // codes.
    LogAddText(type, 0, "%s", &arg, 1);
    return;
  }
  if (MTAGetTraceLogHandle(ctx) == 0 && SMLSOpenTraceLog(ctx) != NOERROR) {
    const LogArg arg(text);
    LogAddText(type, 0, "%s", &arg, 1);
    return;
  }
  u16 handle = MTAGetTraceLogHandle(ctx);
  // The handle can still be 0 here, because SMLSOpenTraceLog also succeeds without an entry when
  // the mask is 0. That counts as a failed write and leads to the reopening below.
  QSTATUS s = handle == 0 ? ERR_BAD_HANDLE
                         : LogAddEntryLine(handle, "Events", entry_type(flags), text.c_str());
  u32& counter = state().line_counter;
  if (s != NOERROR || counter % SMLS_LINES_PER_ENTRY == 0) {
    SMLSCloseTraceLog(ctx);
    SMLSOpenTraceLog(ctx);
    if (s != NOERROR) {
      handle = MTAGetTraceLogHandle(ctx);
      if (handle != 0) LogAddEntryLine(handle, "Events", entry_type(flags), text.c_str());
      // Restarts the count for the fresh entry; the increment below makes it 2, which tells
      // SMLSCloseTraceLog that the entry is in use.
      counter = 1;
    }
  }
  ++counter;
}

// The trace applies: a global context, a selected component, a status not yet reported.
bool traced(u32 flags, i32* ctx, QSTATUS status) {
  MTAGLOBCTX* g = MTAReturnGlobal(*ctx);
  // A status carrying STS_REPORTED is skipped, which keeps a failure already traced by
  // SMLSOpenTraceLog from being traced again by its callers.
  if (g == nullptr || (flags & g->trace_mask) == 0 || (status & STS_REPORTED) != 0) return false;
  *ctx = resolve(*ctx);
  return *ctx != NULLTASKCONTEXT;
}

}  // namespace

void SMLSTraceErrorV(u32 flags, i32 ctx, QSTATUS status, const char* what, int line,
                     const char* file) {
  if (!traced(flags, &ctx, status)) return;
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  // Left empty for the controller, whose name already opens the line through cname.
  std::string own = is_controller(g, ctx) ? std::string() : std::string(MTAGetTaskName(ctx));
  std::string cname = controller_name(g);
  std::string stext = status_text(status);
  const LogArg args[] = {cname, own, what != nullptr ? what : "", line,
                         file != nullptr ? file : "", stext};
  write_line(flags, ctx, LogFormat("%s: %s<TRACE> '%s' line %d file '%s' %s", args, 6));
}

namespace {

void trace_format(u32 flags, i32 ctx, const char* literal, const LogArg* args,
                  std::size_t n) {
  // One byte more than the longest line, for the terminator.
  char format[SMLS_MAX_LINE + 1];
  if (SMLSBuildLogFmtString(FALSE, ctx, SMLS_TRACE_PREFIX_ID, literal, format, sizeof format) ==
      0) {
    write_line(flags, ctx, "SMLSBuildLogFmtString() Failed");
    return;
  }
  std::string text = LogFormat(format, args, n);
  // Cut after formatting, since the arguments can lengthen the text beyond the limit the format
  // obeyed.
  if (text.size() > SMLS_MAX_LINE) text.resize(SMLS_MAX_LINE);
  write_line(flags, ctx, text);
}

}  // namespace

void SMLSTraceMsgV(u32 flags, i32 ctx, QSTATUS msgid, const LogArg* args, std::size_t n) {
  if (!traced(flags, &ctx, msgid)) return;
  std::string text = message_text(msgid);
  trace_format(flags, ctx, text.c_str(), args, n);
}

void SMLSTraceTextV(u32 flags, i32 ctx, const char* format, const LogArg* args,
                    std::size_t n) {
  // Status 0 carries no reported bit, so only the global context and the mask decide.
  if (!traced(flags, &ctx, 0)) return;
  trace_format(flags, ctx, format, args, n);
}

// Reads the mask from the environment again on each call, renewals by write_line included, and
// stores it in the global context that traced() consults.
QSTATUS SMLSOpenTraceLog(i32 ctx) {
  MTA_ASSERT(ctx != NULLTASKCONTEXT);
  MTA_ASSERT(ctx != 0);
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr) return ERR_MTA_NO_GLOBAL;
  if (state().module == 0) state().module = is_controller(g, ctx) ? g->module : MTAProgramModule();
  std::string var = controller_name(g) + "_TRACE_LEVEL";
  u32 mask = SMLSGetEnvLong(var.c_str());
  g->trace_mask = mask;
  // The controller needs no entry and a zero mask selects nothing, so handle 0 is a success here.
  if (is_controller(g, ctx) || mask == 0) {
    MTASetTraceLogHandle(ctx, 0);
    return NOERROR;
  }
  u16 handle = 0;
  QSTATUS s = LogOpenEntry(SMLS_TRACE_CATEGORY, &handle);
  if (s != NOERROR) {
    MTASetTraceLogHandle(ctx, 0);
    // Reported under the controller's context so that the line goes to the server log; under the
    // failing task's context write_line would try to open the entry again.
    SMLSTraceError(SMLS_NORMAL | SMLS_COMPONENT, controller(g), s, "SMLSOpenTraceLog()",
                   __LINE__, __FILE__);
    return static_cast<QSTATUS>(s | STS_REPORTED);
  }
  MTASetTraceLogHandle(ctx, handle);
  return NOERROR;
}

QSTATUS SMLSCloseTraceLog(i32 ctx) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr || is_controller(g, ctx)) return NOERROR;
  u16 handle = MTAGetTraceLogHandle(ctx);
  if (handle == 0 || g->trace_mask == 0) return NOERROR;
  QSTATUS s = NOERROR;
  // A counter still at 1 means no line has been counted yet, so the entry is dropped instead of
  // being saved empty.
  if (state().line_counter <= 1) {
    LogDropEntry(handle);
  } else {
    s = LogCompleteEntry(handle);
    if (s != NOERROR) {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, "'%s' line %d file '%s' I:%d",
                       "LogCompleteEntry() failed in SMLSCloseLog()", __LINE__, __FILE__, s);
    }
  }
  // Cleared even when completion failed, so the next trace line opens a new entry.
  MTASetTraceLogHandle(ctx, 0);
  return s;
}
