// The control socket through which `qserver DIR -c LINE` reaches the running server.
#pragma once

#include <string>

std::string ControlSocketPath(const std::string& dir);
// Listening socket for the server (mode 0600, non-blocking); -1 with `error` set on failure.
int ControlListen(const std::string& dir, std::string* error);
// Accepts one client (non-blocking), refusing other users; -1 when none or refused.
int ControlAccept(int listen_fd);
// The server's reply is the console lines the command produced, then one line of
// kControlTrailerMark and the command's exit code (0, or 1 when it failed or was not known).
inline constexpr char kControlTrailerMark = '\x1e';
std::string ControlTrailer(int exit_code);
// Sends a line to the server of DIR and collects its reply until the server closes; for a
// tell, that is the console lines that follow until the console is quiet a moment. Returns
// the command's exit code with `reply` holding its lines, or -1 with `reply` holding the
// reason when the server could not be reached or cut its reply off.
int ControlSend(const std::string& dir, const std::string& line, std::string* reply);
