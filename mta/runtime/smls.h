// The logging package of every task: server log, traces, status line, message tracking.
// Arguments are passed with their types (no varargs), so "%ld", "%08lX" and "%s" are always
// filled with values of the right width.
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/log/logformat.h"

inline constexpr std::size_t SMLS_MAX_LINE = 511;
inline constexpr std::size_t SMLS_MAX_EVENT = 2048;
inline constexpr DWORD SMLS_COMPONENT = 0x20000;
inline constexpr STATUS SMLS_TRACE_PREFIX_ID = 13134;  // "<TRACE> "
inline constexpr WORD SMLS_LINES_PER_ENTRY = 256;
inline constexpr const char* SMLS_TRACE_CATEGORY = "Mail Routing";

STATUS SMLSInit(LONG ctx);
void SMLSReset();  // forgets this process's binding (tests)
DWORD SMLSGetEnvLong(const char* name);
WORD SMLSMapSeverity(DWORD flags);
STATUS SMLSOpenTraceLog(LONG ctx);
STATUS SMLSCloseTraceLog(LONG ctx);
// Builds a log format: [time] controller name ": " task name " " message text literal.
// Returns the length, 0 when the header does not fit.
int SMLSBuildLogFmtString(BOOL with_time, LONG ctx, STATUS msgid, const char* literal,
                          char* buffer, WORD size);
STATUS SMLSPostEvent(LONG ctx, STATUS msgid, const char* text);

void SMLSTraceErrorV(DWORD flags, LONG ctx, STATUS status, const char* what, int line,
                     const char* file);
void SMLSTraceMsgV(DWORD flags, LONG ctx, STATUS msgid, const LogArg* args, std::size_t n);
void SMLSTraceTextV(DWORD flags, LONG ctx, const char* format, const LogArg* args,
                    std::size_t n);
void SMLSQuickLogV(DWORD flags, WORD level, LONG ctx, STATUS status, STATUS msgid,
                   const LogArg* args, std::size_t n);
void SMLSQuickLogTextV(DWORD flags, WORD level, LONG ctx, STATUS status, const char* format,
                       const LogArg* args, std::size_t n);
void SMLSSetStatusV(LONG ctx, const char* text, STATUS msgid, const LogArg* args,
                    std::size_t n);

inline void SMLSTraceError(DWORD flags, LONG ctx, STATUS status, const char* what, int line,
                           const char* file) {
  SMLSTraceErrorV(flags, ctx, status, what, line, file);
}
template <typename... A>
void SMLSTraceMsg(DWORD flags, LONG ctx, STATUS msgid, const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSTraceMsgV(flags, ctx, msgid, args, sizeof...(A));
}
template <typename... A>
void SMLSTraceText(DWORD flags, LONG ctx, const char* format, const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSTraceTextV(flags, ctx, format, args, sizeof...(A));
}
template <typename... A>
void SMLSQuickLog(DWORD flags, WORD level, LONG ctx, STATUS status, STATUS msgid,
                  const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSQuickLogV(flags, level, ctx, status, msgid, args, sizeof...(A));
}
template <typename... A>
void SMLSQuickLogText(DWORD flags, WORD level, LONG ctx, STATUS status, const char* format,
                      const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSQuickLogTextV(flags, level, ctx, status, format, args, sizeof...(A));
}

STATUS SMLSCreateStatusLine(LONG ctx);
template <typename... A>
void SMLSSetStatus(LONG ctx, const char* text, STATUS msgid, const A&... a) {
  static_assert(sizeof...(A) <= 3, "a status line takes at most 3 arguments");
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSSetStatusV(ctx, text, msgid, args, sizeof...(A));
}
STATUS SMLSDeleteStatusLine(LONG ctx);

STATUS SMLSMsgtMessageReceived(const char* from, const char* input_id, const char* internal_id,
                               const char* originator, const char* subject, const char* priority,
                               DWORD size, WORD format_id, WORD legend_id);
STATUS SMLSMsgtRecipientActivity(const char* activity, const char* input_id,
                                 const char* internal_id, const char* recipient,
                                 const char* output_recipient, const char* transformation,
                                 BYTE count, WORD format_id, WORD legend_id);

// This program's string table (the same in every program), registered once per process.
DWORD MTAProgramModule();
