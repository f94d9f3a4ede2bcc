// State of the configuration loader, shared by its units.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "mta/runtime/mtacf.h"
#include "platform/view/view.h"

namespace mtacf {

inline constexpr u32 kTrace = 0x50400000;

struct Loader {
  MTAGLOBCTX* global = nullptr;
  std::unique_ptr<MTACFDATA> record;
  std::string ini_path;
  std::string server_name;
  std::string mail_domain;
  QDBDatabase db = QDB_NONE;
  VIEWCollection servers = VIEW_NONE;
  VIEWCollection domains = VIEW_NONE;
  VIEWCollection connections = VIEW_NONE;
  QDBNoteId domains_view = QDB_NO_NOTE;
  QDBNoteId connections_view = QDB_NO_NOTE;
  QDBNoteId server_note = QDB_NO_NOTE;
  QDBNoteId domain_note = QDB_NO_NOTE;
  QDBNote server_doc = QDB_NONE;
  QDBNote domain_doc = QDB_NONE;
  TIMEDATE names_read{};
  std::time_t ini_read = 0;
};

Loader& loader();
QSTATUS open_names();
QSTATUS close_names();
QSTATUS read_server_note();
QSTATUS read_domain_note();
QSTATUS read_server_connections();
QSTATUS read_fsmtp_domains();
// Reads the documents found at the first load again; nothing missing is reset.
QSTATUS reread_documents();
void check_work_dir();
// Copies the private record to `out`, through the sequence word when it is the global one.
void copy_out(MTACFDATA* out);

}  // namespace mtacf
