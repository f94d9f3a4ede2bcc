// Plays the controller for the outdispatch tests: "osc_parent_peer DATADIR HANDLERS COMMANDS"
// makes the global context of the instance (made by the test), configures SMTPMaxOutbTasks and
// the host name, starts outdispatch from its own program directory and prints "started
// <status>". It prints "ipc <command word in hex> <sender>" for every message it gets, and
// obeys the lines the test appends to the file COMMANDS (each answered "done <word>"):
//   pending                       QCMD_OUTB_PENDING to outdispatch
//   text <words>                  QCMD_TEXT_CMD with "<words>" (the NUL included)
//   dialup <0|1>                  KESTREL_ENABLE_DIALUP in the configuration record
//   connection <dest> <addr> <dial> <linger>   adds a dial-up connection record
//   refresh                       QCMD_REFRESH_CONFIG to outdispatch
//   halt                          halts outdispatch, prints "halted <status>" and ends
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/proc/instance.h"

namespace {

void say(const char* what, unsigned long value, const char* from = nullptr) {
  if (from != nullptr) {
    std::printf("%s %08lX %s\n", what, value, from);
  } else {
    std::printf("%s %lu\n", what, value);
  }
  std::fflush(stdout);
}

// The next whole line appended to the command file, if any.
bool read_command(const char* path, std::streamoff* offset, std::string* line) {
  std::ifstream in(path);
  if (!in) return false;
  in.seekg(*offset);
  if (!std::getline(in, *line) || in.eof()) return false;
  *offset = in.tellg();
  return true;
}

void copy(char* field, std::size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  if (QuillonInitProcess(argv[1]) != NOERROR) return 3;
  MTAGLOBCTX* g = nullptr;
  QSTATUS s = MTACreateGlobal(MTAProgramModule(), &g);
  if (s != NOERROR) {
    say("global", s);
    return 4;
  }
  const i32 ctx = g->controller_ctx;
  MTACFDATA& cf = g->cfdata;
  cf.SMTPMaxOutbTasks = std::atoi(argv[2]);
  cf.SMTPLogLevel = 3;
  std::snprintf(cf.SMTPFullHostDomain, sizeof cf.SMTPFullHostDomain, "mx.kestrel.test");
  std::snprintf(cf.Domain, sizeof cf.Domain, "KestrelDom");
  s = SMTPStartChildTask(ctx, "outdispatch", "", 13137);
  say("started", s);
  i32 child = NULLTASKCONTEXT;
  MTAFindCTXByName("outdispatch", &child);
  std::streamoff offset = 0;
  for (;;) {
    std::string line;
    if (read_command(argv[3], &offset, &line)) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      const MQID q = child != NULLTASKCONTEXT ? MTAGetChildQueue(child) : MQID_NONE;
      if (word == "halt") break;
      if (word == "pending") {
        MTAPutMsg(ctx, q, QCMD_OUTB_PENDING, 0, nullptr);
      } else if (word == "text") {
        const std::string text = line.size() > 5 ? line.substr(5) : "";
        MTAPutMsg(ctx, q, QCMD_TEXT_CMD, static_cast<u16>(text.size() + 1), text.c_str());
      } else if (word == "dialup") {
        int on = 0;
        in >> on;
        cf.dialup_enabled = on;
      } else if (word == "connection") {
        std::string dest, addr, dial;
        long linger = 0;
        in >> dest >> addr >> dial >> linger;
        MTACFCONNECTION& c = cf.connections[cf.connection_count];
        std::memset(&c, 0, sizeof c);
        copy(c.Destination, sizeof c.Destination, dest);
        copy(c.OptionalNetworkAddress, sizeof c.OptionalNetworkAddress, addr);
        copy(c.DialViaName, sizeof c.DialViaName, dial);
        copy(c.ConnectionMode, sizeof c.ConnectionMode, "1");
        c.LingerSeconds = static_cast<i32>(linger);
        cf.connection_count = cf.connection_count + 1;
      } else if (word == "refresh") {
        MTAPutMsg(ctx, q, QCMD_REFRESH_CONFIG, 0, nullptr);
      }
      say("done", 0, word.c_str());
      continue;
    }
    i32 sender = NULLTASKCONTEXT;
    u32 command = 0;
    char data[256];
    u16 size = 0;
    s = MTAMultiWait(100, MTAGetOwnMQ(ctx), &sender, nullptr, &command, sizeof data, data, &size);
    if (s == NOERROR) {
      const u32 code = command & QCMD_MASK;
      say("ipc", code, MTAIsValidCTX(sender) ? MTAGetTaskName(sender) : "?");
      if (code == (QCMD_STARTUP_FAILED & QCMD_MASK) && MTAIsValidCTX(sender)) {
        MTAPutMsg(ctx, MTAGetChildQueue(sender), QCMD_QUIT, 0, nullptr);
      }
    }
  }
  s = child != NULLTASKCONTEXT ? MTAHaltChildTask(ctx, &child, "outdispatch") : NOERROR;
  say("halted", s);
  MTADestroyGlobal(g);
  QuillonTermProcess();
  return 0;
}
