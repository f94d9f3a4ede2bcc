// Inbound SMTP end to end: nindispatch and its ninworker processes under a real qserver, on a
// data directory made by `qserver --setup` and a free loopback port, driven by real clients
// (swaks and python3's smtplib). What they stored is read back from smtpibwq.qdb with the
// work-queue library. Each test runs copies of the programs from a directory of its own, since
// tasks are started from the directory of the running program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mta/runtime/smls.h"
#include "mta/wq/wq.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/strings/strings.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"
#include "tests/runtime/global_fixture.h"
#include "tests/wq/wq_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SetServerRecord stores this name in the server record, and the tests then expect it back in the
// 220 greeting, in the HELO and EHLO replies and after "by" in the Received line. Changing it here
// changes both sides together.
constexpr const char* kHost = "mx.kestrel.test";
// Written to the server record as the limit of handlers, and used by the tests as the number of
// sessions that fills the pool. A greet-hold run must not ask for more clients than this: each
// holds a handler until all were greeted, so a fifth would leave the barrier waiting until it
// times out.
constexpr int kHandlers = 4;

// The clients: one script, one mode per kind of client. The delivering modes print one line
// per client: "<index> <reply code of the message>" or "<index> ERR <why>"; "talk" prints the
// replies of a raw transcript.
constexpr const char* kClient = R"PY(
import smtplib, socket, sys, threading, time

def source(i):
    # One client address holds at most half of the handlers: clients come from several.
    return ('127.0.0.%d' % (1 + i % 10), 0)

def deliver(port, greet, name, sender, rcpts, data, timeout=180, src=None):
    s = smtplib.SMTP('127.0.0.1', port, timeout=timeout, source_address=src)
    try:
        (s.ehlo if greet == 'ehlo' else s.helo)(name)
        s.mail(sender)
        for r in rcpts:
            code, text = s.rcpt(r)
            if code != 250:
                return 'ERR rcpt %d %s' % (code, text)
        code, text = s.data(data)
        return str(code)
    finally:
        try:
            s.quit()
        except Exception:
            pass

def run(i, fn, out):
    try:
        out[i] = fn()
    except Exception as e:
        out[i] = 'ERR %s %s' % (type(e).__name__, e)

mode, port = sys.argv[1], int(sys.argv[2])
if mode == 'send':
    greet, name, sender, rcpts, path = sys.argv[3:8]
    out = {}
    data = open(path, 'rb').read()
    run(0, lambda: deliver(port, greet, name, sender, rcpts.split(','), data), out)
    print('0', out[0], flush=True)
elif mode in ('many', 'greet-hold'):
    n = int(sys.argv[3])
    gate = threading.Barrier(n, timeout=90)
    out = {}
    def client(i):
        def go():
            data = ('Subject: client-%d\r\n\r\nbody of client-%d\r\n' % (i, i)).encode()
            if mode == 'many':
                gate.wait()
                return deliver(port, 'ehlo', 'c%d.test' % i, 'c%d@clients.test' % i,
                               ['u%d@kestrel.test' % i], data, 60, source(i))
            # Every client holds its greeted session until all of them were greeted.
            s = smtplib.SMTP('127.0.0.1', port, timeout=60, source_address=source(i))
            gate.wait()
            s.ehlo('c%d.test' % i)
            s.sendmail('c%d@clients.test' % i, ['u%d@kestrel.test' % i], data)
            s.quit()
            return '250'
        run(i, go, out)
    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
    for i in range(n):
        print(i, out[i], flush=True)
elif mode == 'serial':
    # n sessions one after another from one address, each sent as soon as the last one quit.
    n = int(sys.argv[3])
    for i in range(n):
        out = {}
        data = ('Subject: serial-%d\r\n\r\nserial body %d\r\n' % (i, i)).encode()
        run(i, lambda: deliver(port, 'ehlo', 'serial.test', 's@clients.test',
                               ['u%d@kestrel.test' % i], data, 60), out)
        print(i, out[i], flush=True)
elif mode == 'session':
    # One EHLO session of n messages, each reply read with one receive: "0 ok", or
    # "0 split <command>" for a reply whose lines came in pieces.
    n = int(sys.argv[3])
    c = socket.create_connection(('127.0.0.1', port), timeout=60)
    def whole(step):
        data = c.recv(65536)
        lines = data.split(b'\r\n')
        if not data.endswith(b'\r\n') or len(lines) < 2 or lines[-2][3:4] != b' ':
            print('0 split', step, data, flush=True)
            sys.exit(0)
        return data
    whole('greeting')
    steps = [b'EHLO session.test\r\n']
    for k in range(n):
        steps += [b'MAIL FROM:<s@clients.test>\r\n', b'RCPT TO:<u@kestrel.test>\r\n',
                  b'DATA\r\n', b'Subject: session %d\r\n\r\nsession body %d\r\n.\r\n' % (k, k)]
    for step in steps + [b'QUIT\r\n']:
        c.sendall(step)
        whole(step[:12])
    print('0 ok', flush=True)
elif mode == 'idle':
    # n greeted sessions that stay silent, and one more client that waits for a handler; once
    # it is done, "idle <i> <the next reply line or 'none' within <wait> seconds>" for each
    # silent one, then "0 <code of the message>".
    n, wait = int(sys.argv[3]), float(sys.argv[4])
    idle = []
    for i in range(n):
        s = socket.create_connection(('127.0.0.1', port), timeout=60,
                                     source_address=source(i))
        f = s.makefile('rb')
        f.readline()
        s.sendall(b'EHLO idle.test\r\n')
        while f.readline()[3:4] == b'-':
            pass
        idle.append((s, f))
    out = {}
    late = threading.Thread(target=run, args=(0, lambda: deliver(
        port, 'ehlo', 'late.test', 'late@clients.test', ['u@kestrel.test'],
        b'Subject: late\r\n\r\nlate body\r\n', 60, source(n)), out))
    late.start()
    late.join()
    for i, (s, f) in enumerate(idle):
        s.settimeout(wait)
        try:
            line = f.readline().decode('latin-1').rstrip('\r\n') or 'none'
        except OSError:
            line = 'none'
        print('idle', i, line, flush=True)
    print('0', out.get(0), flush=True)
elif mode == 'talk':
    # Sends each step of a file (one a line, CR and LF in it written as backslash r and n) and
    # prints each reply as one line, its lines joined by backslash n; "<closed>" once closed.
    source, path = sys.argv[3], sys.argv[4]
    c = socket.create_connection(('127.0.0.1', port), timeout=60, source_address=(source, 0))
    f = c.makefile('rb')
    def reply():
        lines = []
        while True:
            l = f.readline()
            if not l:
                lines.append('<closed>')
                return lines
            lines.append(l.decode('latin-1').rstrip('\r\n'))
            if l[3:4] != b'-':
                return lines
    print('\\n'.join(reply()), flush=True)
    for step in open(path, 'rb').read().decode('latin-1').split('\n'):
        if not step:
            continue
        try:
            c.sendall(step.replace('\\r', '\r').replace('\\n', '\n').encode('latin-1'))
            print('\\n'.join(reply()), flush=True)
        except OSError:
            print('<closed>', flush=True)
