// outxlat's conversion rate: plain-text notes of 4 KB in smtp.box, with 1 and with 5
// recipients, converted into outbound queue messages by passes of the converter in this
// process (a data directory of the run with both queues, a directory, the MTA tables). It
// prints the notes converted per second, the converter's CPU time per note (and how much of it
// the kernel took: syncs, writes, page faults), and beside it the CPU time Python's email
// package takes to build and serialise the same messages (email.message.EmailMessage, policy
// SMTP) in the same run, and the ratio of the two.
//
//   bench_och [NOTES]     (default 1000; run from the build's program directory)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mta/och/och.h"
#include "mta/runtime/mtactx.h"
#include "platform/db/db.h"
#include "platform/db/wal_vfs.h"
#include "platform/env/env.h"
#include "platform/time/qtime.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Input for the qdb import in main, with a blank line between records. The server name is the one
// Configure puts into server_name, and *.test covers the x0.test, x1.test and further domains that
// Deposit makes; keep these in step when changing either side.
constexpr const char* kDirectory = R"(
Form: Server
Type: Server
ServerName: CN=Hub01/O=Kestrel
Domain: Kestrel
SMTPFullHostDomain: mta.example.com

Form: Domain
DomainType: GlobalDomain
DomainName: Kestrel Global Domain
OtherDomainName:list: Kestrel

Form: Domain
DomainType: SMTPDomain
DomainName: Direct
InternetDomain:list: *.test
ForeignDomainMailServer: CN=Hub01/O=Kestrel
MailFile: smtp.box
)";

// The clock starts after the imports and the reading of the body, so interpreter start-up is not
// charged to the messages. The single number printed is microseconds per message, which
// PythonCpuUs parses.
constexpr const char* kPython = R"(
import sys, time, email.message, email.policy, email.utils
n, recipients = int(sys.argv[1]), int(sys.argv[2])
body = open(sys.argv[3]).read()
start = time.process_time()
for i in range(n):
    m = email.message.EmailMessage(policy=email.policy.SMTP)
    m['From'] = 'sender@origin.test'
    m['To'] = ', '.join('r%d@x%d.test' % (k, k) for k in range(recipients))
    m['Message-ID'] = '<%08X.%08X.00@mta.example.com>' % (i, i)
    m['Date'] = email.utils.formatdate(localtime=True)
    m['Subject'] = 'Benchmark note %d' % i
    m.set_content(body)
    m.as_bytes()
print('%.3f' % ((time.process_time() - start) * 1e6 / n))
)";

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system CPU time of this process so far.
void CpuSeconds(double* user, double* sys) {
  // RUSAGE_SELF covers all threads of this process but not its children, so the Python run never
  // enters these figures.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *user = Seconds(u.ru_utime);
  *sys = Seconds(u.ru_stime);
}

std::string Body() {
  std::string body;
  // Each line is 70 letters plus CRLF, 72 bytes, and the loop stops at 4024 bytes or more: 56
  // lines, 4032 bytes. Stopping 72 short of 4096 keeps the last line from going past 4 KB.
  for (int line = 0; body.size() < 4096 - 72; ++line) {
    body += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  }
  return body;
}

// Stores one note for the converter to find. After the first failing call the remaining ones are
// skipped, but the note is closed either way, and QDBNoteUpdate comes last so that a half-filled
// note is not written.
bool Deposit(QDBDatabase box, int recipients, const std::string& body) {
  QDBNote note = 0;
  if (QDBNoteCreate(box, &note) != NOERROR) return false;
  bool ok = QDBItemCreateTextList(note, "From", "sender@origin.test", 18) == NOERROR;
  for (int k = 0; ok && k < recipients; ++k) {
    const std::string to = "r" + std::to_string(k) + "@x" + std::to_string(k) + ".test";
    ok = QDBItemAppendTextList(note, "SendTo", to.data(), static_cast<u16>(to.size()), TRUE) ==
             NOERROR &&
         QDBItemAppendTextList(note, "Recipients", to.data(), static_cast<u16>(to.size()), TRUE) ==
             NOERROR;
  }
  TIMEDATE now{};
  TimeNow(&now);
  ok = ok && QDBItemCreateTextList(note, "Subject", "Benchmark note", 14) == NOERROR &&
       QDBItemSetTime(note, "PostedDate", &now) == NOERROR &&
       QDBItemSetText(note, "Body", body.data(), static_cast<u32>(body.size())) == NOERROR &&
       QDBNoteUpdate(note, 0) == NOERROR;
  QDBNoteClose(note);
  return ok;
}

