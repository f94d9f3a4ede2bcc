// Starting and watching the programs of the system. Programs are found in the directory of
// the running program and started with an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

// Directory of the running program, without a trailing '/'.
std::string OSProgramDirectory();
// Name of the running program ("nkestrel"), as the kernel knows it.
std::string OSProgramName();
// Path of the program of a task: the program directory, "/n" and the task name in lower case.
// ERR_PROC_BAD_NAME for names with anything but letters, digits and '_' (at most 32).
QSTATUS OSTaskProgramPath(const char* task, std::string* path);
// Path of a program by its own name ("ninworker"): the program directory and the name in
// lower case; the same name rules (at most 33 characters with the "n").
QSTATUS OSProgramPath(const char* program, std::string* path);
// Starts the program of a task with the given arguments (argv[0] is the program name).
QSTATUS OSStartTask(const char* task, const std::vector<std::string>& args, pid_t* retpid);
// Starts a program by absolute path.
QSTATUS OSStartProgram(const std::string& path, const std::vector<std::string>& args,
                      pid_t* retpid);

struct ProcessExit {
  bool ended = false;   // the process has ended and was reaped
  int exit_code = 0;    // exit status, or 128 + signal
  int signal = 0;       // signal that ended it, 0 for a normal exit
};
// Reaps a child of this process; waits only when `wait` is set.
QSTATUS OSProcessWait(pid_t pid, bool wait, ProcessExit* result);
// True while a process (of any parent) exists and is not a zombie.
bool OSProcessAlive(pid_t pid);
