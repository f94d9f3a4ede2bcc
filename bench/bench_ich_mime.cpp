// Inbound MIME conversion: messages taken from the inbound queue and converted into notes of
// mail.box (body conversion with its attachments; the notes and the queue statuses stored as
// inxlat stores them: each note committed without waiting for the disk, and at the end of each
// list of messages mail.box synced once and every status stored in one synced transaction;
// --each stores each note and each status synced by itself instead), for the corpus of
// tests/ich_mime and for messages with a 100 KB
// attachment; the CPU time per message beside the CPU time Python's email package takes to
// parse and decode the same files in the same run, and their ratio. "from memory" converts the
// same bytes held in memory, as Python reads them (no queue stream, no note). Figures only.
//   bench_ich_mime [--rounds N] [--dir DIR] [--set NAME] [--each]   (N copies of each message, default 5;
//   --set runs only the set whose name begins with NAME, for a profile of one)
// The rich text itself is the engine's (not linked here): text parts are counted, not written.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/ich/mime/icmime.h"
#include "mta/wq/wqinb.h"
#include "mta/wq/wqmsg.h"
#include "mta/wq/wqs.h"
#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "tools/wqput.h"

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<std::string> Files(const std::string& dir, const std::string& only) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0 && (only.empty() || n.find(only) != std::string::npos))
        out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

QSTATUS CountText(void* arg, const ICTEXTOUT* out) {
  *static_cast<u64*>(arg) += out->length;
  return 0;
}

struct RUN {
  long messages = 0;
  double cpu = 0, wall = 0;
  double convertCpu = 0;  // reading, parsing and decoding the body into the note, no stores
};

// Queues rounds copies of each file, then converts the queue as the converter does.
bool RunSet(const std::string& dir, const std::vector<std::string>& files, int rounds, bool each, RUN* run) {
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& f : files) {
      WQPutRequest req;
      req.dir = dir;
      req.outbound = false;
      req.from = "sender@example.org";
      req.to = {"rcpt@example.com"};
      req.file = f;
      WQPutResult res;
      std::string why;
      if (WQPutStore(req, &res, &why) != WQPUT_EXIT_OK) {
        std::fprintf(stderr, "bench_ich_mime: %s\n", why.c_str());
        return false;
      }
    }
  }
  QDBDatabase qdb = 0, mailbox = 0;
  const std::string box = dir + "/mail.box";
  if (!std::filesystem::exists(box)) QDBDbCreate(box.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  if (QDBDbOpen((dir + "/smtpibwq.qdb").c_str(), &qdb) != 0 || QDBDbOpen(box.c_str(), &mailbox) != 0) return false;
  WQQUEUE queue{qdb, 0, 0};
  auto ctx = ICMimeCreate(-1);
  u64 textBytes = 0;
  ICMIMEHOOKS hooks;
  hooks.arg = &textBytes;
  hooks.text = CountText;
  hooks.log = [](void*, u16, const char*) {};
  ICMIMECONFIG cfg;
  cfg.workDir = dir + "/work";
  mkdir(cfg.workDir.c_str(), 0700);
  const double cpu0 = CpuSeconds(), wall0 = WallSeconds();
  // Each list goes on after the highest id of the one before, as inxlat's run does.
  QDBNoteId after = 0;
  for (;;) {
    WQMSGLIST list{};
    u16 count = 0;
    if (WQInbCreateMessageListAfter(&queue, after, &list, &count) != 0 || count == 0) {
      WQInbFreeMessageList(&list);
      break;
    }
    std::vector<WQMSG> batch;
    for (u16 i = 0; i < count; ++i) {
      const QDBNoteId id = WQGetMessageListEntry(&list, i);
      if (id > after) after = id;
      WQMSG msg{};
      if (WQInbOpenMessage(&list, i, &msg) != 0) continue;
      QDBNote note = 0;
      QDBNoteCreate(mailbox, &note);
      ICWQSOURCE src{&msg, 0};
      const double c0 = CpuSeconds();
      ICMimeBeginMessage(ctx.get(), mailbox, note, cfg, hooks, ICWQBodySource(&src));
      QSTATUS s = ICMimeReadHeaders(ctx.get());
      if (s == 0) s = ICConvertBody(ctx.get(), 0);
      run->convertCpu += CpuSeconds() - c0;
      note = ICMimeCurrentNote(ctx.get());
      if (s == 0) s = QDBNoteUpdate(note, each ? QDB_STORE_FORCE : QDB_STORE_FORCE | QDB_STORE_RELAXED);
      ICMimeEndMessage(ctx.get());
      QDBNoteClose(note);
      if (each) {
        WQInbPurgeMessage(&msg, 1, s, nullptr);
      } else if (WQInbFinishMessage(&msg, 1, s, nullptr) == 0) {
        batch.push_back(msg);
      } else {
        WQSCloseMsg(&msg);
      }
      ++run->messages;
    }
    if (!batch.empty() && QDBDbSync(mailbox) == 0) WQInbStoreMessages(batch.data(), static_cast<u32>(batch.size()));
    WQInbFreeMessageList(&list);
  }
  run->cpu = CpuSeconds() - cpu0;
  run->wall = WallSeconds() - wall0;
  QDBDbClose(qdb);
  QDBDbClose(mailbox);
  return true;
}