// The averages of one round, each divided by the number of notes so that rounds of different
// length can be compared.
struct Result {
  // Notes converted per second of wall time, counting only the converter passes.
  double rate = 0;
  // User and system time together, in microseconds per note.
  double cpu_us = 0;
  double sys_us = 0;  // of cpu_us, in the kernel (syncs, writes, page faults)
  double syncs = 0;  // per note
};

// Synced commits of bare one-note stores into a database of their own: commits per second and
// syncs per commit, the disk's bound on any durable store.
void BareCommits(const std::string& dir, double* per_second, double* syncs_per_commit) {
  const std::string path = dir + "/commits.qdb";
  QDBDatabase db = 0;
  if (QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE) != NOERROR ||
      QDBDbOpen(path.c_str(), &db) != NOERROR) {
    // The outputs are left untouched, so the values the caller put there stand.
    return;
  }
  constexpr int kCommits = 300;
  qdb::WalFaultArm(qdb::WalFault::Sync, UINT64_MAX, false);  // counts, never fails
  const auto t0 = Clock::now();
  for (int i = 0; i < kCommits; ++i) {
    QDBNote note = 0;
    if (QDBNoteCreate(db, &note) != NOERROR) break;
    QDBItemSetText(note, "Subject", "x", 1);
    QDBNoteUpdate(note, 0);
    QDBNoteClose(note);
  }
  // Taken before the database is closed, so the close is not part of the rate. 300 commits in 1.5
  // s give 200 per second, and 600 syncs seen would give 2 per commit.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  *syncs_per_commit = static_cast<double>(qdb::WalFaultSeen(qdb::WalFault::Sync)) / kCommits;
  qdb::WalFaultReset();
  *per_second = kCommits / wall;
  QDBDbClose(db);
}

// Deposits all notes first, outside the measure, then runs passes until the search finds none
// left, adding up the time of the passes alone. A failed deposit or pass ends the program, since a
// partial round would give misleading averages.
Result Run(OCTaskState* ts, QDBDatabase box, int notes, int recipients, const std::string& body) {
  for (int i = 0; i < notes; ++i) {
    if (!Deposit(box, recipients, body)) {
      std::fprintf(stderr, "bench_och: cannot deposit a note\n");
      std::exit(1);
    }
  }
  Result r;
  double wall = 0;
  double user = 0;
  double sys = 0;
  // Armed after the deposits, so that their own syncs are not counted as the converter's.
  qdb::WalFaultArm(qdb::WalFault::Sync, UINT64_MAX, false);  // counts, never fails
  for (;;) {
    const auto t0 = Clock::now();
    double u0 = 0;
    double s0 = 0;
    CpuSeconds(&u0, &s0);
    if (OCProcessPendingMsgs(ts) != NOERROR) {
      std::fprintf(stderr, "bench_och: a pass failed\n");
      std::exit(1);
    }
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    double u1 = 0;
    double s1 = 0;
    CpuSeconds(&u1, &s1);
    // Only the difference across the pass is added, which keeps the search below out of the CPU
    // figures.
    user += u1 - u0;
    sys += s1 - s0;
    // Outside the measure: whether notes still wait.
    std::vector<QDBNoteId> ids;
    u32 found = 0;
    // One pass need not take every note, so the loop goes on while any still match the formula. A
    // failing search ends it as well.
    if (OCSearchQDB(box, OC_SELECT_FORMULA, &ids, &found) != NOERROR || found == 0) break;
  }
  r.syncs = static_cast<double>(qdb::WalFaultSeen(qdb::WalFault::Sync)) / notes;
  qdb::WalFaultReset();
  r.rate = notes / wall;
  r.cpu_us = (user + sys) * 1e6 / notes;
  r.sys_us = sys * 1e6 / notes;
  return r;
}

double PythonCpuUs(const std::string& dir, int notes, int recipients, const std::string& body) {
  std::ofstream(dir + "/bench.py") << kPython;
  std::string text = body;
  // Turns CRLF into LF, since the SMTP policy of EmailMessage writes CRLF itself. After an erase
  // the search resumes at the same place, where the LF now stands: "a\r\nb" becomes "a\nb".
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  std::ofstream(dir + "/body.txt") << text;
  std::string out;
  if (RunPeer("/usr/bin/python3",
              {dir + "/bench.py", std::to_string(notes), std::to_string(recipients),
               dir + "/body.txt"},
              &out, true) != 0) {
    std::fprintf(stderr, "bench_och: python: %s\n", out.c_str());
    // Zero means not measured; main then prints a ratio of 0.
    return 0;
  }
  return std::atof(out.c_str());
}

