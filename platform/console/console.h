// The server console: tasks write lines to it through a queue that the server prints.
#pragma once

#include "platform/common/status.h"

inline constexpr const char* CONSOLE_QUEUE_NAME = "QSERVER$CONSOLE";
inline constexpr unsigned CONSOLE_MAX_TEXT = 4096;

// Writes a text to the server console; without a server it goes to stderr.
QSTATUS ConsoleWrite(const char* text);
// Forgets this process's handle of the console queue.
void ConsoleClose();
