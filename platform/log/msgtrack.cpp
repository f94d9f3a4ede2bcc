#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/log/log.h"
#include "platform/proc/instance.h"

QSTATUS MsgTrackRecord(u16 kind, u16 format_id, STRMODULE module, u16 legend_id,
                      const LogArg* values, std::size_t count) {
  char format[512];
  if (OSLoadString(module, format_id, format, sizeof format) == 0) return ERR_BAD_ARGUMENT;
  const std::string& dir = QuillonDataDirectory();
  if (dir.empty()) return ERR_NOT_ATTACHED;
  TIMEDATE now{};
  TimeNow(&now);
  char when[TIMEDATE_TEXT_MAX + 1] = {};
  u16 len = 0;
  TimeToText(&now, when, sizeof when, &len);
  std::string line = std::string(when) + "\t" + std::to_string(kind) + "\t" +
                     std::to_string(legend_id) + "\t" + LogFormat(format, values, count);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += "\n";
  std::string path = dir + "/" + MSGTRACK_FILE;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ERR_DIR_ACCESS;
  // One write per record with O_APPEND keeps records of several processes whole.
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  return n == static_cast<ssize_t>(line.size()) ? NOERROR : ERR_DIR_ACCESS;
}