elif mode == 'hold':
    # Into the message text, then on sending until the connection breaks; never ends it.
    s = smtplib.SMTP('127.0.0.1', port, timeout=60)
    s.ehlo('hold.test')
    s.mail('hold@clients.test')
    s.rcpt('u@kestrel.test')
    s.putcmd('data')
    code, _ = s.getreply()
    if code != 354:
        print('0 ERR data %d' % code, flush=True)
        sys.exit(0)
    s.sock.sendall(b'Subject: held-message\r\n\r\n' + b'held line\r\n' * 10000)
    print('port', s.sock.getsockname()[1], flush=True)
    deadline = time.time() + 60
    try:
        while time.time() < deadline:
            s.sock.sendall(b'held line\r\n' * 100)
            time.sleep(0.02)
        print('0 ERR still open', flush=True)
    except OSError as e:
        print('0 dropped', type(e).__name__, flush=True)
)PY";

// The lines of /proc/net/tcp as {local port, remote port, state, inode}, loopback only.
struct TcpEntry {
  int local = 0;
  int remote = 0;
  // The kernel's socket state code: 0x0A is a listening socket, 0x01 an established connection.
  int state = 0;
  // Kept as text because WorkerOf compares it with the target of a descriptor link,
  // "socket:[<inode>]".
  std::string inode;
};

// Takes a snapshot of the kernel's IPv4 socket table. Both ends of a loopback connection have a
// line of their own, with the ports swapped, so a caller has to match local and remote port to get
// the end it wants. When the file cannot be read the table is empty.
std::vector<TcpEntry> TcpTable() {
  std::vector<TcpEntry> table;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Drops the line of column titles, which would otherwise be parsed as a socket.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    // The two queue sizes are joined by a colon, and so are the timer's two values, so each pair
    // reads as one word and the inode is the tenth.
    f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local.rfind("0100007F:", 0) != 0) continue;
    TcpEntry e;
    // The nine characters skipped are the address and its colon; the port is hexadecimal, so
    // "0100007F:1F90" gives 8080.
    e.local = std::stoi(local.substr(9), nullptr, 16);
    e.remote = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    e.state = std::stoi(st, nullptr, 16);
    e.inode = inode;
    table.push_back(e);
  }
  return table;
}

// Looks the port up in the table instead of connecting to it, so that the check itself is no
// client: a trial connection would reach the dispatcher and could start a handler, which the
// cold-pool test would then count.
bool Listening(int port) {
  for (const TcpEntry& e : TcpTable()) {
    if (e.local == port && e.state == 0x0A) return true;
  }
  return false;
}

// One message as smtpibwq.qdb holds it.
struct Stored {
  QDBNoteId id = 0;
  // Stays -1 until ReadQueue has the status, a value that Waiting does not count.
  long status = -1;
  std::string msgid;
  bool has_from = false;
  std::string from;
  std::vector<std::string> recipients;
  // Parallel to recipients: entry i is the state of recipient i.
  std::vector<u32> recipient_states;
  std::vector<std::string> streams;  // WQPreHeader, WQBodyHeader, WQBody
};

// An item without data and a missing item look the same here: both give an empty string and set
// present to false. This is how a null reverse path is told from a sender address.
std::string TextItem(const WQQUEUE& q, QDBNoteId id, const char* name, bool* present = nullptr) {
  const std::vector<u8> data = wqtest::ItemData(q, id, name);
  if (present != nullptr) *present = !data.empty();
  return std::string(data.begin(), data.end());
}

// Every note of the inbound queue, in note-id order.
std::vector<Stored> ReadQueue(const std::string& data) {
  // Failures are reported with EXPECT, since the fatal assertions cannot be used in a function
  // that returns a value. A queue that does not open therefore gives an empty list plus a recorded
  // failure, and a test that expects an empty queue still fails.
  std::vector<Stored> all;
  WQDBDESC desc{};
  std::snprintf(desc.szFileName, sizeof desc.szFileName, "%s/smtpibwq.qdb", data.c_str());
  WQQUEUE q{};
  EXPECT_EQ(WQOpenQueueDb(&desc, 0, &q), NOERROR);
  if (q.hDB == QDB_NONE) return all;
  for (QDBNoteId id : wqtest::Select(q, "@True")) {
    Stored s;
    s.id = id;
    s.status = wqtest::NoteStatus(q, id);
    s.msgid = TextItem(q, id, WQMsgID);
    s.from = TextItem(q, id, WQFrom, &s.has_from);
    WQMSG msg{};
    WQMSGLIST list = wqtest::ListOf(q);
    EXPECT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR) << "note " << id;
    // A note that does not open as a message is still listed, with its id, status and items but
    // without recipients and streams, so that counts of the queue include it.
    if (msg.hNote != 0) {
      for (u16 i = 0; i < msg.Info.State.wRecipients; ++i) {
        WQSRECIPIENT r{};
        EXPECT_EQ(WQSGetRecipient(&msg, i, &r), NOERROR);
        // Address and length are given separately, so the string is built from both and not from a
        // terminator. The copy is made while the message is still open.
        s.recipients.emplace_back(r.pAddress, r.wAddressLength);
        s.recipient_states.push_back(r.Data.dwStatus);
      }
      WQSCloseMsg(&msg);
      s.streams = wqtest::ReadMessage(q, id, 65536);
    }
    all.push_back(s);
  }
  WQCloseQueueDb(&q);
  return all;
}

// The messages an inbound converter would take.
std::size_t Waiting(const std::vector<Stored>& queue) {
  std::size_t n = 0;
  for (const Stored& s : queue) n += (s.status == 6 || s.status == 7) ? 1 : 0;
  return n;
}

// The pointers lead into the caller's vector, which must stay alive and unchanged while they are
// used. It is a plain substring search in the third stream, so the text has to be distinct:
// "client-1" is also found in "client-12". Notes whose streams were not read are passed over.
std::vector<const Stored*> Holding(const std::vector<Stored>& queue, const std::string& text) {
  std::vector<const Stored*> found;
  for (const Stored& s : queue) {
    if (s.streams.size() == 3 && s.streams[2].find(text) != std::string::npos) found.push_back(&s);
  }
  return found;
}

// The RFC 822 date of a Received line as seconds since the epoch (UTC); -1 when malformed.
long long DateSeconds(const std::string& text) {
  static const std::regex date(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{1,2}) )"
      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"((\d{4}) (\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d)$)");
  std::smatch m;
  if (!std::regex_match(text, m, date)) return -1;
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  tm t{};
  t.tm_mday = std::stoi(m[2]);
  // The position of the name divided by three is the month counted from zero: "Mar" is found at 6
  // and gives 2. The expression above lets only the twelve names through, so the search finds one.
  t.tm_mon = static_cast<int>(months.find(m[3].str()) / 3);
  t.tm_year = std::stoi(m[4]) - 1900;
  t.tm_hour = std::stoi(m[5]);
  t.tm_min = std::stoi(m[6]);
  t.tm_sec = std::stoi(m[7]);
  // Hours and minutes of the zone in seconds, without the sign: 0530 gives (5 * 60 + 30) * 60 =
  // 19800.
  const long long offset = (std::stoi(m[9]) * 60 + std::stoi(m[10])) * 60LL;
  // timegm reads the fields as UTC; mktime would apply the zone of the test process, which need
  // not be the server's. An eastern zone is ahead of UTC, so its offset is subtracted, and a
  // western one is added.
  return static_cast<long long>(timegm(&t)) - (m[8] == "+" ? offset : -offset);
}

