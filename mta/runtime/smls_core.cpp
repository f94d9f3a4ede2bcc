// Binding, formats and the server log of the logging package.
#include <cstdlib>
#include <cstring>

#include "mta/runtime/smls.h"
#include "mta/runtime/smls_state.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace smls {

// Turns a message id or a literal format into a server log line, and for some severities into an
// event as well. A line first passes the level test, then gets a header of controller and task
// name, and its arguments are filled in last. Names are therefore escaped before they join the
// format. The binding made by SMLSInit lives in one state object for the whole process, and
// resolve falls back on it when a call names no context.
ProcessState& state() {
  static ProcessState s;
  return s;
}

i32 controller(const MTAGLOBCTX* g) { return g == nullptr ? NULLTASKCONTEXT : g->controller_ctx; }

bool is_controller(const MTAGLOBCTX* g, i32 ctx) {
  return g != nullptr && ctx != NULLTASKCONTEXT && ctx == g->controller_ctx;
}

// An explicit context wins, then the one bound by SMLSInit, then the controller's; NULLTASKCONTEXT
// comes back when there is no global either.
i32 resolve(i32 ctx) {
  if (ctx != NULLTASKCONTEXT) return ctx;
  if (state().bound_ctx != NULLTASKCONTEXT) return state().bound_ctx;
  return controller(MTAReturnGlobal(NULLTASKCONTEXT));
}

std::string controller_name(const MTAGLOBCTX* g) {
  if (g == nullptr) return "MTALS PKG";
  // The name may fill its array without a NUL, so the array size bounds the read.
  return std::string(g->controller_name, strnlen(g->controller_name, sizeof g->controller_name));
}

std::string message_text(QSTATUS id) {
  char buf[SMLS_MAX_LINE + 1];
  u16 n = OSLoadString(MTAProgramModule(), ERR(id), buf, sizeof buf);
  return std::string(buf, n);
}

