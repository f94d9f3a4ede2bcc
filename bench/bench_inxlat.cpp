// Messages converted per second by inxlat from the inbound queue into mail.box, and its CPU
// time per message, beside the CPU time Python's email package takes to parse the same
// messages and decode their headers, in the same run. Figures only: the program ends with 0
// once it could print something.
//
//   build/bin/bench_inxlat [--messages N] [--size BYTES] [--recipients 1,10] [--general]
// --general runs the conversion engine without its shortcuts for plain text (the general
// path), for a comparison in the same conditions.
// Needs python3. Runs in this process on a data directory of its own under /tmp (arena,
// queues, names.qdb with the recipients as persons, the MTA tables), with the converter's
// real start-up; N (default 2,000) plain messages of about --size bytes (default 4096) are
// put into smtpibwq.qdb as inworker stores them, then one conversion run converts them all.
// inxlat's CPU time is that of this process during the run (getrusage); Python's is the
// process time its script measures around the parse of the same message files, each parsed
// with email.message_from_bytes (policy default) and its Subject, From, To, Cc and Date
// decoded. The target is at most a fifth of Python's CPU time per message. The log level is
// the server's default (Normal); the console's lines are taken off its queue as qserver does
// (what waits at once, then a rest of CONSOLE_READ_PAUSE_MS).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conversion/cvsnls.h"
#include "mta/ich/ich.h"
#include "mta/wq/wq.h"
#include "platform/console/console.h"
#include "platform/mq/mq.h"
#include "platform/env/env.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

constexpr const char* kServer = "CN=Hub/O=Kestrel";

constexpr const char* kPython = R"PY(
import email, email.policy, os, sys, time
d = sys.argv[1]
files = sorted(os.listdir(d))
data = [open(os.path.join(d, f), 'rb').read() for f in files]
start = time.process_time()
for raw in data:
    m = email.message_from_bytes(raw, policy=email.policy.default)
    str(m['Subject']); str(m['From'])
    for h in ('To', 'Cc'):
        v = m[h]
        if v is not None:
            [a.addr_spec for a in v.addresses]
    v = m['Date']
    if v is not None:
        v.datetime
    m.get_content()
print(time.process_time() - start)
)PY";

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void AddPerson(QDBDatabase db, int i) {
  QDBNote note = QDB_NONE;
  if (QDBNoteCreate(db, &note) != NOERROR) return;
  const std::string full = "CN=User " + std::to_string(i) + "/O=Kestrel";
  const std::string common = "User " + std::to_string(i);
  const std::string shortname = "user" + std::to_string(i);
  auto text = [&](const char* name, const std::string& value) {
    QDBItemSetText(note, name, value.c_str(), static_cast<u32>(value.size()));
  };
  text("Form", "Person");
  text("Type", "Person");
  QDBItemCreateTextList(note, "FullName", full.c_str(), static_cast<u16>(full.size()));
  QDBItemAppendTextList(note, "FullName", common.c_str(), static_cast<u16>(common.size()), TRUE);
  text("ShortName", shortname);
  text("MailDomain", "Kestrel");
  text("MailServer", kServer);
  text("MailFile", "mail/" + shortname);
  QDBNoteUpdate(note, 0);
  QDBNoteClose(note);
}

std::string Message(int n, int recipients, std::size_t size) {
  std::string to;
  for (int r = 0; r < recipients; ++r)
    to += (r > 0 ? ", " : "") + std::string("User ") + std::to_string(r) + " <user" +
          std::to_string(r) + "@kestrel.test>";
  std::string m =
      "Received: from client.example ([127.0.0.9]) by mx.kestrel.test; Mon, 28 Dec 2026 06:00:00 +0000\r\n"
      "From: Carl Sender <carl@remote.example>\r\nTo: " + to +
      "\r\nCc: friend@remote.example\r\nSubject: =?utf-8?q?message_" + std::to_string(n) +
      "_caf=C3=A9?=\r\nDate: Tue, 10 Jun 98 14:03:12 -0400\r\nMessage-ID: <b" + std::to_string(n) +
      "@remote.example>\r\n\r\n";
  while (m.size() + 72 < size) m += "A line of plain text in the body of a benchmark message, number " + std::to_string(n % 10) + ".\r\n";
  return m;
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  std::size_t converted = 0;
  double python_cpu = -1;
};

