#include "mta/isc/isc_rlan.h"

#include <cstring>

STATUS RLANInit() { return ERR_RLAN_NOT_AVAILABLE; }

STATUS RLANPrepare(DWORD /*flags*/) { return ERR_RLAN_NOT_AVAILABLE; }

STATUS RLANFindConnection(WORD /*kind*/, WORD /*flags*/, const char* /*entry*/, DWORD /*reserved1*/,
                          DWORD /*reserved2*/, RLANCONNREC* record) {
  if (record != nullptr) std::memset(record, 0, sizeof *record);
  return ERR_RLAN_NOT_AVAILABLE;
}

STATUS RLANConnect(const char* /*entry*/, WORD /*port_index*/, WORD /*flags*/, DWORD* handle) {
  if (handle != nullptr) *handle = 0;
  return ERR_RLAN_NOT_AVAILABLE;
}

STATUS RLANDisconnect(DWORD /*handle*/, WORD /*flags*/) { return ERR_RLAN_NOT_AVAILABLE; }