// The bytes around a position (marked with a bar), CR and LF shown as \r and \n.
std::string Around(const std::string& text, std::size_t at) {
  std::string shown = "\"";
  // Positions are unsigned, so near the start of the text the subtraction would wrap to a huge
  // number; the window then begins at 0 instead.
  const std::size_t from = at < 24 ? 0 : at - 24;
  // Shows up to 24 bytes before the position and 24 from it on. When the position is the end of
  // the text, as when one text is a prefix of the other, the loop stops before it and no bar
  // appears.
  for (std::size_t i = from; i < text.size() && i < at + 24; ++i) {
    if (i == at) shown += "|";
    shown += text[i] == '\r' ? std::string("\\r") : text[i] == '\n' ? std::string("\\n")
                                                           : std::string(1, text[i]);
  }
  return shown + "\"";
}

// Client output lines "<index> <result>" by index.
std::map<int, std::string> Results(const std::string& output) {
  std::map<int, std::string> results;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t blank = line.find(' ');
    // These lines start with a word, which atoi turns into 0, so they would be taken for the
    // result of client 0. Tests that want them read the client's output themselves.
    if (blank == std::string::npos || line.rfind("port", 0) == 0 || line.rfind("idle", 0) == 0) {
      continue;
    }
    results[std::atoi(line.c_str())] = line.substr(blank + 1);
  }
  return results;
}

class InboundE2ETest : public ::testing::Test {
 protected:
  // The order matters: the tree has to exist before its settings and server record can be written,
  // and both must be written, with those of Configure, before the server starts. A skip leaves
  // before anything was made.
  void SetUp() override {
    for (const char* program : {"nindispatch", "ninworker"}) {
      if (access((std::string(TEST_BIN_DIR) + "/" + program).c_str(), X_OK) != 0) {
        GTEST_SKIP() << "programs not built: " << program << " is not in " << TEST_BIN_DIR;
      }
    }
    swaks_ = Which("swaks");
    python_ = Which("python3");
    if (swaks_.empty() || python_.empty()) {
      GTEST_SKIP() << "the test clients are missing: swaks and python3 are needed on PATH";
    }
    global_ = MakeTestGlobal(4);
    // Set as soon as there is something to undo. TearDown also runs after a skip or a failed
    // assertion in here, and this flag tells it whether there is a global to destroy and a server
    // to stop.
    ready_ = true;
    root_ = MakeTempDir("isc-e2e");
    bin_ = root_ + "/bin";
    data_ = root_ + "/data";
    // The result is a message, empty on success, so a failed setup shows its reason in the
    // assertion.
    const std::string made = MakeTestServerTree(bin_, data_, {"qserver", "nkestrel", "nindispatch", "ninworker"});
    ASSERT_EQ(made, "");
    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    SetIni("KESTREL_IPPORT", std::to_string(port_));
    SetIni("KESTREL_IPADDR", "127.0.0.1");
    // The clients are on loopback and send to domains this server does not serve.
    SetIni("KESTREL_RELAY_NETWORKS", "127.0.0.0/8");
    SetIni("ServerTasks", "");
    // Written while no server is running on the data directory.
    ASSERT_TRUE(SetServerRecord());
    Configure();
    StartServer();
  }

  // Goes in the reverse order of the setup: the client first, then the server with its tasks, then
  // the database library and the console, and the directory last, since the processes run from it
  // and hold files in it.
  void TearDown() override {
    if (!ready_) return;
    // The console of a failed test is the main clue to what the server did, and it is added before
    // the stop so that it shows the state in which the test failed.
    if (HasFailure()) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      ADD_FAILURE() << "console:\n" << all;
    }
    // A test that left early on a failed assertion can have its own client still running, perhaps
    // in the middle of a session.
    if (client_.pid > 0) {
      KillPeer(client_, SIGKILL);
      WaitPeer(client_);
    }
    StopServer();
    QDBTerm();
    ConsoleClose();
    DestroyTestGlobal(global_);
    RemoveTree(root_);
  }

  // Sets a quillon.ini variable, replacing its line when there is one.
  void SetIni(const std::string& name, const std::string& value) {
    SetIniValue(data_, name, value);
  }

  // The handler count and the host name of the server record in names.qdb.
  bool SetServerRecord() {
    return UpdateServerRecord(data_, [](QDBNote note) {
      // The number item is set through a pointer to a double, hence the conversion from int into a
      // variable that lives through the call.
      const double handlers = kHandlers;
      return QDBItemSetNumber(note, "SMTPMaxInbTasks", &handlers) == NOERROR &&
             QDBItemSetText(note, "SMTPFullHostDomain", kHost,
                            static_cast<u32>(std::strlen(kHost))) == NOERROR;
    });
  }

  // The server runs in a zone east of GMT, so that the zone of the Received date is checked.
  void StartServer() {
    const char* zone = std::getenv("TZ");
    // A copy, because setenv may overwrite or free the text that getenv returned. Afterwards the
    // old pointer is used only to tell an unset variable from one that was set, so the right one
    // of setenv and unsetenv restores it.
    const std::string kept = zone != nullptr ? zone : "";
    // Without the zone data the name could not be resolved, so the server then keeps the zone of
    // the test process. The date check works with either.
    const bool berlin = fs::exists("/usr/share/zoneinfo/Europe/Berlin");
    if (berlin) setenv("TZ", "Europe/Berlin", 1);
    server_ = StartPeer(bin_ + "/qserver", {data_});
    if (berlin && zone != nullptr) setenv("TZ", kept.c_str(), 1);
    if (berlin && zone == nullptr) unsetenv("TZ");
    ASSERT_GT(server_.pid, 0);
    // The console command below needs a running server, so this line has to be seen first.
    ASSERT_GE(WaitFor("started on"), 0);
    Control("load kestrel start inbound transport");
    ASSERT_GE(WaitFor("Inbound startup completed", 60000), 0);
    // The console line alone does not prove that a connection will be accepted; the socket table
    // does.
    ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 60000))
        << "nothing listens on 127.0.0.1:" << port_;
  }

  void StopServer() {
    // A setup that failed before the start has no server to stop.
    if (server_.pid <= 0) return;
    StopTestServer(server_, lines_, bin_, data_);
    // Children that outlived their server (a test that failed midway).
    for (pid_t pid : SiteProcesses("")) kill(pid, SIGKILL);
  }

  std::string Control(const std::string& line) { return ControlTestServer(bin_, data_, line); }

  // The index of the first console line from `from` on that holds `what`; -1 after the time-out.
  int WaitFor(const std::string& what, int timeout_ms = 30000, std::size_t from = 0) {
    return WaitForLine(server_, lines_, what, timeout_ms, from);
  }

  // How many console lines hold `what`, once at least `wanted` of them came (or the time ran out).
  std::size_t CountLines(const std::string& what, std::size_t wanted, int timeout_ms = 30000) {
    std::size_t seen = 0;
    std::size_t from = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen < wanted && Clock::now() < deadline) {
      const int at = WaitFor(what, 200, from);
      if (at < 0) continue;
      ++seen;
      from = static_cast<std::size_t>(at) + 1;
    }
    return seen;
  }

  // Processes running `program` from the site's program directory (every one but qserver when
  // empty).
  std::vector<pid_t> SiteProcesses(const std::string& program) {
    std::vector<pid_t> pids;
    for (const auto& [pid, path] : ProcessesOfDirectory(bin_)) {
      // Compares the whole path, so servers that run from other directories on the same machine
      // are not counted or killed.
      if (program.empty() ? path != bin_ + "/qserver" : path == bin_ + "/" + program) {
        pids.push_back(pid);
      }
    }
    return pids;
  }


  // The handler process that holds the server side of the client's connection; 0 when none.
  pid_t WorkerOf(int client_port) {
    std::string inode;
    for (const TcpEntry& e : TcpTable()) {
      // Both ports are compared because the client's end of the same connection is in the table
      // too, with the ports the other way round and another inode.
      if (e.local == port_ && e.remote == client_port && e.state == 0x01) inode = e.inode;
    }
    if (inode.empty()) return 0;
    const std::string target = "socket:[" + inode + "]";
    const std::vector<pid_t> dispatcher = SiteProcesses("nindispatch");
    for (pid_t pid : SiteProcesses("")) {
      // The dispatcher is left out even if it has a descriptor on the same socket; the process
      // wanted is the one that runs the session.
      if (std::find(dispatcher.begin(), dispatcher.end(), pid) != dispatcher.end()) continue;
      const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
      std::error_code ec;
      // With an error code, a process that ended since the list was made gives an empty loop
      // instead of an exception.
      for (const auto& fd : fs::directory_iterator(fds, ec)) {
        std::error_code ec2;
        if (fs::read_symlink(fd.path(), ec2).string() == target) return pid;
      }
    }
    return 0;
  }

  // With -c the script's own arguments start at sys.argv[1], so args begins with the mode and the
  // port. A failed delivery is printed as an ERR line and the script still exits with 0, so the
  // check here catches only a broken script; callers must look at the results.
  std::map<int, std::string> RunClient(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-c", kClient};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunPeer(python_, all, &out, true), 0) << out;
    return Results(out);
  }

  // Settings a test suite adds before the server starts.
  virtual void Configure() {}

  bool ready_ = false;
  TestGlobal global_;
  std::string swaks_, python_;
  std::string root_, bin_, data_;
  int port_ = 0;
  Peer server_;
  Peer client_;  // a client a test started and waits for itself
  // The console output collected so far. WaitFor, CountLines and StopServer share it, and indexes
  // into it stay meaningful between calls of one test.
  std::vector<std::string> lines_;
};

