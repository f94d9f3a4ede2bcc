// Making a fresh data directory ready to run.
#pragma once

#include <string>

// Creates DIR with a quillon.ini of sound defaults. Refuses a directory that holds anything.
// Returns 0, or 1 with `message` saying why.
int ServerSetup(const std::string& dir, std::string* message);
