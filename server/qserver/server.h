// The server of one data directory: arena, console, control socket and its tasks.
//
// Settings (DIR/quillon.ini, or the file $QUILLON_INI names), read at start; the server hands
// its tasks QUILLON_DATA and QUILLON_INI in their environment:
//    ServerName=         required: this server's canonical name
//    SharedMemoryMB=256  size of the shared-memory arena in megabytes, 4 .. 16384 (0 gives 256);
//                        any other value stops the start
//    ServerTasks=        tasks loaded at start, ',' between them (unset: none)
// qserver --setup (setup.cpp) writes these with Directory and Domain (the controller needs
// both), the listener on 127.0.0.1:2525 instead of any address and port 25, ESMTPMaxInbMsgSize
// 10240 instead of no limit, and KESTREL_MAX_TASKS, KESTREL_TRACE_LEVEL and
// MAIL_LOG_TO_MISCEVENTS at their defaults. Every key: README.md, "Settings".
#pragma once

#include <string>

// Runs the server of `dir` until "quit", SIGTERM or SIGINT. Returns the process exit code.
int RunServer(const std::string& dir);
