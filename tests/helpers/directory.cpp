/*
 * Builds and edits the data directory that tests run a qserver on, and drives that server from
 * outside. MakeTestServerTree lays out the programs and has qserver set up the data directory,
 * while WriteTestDirectory makes a names.qdb directly through the database calls. The ini and
 * server record functions then change what is on disk, each opening and closing its file within
 * the call. ControlTestServer runs a second qserver process to pass a console line, and
 * StopTestServer relies on it to shut down in order.
 */
#include "tests/helpers/directory.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/db/db.h"

namespace {

void set_text(QDBNote note, const char* item, const char* value) {
  QDBItemSetText(note, item, value, static_cast<u32>(std::strlen(value)));
}

}  // namespace

bool WriteTestDirectory(const std::string& dir, const char* server, const char* domain) {
  std::string path = dir + "/names.qdb";
  if (QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE) != NOERROR) return false;
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen(path.c_str(), &db) != NOERROR) return false;
  bool ok = true;
  QDBNote note = QDB_NONE;
  // Once a step fails, ok stays false and the later notes are skipped, but control still reaches
  // the close of the database.
  ok = ok && QDBNoteCreate(db, &note) == NOERROR;
  if (ok) {
    set_text(note, "Form", "Server");
    set_text(note, "ServerName", server);
    set_text(note, "SMTPGlobalDomain", domain);
    ok = QDBNoteUpdate(note, 0) == NOERROR;
    QDBNoteClose(note);
  }
  ok = ok && QDBNoteCreate(db, &note) == NOERROR;
  if (ok) {
    set_text(note, "Form", "Domain");
    set_text(note, "DomainType", "GlobalDomain");
    QDBItemCreateTextList(note, "OtherDomainName", domain, static_cast<u16>(std::strlen(domain)));
    ok = QDBNoteUpdate(note, 0) == NOERROR;
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return ok;
}

std::string IniValue(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/quillon.ini");
  std::string line;
  // The match includes the equals sign and starts at column 0, so for Port the line Port=25 gives
  // 25 and Ports=1 is passed over. The first match wins.
  while (std::getline(in, line))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

std::string Which(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void SetIniValue(const std::string& dir, const std::string& name, const std::string& value) {
  const std::string path = dir + "/quillon.ini";
  std::stringstream kept;
  bool done = false;
  {
    // The inner scope closes the input before the same path is opened for writing, which truncates
    // it. A file that can't be read counts as empty.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + "=", 0) == 0) {
        kept << name << "=" << value << "\n";
        done = true;
      } else {
        kept << line << "\n";
      }
    }
  }
  if (!done) kept << name << "=" << value << "\n";
  std::ofstream(path) << kept.str();
}

bool UpdateServerRecord(const std::string& dir, const std::function<bool(QDBNote)>& change) {
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen((dir + "/names.qdb").c_str(), &db) != NOERROR) return false;
  QDBNoteId server = 0;
  QDBDbScanSummary(
      db, QDB_CLASS_DOCUMENT,
      [](void* ctx, const QDBSummary* note) -> QSTATUS {
        const QDBSummaryItem* form = QDBSummaryFind(note, "Form");
        if (form != nullptr &&
            std::string(reinterpret_cast<const char*>(form->data), form->length) == "Server") {
          *static_cast<QDBNoteId*>(ctx) = note->id;
        }
        // The scan isn't stopped at a match, so a later Server note would replace the id found
        // earlier.
        return NOERROR;
      },
      &server);
  QDBNote note = QDB_NONE;
  bool ok = server != 0 && QDBNoteOpen(db, server, 0, &note) == NOERROR;
  if (ok) {
    ok = change(note) && QDBNoteUpdate(note, 0) == NOERROR;
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return ok;
}

std::string ControlTestServer(const std::string& bin, const std::string& data,
                              const std::string& line) {
  std::string out;
  RunPeer(bin + "/qserver", {data, "-c", line}, &out, true);
  return out;
}

void StopTestServer(Peer& server, std::vector<std::string>& lines, const std::string& bin,
                    const std::string& data) {
  // A pid of 0 or below must not reach waitpid, which would take it as a wait for a group of
  // children or any child.
  if (server.pid <= 0) return;
  ControlTestServer(bin, data, "tell kestrel quit");
  WaitForLine(server, lines, "KESTREL: Shutdown complete", 30000);
  ControlTestServer(bin, data, "quit");
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the server still runs, and its pid once it has ended and
  // been reaped. Only after a timeout is the blocking wait needed, to reap the killed process.
  if (!Eventually([&] { return waitpid(server.pid, &status, WNOHANG) != 0; }, 30000)) {
    KillPeer(server, SIGKILL);
    waitpid(server.pid, &status, 0);
  }
  close(server.out);
  server = Peer{};
}

std::string MakeTestServerTree(const std::string& bin, const std::string& data,
                               const std::vector<std::string>& programs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return bin + ": " + ec.message();
  for (const std::string& program : programs) {
    // Without an overwrite option the copy fails on an existing target, so bin must not already
    // hold these programs. The list has to include qserver, which is run from bin below.
    fs::copy_file(std::string(TEST_BIN_DIR) + "/" + program, bin + "/" + program, ec);
    if (ec) return program + ": " + ec.message();
  }
  std::string out;
  if (RunPeer(bin + "/qserver", {"--setup", data}, &out, true) != 0) return out;
  fs::copy_file(std::string(TEST_BIN_DIR) + "/smtpwq.qdt", data + "/smtpwq.qdt", ec);
  return ec ? "smtpwq.qdt: " + ec.message() : std::string();
}
