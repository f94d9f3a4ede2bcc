// Binding, formats and the server log of the logging package.
#include <cstdlib>
#include <cstring>

#include "mta/runtime/smls.h"
#include "mta/runtime/smls_state.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace smls {

ProcessState& state() {
  static ProcessState s;
  return s;
}

LONG controller(const MTAGLOBCTX* g) { return g == nullptr ? NULLTASKCONTEXT : g->controller_ctx; }

bool is_controller(const MTAGLOBCTX* g, LONG ctx) {
  return g != nullptr && ctx != NULLTASKCONTEXT && ctx == g->controller_ctx;
}

LONG resolve(LONG ctx) {
  if (ctx != NULLTASKCONTEXT) return ctx;
  if (state().bound_ctx != NULLTASKCONTEXT) return state().bound_ctx;
  return controller(MTAReturnGlobal(NULLTASKCONTEXT));
}

std::string controller_name(const MTAGLOBCTX* g) {
  if (g == nullptr) return "MTALS PKG";
  return std::string(g->controller_name, strnlen(g->controller_name, sizeof g->controller_name));
}

std::string message_text(STATUS id) {
  char buf[SMLS_MAX_LINE + 1];
  WORD n = OSLoadString(MTAProgramModule(), ERR(id), buf, sizeof buf);
  return std::string(buf, n);
}

std::string status_text(STATUS status) {
  if (ERR(status) == 0) return "";
  char buf[256];
  if (ERR(status) >= 13056) {
    WORD n = OSLoadString(MTAProgramModule(), ERR(status), buf, sizeof buf);
    return n == 0 ? "(string resource not found)" : std::string(buf, n);
  }
  OSErrorText(status, PLATFORM_MODULE, buf, sizeof buf);
  return buf;
}

}  // namespace smls

using namespace smls;

namespace {

// Names go into a format: a '%' in them must print as itself.
std::string escape_percent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

bool level_admitted(const MTAGLOBCTX* g, WORD level) {
  DWORD index = level < 10 ? 0 : (level - 10u) / 10u;
  return index <= static_cast<DWORD>(g->cfdata.SMTPLogLevel);
}

}  // namespace

STATUS SMLSInit(LONG ctx) {
  DWORD module = MTAProgramModule();
  state().bound_ctx = ctx;
  state().module = module;
  if (MTAReturnGlobal(ctx) == nullptr) return ERR_MTA_NO_GLOBAL;
  if (ctx != NULLTASKCONTEXT) MTASetCTXModule(ctx, module);
  return NOERROR;
}

void SMLSReset() { state() = ProcessState{}; }

DWORD SMLSGetEnvLong(const char* name) {
  if (name == nullptr || *name == 0) return 0;
  char value[ENV_MAX_VALUE + 1];
  if (!OSGetEnvironmentString(name, value, sizeof value)) return 0;
  return static_cast<DWORD>(std::strtoul(value, nullptr, 0));
}

WORD SMLSMapSeverity(DWORD flags) {
  DWORD n = flags >> 28;
  WORD type = static_cast<WORD>(((n & 1u) << 1) | ((n >> 1) & 1u));
  if ((n & 1u) != 0 && (n & 2u) == 0 && (n & 4u) == 0) type = static_cast<WORD>(type + 4);
  return type;
}

int SMLSBuildLogFmtString(BOOL with_time, LONG ctx, STATUS msgid, const char* literal,
                          char* buffer, WORD size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  std::string header;
  if (with_time) {
    TIMEDATE now{};
    OSCurrentTIMEDATE(&now);
    char when[MAXTIMEDATETEXT + 1] = {};
    WORD n = 0;
    if (ConvertTIMEDATEToText(&now, when, sizeof when, &n) == NOERROR) header += when;
    header += " ";
  }
  header += escape_percent(controller_name(g)) + ": ";
  if (g != nullptr && ctx != NULLTASKCONTEXT && !is_controller(g, ctx)) {
    std::string name(MTAGetTaskName(ctx), strnlen(MTAGetTaskName(ctx), 32));
    if (!name.empty()) header += escape_percent(name) + " ";
  }
  if (header.size() >= size) return 0;
  std::string body = ERR(msgid) != 0 ? message_text(msgid) : std::string();
  // Texts that name the controller themselves ("KESTREL: Starting") get no second name.
  std::string named = controller_name(g) + ":";
  if (!is_controller(g, ctx) || body.compare(0, named.size(), named) != 0) {
    body = header + body;
  } else if (with_time) {
    body = header.substr(0, header.find(escape_percent(controller_name(g)) + ": ")) + body;
  }
  std::string text = body;
  if (literal != nullptr) text += literal;
  std::size_t n = text.size() < static_cast<std::size_t>(size - 1) ? text.size() : size - 1u;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

STATUS SMLSPostEvent(LONG ctx, STATUS msgid, const char* text) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  std::string name = controller_name(g);
  std::string record(2, '\0');
  WORD id = msgid;
  std::memcpy(record.data(), &id, 2);
  record += name;
  record += '\0';
  bool with_text = text != nullptr && *text != 0;
  if (with_text) {
    std::size_t room = SMLS_MAX_EVENT - record.size() - 1;
    record.append(text, strnlen(text, room));
    record += '\0';
  }
  return EventQueuePut(EVENT_QUEUE_NAME, nullptr, with_text ? 0 : 3, 0, with_text ? 3 : 2,
                       record.data(), static_cast<WORD>(record.size()));
}

namespace {

void quick_log(DWORD flags, WORD level, LONG ctx, STATUS status, STATUS msgid,
               const char* literal, const LogArg* args, std::size_t n, STATUS event_id) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr || !level_admitted(g, level)) return;
  if (ctx == NULLTASKCONTEXT) ctx = controller(g);
  char format[SMLS_MAX_LINE + 1];
  if (SMLSBuildLogFmtString(FALSE, ctx, msgid, literal, format, sizeof format) == 0) {
    SMLSTraceText(0x50000000 | SMLS_COMPONENT, ctx, "SMLSBuildLogFmtString()");
    return;
  }
  WORD type = SMLSMapSeverity(flags);
  LogAddText(type, status, format, args, n);
  if ((type & 1) == 0 && SMLSGetEnvLong("MAIL_LOG_TO_MISCEVENTS") != 1) return;
  std::string text = LogFormat(format, args, n);
  if (text.size() > SMLS_MAX_EVENT) text.resize(SMLS_MAX_EVENT);
  SMLSPostEvent(ctx, event_id, text.c_str());
}

}  // namespace

void SMLSQuickLogV(DWORD flags, WORD level, LONG ctx, STATUS status, STATUS msgid,
                   const LogArg* args, std::size_t n) {
  if ((status & STS_REPORTED) != 0) return;
  quick_log(flags, level, ctx, status, msgid, nullptr, args, n, msgid);
}

void SMLSQuickLogTextV(DWORD flags, WORD level, LONG ctx, STATUS status, const char* format,
                       const LogArg* args, std::size_t n) {
  quick_log(flags, level, ctx, status, 0, format, args, n, 13056);
}
