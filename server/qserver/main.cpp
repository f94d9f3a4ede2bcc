// qserver: the platform server of a data directory.
#include <cstdio>
#include <cstring>
#include <string>

#include "server/qserver/control.h"
#include "server/qserver/server.h"
#include "server/qserver/setup.h"

namespace {

// Picks one of three jobs from the shape of the command line: setting up a data directory, running
// its server, or sending a single console line to a server. A command line that fits none of them
// prints the usage text and exits with 2.
int usage() {
  std::fprintf(stderr,
               "usage: qserver --setup DIR     make a fresh data directory\n"
               "       qserver DIR             run the server of DIR\n"
               "       qserver DIR -c LINE     send a console line to the server of DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--setup") == 0) {
    std::string message;
    int rc = ServerSetup(argv[2], &message);
    std::fprintf(rc == 0 ? stdout : stderr, "%s\n", message.c_str());
    return rc;
  }
  // A leading '-' is refused here, so `--setup` without its DIR falls through to the usage text.
  if (argc == 2 && argv[1][0] != '-') return RunServer(argv[1]);
  if (argc == 4 && std::strcmp(argv[2], "-c") == 0) {
    std::string reply;
    int rc = ControlSend(argv[1], argv[3], &reply);
    if (rc < 0) {
      std::fprintf(stderr, "%s\n", reply.c_str());
      return 1;
    }
    std::fputs(reply.c_str(), stdout);
    return rc;
  }
  return usage();
}