void Configure(TestGlobal& g) {
  MTACFDATA& cf = g.global->cfdata;
  // The defaults come first so that the settings below replace them and not the other way round.
  MTACFSetDefaults(&cf);
  std::strcpy(cf.Domain, "Kestrel");
  std::strcpy(cf.SMTPFullHostDomain, "mta.example.com");
  cf.suffix_count = 1;
  std::strcpy(cf.SMTPDomainSuffixes[0], "kestrel.example");
  std::snprintf(cf.SMTPWork, sizeof cf.SMTPWork, "%s", g.dir.c_str());
  cf.SMTPMessageContent = 1;
  cf.SMTPEncodingScheme = 4;
  std::snprintf(g.global->server_name, sizeof g.global->server_name, "CN=Hub01/O=Kestrel");
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (notes <= 0) {
    std::fprintf(stderr, "usage: bench_och [NOTES]\n");
    return 2;
  }
  TestGlobal g = MakeTestGlobal(8);
  std::ofstream(g.dir + "/names.txt") << kDirectory;
  std::string out;
  // The directory database is built from the text before the converter starts.
  if (RunPeer("qdb", {"import", g.dir + "/names.qdb", g.dir + "/names.txt"}, &out, true) != 0) {
    std::fprintf(stderr, "bench_och: qdb import: %s\n", out.c_str());
    return 1;
  }
  std::error_code ec;
  for (const char* file : {"mtatbls.qdb", "smtpbox.qdt", "smtpwq.qdt"}) {
    fs::copy_file(std::string(TEST_BIN_DIR) + "/" + file, g.dir + "/" + file, ec);
  }
  WQDBDESC desc{};
  WQQUEUE queue{};
  // The outbound queue is opened and closed at once, so that a queue that cannot be opened ends
  // the run here with a clear message, before the converter is set up.
  if (WQLoadQueueDesc(TRUE, &desc) != NOERROR || WQOpenQueueDb(&desc, 1, &queue) != NOERROR) {
    std::fprintf(stderr, "bench_och: no outbound queue\n");
    return 1;
  }
  WQCloseQueueDb(&queue);
  EnvSetString("Domain", "Kestrel");
  Configure(g);
  const i32 ctx = InsertTestChild(g, 1, "outxlat", MTA_FIRST_CTX);
  OCTaskState* ts = nullptr;
  // OCStartup needs the state that OCMemInit hands back, and is not called when that fails.
  if (OCMemInit(ctx, &ts) != NOERROR || OCStartup(ts) != NOERROR) {
    std::fprintf(stderr, "bench_och: the converter did not start\n");
    return 1;
  }
  QDBDatabase box = 0;
  if (QDBDbOpen("smtp.box", &box) != NOERROR) return 1;
  const std::string body = Body();
  std::printf("outxlat: %d plain-text notes of %zu bytes\n", notes, body.size());
  // These starting values remain if BareCommits cannot make its database; the bound below then
  // comes out as 0.
  double commits = 0;
  double syncs_per_commit = 1;
  BareCommits(g.dir, &commits, &syncs_per_commit);
  std::printf("bare synced commits: %.1f/s, %.2f syncs each\n", commits, syncs_per_commit);
  std::printf("%-11s %10s %16s %14s %16s %8s %12s %14s\n", "recipients", "notes/s",
              "outxlat CPU/note", "of it system", "Python CPU/msg", "ratio", "syncs/note",
              "commit bound/s");
  // Both rounds use the same box and converter state. Run empties the box before it returns, so
  // the second round does not convert notes of the first.
  for (int recipients : {1, 5}) {
    const Result r = Run(ts, box, notes, recipients, body);
    const double python = PythonCpuUs(g.dir, notes, recipients, body);
    // Commits per second times syncs per commit is the disk's sync rate; divided by the syncs per
    // note it gives the most notes per second that rate allows. 200 commits of 2 syncs, at 0.5
    // syncs per note, allow 800. No syncs seen gives 0, avoiding a division by zero.
    const double bound = r.syncs > 0 ? commits * syncs_per_commit / r.syncs : 0;
    std::printf("%-11d %10.1f %13.1f us %11.1f us %13.1f us %8.3f %12.2f %14.1f\n", recipients,
                r.rate, r.cpu_us, r.sys_us, python, python > 0 ? r.cpu_us / python : 0.0, r.syncs,
                bound);
  }
  QDBDbClose(box);
  OCShutdown(ts);
  QDBTerm();
  DestroyTestGlobal(g);
  return 0;
}
