// Loopback addresses and listeners of the network transport for tests.
#pragma once

#include <netinet/in.h>

#include "platform/nti/nti.h"

// 127.0.0.1 at `port`.
sockaddr_in Loopback(u16 port);
// A transport listener on 127.0.0.1 at a port the system picks, with a listen queue of
// `queue`; NTI_NOENDPOINT when it could not be opened or bound.
NTIEP NtiLoopbackListener(u16* port, u16 queue = 1);
