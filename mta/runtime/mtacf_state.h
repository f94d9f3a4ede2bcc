// State of the configuration loader, shared by its units.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "mta/runtime/mtacf.h"
#include "platform/view/view.h"

namespace mtacf {

inline constexpr DWORD kTrace = 0x50400000;

struct Loader {
  MTAGLOBCTX* global = nullptr;
  std::unique_ptr<MTACFDATA> record;
  std::string ini_path;
  std::string server_name;
  std::string mail_domain;
  DBHANDLE db = NULLQDBHANDLE;
  HCOLLECTION servers = NULLCOLLECTION;
  HCOLLECTION domains = NULLCOLLECTION;
  HCOLLECTION connections = NULLCOLLECTION;
  NOTEID domains_view = NOTEID_NONE;
  NOTEID connections_view = NOTEID_NONE;
  NOTEID server_note = NOTEID_NONE;
  NOTEID domain_note = NOTEID_NONE;
  NOTEHANDLE server_doc = NULLQDBHANDLE;
  NOTEHANDLE domain_doc = NULLQDBHANDLE;
  TIMEDATE names_read{};
  std::time_t ini_read = 0;
};

Loader& loader();
STATUS open_names();
STATUS close_names();
STATUS read_server_note();
STATUS read_domain_note();
STATUS read_server_connections();
STATUS read_fsmtp_domains();
// Reads the documents found at the first load again; nothing missing is reset.
STATUS reread_documents();
void check_work_dir();
// Copies the private record to `out`, through the sequence word when it is the global one.
void copy_out(MTACFDATA* out);

}  // namespace mtacf
