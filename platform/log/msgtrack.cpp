#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/proc/instance.h"

namespace {

// The tracking file stays open between records: an open per record cost more than the rest of
// the record. A stat of the path before each write notices a file that was rotated or removed,
// which is then opened (created) again, so that records always land in DATADIR/mtrack.log.
struct TrackFile {
  std::mutex lock;
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

TrackFile& track_file() {
  static TrackFile file;
  return file;
}

void close_locked(TrackFile& f) {
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  f.path.clear();
}

// The open descriptor of path, opened again when the name no longer leads to it; -1 on failure.
int open_locked(TrackFile& f, const std::string& path) {
  struct stat named{};
  const bool exists = stat(path.c_str(), &named) == 0;
  if (f.fd >= 0 && f.path == path && exists && named.st_dev == f.dev && named.st_ino == f.ino) {
    return f.fd;
  }
  close_locked(f);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat opened{};
  if (fstat(fd, &opened) != 0) {
    close(fd);
    return -1;
  }
  f.fd = fd;
  f.path = path;
  f.dev = opened.st_dev;
  f.ino = opened.st_ino;
  return fd;
}

}  // namespace

QSTATUS MsgTrackFormat(std::string* lines, u16 kind, u16 format_id, STRMODULE module,
                      u16 legend_id, const LogArg* values, std::size_t count) {
  if (lines == nullptr) return ERR_BAD_ARGUMENT;
  char format[512];
  if (OSLoadString(module, format_id, format, sizeof format) == 0) return ERR_BAD_ARGUMENT;
  TIMEDATE now{};
  TimeNow(&now);
  char when[TIMEDATE_TEXT_MAX + 1] = {};
  u16 len = 0;
  TimeToText(&now, when, sizeof when, &len);
  const std::size_t start = lines->size();
  *lines += when;
  *lines += '\t';
  *lines += std::to_string(kind);
  *lines += '\t';
  *lines += std::to_string(legend_id);
  *lines += '\t';
  *lines += LogFormat(format, values, count);
  for (std::size_t i = start; i < lines->size(); ++i) {
    char& c = (*lines)[i];
    if (c == '\n' || c == '\r') c = ' ';
  }
  *lines += '\n';
  return NOERROR;
}

QSTATUS MsgTrackWrite(const std::string& lines) {
  if (lines.empty()) return NOERROR;
  const std::string& dir = QuillonDataDirectory();
  if (dir.empty()) return ERR_NOT_ATTACHED;
  const std::string path = dir + "/" + MSGTRACK_FILE;
  TrackFile& f = track_file();
  std::lock_guard<std::mutex> hold(f.lock);
  const int fd = open_locked(f, path);
  if (fd < 0) return ERR_DIR_ACCESS;
  // One write with O_APPEND keeps the records of several processes whole.
  const ssize_t n = write(fd, lines.data(), lines.size());
  return n == static_cast<ssize_t>(lines.size()) ? NOERROR : ERR_DIR_ACCESS;
}

QSTATUS MsgTrackRecord(u16 kind, u16 format_id, STRMODULE module, u16 legend_id,
                      const LogArg* values, std::size_t count) {
  std::string line;
  const QSTATUS st = MsgTrackFormat(&line, kind, format_id, module, legend_id, values, count);
  return st != NOERROR ? st : MsgTrackWrite(line);
}

void MsgTrackClose() {
  TrackFile& f = track_file();
  std::lock_guard<std::mutex> hold(f.lock);
  close_locked(f);
}
