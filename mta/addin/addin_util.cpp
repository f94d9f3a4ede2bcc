/*
 * Supplies the controller's units with idle waits, failure logging, bounded text copies and small
 * lookups. Waits are built on the termination test, so a quit cuts them short. The text helpers
 * bound their reads of fixed fields by the field size and terminate what they write.
 */
#include "mta/addin/addin_util.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"

namespace {

// A long idle delay still notices the server's quit this often.
constexpr u32 kDelaySliceMs = 100;

}  // namespace

QBOOL MTATerminating() { return MQIsQuitPending(MQID_NONE); }

QBOOL MTAIdleDelay(u32 ms) {
  // The body runs at least once, so a delay of 0 still tests for termination and yields. A delay
  // of 250 ms sleeps 100, 100 and 50; a slice is at most what remains, so the subtraction cannot
  // wrap.
  do {
    if (MTATerminating()) return TRUE;
    const u32 slice = ms < kDelaySliceMs ? ms : kDelaySliceMs;
    if (slice == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
    ms -= slice;
  } while (ms > 0);
  // Catches a quit that came during the last slice.
  return MTATerminating();
}

QSTATUS MTAPostConsoleText(MTAGLOBCTX* global, const char* text) {
  if (global == nullptr || text == nullptr) return ERR_BAD_ARGUMENT;
  // At most 255 characters are queued, and the terminator is not counted in the length.
  const std::size_t n = strnlen(text, 255);
  return MQPut(global->public_mq, 0, text, static_cast<u16>(n), 0);
}

void MTALogFailure(i32 ctx, QSTATUS status, const char* what, int line, const char* file) {
  // Success is ignored, so callers can pass any status without testing it first.
  if (status == NOERROR || (status & STS_REPORTED) != 0) return;
  SMLSQuickLogText(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, status, "'%s' line %d file '%s' I:%d", what, line, file,
                   static_cast<int>(status));
}

std::string MTAFieldText(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

QBOOL MTACopyField(char* field, std::size_t size, const char* text) {
  if (field == nullptr || size == 0) return FALSE;
  const std::size_t n = text == nullptr ? 0 : std::strlen(text);
  // Size 4 takes "abc" whole and returns TRUE; "abcd" is cut to "abc" and returns FALSE. A null
  // text counts as empty and fits.
  const std::size_t kept = n < size ? n : size - 1;
  if (kept > 0) std::memcpy(field, text, kept);
  field[kept] = 0;
  return n < size ? TRUE : FALSE;
}

std::string MTAControllerIniName(const MTAGLOBCTX* global, const char* suffix) {
  return MTAFieldText(global->controller_name, sizeof global->controller_name) + suffix;
}

QBOOL MTAGetControllerIni(const MTAGLOBCTX* global, const char* suffix, char* value, u16 size) {
  return EnvGetString(MTAControllerIniName(global, suffix).c_str(), value, size);
}

QBOOL MTAHasChildTasks(i32 controller) {
  i32 cookie = NULLTASKCONTEXT;
  char name[32];
  // The first step of the walk is the answer; the name is fetched because the call needs a buffer,
  // and is then dropped.
  return MTAGetNextChildCTX(controller, name, &cookie);
}

u16 MTADefaultTaskType(const char* name) {
  for (const MTADEFAULTTASK& t : MTA_DEFAULT_TASK_TABLE) {
    if (name != nullptr && strcasecmp(t.name, name) == 0) return t.type;
  }
  return 0;
}
