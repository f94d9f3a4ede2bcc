#include "platform/console/console.h"

#include <cstdio>
#include <cstring>

#include "platform/arena/arena.h"
#include "platform/mq/mq.h"

namespace {

MQHANDLE& console_queue() {
  static MQHANDLE handle = NULLMQHANDLE;
  return handle;
}

}  // namespace

STATUS ConsoleWrite(const char* text) {
  if (text == nullptr) return ERR_BAD_ARGUMENT;
  std::size_t n = std::strlen(text);
  if (n > CONSOLE_MAX_TEXT) n = CONSOLE_MAX_TEXT;
  if (ArenaAttached()) {
    MQHANDLE& q = console_queue();
    if (q == NULLMQHANDLE) MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_DEFAULT, &q);
    if (q != NULLMQHANDLE) {
      STATUS s = MQPut(q, 0, text, static_cast<WORD>(n), 0);
      if (s == NOERROR) return NOERROR;
      if (s == ERR_BAD_HANDLE) q = NULLMQHANDLE;  // the server went away
    }
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(n), text);
  return NOERROR;
}

void ConsoleClose() {
  MQHANDLE& q = console_queue();
  if (q != NULLMQHANDLE && ArenaAttached()) MQClose(q, 0);
  q = NULLMQHANDLE;
}
