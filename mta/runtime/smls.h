// The logging package of every task: server log, traces, status line, message tracking.
// Arguments are passed with their types (no varargs), so "%ld", "%08lX" and "%s" are always
// filled with values of the right width.
#pragma once

#include <cstddef>
#include <string>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/log/logformat.h"

// Kinds of a log line: the top four bits of the flag word of SMLSQuickLog and SMLSQuickLogText
// (a trace's flags add the component bits). Failures and warnings also go to the event
// facility; a plain line is written as a trace-kind line.
inline constexpr u32 SMLS_PLAIN = 0x10000000;
inline constexpr u32 SMLS_FAILURE = 0x20000000;
inline constexpr u32 SMLS_WARNING = 0x30000000;
inline constexpr u32 SMLS_NORMAL = 0x50000000;
// Levels: a line is written when (level - 10) / 10 is at most the configured SMTPLogLevel
// (0 Minimal, 1 Normal, 2 Informational, 3 Verbose).
inline constexpr u16 SMLS_LEVEL_MINIMAL = 10;        // fatal and error: always written
inline constexpr u16 SMLS_LEVEL_NORMAL = 20;         // warning and terse
inline constexpr u16 SMLS_LEVEL_INFORMATIONAL = 30;  // verbose
inline constexpr u16 SMLS_LEVEL_VERBOSE = 40;        // more verbose

inline constexpr std::size_t SMLS_MAX_LINE = 511;
inline constexpr std::size_t SMLS_MAX_EVENT = 2048;
inline constexpr u32 SMLS_COMPONENT = 0x20000;
inline constexpr QSTATUS SMLS_TRACE_PREFIX_ID = 13134;  // "<TRACE> "
inline constexpr u16 SMLS_LINES_PER_ENTRY = 256;
inline constexpr const char* SMLS_TRACE_CATEGORY = "Mail Routing";

QSTATUS SMLSInit(i32 ctx);
void SMLSReset();  // forgets this process's binding (tests)
u32 SMLSGetEnvLong(const char* name);
u16 SMLSMapSeverity(u32 flags);
QSTATUS SMLSOpenTraceLog(i32 ctx);
QSTATUS SMLSCloseTraceLog(i32 ctx);
// Builds a log format: [time] controller name ": " task name " " message text literal.
// Returns the length, 0 when the header does not fit.
int SMLSBuildLogFmtString(QBOOL with_time, i32 ctx, QSTATUS msgid, const char* literal,
                          char* buffer, u16 size);
QSTATUS SMLSPostEvent(i32 ctx, QSTATUS msgid, const char* text);

void SMLSTraceErrorV(u32 flags, i32 ctx, QSTATUS status, const char* what, int line,
                     const char* file);
void SMLSTraceMsgV(u32 flags, i32 ctx, QSTATUS msgid, const LogArg* args, std::size_t n);
void SMLSTraceTextV(u32 flags, i32 ctx, const char* format, const LogArg* args,
                    std::size_t n);
void SMLSQuickLogV(u32 flags, u16 level, i32 ctx, QSTATUS status, QSTATUS msgid,
                   const LogArg* args, std::size_t n);
void SMLSQuickLogTextV(u32 flags, u16 level, i32 ctx, QSTATUS status, const char* format,
                       const LogArg* args, std::size_t n);
void SMLSSetStatusV(i32 ctx, const char* text, QSTATUS msgid, const LogArg* args,
                    std::size_t n);

inline void SMLSTraceError(u32 flags, i32 ctx, QSTATUS status, const char* what, int line,
                           const char* file) {
  SMLSTraceErrorV(flags, ctx, status, what, line, file);
}
template <typename... A>
void SMLSTraceMsg(u32 flags, i32 ctx, QSTATUS msgid, const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSTraceMsgV(flags, ctx, msgid, args, sizeof...(A));
}
template <typename... A>
void SMLSTraceText(u32 flags, i32 ctx, const char* format, const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSTraceTextV(flags, ctx, format, args, sizeof...(A));
}
template <typename... A>
void SMLSQuickLog(u32 flags, u16 level, i32 ctx, QSTATUS status, QSTATUS msgid,
                  const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSQuickLogV(flags, level, ctx, status, msgid, args, sizeof...(A));
}
template <typename... A>
void SMLSQuickLogText(u32 flags, u16 level, i32 ctx, QSTATUS status, const char* format,
                      const A&... a) {
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSQuickLogTextV(flags, level, ctx, status, format, args, sizeof...(A));
}

QSTATUS SMLSCreateStatusLine(i32 ctx);
template <typename... A>
void SMLSSetStatus(i32 ctx, const char* text, QSTATUS msgid, const A&... a) {
  static_assert(sizeof...(A) <= 3, "a status line takes at most 3 arguments");
  const LogArg args[] = {LogArg(a)..., LogArg()};
  SMLSSetStatusV(ctx, text, msgid, args, sizeof...(A));
}
QSTATUS SMLSDeleteStatusLine(i32 ctx);

QSTATUS SMLSMsgtMessageReceived(const char* from, const char* input_id, const char* internal_id,
                               const char* originator, const char* subject, const char* priority,
                               u32 size, u16 format_id, u16 legend_id);
QSTATUS SMLSMsgtRecipientActivity(const char* activity, const char* input_id,
                                 const char* internal_id, const char* recipient,
                                 const char* output_recipient, const char* transformation,
                                 u8 count, u16 format_id, u16 legend_id);
// The same record held in *held instead of written (for a writer of many records, written
// together by SMLSMsgtWriteHeld, which empties *held).
QSTATUS SMLSMsgtMessageReceivedHeld(std::string* held, const char* from, const char* input_id,
                                   const char* internal_id, const char* originator,
                                   const char* subject, const char* priority, u32 size,
                                   u16 format_id, u16 legend_id);
QSTATUS SMLSMsgtRecipientActivityHeld(std::string* held, const char* activity,
                                     const char* input_id, const char* internal_id,
                                     const char* recipient, const char* output_recipient,
                                     const char* transformation, u16 format_id,
                                     u16 legend_id);
QSTATUS SMLSMsgtWriteHeld(std::string* held);

// This program's string table (the same in every program), registered once per process.
u32 MTAProgramModule();
