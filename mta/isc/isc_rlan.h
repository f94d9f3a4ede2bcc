// The platform's remote-LAN (dial-up) line services as indispatch uses them: the one service
// outworker dials through too, so that both share the line (platform/rlan/rlan.h).
#pragma once

#include "platform/rlan/rlan.h"