std::string status_text(QSTATUS status) {
  if (ERR(status) == 0) return "";
  char buf[256];
  // Codes from 13056 up are looked up in this program's string table, lower ones in the platform's
  // error texts.
  if (ERR(status) >= 13056) {
    u16 n = OSLoadString(MTAProgramModule(), ERR(status), buf, sizeof buf);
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

bool level_admitted(const MTAGLOBCTX* g, u16 level) {
  // Levels below 10 count as 0, since the unsigned subtraction would wrap. Level 30 gives index 2
  // and needs a configured level of at least 2.
  u32 index = level < 10 ? 0 : (level - 10u) / 10u;
  return index <= static_cast<u32>(g->cfdata.SMTPLogLevel);
}

}  // namespace

QSTATUS SMLSInit(i32 ctx) {
  u32 module = MTAProgramModule();
  // The binding is stored before the global is looked up, so it stays in place even when
  // ERR_MTA_NO_GLOBAL is returned.
  state().bound_ctx = ctx;
  state().module = module;
  if (MTAReturnGlobal(ctx) == nullptr) return ERR_MTA_NO_GLOBAL;
  if (ctx != NULLTASKCONTEXT) MTASetCTXModule(ctx, module);
  return NOERROR;
}

void SMLSReset() { state() = ProcessState{}; }

u32 SMLSGetEnvLong(const char* name) {
  if (name == nullptr || *name == 0) return 0;
  char value[ENV_MAX_VALUE + 1];
  if (!EnvGetString(name, value, sizeof value)) return 0;
  // Base 0 accepts "0x10" as 16 and "010" as 8; text without a number gives 0, the same as an
  // unset variable.
  return static_cast<u32>(std::strtoul(value, nullptr, 0));
}

u16 SMLSMapSeverity(u32 flags) {
  u32 n = flags >> 28;
  // The two lowest kind bits change places: failure (2) becomes 1, warning (3) stays 3 and normal
  // (5) becomes 2. Plain (1) becomes 2 and then 6 through the next line. Odd results mark the
  // kinds that are also posted as events.
  u16 type = static_cast<u16>(((n & 1u) << 1) | ((n >> 1) & 1u));
  if ((n & 1u) != 0 && (n & 2u) == 0 && (n & 4u) == 0) type = static_cast<u16>(type + 4);
  return type;
}

int SMLSBuildLogFmtString(QBOOL with_time, i32 ctx, QSTATUS msgid, const char* literal,
                          char* buffer, u16 size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  std::string header;
  if (with_time) {
    TIMEDATE now{};
    TimeNow(&now);
    char when[TIMEDATE_TEXT_MAX + 1] = {};
    u16 n = 0;
    if (TimeToText(&now, when, sizeof when, &n) == NOERROR) header += when;
    header += " ";
  }
  header += escape_percent(controller_name(g)) + ": ";
  if (g != nullptr && ctx != NULLTASKCONTEXT && !is_controller(g, ctx)) {
    std::string name(MTAGetTaskName(ctx), strnlen(MTAGetTaskName(ctx), 32));
    if (!name.empty()) header += escape_percent(name) + " ";
  }
  // A header that leaves no room for the terminator is refused with the buffer empty, whereas a
  // long body is merely cut.
  if (header.size() >= size) return 0;
  std::string body = ERR(msgid) != 0 ? message_text(msgid) : std::string();
  // Texts that name the controller themselves ("KESTREL: Starting") get no second name.
  std::string named = controller_name(g) + ":";
  if (!is_controller(g, ctx) || body.compare(0, named.size(), named) != 0) {
    body = header + body;
  } else if (with_time) {
    // Just the time in front of the name is kept: "12:00 KESTREL: " and "KESTREL: Starting" give
    // "12:00 KESTREL: Starting".
    body = header.substr(0, header.find(escape_percent(controller_name(g)) + ": ")) + body;
  }
  std::string text = body;
  if (literal != nullptr) text += literal;
  std::size_t n = text.size() < static_cast<std::size_t>(size - 1) ? text.size() : size - 1u;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

QSTATUS SMLSPostEvent(i32 ctx, QSTATUS msgid, const char* text) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  std::string name = controller_name(g);
  std::string record(2, '\0');
  u16 id = msgid;
  std::memcpy(record.data(), &id, 2);
  record += name;
  record += '\0';
  bool with_text = text != nullptr && *text != 0;
  if (with_text) {
    // One byte is held back for the closing NUL. A 7-character name makes the record 10 bytes so
    // far, leaving 2037 for the text and 2048 in total.
    std::size_t room = SMLS_MAX_EVENT - record.size() - 1;
    record.append(text, strnlen(text, room));
    record += '\0';
  }
  return EventPost(EVENT_QUEUE_NAME, nullptr, with_text ? 0 : 3, 0, with_text ? 3 : 2,
                       record.data(), static_cast<u16>(record.size()));
}

namespace {

void quick_log(u32 flags, u16 level, i32 ctx, QSTATUS status, QSTATUS msgid,
               const char* literal, const LogArg* args, std::size_t n, QSTATUS event_id) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g == nullptr || !level_admitted(g, level)) return;
  // With the controller filled in, the format builder can recognise texts that already carry its
  // name.
  if (ctx == NULLTASKCONTEXT) ctx = controller(g);
  char format[SMLS_MAX_LINE + 1];
  if (SMLSBuildLogFmtString(FALSE, ctx, msgid, literal, format, sizeof format) == 0) {
    SMLSTraceText(SMLS_NORMAL | SMLS_COMPONENT, ctx, "SMLSBuildLogFmtString()");
    return;
  }
  u16 type = SMLSMapSeverity(flags);
  LogAddText(type, status, format, args, n);
  // Failures and warnings have an odd type and go on to the event queue; other kinds do so when
  // the variable is 1.
  if ((type & 1) == 0 && SMLSGetEnvLong("MAIL_LOG_TO_MISCEVENTS") != 1) return;
  std::string text = LogFormat(format, args, n);
  if (text.size() > SMLS_MAX_EVENT) text.resize(SMLS_MAX_EVENT);
  SMLSPostEvent(ctx, event_id, text.c_str());
}

}  // namespace

void SMLSQuickLogV(u32 flags, u16 level, i32 ctx, QSTATUS status, QSTATUS msgid,
                   const LogArg* args, std::size_t n) {
  // A status already marked as reported is not logged again; the literal-format variant has no
  // such test.
  if ((status & STS_REPORTED) != 0) return;
  quick_log(flags, level, ctx, status, msgid, nullptr, args, n, msgid);
}

void SMLSQuickLogTextV(u32 flags, u16 level, i32 ctx, QSTATUS status, const char* format,
                       const LogArg* args, std::size_t n) {
  // Message id 0 makes the literal the whole body, so the event needs an id of its own, 13056.
  quick_log(flags, level, ctx, status, 0, format, args, n, 13056);
}
