// The control socket through which `qserver DIR -c LINE` reaches the running server.
#pragma once

#include <string>

std::string ControlSocketPath(const std::string& dir);
// Listening socket for the server (mode 0600); -1 with `error` set on failure.
int ControlListen(const std::string& dir, std::string* error);
// Accepts one client, refusing other users; -1 when none or refused.
int ControlAccept(int listen_fd);
// Reads the client's one line (bounded, with a time-out).
bool ControlReadLine(int fd, std::string* line);
// Sends a line to the server of DIR and collects its reply until the server closes.
// Returns 0, or 1 with `reply` holding the reason when no server runs there.
int ControlSend(const std::string& dir, const std::string& line, std::string* reply);
