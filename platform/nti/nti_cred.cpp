// Who may meet at a hand-over, and where.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/nti/nti_internal.h"

namespace nti {

// An abstract name leaves no file behind when a process dies. Any local process may connect
// to it, so both sides check the other's credentials; and since the name gives the offering
// process, a socket that some other process bound under it is found out by the taker.
socklen_t PortName(pid_t pid, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  int n = std::snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "kestrel/nti/port/%d",
                        static_cast<int>(pid));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
}

QSTATUS CheckPeer(const ucred& peer, uid_t uid, pid_t pid) {
  if (peer.uid != uid) return ERR_NTI_PEER_REFUSED;
  if (pid > 0 && peer.pid != pid) return ERR_NTI_PEER_REFUSED;
  return NOERROR;
}

}  // namespace nti