// A message as its client sends it, and what the queue must hold for it.
struct Delivery {
  const char* name;
  const char* client;  // "swaks" or "python"
  const char* greet;   // "helo" or "ehlo"
  const char* helo_name;
  const char* from;  // as given to the client; "" is the null reverse path
  // Null when the note must have no sender item at all, which is how a null reverse path is
  // stored.
  const char* stored_from;
  std::vector<std::string> recipients;
  std::string text;  // the message as the client is given it
  std::string stored;  // the text the queue must hold after the Received line
};

// About 1 MB with every line start a dot-stuffing client has to escape, and lines longer than
// the server's line buffer with a lone "." (or a "." line start) where the buffer may split them.
std::string BigMessage() {
  std::string m = "Message-ID: <big@clients.test>\r\nSubject: big\r\n\r\n";
  // The size is checked before a line is added, so the text ends somewhat above 1048576 bytes. Ten
  // lines make about 33.8 KB, so the pattern repeats some 31 times and meets many different
  // positions in the network buffers.
  for (int i = 0; m.size() < 1048576; ++i) {
    switch (i % 10) {
      case 0: m += "." + std::to_string(i) + " a line that begins with a dot\r\n"; break;
      case 1: m += "..two dots " + std::to_string(i) + "\r\n"; break;
      case 2: m += ".\r\n"; break;
      case 3: m += std::string(8190, 'a') + ".\r\n"; break;
      case 4: m += std::string(8191, 'a') + ".\r\n"; break;
      // Once 8192 bytes are taken off this line, what is left is exactly ".\r\n", the mark that
      // ends a message. A server that looked at the rest as a new line would cut the message here.
      // The two cases before put the dot one and two bytes earlier.
      case 5: m += std::string(8192, 'a') + ".\r\n"; break;
      // Here the rest would start with a dot followed by text, so treating it as a new line would
      // drop the dot as an escape and store one byte too few.
      case 6: m += std::string(8192, 'b') + ".x\r\n"; break;
      case 7: m += ". dot blank\r\n"; break;
      case 8: m += std::string(997, 'c') + "\r\n"; break;
      default: m += "\r\n"; break;
    }
  }
  return m + "the end\r\n";
}

