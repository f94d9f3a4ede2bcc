/*
 * Turns a console line into a ServerCommand and passes text to tasks through message queues.
 * ParseCommand only classifies the line; carrying out the command is left to the caller. For a
 * tell, the parsed task and text are what TellTask takes, and it finds the queue through
 * TaskQueueName, so a task must listen under exactly that name.
 */
#include "server/qserver/commands.h"

#include <strings.h>

#include <cctype>
#include <sstream>

#include "platform/mq/mq.h"

namespace {

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The rest of the line after the first `words` blank-separated words, as typed.
std::string rest_after(const std::string& line, int words) {
  // Blanks inside the rest survive, unlike in the split words: "tell router  show  all " with 2
  // words gives "show  all".
  std::size_t i = 0;
  for (int w = 0; w < words; ++w) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  }
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  std::string rest = line.substr(i);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  return rest;
}

}  // namespace

ServerCommand ParseCommand(const std::string& line) {
  ServerCommand cmd;
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // A blank line keeps the default kind, Empty, and is not reported as Unknown.
  if (words.empty()) return cmd;
  const std::string& verb = words[0];
  // The word counts are part of the match: "load" without a task, or "quit now", ends up as
  // Unknown with the trimmed line as its text.
  if (same(verb, "load") && words.size() >= 2) {
    cmd.kind = ServerCommand::Kind::Load;
    cmd.task = words[1];
    cmd.args.assign(words.begin() + 2, words.end());
  } else if (same(verb, "tell") && words.size() >= 3) {
    cmd.kind = ServerCommand::Kind::Tell;
    cmd.task = words[1];
    cmd.text = rest_after(line, 2);
  } else if ((same(verb, "quit") || same(verb, "exit")) && words.size() == 1) {
    cmd.kind = ServerCommand::Kind::Quit;
  } else if (same(verb, "show") && words.size() == 2 && same(words[1], "tasks")) {
    cmd.kind = ServerCommand::Kind::ShowTasks;
  } else if (same(verb, "show") && (words.size() == 2 || words.size() == 3) &&
             (same(words[1], "stat") || same(words[1], "statistics"))) {
    cmd.kind = ServerCommand::Kind::ShowStat;
    if (words.size() == 3) cmd.text = words[2];
  } else if ((same(verb, "help") || verb == "?") && words.size() == 1) {
    cmd.kind = ServerCommand::Kind::Help;
  } else {
    cmd.kind = ServerCommand::Kind::Unknown;
    cmd.text = rest_after(line, 0);
  }
  return cmd;
}

std::string TaskQueueName(const std::string& task) {
  std::string name = "MQ$";
  for (char c : task) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Text beyond TELL_MAX_TEXT is dropped without an error, which also keeps the length within u16.
// The queue is closed whether or not the put succeeded, and the status of the put is returned.
QSTATUS TellTask(const std::string& task, const std::string& text) {
  MQID q = MQID_NONE;
  QSTATUS s = MQOpen(TaskQueueName(task).c_str(), MQ_OPEN_OPTIONS, &q);
  if (s != NOERROR) return s;
  std::string cut = text.substr(0, TELL_MAX_TEXT);
  s = MQPut(q, 0, cut.data(), static_cast<u16>(cut.size()), 0);
  MQClose(q, 0);
  return s;
}

std::string HelpText() {
  return "Commands:\n"
         "  load TASK [ARGS]   start the program nTASK\n"
         "  tell TASK TEXT     pass TEXT to a running task\n"
         "  show tasks         list the tasks and their status lines\n"
         "  show stat [FAC]    list the statistics (of facility FAC)\n"
         "  quit | exit        stop the server and its tasks\n";
}
