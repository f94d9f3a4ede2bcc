// MIME messages made from notes with a 10 KB text body and a 100 KB attachment: messages per
// second and CPU time per message of the outbound body conversion (base64, the attachment
// extracted from the note database), beside the CPU time Python's email package takes to make
// the same messages (MIMEMultipart of a text part and an application part) in the same run.
// Prints both and the ratio (target: at most a tenth of Python's); never fails.
//
//   bench_ocmime [MESSAGES]     (default 200)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mta/och/mime/ocmime.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/db/object.h"
#include "tests/helpers/peer.h"

namespace {

// User and system time in seconds for the process or children chosen by who, with the whole
// seconds and the microseconds summed separately.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The monotonic clock is not moved by changes to the system time, so differences stay valid during
// a run.
double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string Text(std::size_t n) {
  std::string s;
  const char* line = "The quarterly figures are attached; the summary follows in this note.\r\n";
  while (s.size() < n) s += line;
  // Cut to exactly n bytes, which may fall inside a line: the sentence and its CRLF take 71 bytes,
  // so 10240 bytes are 144 full lines and 16 bytes of another.
  s.resize(n);
  return s;
}

std::string Binary(std::size_t n) {
  std::string s(n, '\0');
  unsigned x = 1;
  // A linear congruential generator with a fixed seed, so each run attaches the same bytes.
  // Unsigned arithmetic wraps by definition, and bits 16 to 23 are kept because the low bits of
  // such a generator repeat quickly. The first byte is 0xC6.
  for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return s;
}

// Output callback of the conversion: user is the string set in host.user, and the pieces add up
// there in the order they arrive.
QSTATUS Append(void* user, const char* data, u32 length) {
  static_cast<std::string*>(user)->append(data, length);
  return 0;
}

// Usage is read after the imports and the file reads, so only building and serialising count. It
// prints seconds per message, which main turns into milliseconds.
const char kPython[] = R"(
import sys, time, resource
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.application import MIMEApplication
text = open(sys.argv[1]).read()
data = open(sys.argv[2], 'rb').read()
n = int(sys.argv[3])
start = resource.getrusage(resource.RUSAGE_SELF)
for i in range(n):
    m = MIMEMultipart()
    m.attach(MIMEText(text, 'plain', 'us-ascii'))
    a = MIMEApplication(data, 'octet-stream')
    a.add_header('Content-Disposition', 'attachment', filename='figures.bin')
    m.attach(a)
    out = m.as_bytes()
end = resource.getrusage(resource.RUSAGE_SELF)
print((end.ru_utime + end.ru_stime - start.ru_utime - start.ru_stime) / n)
)";

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string dir = MakeTempDir("benchocmime");
  if (dir.empty() || ArenaCreate(dir.c_str(), 64) != NOERROR) return 0;
  const std::string text = Text(10 * 1024), data = Binary(100 * 1024);
  std::ofstream(dir + "/text.txt", std::ios::binary) << text;
  // This file is both attached to the note and read by the Python script, so the two sides encode
  // identical data. It must be written before QDBNoteAttachFile is called.
  std::ofstream(dir + "/figures.bin", std::ios::binary) << data;
  QDBDatabase db = 0;
  const std::string path = dir + "/smtp.qdb";
  QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  QDBDbOpen(path.c_str(), &db);
  QDBNote note = 0;
  QDBNoteCreate(db, &note);
  QDBNoteAttachFile(note, (dir + "/figures.bin").c_str(), "figures.bin");
  QDBNoteUpdate(note, 0);
  CVSPartViewEntry* entry = nullptr;
  void* block = nullptr;
  OCCreateCVSStylePartListEntry(nullptr, 0, OC_PART_TEXT, text.data(), static_cast<u32>(text.size()), &entry, &block);
  CVSPartListView view{1, 1, entry};
  OCContentSwitches sw{};
  sw.mime = 1;
  sw.encoding = OC_ENCODING_BASE64;
  sw.fullConvert = 1;
  sw.convertParts = 1;
  sw.partFlags[0] = 1;
  std::string body;
  OCMimeHost host{};
  host.user = &body;
  host.appendBody = Append;
  std::size_t bytes = 0;
  const double cpu0 = CpuSeconds(RUSAGE_SELF), wall0 = WallSeconds();
  for (int i = 0; i < messages; ++i) {
    // Without the clear, each message would be added to the ones before it and the byte total
    // would grow with the square of the count.
    body.clear();
    // A new msg is begun and ended for each message, so that set-up and clean-up are part of the
    // measured cost.
    OCMimeMsg msg;
    OCMimeMsgBegin(&msg, &host, note, &sw);
    std::snprintf(msg.workDir, sizeof msg.workDir, "%s", dir.c_str());
    if (OCConvertBody(&msg, &view) != 0) {
      std::printf("bench_ocmime: the conversion failed\n");
      return 0;
    }
    OCMimeMsgEnd(&msg);
    bytes += body.size();
  }
  // Read before the clean-up below, so that closing the database is not charged to the messages.
  const double cpu = (CpuSeconds(RUSAGE_SELF) - cpu0) / messages;
  const double wall = WallSeconds() - wall0;
  std::printf("kestrel: %d messages of %zu bytes, %.0f messages/s, %.3f ms CPU per message\n",
              messages, bytes / static_cast<std::size_t>(messages), messages / wall, cpu * 1e3);
  // The list entry made together with this block is used by every conversion, so it is released
  // only after the loop.
  std::free(block);
  QDBNoteClose(note);
  QDBDbClose(db);
  QDBTerm();
  ArenaDestroy();

  const std::string script = dir + "/make.py";
  std::ofstream(script) << kPython;
  const std::string cmd = "/usr/bin/python3 " + script + " " + dir + "/text.txt " + dir +
                          "/figures.bin " + std::to_string(messages);
  double py = -1;
  // popen starts a shell, so it can succeed even when Python is absent. Nothing can then be parsed
  // and py stays at -1, which selects the "not measured" branch.
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &py) != 1) py = -1;
    pclose(p);
  }
  if (py > 0) {
    std::printf("python email: %.3f ms CPU per message\n", py * 1e3);
    // Both values are seconds per message: 0.5 ms against 8 ms gives 0.063, within the target.
    std::printf("ratio kestrel/python: %.3f (target at most 0.1)\n", cpu / py);
  } else {
    std::printf("python email: not measured (no /usr/bin/python3)\n");
  }
  // Removed only after pclose has waited for the script, which reads its inputs from this
  // directory.
  RemoveTree(dir);
  return 0;
}
