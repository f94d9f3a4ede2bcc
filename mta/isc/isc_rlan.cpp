/*
 * Answers every RLAN call with ERR_RLAN_NOT_AVAILABLE and opens no connection, so callers need no
 * special case beyond their error path.
 */
#include "mta/isc/isc_rlan.h"

#include <cstring>

QSTATUS RLANInit() { return ERR_RLAN_NOT_AVAILABLE; }

QSTATUS RLANPrepare(u32 /*flags*/) { return ERR_RLAN_NOT_AVAILABLE; }

QSTATUS RLANFindConnection(u16 /*kind*/, u16 /*flags*/, const char* /*entry*/, u32 /*reserved1*/,
                          u32 /*reserved2*/, RLANCONNREC* record) {
  if (record != nullptr) std::memset(record, 0, sizeof *record);
  return ERR_RLAN_NOT_AVAILABLE;
}

QSTATUS RLANConnect(const char* /*entry*/, u16 /*port_index*/, u16 /*flags*/, u32* handle) {
  // A null handle is allowed; otherwise the caller gets 0 and no leftover value.
  if (handle != nullptr) *handle = 0;
  return ERR_RLAN_NOT_AVAILABLE;
}

QSTATUS RLANDisconnect(u32 /*handle*/, u16 /*flags*/) { return ERR_RLAN_NOT_AVAILABLE; }
