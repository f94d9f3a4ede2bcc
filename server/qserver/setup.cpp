/*
 * Prepares a data directory for its first start: the directory itself, quillon.ini, the databases
 * and the MTA tables. ServerSetup runs these steps in that order and stops at the first that
 * fails, returning 1 with the reason in the message. A directory that is set up already gets only
 * the tables it lacks.
 */
#include "server/qserver/setup.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/proc/proc.h"
#include "server/qserver/setup_db.h"

namespace {

// Gives the host name up to its first dot, so "mx1.example.org" becomes "mx1". The result goes
// into an ini line and into "CN=.../O=Kestrel", where '/' and '=' are separators, hence the
// replacement by '-'. A failed call, an empty name or one that starts with a dot gives "kestrel".
std::string short_host_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "kestrel";
  std::string name = host;
  std::size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  for (char& c : name) {
    if (c == '/' || c == '=' || c == ' ') c = '-';
  }
  return name.empty() ? "kestrel" : name;
}

// The Internet names of this host, without asking a name server: a dotted host name gives its
// own domain; a bare one gets "localdomain" until the administrator sets the real ones.
void internet_names(const std::string& host, std::string* fqdn, std::string* domain) {
  char full[256] = {};
  gethostname(full, sizeof full - 1);
  std::string name = full;
  std::size_t dot = name.find('.');
  // The dot must have something after it: "mx1.example.org" gives the domain "example.org", while
  // "mx1." would give an empty one and so takes the localdomain branch.
  if (dot != std::string::npos && dot + 1 < name.size()) {
    *fqdn = name;
    *domain = name.substr(dot + 1);
  } else {
    *fqdn = host + ".localdomain";
    *domain = "localdomain";
  }
}

// ServerName and Domain here must match the names ServerSetup passes to SetupDatabases, so change
// both places together.
std::string default_ini(const std::string& dir) {
  std::string server = short_host_name();
  return "[Quillon]\n"
         "; The data directory of this server instance.\n"
         "Directory=" + dir + "\n"
         "ServerName=CN=" + server + "/O=Kestrel\n"
         "Domain=Kestrel\n"
         "; Tasks the server starts with it, separated by commas.\n"
         "ServerTasks=kestrel\n"
         "; Size of the shared-memory arena in megabytes.\n"
         "SharedMemoryMB=256\n"
         "; SMTP listener: a port an ordinary user may bind, on loopback until you open it.\n"
         "KESTREL_IPPORT=2525\n"
         "KESTREL_IPADDR=127.0.0.1\n"
         "; The largest message accepted over SMTP, in units of 1000 bytes (0: no limit).\n"
         "ESMTPMaxInbMsgSize=10240\n"
         "KESTREL_MAX_TASKS=0\n"
         "KESTREL_TRACE_LEVEL=0\n"
         "MAIL_LOG_TO_MISCEVENTS=0\n";
}

// The MTA tables that the converters and housekeeping read from the data directory, copied from
// beside the programs when the directory lacks them. False with the message when a copy fails.
bool install_tables(const std::string& dir, std::string* message) {
  namespace fs = std::filesystem;
  for (const char* name : {"mtatbls.qdb", "smtptbls.qdb"}) {
    const fs::path from = fs::path(OSProgramDirectory()) / name;
    const fs::path to = fs::path(dir) / name;
    std::error_code ec;
    // A table already in the directory is kept, and one absent beside the programs is skipped
    // without an error.
    if (fs::exists(to, ec) || !fs::exists(from, ec)) continue;
    if (!fs::copy_file(from, to, ec)) {
      *message = "qserver: cannot copy " + from.string() + " to " + dir + ": " + ec.message();
      return false;
    }
    // The copy takes over the mode of its source, so it is narrowed to the owner here.
    chmod(to.c_str(), 0600);
  }
  return true;
}

}  // namespace

int ServerSetup(const std::string& dir, std::string* message) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (dir.empty()) {
    *message = "qserver: no data directory given";
    return 1;
  }
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      *message = "qserver: " + dir + " exists and is not a directory";
      return 1;
    }
    // Both files must exist to count as set up. A quillon.ini alone goes on to the emptiness check
    // and is refused.
    if (fs::exists(fs::path(dir) / "quillon.ini", ec) && fs::exists(fs::path(dir) / "names.qdb", ec)) {
      // Set up already: used as it is, so that the set-up line can be run again.
      if (!install_tables(dir, message)) return 1;
      *message = "Data directory " + fs::absolute(dir, ec).lexically_normal().string() +
                 " is set up already and is used as it is";
      return 0;
    }
    if (!fs::is_empty(dir, ec)) {
      *message = "qserver: " + dir + " already holds files; refusing to overwrite it";
      return 1;
    }
  } else if (!fs::create_directories(dir, ec)) {
    *message = "qserver: cannot create " + dir + ": " + ec.message();
    return 1;
  }
  // Also narrows an empty directory that existed before, whatever mode it had.
  chmod(dir.c_str(), 0700);
  char real[PATH_MAX];
  // The ini and the SMTPWork item record this path, so it has to be absolute: "data" given in /srv
  // is stored as /srv/data.
  if (realpath(dir.c_str(), real) == nullptr) {
    *message = "qserver: cannot resolve " + dir;
    return 1;
  }
  std::string ini = std::string(real) + "/quillon.ini";
  std::ofstream out(ini);
  out << default_ini(real);
  out.close();
  // Tested after close, so that a failed open, a failed write and a failed last flush all show up
  // here.
  if (!out) {
    *message = "qserver: cannot write " + ini;
    return 1;
  }
  SetupNames names;
  names.server_name = "CN=" + short_host_name() + "/O=Kestrel";
  names.domain = "Kestrel";
  internet_names(short_host_name(), &names.host_name, &names.internet_domain);
  if (SetupDatabases(real, names, message) != 0) return 1;
  if (!install_tables(real, message)) return 1;
  *message = "Data directory " + std::string(real) + " is ready; start it with: qserver " + real;
  return 0;
}
