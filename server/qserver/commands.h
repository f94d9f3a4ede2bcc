// Console commands of the server.
#pragma once

#include <string>
#include <vector>

#include "platform/common/status.h"

inline constexpr std::size_t TELL_MAX_TEXT = 255;

struct ServerCommand {
  enum class Kind { Empty, Load, Tell, Quit, ShowTasks, ShowStat, Help, Unknown };
  Kind kind = Kind::Empty;
  std::string task;               // load, tell
  std::vector<std::string> args;  // load: the task's arguments
  std::string text;               // tell: the text; show stat: the facility; unknown: the line
};

// Splits a console line. Keywords compare without case; "exit" is "quit".
ServerCommand ParseCommand(const std::string& line);
// Name of a task's console queue: "MQ$" and the task name in upper case.
std::string TaskQueueName(const std::string& task);
// Puts a text (cut to 255 bytes) on the console queue of a task.
QSTATUS TellTask(const std::string& task, const std::string& text);
std::string HelpText();
