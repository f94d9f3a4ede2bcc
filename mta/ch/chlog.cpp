// The converters' logging wrappers and their error trace.
#include <cstring>
#include <string>

#include "mta/ch/ch.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/strings/strings.h"

namespace {

// The error trace's text: the failing call's name and the status's text, 256 bytes in all.
constexpr std::size_t kErrorTextSize = 256;

}  // namespace

void CHLogMsg(i32 ctx, u16 level, QSTATUS msgid) {
  SMLSQuickLog(CH_LOG_FLAGS, level, ctx, 0, msgid);
}

void CHLogText(i32 ctx, u16 level, const char* text) {
  SMLSQuickLogText(CH_LOG_FLAGS, level, ctx, 0, "%s", text == nullptr ? "" : text);
}

void CHLogMsgWithNumber(i32 ctx, u16 level, QSTATUS msgid, i32 number) {
  SMLSQuickLog(CH_LOG_FLAGS, level, ctx, 0, msgid, number);
}

QSTATUS CHLogError(i32 ctx, QSTATUS status, const char* call, int line, const char* file) {
  const MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr || (g->trace_mask & CH_ERROR_FLAGS) == 0) return status;
  char statusText[kErrorTextSize];
  OSErrorText(status, MTAProgramModule(), statusText, sizeof statusText);
  std::string text = call == nullptr ? "" : call;
  text += statusText;
  if (text.size() >= kErrorTextSize) text.resize(kErrorTextSize - 1);
  SMLSTraceError(CH_ERROR_FLAGS, ctx, status, text.c_str(), line, file);
  return status;
}
