// wqput: see tools/wqput.h.
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "tools/wqput.h"

int main(int argc, char** argv) {
  // Skips the program name, so WQPutParseArgs sees only the arguments after it.
  const int rc = WQPutMain(std::vector<std::string>(argv + 1, argv + argc));
  QDBTerm();
  return rc;
}
