// qdb: create, list, show, import and send notes of note databases, and show work queues.
#include <cstring>

#include "platform/formula/formula.h"
#include "server/qdb/qdb.h"

namespace {

int run(const char* command, const QdbArgs& args) {
  if (std::strcmp(command, "create") == 0) return QdbCreate(args);
  if (std::strcmp(command, "list") == 0) return QdbList(args);
  if (std::strcmp(command, "show") == 0) return QdbShow(args);
  if (std::strcmp(command, "import") == 0) return QdbImport(args);
  if (std::strcmp(command, "send") == 0) return QdbSend(args);
  if (std::strcmp(command, "queue") == 0) return QdbQueue(args);
  return QdbUsage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return QdbUsage();
  const int rc = run(argv[1], QdbArgs(argv + 2, argv + argc));
  QDBTerm();
  FormulaResetAll();
  return rc;
}