// Sends the four messages first and reads the queue once afterwards, so the cases also show that
// messages stay apart. Each is found by its own Message-ID line and then compared byte by byte
// after the Received line.
TEST_F(InboundE2ETest, RealClientsDeliverAndEachMessageIsStoredAsReceived) {
  // Has no line end after its last line. The swaks cases therefore expect a CRLF added in the
  // stored text, while the dots must come back exactly as written here, with the client's escaping
  // undone.
  const std::string small =
      "Subject: small\r\n\r\n.one dot\r\n..two dots\r\n.\r\nlast line";
  const std::vector<Delivery> cases = {
      {"swaks HELO, three recipients", "swaks", "helo", "relay.test", "a@x.test", "a@x.test",
       {"u@kestrel.test", "v@kestrel.test", "w@kestrel.test"},
       "Message-ID: <swaks-helo@clients.test>\r\n" + small,
       "Message-ID: <swaks-helo@clients.test>\r\n" + small + "\r\n"},
      {"swaks EHLO, null reverse path", "swaks", "ehlo", "ehlo.test", "<>", nullptr,
       {"u@kestrel.test"}, "Message-ID: <swaks-null@clients.test>\r\n" + small,
       "Message-ID: <swaks-null@clients.test>\r\n" + small + "\r\n"},
      {"smtplib EHLO, 1 MB", "python", "ehlo", "big.test", "b@y.test", "b@y.test",
       {"v@kestrel.test", "u@kestrel.test"}, BigMessage(), BigMessage()},
      {"smtplib HELO", "python", "helo", "py.test", "p@z.test", "p@z.test", {"p@kestrel.test"},
       "Message-ID: <py-helo@clients.test>\r\nSubject: s\r\n\r\n.\r\nx\r\n",
       "Message-ID: <py-helo@clients.test>\r\nSubject: s\r\n\r\n.\r\nx\r\n"},
  };
  char version[128] = {};
  // The same string resource the server puts into parentheses in the Received line, so the test
  // does not repeat its text.
  OSLoadString(MTAProgramModule(), 13057, version, sizeof version);
  const auto started = std::chrono::system_clock::now();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Delivery& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string file = root_ + "/message" + std::to_string(k);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a client reads it.
    std::ofstream(file, std::ios::binary) << c.text;
    std::string rcpts;
    for (const auto& r : c.recipients) rcpts += (rcpts.empty() ? "" : ",") + r;
    if (std::string(c.client) == "swaks") {
      std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(port_), "--helo",
                                       c.helo_name, "--from", c.from, "--to", rcpts, "--data",
                                       file, "--timeout", "120"};
      // swaks speaks ESMTP with EHLO by default; the plain protocol makes it send HELO.
      if (std::string(c.greet) == "helo") args.insert(args.end(), {"--protocol", "SMTP"});
      std::string out;
      EXPECT_EQ(RunPeer(swaks_, args, &out, true), 0) << out;
      EXPECT_NE(out.find("<-  250 Message received OK."), std::string::npos) << out;
    } else {
      const auto results = RunClient({"send", std::to_string(port_), c.greet, c.helo_name,
                                      c.from, rcpts, file});
      EXPECT_EQ(results.count(0) ? results.at(0) : "no answer", "250");
    }
  }
  // Waits for the console lines before the queue is opened, so that storing is finished for all
  // the messages.
  EXPECT_EQ(CountLines("has been safe-stored.", cases.size()), cases.size());

  const std::vector<Stored> queue = ReadQueue(data_);
  ASSERT_EQ(queue.size(), cases.size());
  const auto now = std::chrono::system_clock::now();
  const std::regex received(
      R"(^Received: from (\S+) \(\[([0-9.]+)\]\) by (\S+) \(([^()]*)\) with SMTP id )"
      R"(([0-9A-F]{8}\.[0-9A-F]{8}); ([^\r\n]*)\r\n)");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Delivery& c = cases[k];
    SCOPED_TRACE(c.name);
    // The first line of the expected text is the Message-ID header, different in each case.
    const auto found = Holding(queue, c.stored.substr(0, c.stored.find('\n') + 1));
    ASSERT_EQ(found.size(), 1u);
    const Stored& s = *found[0];
    EXPECT_EQ(s.status, 6);
    EXPECT_EQ(s.has_from, c.stored_from != nullptr);
    EXPECT_EQ(s.from, c.stored_from != nullptr ? c.stored_from : "");
    EXPECT_EQ(s.recipients, c.recipients);
    EXPECT_EQ(s.recipient_states, std::vector<u32>(c.recipients.size(), 6));
    ASSERT_EQ(s.streams.size(), 3u);
    // The server does not split headers from text: the first two streams stay empty and the entire
    // message, Received line included, is in the third.
    EXPECT_EQ(s.streams[0], "");
    EXPECT_EQ(s.streams[1], "");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(s.streams[2], m, received))
        << s.streams[2].substr(0, s.streams[2].find('\n') + 1);
    // The Received line has to start at the very first byte, since the comparison below cuts off
    // just its length.
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m[1].str(), c.helo_name);
    EXPECT_EQ(m[2].str(), "127.0.0.1");
    EXPECT_EQ(m[3].str(), kHost);
    EXPECT_EQ(m[4].str(), version);
    // The id in the Received line is the message id of the note, which ties the header to this
    // very note.
    EXPECT_EQ(m[5].str(), s.msgid);
    const long long when = DateSeconds(m[6].str());
    const long long from_s = std::chrono::duration_cast<std::chrono::seconds>(
                                 started.time_since_epoch()).count();
    const long long to_s =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Both clocks are cut to whole seconds, so two seconds are allowed on either side. A malformed
    // date gives -1 and falls far below the range; a wrong zone is off by at least many minutes.
    EXPECT_TRUE(when >= from_s - 2 && when <= to_s + 2) << "date " << m[6].str();
    const std::string text = s.streams[2].substr(static_cast<std::size_t>(m.length(0)));
    EXPECT_EQ(text.size(), c.stored.size());
    // This form of mismatch is given both ends and stops at the shorter text, so a truncated
    // message gives the position where it stops.
    const std::size_t at = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.end(), c.stored.begin(), c.stored.end()).first -
        text.begin());
    // Prints a few bytes around the first difference. EXPECT_EQ on the strings would print both
    // texts, more than 1 MB each for the big case.
    EXPECT_TRUE(text == c.stored) << "the stored text differs from byte " << at << ": stored "
                                  << Around(text, at) << ", sent " << Around(c.stored, at);
  }
}

// Five times as many clients as handlers, let go together by a barrier, so sixteen have to wait
// for a free handler. They come from ten addresses, two clients on each, which keeps the limit for
// one address out of play.
TEST_F(InboundE2ETest, TwentyClientsAtOnceOnFourHandlersAreAllServedOnce) {
  const int clients = 20;
  const auto results = RunClient({"many", std::to_string(port_), std::to_string(clients)});
  for (int i = 0; i < clients; ++i) {
    EXPECT_EQ(results.count(i) ? results.at(i) : "no answer", "250") << "client " << i;
  }
  EXPECT_EQ(CountLines("has been safe-stored.", clients, 60000), static_cast<std::size_t>(clients));
  const std::vector<Stored> queue = ReadQueue(data_);
  // The queue size shows that nothing was stored twice or left over, which the count of console
  // lines cannot show.
  EXPECT_EQ(queue.size(), static_cast<std::size_t>(clients));
  EXPECT_EQ(Waiting(queue), static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    // The line end belongs to the mark: without it the text for client 1 would also be found in
    // the messages of clients 10 to 19.
    const std::string mark = "body of client-" + std::to_string(i) + "\r\n";
    const auto found = Holding(queue, mark);
    ASSERT_EQ(found.size(), 1u) << "client " << i;
    // Recipient and sender carry the client's number too, so a mix-up between sessions that ran at
    // the same time would show here.
    EXPECT_EQ(found[0]->recipients,
              std::vector<std::string>{"u" + std::to_string(i) + "@kestrel.test"});
    EXPECT_EQ(found[0]->from, "c" + std::to_string(i) + "@clients.test");
  }
  EXPECT_LE(SiteProcesses("ninworker").size(), static_cast<std::size_t>(kHandlers));
}

// A cold pool grows one handler ahead of the clients: after the first session a second handler
// is running, idle, with no second client, and never more than the pool's size.
TEST_F(InboundE2ETest, TheFirstClientOfAColdPoolLeavesASpareHandlerReady) {
  // Makes sure the pool is cold, or the two handlers counted below could have been there already.
  EXPECT_EQ(SiteProcesses("ninworker").size(), 0u);
  EXPECT_EQ(RunClient({"many", std::to_string(port_), "1"})[0], "250");
  EXPECT_TRUE(Eventually([&] { return SiteProcesses("ninworker").size() == 2; }, 10000));
  // A process can be listed before it is ready, so its start message is awaited as well.
  EXPECT_GE(WaitFor("inworker1 startup completed", 10000), 0);
  // Twice the pool's size, to show that keeping a spare does not push the number of handlers over
  // the limit.
  const auto results = RunClient({"many", std::to_string(port_), "8"});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results.count(i) ? results.at(i) : "none", "250");
  EXPECT_LE(SiteProcesses("ninworker").size(), static_cast<std::size_t>(kHandlers));
}

