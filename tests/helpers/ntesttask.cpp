// A task program for the server tests: joins the instance it was started in, reports on the
// console what it is told, and ends when the server quits.
#include <cstdio>
#include <string>

#include "platform/console/console.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"

int main(int argc, char** argv) {
  if (QuillonInitProcess(nullptr) != NOERROR) {
    std::fprintf(stderr, "ntesttask: no instance\n");
    return 1;
  }
  MQID q = MQID_NONE;
  QSTATUS s = MQCreate("MQ$TESTTASK", 100, 0);
  if (s == NOERROR) s = MQOpen("MQ$TESTTASK", MQ_OPEN_OPTIONS, &q);
  if (s != NOERROR) {
    ConsoleWrite("testtask cannot open its queue");
    return 1;
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  ConsoleWrite(("testtask ready" + args).c_str());
  for (;;) {
    char buf[1024];
    u16 len = 0;
    s = MQGet(q, buf, sizeof buf - 1, MQ_WAIT, 5000, &len);
    if (s == NOERROR) {
      buf[len] = 0;
      std::string text(buf);
      ConsoleWrite(("testtask heard (" + std::to_string(len) + "): " + text).c_str());
      if (text == "exit") break;
    } else if (s == ERR_MQ_QUITTING) {
      ConsoleWrite("testtask quitting");
      break;
    } else if (s != ERR_MQ_NOTHING) {
      break;
    }
  }
  MQClose(q, 0);
  QuillonTermProcess();
  return 0;
}
