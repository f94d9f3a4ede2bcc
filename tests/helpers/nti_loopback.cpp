#include "tests/helpers/nti_loopback.h"

#include <arpa/inet.h>

sockaddr_in Loopback(u16 port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

NTIEP NtiLoopbackListener(u16* port, u16 queue) {
  NTIEP ep = NTI_NOENDPOINT;
  if (nti_open("TCP", NTI_MODE_LISTENER, nullptr, &ep) != NOERROR) return NTI_NOENDPOINT;
  sockaddr_in want = Loopback(0);
  sockaddr_in got{};
  NTIBIND req{{NTI_ADDRLEN, NTI_ADDRLEN, &want}, queue};
  NTIBIND ret{{sizeof got, 0, &got}, 0};
  if (nti_bind(ep, &req, &ret) != NOERROR) {
    // The caller gets only NTI_NOENDPOINT, so the opened endpoint must be closed here.
    nti_close(ep);
    return NTI_NOENDPOINT;
  }
  *port = ntohs(got.sin_port);
  return ep;
}