TEST_F(InboundE2ETest, AnInworkerKilledInDataStoresNothingAndEveryHandlerServesAgain) {
  // One message first, so that the queue is not empty before the kill.
  EXPECT_EQ(RunClient({"many", std::to_string(port_), "1"})[0], "250");
  const std::vector<Stored> before = ReadQueue(data_);
  ASSERT_EQ(Waiting(before), 1u);

  // Started without waiting, unlike RunClient, because the test has to act while this client is
  // still sending.
  client_ = StartPeer(python_, {"-c", kClient, "hold", std::to_string(port_)}, true);
  ASSERT_GT(client_.pid, 0);
  const std::string first = ReadLine(client_, 60000);
  // The client prints its port only after the 354 reply and some 110 KB of text, so from here on
  // the session is inside DATA.
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const int client_port = std::atoi(first.c_str() + 5);
  pid_t worker = 0;
  // The assignment inside the condition keeps the process id once one is found; until then it is 0
  // and the lookup is repeated.
  ASSERT_TRUE(Eventually([&] { return (worker = WorkerOf(client_port)) != 0; }, 10000));
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  // The client notices the end only when a send fails, and gives up by itself after 60 seconds,
  // which is less than the wait here, so a line comes in either case.
  const std::string last = ReadLine(client_, 90000);
  EXPECT_EQ(last.rfind("0 dropped", 0), 0u) << last;
  WaitPeer(client_);

  // Every handler slot serves again, the killed one included: four clients each hold a greeted
  // session until all four were greeted.
  const auto results = RunClient({"greet-hold", std::to_string(port_), std::to_string(kHandlers)});
  for (int i = 0; i < kHandlers; ++i) {
    EXPECT_EQ(results.count(i) ? results.at(i) : "no answer", "250") << "client " << i;
  }
  // The message sent before the kill is counted again, so five lines are expected.
  EXPECT_EQ(CountLines("has been safe-stored.", 1 + kHandlers, 60000),
            static_cast<std::size_t>(1 + kHandlers));
  const std::vector<Stored> after = ReadQueue(data_);
  EXPECT_EQ(Waiting(after), 1u + kHandlers);
  EXPECT_TRUE(Holding(after, "held line").empty());
  // Waiting only sees two states. The plain size also reveals a half-written note in any other
  // state.
  EXPECT_EQ(after.size(), 1u + kHandlers) << "the killed session left a note behind";
  EXPECT_TRUE(Listening(port_));
}

// An EHLO session of several messages from a real client: every reply, the EHLO reply's lines
// together, arrives in one receive (a reply written in pieces waits out the client's delayed
// acknowledgement of each piece).
TEST_F(InboundE2ETest, EachReplyOfAnEhloSessionArrivesInOneRead) {
  // The client reads one chunk after each command and prints "split" if the chunk does not end
  // with a complete last reply line, so anything but "ok" names the command whose reply came in
  // pieces.
  EXPECT_EQ(RunClient({"session", std::to_string(port_), "5"})[0], "ok");
  EXPECT_EQ(CountLines("has been safe-stored.", 5, 60000), 5u);
}

// indispatch killed: its handlers end with it, the controller starts it again, and the new one
// serves every slot with handlers of its own.
TEST_F(InboundE2ETest, AKilledIndispatchIsStartedAgainAndItsHandlersEndWithIt) {
  // Holding four greeted sessions at once forces all four handlers to exist, so the kill below
  // meets a full pool.
  EXPECT_EQ(RunClient({"greet-hold", std::to_string(port_), std::to_string(kHandlers)})[0], "250");
  const std::vector<pid_t> dispatcher = SiteProcesses("nindispatch");
  const std::vector<pid_t> handlers = SiteProcesses("ninworker");
  ASSERT_EQ(dispatcher.size(), 1u);
  ASSERT_FALSE(handlers.empty());
  ASSERT_EQ(kill(dispatcher[0], SIGKILL), 0);
  // Looks for the old process ids rather than for an empty list, since the new dispatcher may
  // already have started handlers of its own.
  EXPECT_TRUE(Eventually([&] {
    for (pid_t pid : SiteProcesses("ninworker")) {
      if (std::find(handlers.begin(), handlers.end(), pid) != handlers.end()) return false;
    }
    return true;
  }, 10000)) << "a handler outlived its indispatch";
  EXPECT_GE(WaitFor("Starting indispatch again", 30000), 0);
  ASSERT_TRUE(Eventually([&] {
    const std::vector<pid_t> now = SiteProcesses("nindispatch");
    // A new process id and a listening port are both needed: the process is listed before it has
    // opened its socket.
    return now.size() == 1 && now[0] != dispatcher[0] && Listening(port_);
  }, 30000));
  const auto results = RunClient({"greet-hold", std::to_string(port_), std::to_string(kHandlers)});
  for (int i = 0; i < kHandlers; ++i) {
    EXPECT_EQ(results.count(i) ? results.at(i) : "no answer", "250") << "client " << i;
  }
  // Counted from the start of the test: four messages before the kill and four after it.
  EXPECT_EQ(CountLines("has been safe-stored.", 2 * kHandlers, 60000),
            static_cast<std::size_t>(2 * kHandlers));
  for (pid_t pid : SiteProcesses("ninworker")) {
    EXPECT_EQ(std::find(handlers.begin(), handlers.end(), pid), handlers.end());
  }
}

// Every handler held by a silent client while another client waits: the silent ones are let
// go after about ten seconds instead of five minutes, and the waiting client is served.
TEST_F(InboundE2ETest, SilentClientsGiveWayWhenEveryHandlerIsBusyAndAnotherWaits) {
  // The last argument is how long the script listens on each silent session afterwards; those
  // lines are dropped by Results. The waiting client has a time-out of 60 seconds, so being served
  // at all proves that it did not have to wait for the five-minute limit.
  const auto out = RunClient({"idle", std::to_string(port_), std::to_string(kHandlers), "1"});
  EXPECT_EQ(out.count(0) ? out.at(0) : "no answer", "250");
  EXPECT_GE(WaitFor("has been safe-stored.", 10000), 0);
}

// Stopping inbound mail while a client sits in its session: the handler tells it so and ends
// by itself, nothing is killed, and neither the session nor the stop is logged as an error.
TEST_F(InboundE2ETest, StoppingInboundEndsAWaitingSessionCleanlyAndLogsNoError) {
  // One silent session and up to 60 seconds of listening on it, so the script is still reading
  // that session when the stop comes.
  client_ = StartPeer(python_, {"-c", kClient, "idle", std::to_string(port_), "1", "60"}, true);
  ASSERT_GT(client_.pid, 0);
  // The second session is the one that delivers; the first stays silent.
  ASSERT_GE(WaitFor("has been safe-stored.", 30000), 0);
  Control("tell kestrel stop inbound transport");
  const std::string first = ReadLine(client_, 60000);
  EXPECT_EQ(first, "idle 0 421 Service shutting down: inbound mail is stopping");
  WaitPeer(client_);
  // Waiting for this line also brings the console up to date, so the loop below sees what was
  // logged during the stop.
  EXPECT_GE(WaitFor("indispatch Shutdown complete", 30000), 0);
  for (const std::string& l : lines_) {
    EXPECT_EQ(l.find("did not stop within"), std::string::npos) << l;
    EXPECT_EQ(l.find("its process was ended"), std::string::npos) << l;
    // The two texts above must not appear in any line; the three below are refused only in lines
    // marked as errors, since the same words may be logged as plain messages.
    if (l.find("Error:") == std::string::npos) continue;
    EXPECT_EQ(l.find("Shutting down"), std::string::npos) << l;
    EXPECT_EQ(l.find("session failed"), std::string::npos) << l;
    EXPECT_EQ(l.find("Attempting SMTP session"), std::string::npos) << l;
  }
}

}  // namespace

