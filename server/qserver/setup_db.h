// The databases a fresh data directory needs: names.qdb with this server's record and the
// global domain document (every configuration item at its default), mail.box and smtp.box.
#pragma once

#include <string>

struct SetupNames {
  std::string server_name;    // canonical, as quillon.ini's ServerName
  std::string domain;         // the platform domain (quillon.ini Domain)
  std::string host_name;      // fully qualified Internet host name
  std::string internet_domain;
};

// Returns 0, or 1 with `message` saying what failed.
int SetupDatabases(const std::string& dir, const SetupNames& names, std::string* message);
