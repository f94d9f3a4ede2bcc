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

// Without a server there is no console queue, and each look for it scans the whole queue
// table: after a miss the next look waits until some queue has been created.
struct ConsoleMiss {
  bool missed = false;
  u32 created = 0;  // MQCreatedCount at the miss
};

ConsoleMiss& console_miss() {
  static ConsoleMiss miss;
  return miss;
}

}  // namespace

QSTATUS ConsoleWrite(const char* text) {
  if (text == nullptr) return ERR_BAD_ARGUMENT;
  std::size_t n = std::strlen(text);
  if (n > CONSOLE_MAX_TEXT) n = CONSOLE_MAX_TEXT;
  if (ArenaAttached()) {
    MQID& q = console_queue();
    ConsoleMiss& miss = console_miss();
    if (q == MQID_NONE && (!miss.missed || miss.created != MQCreatedCount())) {
      const u32 created = MQCreatedCount();
      MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &q);
      miss.missed = q == MQID_NONE;
      miss.created = created;
    }
    if (q != MQID_NONE) {
      QSTATUS s = MQPut(q, 0, text, static_cast<u16>(n), 0);
      if (s == NOERROR) return NOERROR;
      if (s == ERR_BAD_HANDLE) q = MQID_NONE;  // the server went away
    }
  }
  // The line and its LF in one write, without a format to read.
  char line[CONSOLE_MAX_TEXT + 1];
  std::memcpy(line, text, n);
  line[n] = '\n';
  std::fwrite(line, 1, n + 1, stderr);
  return NOERROR;
}

void ConsoleClose() {
  MQID& q = console_queue();
  if (q != MQID_NONE && ArenaAttached()) MQClose(q, 0);
  q = MQID_NONE;
  console_miss() = ConsoleMiss{};
}