namespace {

// The dialogue's refusals as a client on the loopback sees them, with the settings read from
// quillon.ini: a size limit of 10 KB, strict line ends, and a denied-domains file naming a
// domain (matched at MAIL) and the address 127.0.0.2 (matched at HELO and EHLO).
class InboundOneSessionE2ETest : public InboundE2ETest {
 protected:
  // With a limit of one, a single ended session that was still counted would already get the next
  // one refused. The serial client uses one address and connects again as soon as it has quit.
  void Configure() override { SetIni("KESTREL_MAX_CLIENT_SESSIONS", "1"); }
};

// A session that has ended no longer counts against its address, even before the dispatcher
// has heard of its end: a client that sends one session after another is never refused.
TEST_F(InboundOneSessionE2ETest, SessionsOneAfterAnotherFromOneAddressAreNeverRefused) {
  // Three times the number of handlers, so handlers are used again as well.
  const int sessions = 12;
  const auto results = RunClient({"serial", std::to_string(port_), std::to_string(sessions)});
  for (int i = 0; i < sessions; ++i) {
    EXPECT_EQ(results.count(i) ? results.at(i) : "no answer", "250") << "session " << i;
  }
}

class InboundDialogueE2ETest : public InboundE2ETest {
 protected:
  void Configure() override {
    const std::string denied = root_ + "/denied-domains.txt";
    std::ofstream(denied) << "denied.test\n127.0.0.2\n";
    // The setting counts in thousands of bytes: 10 is announced as SIZE 10000, a MAIL with
    // SIZE=10000 is accepted and one with SIZE=10001 is refused.
    SetIni("ESMTPMaxInbMsgSize", "10");
    SetIni("KESTREL_STRICT_821LINE_SYNTAX", "1");
    SetIni("KESTREL_DENIED_DOMAINS", denied);
  }

  // The replies to a transcript's steps, the greeting first.
  std::vector<std::string> Talk(const char* source, const std::vector<std::string>& steps) {
    const std::string file = root_ + "/steps";
    std::string text;
    for (const std::string& step : steps) {
      for (char c : step) text += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n")
                                                                     : std::string(1, c);
      text += "\n";
    }
    std::ofstream(file, std::ios::binary) << text;
    std::string out;
    EXPECT_EQ(RunPeer(python_, {"-c", kClient, "talk", std::to_string(port_), source, file}, &out,
                      true),
              0)
        << out;
    std::vector<std::string> replies;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Turns the two visible characters back into a line feed, so a reply of several lines can be
      // compared as one string. What is put in does not match the search, so the loop ends.
      for (std::size_t at; (at = line.find("\\n")) != std::string::npos;) line.replace(at, 2, "\n");
      replies.push_back(line);
    }
    return replies;
  }
};

struct Exchange {
  // The exact bytes sent, line end included, so that a step can also send a wrong line end.
  std::string send;
  // Every line of the reply, joined by LF ("*" at its end: only the text before it);
  // "<closed>" when the server closed the connection.
  std::string reply;
};

struct Transcript {
  const char* name;
  const char* source;  // the client's own address
  std::vector<Exchange> steps;
};

