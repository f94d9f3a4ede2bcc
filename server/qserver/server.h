// The server of one data directory: arena, console, control socket and its tasks.
#pragma once

#include <string>

// Runs the server of `dir` until "quit", SIGTERM or SIGINT. Returns the process exit code.
int RunServer(const std::string& dir);