// The conversion of the same files from memory, as Python reads them: parsing and decoding
// alone, without the queue's stream reads and without a note to write into.
double MemoryCpu(const std::vector<std::string>& files, int rounds, const std::string& workDir) {
  std::vector<std::string> data;
  for (const std::string& f : files) {
    std::string bytes;
    if (FILE* in = std::fopen(f.c_str(), "rb")) {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
      std::fclose(in);
    }
    data.push_back(bytes);
  }
  auto ctx = ICMimeCreate(-1);
  u64 textBytes = 0;
  ICMIMEHOOKS hooks;
  hooks.arg = &textBytes;
  hooks.text = CountText;
  hooks.log = [](void*, u16, const char*) {};
  ICMIMECONFIG cfg;
  cfg.workDir = workDir;
  const double c0 = CpuSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& d : data) {
      ICMEMSOURCE mem{d.data(), static_cast<u32>(d.size()), 0};
      ICMimeBeginMessage(ctx.get(), 0, 0, cfg, hooks, ICMemBodySource(&mem));
      if (ICMimeReadHeaders(ctx.get()) == 0) ICConvertBody(ctx.get(), 0);
      ICMimeEndMessage(ctx.get());
    }
  }
  return CpuSeconds() - c0;
}

// Python's email package over the same files, as many times: its CPU seconds.
double PythonCpu(const std::vector<std::string>& files, int rounds) {
  std::string cmd = "/usr/bin/python3 -c '"
                    "import email, email.policy, sys, time\n"
                    "data = [open(f, \"rb\").read() for f in sys.argv[2:]]\n"
                    "t = time.process_time()\n"
                    "for r in range(int(sys.argv[1])):\n"
                    "  for d in data:\n"
                    "    m = email.message_from_bytes(d, policy=email.policy.compat32)\n"
                    "    for p in m.walk():\n"
                    "      if not p.is_multipart(): p.get_payload(decode=True)\n"
                    "print(time.process_time() - t)\n' " + std::to_string(rounds);
  for (const std::string& f : files) cmd += " '" + f + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[64] = {0};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return ok ? std::atof(buf) : -1;
}

void Report(const char* name, const RUN& run, double py, double memory) {
  const double n = static_cast<double>(run.messages);
  const double per = run.cpu / n, conv = run.convertCpu / n, pyPer = py / n, mem = memory / n;
  std::printf("%-18s %5ld msgs %7.1f msgs/s | CPU/msg: all %7.3f ms, conversion %7.3f ms,"
              " from memory %7.3f ms, python %7.3f ms"
              " | memory/python %.3f, conversion/python %.3f, all/python %.3f\n",
              name, run.messages, n / run.wall, per * 1e3, conv * 1e3, mem * 1e3, pyPer * 1e3,
              py > 0 ? mem / pyPer : 0.0, py > 0 ? conv / pyPer : 0.0, py > 0 ? per / pyPer : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string dir, only;
  bool each = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--set" && i + 1 < argc) only = argv[++i];
    else if (a == "--each") each = true;
  }
  if (dir.empty()) {
    char t[] = "/tmp/bench_ich_mime.XXXXXX";
    if (mkdtemp(t) == nullptr) return 1;
    dir = t;
  }
  if (FILE* ini = std::fopen((dir + "/quillon.ini").c_str(), "w")) {
    std::fprintf(ini, "[Quillon]\nDirectory=%s\n", dir.c_str());
    std::fclose(ini);
  }
  if (ArenaCreate(dir.c_str(), 64) != 0) {
    std::fprintf(stderr, "bench_ich_mime: no arena for %s\n", dir.c_str());
    return 1;
  }
  const std::string corpus = std::string(KESTREL_SOURCE_DIR) + "/tests/ich_mime/corpus";
  struct SET {
    const char* name;
    std::vector<std::string> files;
    int rounds;
  } sets[] = {{"corpus", Files(corpus, ""), rounds}, {"100 KB attachment", Files(corpus, "17_large"), rounds * 10}};
  std::printf("bench_ich_mime: %s, inbound queue to mail.box (%s), CPU per message\n", dir.c_str(),
              each ? "each store synced" : "stores synced per list, as inxlat");
  for (const SET& s : sets) {
    if (std::strncmp(s.name, only.c_str(), only.size()) != 0) continue;
    RUN run;
    if (s.files.empty() || !RunSet(dir, s.files, s.rounds, each, &run) || run.messages == 0) {
      std::fprintf(stderr, "bench_ich_mime: the %s set did not run\n", s.name);
      continue;
    }
    Report(s.name, run, PythonCpu(s.files, s.rounds), MemoryCpu(s.files, s.rounds, dir + "/work"));
  }
  QDBTerm();
  ArenaDestroy();
  std::filesystem::remove_all(dir);
  return 0;
}
