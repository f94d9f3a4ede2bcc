// The server console: tasks write lines to it through a queue that the server prints.
#pragma once

#include "platform/common/status.h"

inline constexpr const char* CONSOLE_QUEUE_NAME = "QSERVER$CONSOLE";
inline constexpr unsigned CONSOLE_MAX_TEXT = 4096;
// A reader of the console queue rests this long after taking the lines that wait, before it
// waits for more: while it rests, a writer finds no sleeper to wake, so a busy task's lines
// cost it no system call each. A line is at most this much later; none is lost or reordered.
inline constexpr unsigned CONSOLE_READ_PAUSE_MS = 10;

// Writes a text to the server console; without a server it goes to stderr.
QSTATUS ConsoleWrite(const char* text);
// Forgets this process's handle of the console queue.
void ConsoleClose();