Result RunOnce(int messages, int recipients, std::size_t size) {
  Result r;
  TestGlobal g = MakeTestGlobal(8);
  g.global->cfdata.SMTPLogLevel = 1;  // the server's default: Normal
  MQID console = MQID_NONE;
  // The console queue as qserver has it, taken from as lines come (by a thread of its own,
  // whose CPU time is not inxlat's), so that no line waits in the arena or spills to stderr.
  MQCreate(CONSOLE_QUEUE_NAME, 8192, 0);
  MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &console);
  WQDBDESC desc;
  WQQUEUE in{};
  WQQUEUE out{};
  WQLoadQueueDesc(FALSE, &desc);
  WQOpenQueueDb(&desc, 1, &in);
  WQLoadQueueDesc(TRUE, &desc);
  WQOpenQueueDb(&desc, 1, &out);
  WriteTestDirectory(g.dir, kServer, "Kestrel");
  std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", g.dir + "/mtatbls.qdb");
  QDBDatabase names = QDB_NONE;
  if (QDBDbOpen((g.dir + "/names.qdb").c_str(), &names) == NOERROR) {
    for (int i = 0; i < recipients; ++i) AddPerson(names, i);
    QDBDbClose(names);
  }
  EnvSetString("Domain", "Kestrel");
  auto cf = std::make_unique<MTACFDATA>();
  std::memset(cf.get(), 0, sizeof(MTACFDATA));
  std::snprintf(cf->Domain, sizeof cf->Domain, "Kestrel");
  std::snprintf(cf->SMTPFullHostDomain, sizeof cf->SMTPFullHostDomain, "mx.kestrel.test");
  std::snprintf(cf->SMTPDomainSuffixes[0], sizeof cf->SMTPDomainSuffixes[0], "kestrel.test");
  cf->suffix_count = 1;
  std::snprintf(cf->SMTPWork, sizeof cf->SMTPWork, "%s", g.dir.c_str());
  cf->SMTP822HeaderOption = 2;
  cf->SMTPRetryAttempts = 3;
  auto h = std::make_unique<ICHSTATE>();
  std::snprintf(h->server_name, sizeof h->server_name, "%s", kServer);
  if (ICStartup(h.get(), NULLTASKCONTEXT, *cf) != NOERROR) {
    std::fprintf(stderr, "bench_inxlat: the converter did not start\n");
    return r;
  }
  const std::string files = g.dir + "/python";
  std::filesystem::create_directories(files);
  for (int i = 0; i < messages; ++i) {
    const std::string text = Message(i, recipients, size);
    WQMSG msg{};
    WQCreateMessage(&in, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_INB_PENDING, &msg);
    const char* id = nullptr;
    WQOutbSetMsgIDStr(&msg, &id);
    WQOutbAddFromItem(&msg, "carl@remote.example", 19);
    for (int k = 0; k < recipients; ++k) {
      const std::string address = "user" + std::to_string(k) + "@kestrel.test";
      WQSRECIPIENT recip{};
      recip.pAddress = address.data();
      recip.wAddressLength = static_cast<u16>(address.size());
      recip.Data.dwStatus = WQ_STATUS_INB_PENDING;
      WQSAppendRecipient(&msg, &recip);
    }
    WQAppendSMTPBody(&msg, text.data(), static_cast<u32>(text.size()));
    WQCloseMessage(&msg);
    char name[32];
    std::snprintf(name, sizeof name, "/%06d.eml", i);
    std::ofstream(files + name, std::ios::binary) << text;
  }
  std::atomic<bool> stop{false};
  double drain_cpu = 0;
  std::thread drain([&] {
    char line[CONSOLE_MAX_TEXT];
    u16 length = 0;
    while (!stop.load()) {
      if (MQGet(console, line, sizeof line, MQ_WAIT, 20, &length) != NOERROR) continue;
      // What waits is taken at once, then the reader rests, as qserver's does.
      for (int n = 0; n < 500 && MQGet(console, line, sizeof line, MQ_NO_WAIT, 0, &length) == NOERROR; ++n) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(CONSOLE_READ_PAUSE_MS));
    }
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    drain_cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  });
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  ICConvertQueuedMsgs(h.get(), &in);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  stop.store(true);
  drain.join();
  r.cpu -= drain_cpu;
  WQMSGLIST list{};
  u16 count = 0;
  WQCreateMessageList(&in, 65000, WQ_LIST_BY_FORMULA, "WQMsgStatus = 8", &list, &count);
  WQFreeMessageList(&list);
  r.converted = count;
  ICShutdown(h.get());
  TakeConsoleLines(console);
  std::string printed;
  if (RunPeer("/usr/bin/python3", {"-c", kPython, files}, &printed, true) == 0)
    r.python_cpu = std::atof(printed.c_str());
  else
    std::fprintf(stderr, "bench_inxlat: python3: %s\n", printed.c_str());
  WQCloseQueueDb(&in);
  WQCloseQueueDb(&out);
  QDBTerm();
  ConsoleClose();
  const std::string dir = g.dir;
  DestroyTestGlobal(g);
  RemoveTree(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000;
  std::size_t size = 4096;
  std::vector<int> recipients{1, 10};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--general") {
      cvsSetShortcuts(false);
      continue;
    }
    ++i;  // the other options take a value
    if (a == "--messages") messages = std::atoi(value);
    else if (a == "--size") size = static_cast<std::size_t>(std::atol(value));
    else if (a == "--recipients") {
      recipients.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) recipients.push_back(std::atoi(item.c_str()));
    }
  }
  std::printf("%-10s %9s %9s %12s %12s %12s %7s\n", "recipients", "messages", "msgs/s",
              "inxlat ms/msg", "python ms/msg", "ratio", "target");
  for (int n : recipients) {
    const Result r = RunOnce(messages, n, size);
    const double per = r.converted > 0 ? r.cpu * 1000.0 / static_cast<double>(r.converted) : 0;
    const double py = r.python_cpu >= 0 ? r.python_cpu * 1000.0 / messages : -1;
    const double ratio = py > 0 ? per / py : 0;
    std::printf("%-10d %9zu %9.0f %12.3f %12.3f %12.2f %7s\n", n, r.converted,
                r.seconds > 0 ? static_cast<double>(r.converted) / r.seconds : 0, per, py, ratio,
                ratio > 0 && ratio <= 0.2 ? "met" : "missed");
  }
  return 0;
}
