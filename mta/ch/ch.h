// Converter helpers: what the outbound and inbound converters share besides the language
// library itself. Logging by message id with the converters' flags, an error trace with the
// platform's text of a status, the start of the conversion engine with a session opened
// under retry, the maps from engine and i18n codes to message ids, and the runner that
// drives a conversion through a table of steps.
#pragma once

#include "mta/runtime/smls.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"

// Flags of the converters' log lines, and of their error traces.
inline constexpr u32 CH_LOG_FLAGS = SMLS_NORMAL;
inline constexpr u32 CH_ERROR_FLAGS = 0x50000001;
// Marks a failure of the message being converted rather than of the converter.
inline constexpr QSTATUS CH_MSG_FAILURE = 0x4000;
// Source unit named by the i18n map's consistency check.
inline constexpr const char* CH_I18N_SOURCE_UNIT = "mta\\ch_pi.lib\\s\\chi18n";

// --- Logging ---

void CHLogMsg(i32 ctx, u16 level, QSTATUS msgid);
void CHLogText(i32 ctx, u16 level, const char* text);
void CHLogMsgWithNumber(i32 ctx, u16 level, QSTATUS msgid, i32 number);
// Traces "<call><platform text of status>" with line and file, only when a global context
// exists and its trace mask has one of the bits of CH_ERROR_FLAGS. Returns status.
QSTATUS CHLogError(i32 ctx, QSTATUS status, const char* call, int line, const char* file);

// --- Error maps ---

// Engine code -> message id (with CH_MSG_FAILURE for file, disk, memory, charset and
// time-out failures); 14301 for a code without a message.
QSTATUS CHMapCVSError(u32 engine_code);
// i18n code (0..26) -> message id; memory exhaustion and an overlong plug-in result are
// failures of the message. Any other code is an internal consistency failure.
QSTATUS CHMapI18nError(int i18n_code);

// --- Conversion engine ---

// Engine session handle.
using CHCVSSESSION = u32;

// The engine as these helpers reach it: its process-wide start, its session open and the
// wait between attempts. The default is the conversion engine (conversion/gncvs.h); tests
// put a scripted one in its place.
struct CHCVSENGINE {
  u32 (*startup)();
  u32 (*openSession)(CHCVSSESSION* session);
  void (*sleep)(u32 milliseconds);
};
// Engine codes these helpers read.
inline constexpr u32 CH_CVS_SUCCESS = 0;
inline constexpr u32 CH_CVS_NOT_IMPLEMENTED = 11;
inline constexpr u32 CH_CVS_UNSUPPORTED_CHARSET = 14;  // a session open that is tried again
inline constexpr int CH_CVS_SESSION_ATTEMPTS = 50;
inline constexpr u32 CH_CVS_RETRY_STEP_MS = 10;

// Replaces the engine (null restores the default).
void CHSetCVSEngine(const CHCVSENGINE* engine);

// Starts the engine process-wide; its code mapped.
QSTATUS CHStartCVS();
// Starts the engine and opens a session, retrying while the engine answers 14 (waits of
// 10, 20, ... 500 ms, 50 attempts). 0, or the mapped code of the failure.
QSTATUS CHInitCVSSession(CHCVSSESSION* session);

// --- Step tables ---

struct CHMsgStateDesc;

struct CHMsgStateStep {
  i32 code;                                // -1 ends the table
  QSTATUS (*step)(void* argument, i32* repeat);  // may be null
};

struct CHMsgStateDesc {
  i32 id;
  i32 loopBackIndex;
  i32 loopFromIndex;
  i32 errorStepIndex;
  i32 (*transition)(void* argument, const CHMsgStateDesc* desc, i32 index, i32 reserved);
  const CHMsgStateStep* steps;
};

// Runs the steps from index 0 to the end step: a failing step runs the error step (unless
// it is the error step) and its status is returned; a step that sets the repeat flag at
// loopFromIndex goes back to loopBackIndex, otherwise the transition names the next step
// (the following one when there is no transition). An index outside the table fails with
// ERR_BAD_ARGUMENT after the error step.
QSTATUS CHMsgState(void* argument, const CHMsgStateDesc* desc);
