#include "platform/console/console.h"

#include <cstdio>
#include <cstring>

#include "platform/arena/arena.h"
#include "platform/mq/mq.h"

namespace {

MQID& console_queue() {
  static MQID handle = MQID_NONE;
  return handle;
}

}  // namespace

QSTATUS ConsoleWrite(const char* text) {
  if (text == nullptr) return ERR_BAD_ARGUMENT;
  std::size_t n = std::strlen(text);
  if (n > CONSOLE_MAX_TEXT) n = CONSOLE_MAX_TEXT;
  if (ArenaAttached()) {
    MQID& q = console_queue();
    if (q == MQID_NONE) MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &q);
    if (q != MQID_NONE) {
      QSTATUS s = MQPut(q, 0, text, static_cast<u16>(n), 0);
      if (s == NOERROR) return NOERROR;
      if (s == ERR_BAD_HANDLE) q = MQID_NONE;  // the server went away
    }
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(n), text);
  return NOERROR;
}

void ConsoleClose() {
  MQID& q = console_queue();
  if (q != MQID_NONE && ArenaAttached()) MQClose(q, 0);
  q = MQID_NONE;
}
