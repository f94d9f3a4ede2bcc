// A second process of an instance for the cross-process tests: attaches to the arena of a
// data directory and does one thing, printing what it saw on stdout.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/arena/arena.h"
#include "platform/arena/arena_internal.h"
#include "platform/env/env.h"
#include "platform/mq/mq.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: arena_peer DIR read|free|hold-lock|own-queue|put|get|setenv|getenv ...\n");
  return 2;
}

void park() {
  for (;;) pause();
}

arena::QueueStep g_stop_at = arena::QueueStep::PutWritten;

// Stops inside the queue operation, its lock held, to be killed there.
void stop_here(arena::QueueStep at) {
  if (at != g_stop_at) return;
  std::printf("stopped\n");
  park();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  setvbuf(stdout, nullptr, _IONBF, 0);
  QSTATUS s = ArenaAttach(argv[1]);
  if (s != NOERROR && std::string(argv[2]) != "create-exit") {
    std::printf("attach %u\n", s);
    return 1;
  }
  std::string cmd = argv[2];
  if (cmd == "create-exit") {
    // A server that ends without taking its arena down, as a killed one would.
    ArenaDetach();
    s = ArenaCreate(argv[1], 8);
    std::printf("status %u\n", s);
    return s == NOERROR ? 0 : 1;
  }
  if (cmd == "read" && argc == 4) {
    MEMID h = static_cast<MEMID>(std::strtoul(argv[3], nullptr, 16));
    u32 size = 0;
    s = OSMemGetSize(h, &size);
    auto* p = static_cast<unsigned char*>(OSLockObject(h));
    if (s != NOERROR || p == nullptr) {
      std::printf("status %u\n", s);
      return 1;
    }
    for (u32 i = 0; i < size; ++i) std::printf("%02x", p[i]);
    std::printf("\n");
    OSUnlockObject(h);
    return 0;
  }
  if (cmd == "free" && argc == 4) {
    MEMID h = static_cast<MEMID>(std::strtoul(argv[3], nullptr, 16));
    s = OSMemFree(h);
    std::printf("status %u\n", s);
    return s == NOERROR ? 0 : 1;
  }
  if (cmd == "alloc-exit" && argc == 4) {
    // Allocates a private and a handed-over block and ends without freeing either.
    MEMID priv = 0;
    MEMID shared = 0;
    OSMemAlloc(0x4001, static_cast<u32>(std::atoi(argv[3])), &priv);
    OSMemAlloc(0xC001, 16, &shared);
    std::printf("%x %x\n", priv, shared);
    return 0;
  }
  if (cmd == "hold-lock") {
    arena::lock(&arena::header()->alloc_lock);
    std::printf("locked\n");
    park();
  }
  if (cmd == "own-queue" && argc == 4) {
    s = MQCreate(argv[3], 1000, 0);
    MQID q = 0;
    if (s == NOERROR) s = MQOpen(argv[3], MQ_OPEN_OPTIONS, &q);
    std::printf("status %u\n", s);
    if (s != NOERROR) return 1;
    park();
  }
  if (cmd == "put" && argc == 5) {
    MQID q = 0;
    s = MQOpen(argv[3], MQ_OPEN_OPTIONS, &q);
    int count = std::atoi(argv[4]);
    unsigned char msg[16] = {};
    for (int i = 0; i < count && s == NOERROR; ++i) {
      std::memcpy(msg, &i, sizeof i);
      s = MQPut(q, 0, msg, sizeof msg, 0);
    }
    std::printf("status %u\n", s);
    return s == NOERROR ? 0 : 1;
  }
  if (cmd == "get" && argc == 5) {
    MQID q = 0;
    s = MQCreate(argv[3], 1000, 0);
    if (s == NOERROR) s = MQOpen(argv[3], MQ_OPEN_OPTIONS, &q);
    if (s != NOERROR) {
      std::printf("status %u\n", s);
      return 1;
    }
    std::printf("ready\n");
    char buf[1024];
    u16 len = 0;
    s = MQGet(q, buf, sizeof buf - 1, MQ_WAIT, static_cast<u32>(std::atol(argv[4])), &len);
    buf[len] = 0;
    std::printf("status %u text %s\n", s, buf);
    MQClose(q, 0);
    return 0;
  }
  if (cmd == "queue-step" && argc == 6) {
    // queue-step NAME put|get STEP: a long put or a get that stops at STEP (0.. in QueueStep).
    MQID q = 0;
    s = MQOpen(argv[3], MQ_OPEN_OPTIONS, &q);
    if (s != NOERROR) {
      std::printf("status %u\n", s);
      return 1;
    }
    g_stop_at = static_cast<arena::QueueStep>(std::atoi(argv[5]));
    arena::set_queue_step_hook(stop_here);
    char buf[200];
    std::memset(buf, 'd', sizeof buf);
    u16 len = 0;
    s = std::string(argv[4]) == "put" ? MQPut(q, 0, buf, sizeof buf, 0)
                                      : MQGet(q, buf, sizeof buf, MQ_NO_WAIT, 0, &len);
    std::printf("status %u\n", s);  // the step was not reached
    return 1;
  }
  if (cmd == "setenv" && argc == 5) {
    s = EnvSetString(argv[3], argv[4]);
    std::printf("status %u\n", s);
    return s == NOERROR ? 0 : 1;
  }
  if (cmd == "getenv" && argc == 4) {
    char value[256];
    QBOOL found = EnvGetString(argv[3], value, sizeof value);
    std::printf("%s %s\n", found ? "found" : "missing", value);
    return 0;
  }
  return usage();
}