TEST_F(InboundDialogueE2ETest, EveryRefusalHasItsReplyAndNothingRefusedIsStored) {
  const std::string host = kHost;
  const std::string ehlo = "250-" + host + "\n250 SIZE 10000";
  const std::string helo = "250 " + host;
  const std::string early = "503 Expecting a HELO/EHLO command";
  const std::string no_mail = "503 You must give a MAIL command first";
  const std::string no_rcpt = "501 No recipient named.";
  const std::string data = "354 Enter Mail, end by a line with only '.'";
  const std::string too_big = "552 message exceeds fixed maximum message size";
  // Lines of 80 bytes, 150 of them for 12000 bytes, well over the limit of 10000. The closing dot
  // is part of the same step, since the server answers a message once, after its end.
  std::string big;
  while (big.size() < 12000) big += std::string(78, 'x') + "\r\n";
  big += ".\r\n";
  // Each transcript is one session, and its steps build on each other. A MAIL refused for its size
  // leaves no transaction, so the next MAIL is accepted and only the third is a duplicate. After
  // RSET a recipient needs a new MAIL. Repeating EHLO with the same name in other letters is
  // accepted, but without the SIZE line. A denied domain matches in any case, but not its
  // subdomains. An oversized message ends only the transaction, while a bare line feed ends the
  // connection.
  const std::vector<Transcript> cases = {
      {"before HELO",
       "127.0.0.1",
       {{"NOOP\r\n", early},
        {"MAIL FROM:<a@x.test>\r\n", early},
        {"RCPT TO:<u@kestrel.test>\r\n", early},
        {"DATA\r\n", early},
        {"RSET\r\n", early},
        {"HELP\r\n", early},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"bad syntax",
       "127.0.0.1",
       {{"HELO\r\n", "501 No Argument to HELO"},
        {"EHLO c.test\r\n", ehlo},
        {"MAIL\r\n", "501 No Argument to supplied"},
        {"MAIL FROM :<a@x.test>\r\n", "501 No sender named"},
        {"MAIL FROM:<a@x.test> FOO\r\n", "501 Bad Parameter"},
        {"MAIL FROM:<a@x.test> SIZE=10001\r\n", too_big + ": a@x.test"},
        {"MAIL FROM:<a@x.test> SIZE=10000\r\n", "250 OK"},
        {"MAIL FROM:<b@x.test>\r\n", "503 MAIL command already accepted"},
        {"RCPT\r\n", no_rcpt},
        {"RCPT FOR:<u@kestrel.test>\r\n", no_rcpt},
        {"RCPT TO:<>\r\n", no_rcpt},
        {"XYZZY\r\n", "500 Command unknown or not implemented"},
        {"RSET\r\n", "250 OK"},
        {"RCPT TO:<u@kestrel.test>\r\n", no_mail},
        {"HELP\r\n",
         "214-The following commands are accepted:\n214 data helo help mail noop quit rcpt rset"},
        {"HELP MAIL\r\n", "214 The mail command is used to initiate a mail transaction."},
        {"HELP EHLO\r\n",
         "214 Sorry...the specified help argument is not recognized. Just enter <help> with no "
         "arguments for the list of supported commands."},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"out of order",
       "127.0.0.1",
       {{"EHLO c.test\r\n", ehlo},
        {"DATA\r\n", no_mail},
        {"MAIL FROM:<>\r\n", "250 OK"},
        {"DATA\r\n", "503 No recipients have been specified."},
        {"HELO other.test\r\n",
         "500 Session already established. The domain name [other.test] passed in with HELO will "
         "be ignored. The current domain name of sending SMTP is [c.test]."},
        {"EHLO C.TEST\r\n", helo},
        {"NOOP\r\n", "250 OK"},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"size after EHLO",
       "127.0.0.1",
       {{"EHLO c.test\r\n", ehlo},
        {"MAIL FROM:<a@x.test>\r\n", "250 OK"},
        {"RCPT TO:<u@kestrel.test>\r\n", "250 OK"},
        {"DATA\r\n", data},
        {big, too_big},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"size after HELO",
       "127.0.0.1",
       {{"HELO c.test\r\n", helo},
        {"MAIL FROM:<a@x.test>\r\n", "250 OK"},
        {"RCPT TO:<u@kestrel.test>\r\n", "250 OK"},
        {"DATA\r\n", data},
        {big, too_big},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"denied sender domain",
       "127.0.0.1",
       {{"EHLO c.test\r\n", ehlo},
        {"MAIL FROM:<a@DENIED.test>\r\n", "501 Denied domain name"},
        {"MAIL FROM:<a@sub.denied.test>\r\n", "250 OK"},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"denied client address",
       "127.0.0.2",
       {{"HELO c.test\r\n", "501 Denied domain name"},
        {"EHLO c.test\r\n", "501 Denied domain name"},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"control byte in the HELO name",
       "127.0.0.1",
       {{std::string("HELO c\x01.test\r\n"), "501 *"},
        {"QUIT\r\n", "221 GoodBye"}}},
      {"bare line feed in strict mode",
       "127.0.0.1",
       {{"HELO c.test\n",
         "500-Syntax error, command unrecognized.\n"
         "500-The receiving SMTP MTA is set for strict SMTP compliance and has\n"
         "500-detected that the sending SMTP MTA is generating nonstandard\n"
         "500-SMTP command syntax by terminating commands with only\n"
         "500 a linefeed character. Please refer to RFC821 section 4.1.1."},
        {"NOOP\r\n", "<closed>"}}},
  };
  for (const Transcript& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::string> sends;
    // The greeting comes before any command, so entry i answers step i - 1.
    std::vector<std::string> wanted = {"220 " + host + " Vantor SMTP MTA Service Ready"};
    for (const Exchange& e : t.steps) {
      sends.push_back(e.send);
      wanted.push_back(e.reply);
    }
    const std::vector<std::string> got = Talk(t.source, sends);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // A session that ended early gives a visible text in the comparison instead of a read past
      // the end of the list.
      std::string reply = i < got.size() ? got[i] : "<no reply>";
      // Cuts the reply to the length before the star: for "501 *" the first four characters are
      // kept and the star is added, so only the code is compared.
      if (wanted[i].back() == '*') reply = reply.substr(0, wanted[i].size() - 1) + "*";
      EXPECT_EQ(reply, wanted[i])
          << (i == 0 ? std::string("greeting") : "after " + sends[i - 1].substr(0, 40));
    }
  }
  // Checked after all the sessions, including those that reached DATA, so an oversized message
  // must not leave even a partial note.
  EXPECT_TRUE(ReadQueue(data_).empty()) << "a refused message was stored";
}

// VRFY and EXPN answered from names.qdb: a person and a group of the directory.
class InboundVrfyE2ETest : public InboundDialogueE2ETest {
 protected:
  void Configure() override {
    // The size limit and strict line ends apply here too, which is why the EHLO replies below
    // announce SIZE 10000.
    InboundDialogueE2ETest::Configure();
    ASSERT_TRUE(SetLocalInternetDomain("kestrel.test"));
    // The MTA tables the handler's language session opens on the first command.
    std::error_code ec;
    fs::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", data_ + "/mtatbls.qdb", ec);
    ASSERT_FALSE(ec) << ec.message();
    // Ann Lee can be found by full name and by the short name alee. The group has three members,
    // enough for a reply with both continued lines and a last one.
    std::ofstream(root_ + "/docs.txt")
        << "Form: Person\nType: Person\nFullName:list: CN=Ann Lee/O=Kestrel; Ann Lee\nShortName: alee\n\n"
        << "Form: Group\nType: Group\nListName: staff\n"
        << "Members:list: ann@example.org; bob@example.org; cy@example.org\n";
    std::string out;
    ASSERT_EQ(RunPeer(std::string(TEST_BIN_DIR) + "/qdb", {"import", data_ + "/names.qdb", root_ + "/docs.txt"},
                      &out, true),
              0)
        << out;
    // Ends this process's use of the database library after the edit of names.qdb, before the
    // server is started on the same files.
    QDBTerm();
  }

  // The local Internet domain of the global domain document (the setup takes the machine's).
  bool SetLocalInternetDomain(const std::string& domain) {
    // Finds the document by scanning note summaries for its DomainType, then replaces the item in
    // it. False means that the database did not open, that there is no such document, or that the
    // change was not written.
    QDBDatabase db = QDB_NONE;
    if (QDBDbOpen((data_ + "/names.qdb").c_str(), &db) != NOERROR) return false;
    QDBNoteId global = 0;
    // A lambda without captures can be passed as a plain function pointer, so the note id is
    // handed back through the context argument.
    QDBDbScanSummary(
        db, QDB_CLASS_DOCUMENT,
        [](void* ctx, const QDBSummary* note) -> QSTATUS {
          const QDBSummaryItem* type = QDBSummaryFind(note, "DomainType");
          if (type != nullptr &&
              std::string(reinterpret_cast<const char*>(type->data), type->length) == "GlobalDomain") {
            *static_cast<QDBNoteId*>(ctx) = note->id;
          }
          return NOERROR;
        },
        &global);
    QDBNote note = QDB_NONE;
    bool ok = global != 0 && QDBNoteOpen(db, global, 0, &note) == NOERROR;
    if (ok) {
      // Removed first, so that the list ends up with this one domain and not with the machine's
      // domain in front of it.
      QDBItemDelete(note, "SMTPDomainSuffixes");
      ok = QDBItemAppendTextList(note, "SMTPDomainSuffixes", domain.data(), static_cast<u16>(domain.size()),
                                 TRUE) == NOERROR &&
           QDBNoteUpdate(note, 0) == NOERROR;
      QDBNoteClose(note);
    }
    QDBDbClose(db);
    return ok;
  }

  // Like the check of the refusals, but each reply must match in full: a star has no special
  // meaning here.
  void ExpectTranscript(const std::vector<Exchange>& steps) {
    std::vector<std::string> sends;
    std::vector<std::string> wanted = {std::string("220 ") + kHost + " Vantor SMTP MTA Service Ready"};
    for (const Exchange& e : steps) {
      sends.push_back(e.send);
      wanted.push_back(e.reply);
    }
    const std::vector<std::string> got = Talk("127.0.0.1", sends);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      EXPECT_EQ(i < got.size() ? got[i] : "<no reply>", wanted[i])
          << (i == 0 ? std::string("greeting") : "after " + sends[i - 1].substr(0, 40));
    }
  }
};

TEST_F(InboundVrfyE2ETest, TheCommandsAreOffUntilSwitchedOnAndThenAnswerFromTheDirectory) {
  const std::string host = kHost;
  {
    SCOPED_TRACE("off");
    // Extensions that are switched off are not announced: EHLO lists only SIZE. Both commands are
    // still known, so the reply is 502 and not the 500 of an unknown command.
    ExpectTranscript({{"EHLO c.test\r\n", "250-" + host + "\n250 SIZE 10000"},
                      {"VRFY Ann Lee\r\n", "502 Command implemented, but disabled"},
                      {"EXPN staff\r\n", "502 Command implemented, but disabled"},
                      {"QUIT\r\n", "221 GoodBye"}});
  }
  // The handlers read the switches at each command.
  SetIni("KESTREL_VRFY", "1");
  SetIni("KESTREL_EXPN", "1");
  {
    SCOPED_TRACE("on");
    // EXPN is now the last line of the EHLO reply, so SIZE moves to a continued line; VRFY is not
    // announced. A user is confirmed with the name as the client typed it, completed by the local
    // domain only when it has none. A group given to VRFY and a person given to EXPN are both
    // refused.
    ExpectTranscript({{"EHLO c.test\r\n", "250-" + host + "\n250-SIZE 10000\n250 EXPN"},
                      {"VRFY Ann Lee\r\n", "250 <Ann Lee@kestrel.test>"},
                      {"VRFY alee@kestrel.test\r\n", "250 <alee@kestrel.test>"},
                      {"VRFY staff\r\n", "550 staff is a group not a user"},
                      {"VRFY nobody@kestrel.test\r\n", "550 nobody@kestrel.test is not a valid user"},
                      {"EXPN staff\r\n", "250-<ann@example.org>\n250-<bob@example.org>\n250 <cy@example.org>"},
                      {"EXPN Ann Lee\r\n", "550 Ann Lee is not a valid group"},
                      {"QUIT\r\n", "221 GoodBye"}});
  }
}

}  // namespace
