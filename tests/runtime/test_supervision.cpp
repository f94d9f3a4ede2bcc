// The parent side of task supervision: the global context and its slots as the controller
// makes them, and real child processes ("ntaskpeer", the task "taskpeer") started, halted
// and reclaimed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mta/runtime/mtacf.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/mtatask.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr i32 kController = MTA_FIRST_CTX;
constexpr const char* kPeer = "taskpeer";

// quillon.ini lines by name; a null value leaves the line out.
using IniLines = std::map<std::string, const char*>;

// One test instance and what has to be given back for it. A null g means there is no global
// context to destroy, so a test that calls MTADestroyGlobal itself sets g to null afterwards.
struct Instance {
  std::string dir;
  MQID console = MQID_NONE;
  MTAGLOBCTX* g = nullptr;
};

// A data directory with quillon.ini (the defaults below, changed by `changes`), its arena
// and a console queue, this process attached.
Instance OpenInstance(const IniLines& changes = {}) {
  // The checks below are EXPECT, not ASSERT, because a gtest ASSERT cannot be used in a function
  // that returns a value. A failed step is recorded and the setup goes on.
  Instance in;
  in.dir = MakeTempDir("sup");
  IniLines lines = {{"ServerName", "CN=alpha/O=Kestrel"}, {"Domain", "KestrelDom"}};
  // An override replaces a default of the same name or adds a line. A null value is stored too, so
  // the name is present in the map but no line is written for it.
  for (const auto& [name, value] : changes) lines[name] = value;
  std::ofstream ini(in.dir + "/quillon.ini");
  ini << "[Quillon]\n";
  // Directory depends on the temporary path, so its default is written here instead of standing in
  // the map. An override of {"Directory", nullptr} makes count return 1: the default is skipped
  // here, the loop skips the null, and the file has no Directory line.
  if (lines.count("Directory") == 0) ini << "Directory=" << in.dir << "\n";
  for (const auto& [name, value] : lines) {
    if (value != nullptr) ini << name << "=" << value << "\n";
  }
  // Closing flushes the stream, so the complete file is on disk before the arena and the process
  // setup start using the directory.
  ini.close();
  EXPECT_EQ(ArenaCreate(in.dir.c_str(), 16), NOERROR);
  EXPECT_EQ(QuillonInitProcess(in.dir.c_str()), NOERROR);
  EXPECT_TRUE(WriteTestDirectory(in.dir, "CN=alpha/O=Kestrel", "KestrelDom"));
  EXPECT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 1000, 0), NOERROR);
  EXPECT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &in.console), NOERROR);
  return in;
}

// Undoes OpenInstance, with the global context first, while the arena and the process attachment
// it was made under still exist. The final assignment blanks the instance, so when a fixture test
// has closed it already, the second call from TearDown finds a null g and does not destroy the
// context again.
void CloseInstance(Instance& in) {
  if (in.g != nullptr) {
    EXPECT_EQ(MTADestroyGlobal(in.g), NOERROR);
  }
  ConsoleClose();
  MTAParentResetProcess();
  MTACFTerm();
  SMLSReset();
  MTAUnbindGlobal();
  StatusLineResetProcess();
  LogResetProcess();
  ArenaDestroy();
  QuillonTermProcess();
  unsetenv(QUILLON_DATA_VAR);
  RemoveTree(in.dir);
  in = Instance{};
}

// Empties the console queue, so each call returns just the lines that arrived since the previous
// one. MQGet reports a length and the text is appended by that length, with no terminating zero
// expected.
std::string ConsoleText(Instance& in) {
  std::string all;
  char buf[CONSOLE_MAX_TEXT];
  u16 len = 0;
  while (MQGet(in.console, buf, sizeof buf, MQ_NO_WAIT, 0, &len) == NOERROR) {
    all.append(buf, len);
    all += '\n';
  }
  return all;
}

// Polls about every 20 ms. The condition is tested before the time limit, so it is evaluated at
// least once, and a condition that becomes true during the last sleep still counts.
bool Eventually(const std::function<bool()>& done, int timeout_ms) {
  auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start > std::chrono::milliseconds(timeout_ms)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whole seconds, rounded down: 4.9 s gives 4, so a check for less than 5 accepts anything short of
// five full seconds.
long SecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Gone and reaped: not even a zombie is left.
bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Probes by opening. A handle that was obtained is closed again, so the probe itself does not keep
// the queue open.
bool QueueExists(const char* name) {
  MQID h = MQID_NONE;
  if (MQOpen(name, MQ_OPEN_OPTIONS, &h) != NOERROR) return false;
  MQClose(h, 0);
  return true;
}

// The slots lie directly behind the global context in the same block, and context ids count up
// from MTA_FIRST_CTX. Id MTA_FIRST_CTX + 3 is therefore the fourth slot after the header. The id
// is not range checked, and the pointer is good only while the global context exists.
MTATASKCONTEXT* Slot(MTAGLOBCTX* g, i32 ctx) {
  return reinterpret_cast<MTATASKCONTEXT*>(reinterpret_cast<u8*>(g) + sizeof(MTAGLOBCTX)) +
         (ctx - MTA_FIRST_CTX);
}

// The cookie is both position and result: it starts as NULLTASKCONTEXT, and each successful call
// leaves the id of the child just found in it. The order of the ids is the order of the walk,
// which the tests compare exactly.
std::vector<i32> Children(i32 parent) {
  std::vector<i32> ids;
  char name[32];
  for (i32 cookie = NULLTASKCONTEXT; MTAGetNextChildCTX(parent, name, &cookie);) {
    ids.push_back(cookie);
  }
  return ids;
}

// The status is ignored on purpose: when no task has the name, the result is expected to be
// NULLTASKCONTEXT, and the tests compare against that.
i32 PeerCtx() {
  i32 ctx = NULLTASKCONTEXT;
  MTAFindCTXByName(kPeer, &ctx);
  return ctx;
}

// ---- Global context ----------------------------------------------------------------------

TEST(SupervisionGlobalTest, SlotCountFollowsKestrelMaxTasks) {
  // A missing value and 0 both select 22 slots. Other values are held between 8 and 500, so "5"
  // gives 8 and "1000" gives 500.
  const struct {
    const char* value;
    u32 slots;
  } cases[] = {{nullptr, 22}, {"0", 22}, {"5", 8}, {"8", 8}, {"500", 500}, {"1000", 500}};
  for (const auto& c : cases) {
    Instance in = OpenInstance({{"KESTREL_MAX_TASKS", c.value}});
    ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR) << ConsoleText(in);
    EXPECT_EQ(in.g->slot_count, c.slots) << (c.value ? c.value : "absent");
    u32 size = 0;
    EXPECT_EQ(OSMemGetSize(in.g->self_handle, &size), NOERROR);
    // The block holds the header and the complete slot table, used or not: 22 slots make 203335 +
    // 22 * 794 = 220803 bytes, and 8 slots make 209687.
    EXPECT_EQ(size, 203335u + c.slots * 794u);
    CloseInstance(in);
  }
  // The same rule called directly, at the values next to its limits: 7 is raised to 8, 9 stays 9,
  // 499 stays 499 and 501 is lowered to 500. A negative number counts as too small, not as the
  // default.
  const struct {
    long configured;
    u32 slots;
  } counts[] = {{-3, 8}, {0, 22}, {7, 8}, {9, 9}, {499, 499}, {501, 500}};
  for (const auto& c : counts) EXPECT_EQ(MTASlotCount(c.configured), c.slots) << c.configured;
}

TEST(SupervisionGlobalTest, CreatedContextHoldsThePlatformFactsAndTheControllerSlot) {
  Instance in = OpenInstance({{"ServerTasks", "kestrel,router"}});
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  MTAGLOBCTX* g = in.g;
  EXPECT_EQ(MTAReturnGlobal(NULLTASKCONTEXT), g);
  EXPECT_STREQ(g->controller_name, "KESTREL");
  char version[256];
  OSLoadString(MTAProgramModule(), 13057, version, sizeof version);
  // The expected text is loaded from the same string resource instead of being written out here.
  // The context keeps at most its first 31 characters.
  EXPECT_EQ(std::string(g->version), std::string(version).substr(0, 31));
  EXPECT_STREQ(g->server_name, "CN=alpha/O=Kestrel");
  EXPECT_STREQ(g->server_name_abbrev, "alpha/Kestrel");
  EXPECT_STREQ(g->mail_domain, "KestrelDom");
  EXPECT_EQ(std::string(g->data_directory), in.dir);
  EXPECT_STREQ(g->server_tasks, "kestrel,router");
  EXPECT_EQ(std::string(g->platform_text).rfind("Kestrel Quillon server on ", 0), 0u);
  EXPECT_EQ(g->build_number, 136);  // no log.qdb
  const u8 flags[4] = {0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(g->controller_flags, flags, 4), 0);
  EXPECT_TRUE(TimeIsFull(&g->started));
  EXPECT_EQ(g->ismta_quiting, 0u);
  EXPECT_EQ(g->controller_ctx, kController);
  EXPECT_NE(g->public_mq, MQID_NONE);
  EXPECT_TRUE(QueueExists("MQ$KESTREL"));
  EXPECT_EQ(std::string(g->cfdata.SMTPWork), in.dir);
  EXPECT_EQ(g->cfdata.marker, 1);
  EXPECT_EQ(g->cfdata.SMTPLogLevel, 1);

  MTATASKCONTEXT* c = Slot(g, kController);
  EXPECT_EQ(c->in_use, 1u);
  EXPECT_EQ(c->magic_number, MTATASKCONTEXT_MAGIC_NUMBER);
  EXPECT_EQ(c->own_ctx, kController);
  // The controller is its own parent, although a walk over its children does not list it.
  EXPECT_EQ(c->parent_ctx, kController);
  EXPECT_EQ(MTAGetCTXId(c), kController);
  EXPECT_EQ(c->setup.task_type, MTA_CONTROLLER_TASK_TYPE);
  EXPECT_STREQ(c->task_name, "KESTREL");
  EXPECT_EQ(c->abort_child, 1u);
  EXPECT_NE(c->own_mq, MQID_NONE);
  EXPECT_EQ(std::strlen(c->mq_name), 15u);  // "KESTREL" and eight hex digits
  EXPECT_EQ(std::string(c->mq_name).rfind("KESTREL", 0), 0u);
  // This counter covers the header and the slots in use, not the whole block: 203335 + 794 =
  // 204129 here, while the block has room for 22 slots. Later tests rely on it going up by 794 for
  // each child and back down when the slot is freed.
  EXPECT_EQ(MTAGetParentBytes(), 203335 + 794);
  EXPECT_NE(ConsoleText(in).find("Unable to obtain Quillon Build Number, assuming 136"),
            std::string::npos);

  // Copied first, because c points into the global block and must not be read once
  // MTADestroyGlobal has run.
  const std::string private_queue = c->mq_name;
  ASSERT_EQ(MTADestroyGlobal(in.g), NOERROR);
  in.g = nullptr;
  EXPECT_EQ(MTAGetParentBytes(), 0);
  EXPECT_EQ(MTAReturnGlobal(NULLTASKCONTEXT), nullptr);
  EXPECT_FALSE(QueueExists("MQ$KESTREL"));
  EXPECT_FALSE(QueueExists(private_queue.c_str()));
  CloseInstance(in);
}

TEST(SupervisionGlobalTest, BuildNumberComesFromLogQdbWhenItExists) {
  Instance in = OpenInstance();
  // The database has to exist before MTACreateGlobal, since the build number is determined while
  // the context is being created. Without it the same call falls back to 136 and says so on the
  // console.
  ASSERT_EQ(QDBDbCreate((in.dir + "/log.qdb").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  EXPECT_EQ(in.g->build_number, QDB_BUILD_NUMBER);
  EXPECT_EQ(ConsoleText(in).find("Build Number"), std::string::npos);
  CloseInstance(in);
}

TEST(SupervisionGlobalTest, MissingOrBadIniValuesFailAndLeaveNothingBehind) {
  const struct {
    const char* name;
    const char* value;
    QSTATUS status;
    const char* repaired;  // null: the data directory
  } cases[] = {
      {"ServerName", nullptr, ERR_MTA_NO_INI_VAR, "CN=alpha/O=Kestrel"},
      {"Directory", nullptr, ERR_MTA_NO_INI_VAR, nullptr},
      {"Domain", nullptr, ERR_MTA_NO_INI_VAR, "KestrelDom"},
      {"ServerName", "CN=/O=Kestrel", ERR_MTA_BAD_ARGUMENTS, "CN=alpha/O=Kestrel"},
  };
  for (const auto& c : cases) {
    Instance in = OpenInstance({{c.name, c.value}});
    // The failing attempt gets its own pointer, so in.g stays null until the second attempt
    // succeeds and CloseInstance has a context to destroy.
    MTAGLOBCTX* g = nullptr;
    QSTATUS s = MTACreateGlobal(MTAProgramModule(), &g);
    // ERR reduces the status to its error code for the comparison. The STS_REPORTED bit is checked
    // apart from it and shows that the message has already gone to the console, as the later
    // search for "MTACTX PKG" confirms.
    EXPECT_EQ(ERR(s), c.status) << c.name;
    EXPECT_NE(s & STS_REPORTED, 0) << c.name;
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(MTAReturnGlobal(NULLTASKCONTEXT), nullptr);
    EXPECT_EQ(MTAGetParentBytes(), 0) << c.name;
    EXPECT_FALSE(QueueExists("MQ$KESTREL")) << c.name;
    EXPECT_NE(ConsoleText(in).find("MTACTX PKG"), std::string::npos) << c.name;
    // Nothing was left that would make the next start look like a second controller.
    EnvSetString(c.name, c.repaired != nullptr ? c.repaired : in.dir.c_str());
    // The retry runs in the same process and instance, with just the one variable corrected, so a
    // queue or a binding left by the failed attempt would show up here.
    EXPECT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR) << c.name;
    CloseInstance(in);
  }
}

TEST(SupervisionGlobalTest, IniValuesAreBoundedIntoTheirFields) {
  // Forty characters are cut to 31, and the start still succeeds with a console message. A value
  // that is too long is therefore treated differently from a missing one, which fails the start.
  const std::string domain(40, 'd');
  Instance in = OpenInstance({{"Domain", domain.c_str()}});
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  EXPECT_EQ(std::string(in.g->mail_domain), domain.substr(0, 31));
  EXPECT_NE(ConsoleText(in).find("Domain is longer than 31 characters"), std::string::npos);
  CloseInstance(in);

  // Each part loses its label up to the equals sign, and parts without a label stay as they are:
  // "CN=a/OU=b/O=c/C=de" becomes "a/b/c/de". An empty part, as in "CN=alpha//O=x", or an empty
  // name is an error.
  const struct {
    const char* canonical;
    QSTATUS status;
    const char* abbrev;
  } names[] = {
      {"CN=alpha/O=Kestrel", NOERROR, "alpha/Kestrel"},
      {"CN=a/OU=b/O=c/C=de", NOERROR, "a/b/c/de"},
      {"alpha/Kestrel", NOERROR, "alpha/Kestrel"},
      {"alpha", NOERROR, "alpha"},
      {"CN=alpha", NOERROR, "alpha"},
      {"CN=alpha//O=x", ERR_MTA_BAD_ARGUMENTS, ""},
      {"", ERR_MTA_BAD_ARGUMENTS, ""},
  };
  for (const auto& n : names) {
    // Starts as "x" so that the failing rows prove the output is emptied on an error and not just
    // left alone.
    char out[256] = "x";
    EXPECT_EQ(MTAAbbreviateName(n.canonical, out, sizeof out), n.status) << n.canonical;
    EXPECT_STREQ(out, n.abbrev) << n.canonical;
  }
  // Six bytes hold five characters and the terminating zero, so "alphabet/Kestrel" is cut to
  // "alpha". The call still returns NOERROR, so a caller cannot tell from the status that the name
  // was shortened.
  char small[6];
  EXPECT_EQ(MTAAbbreviateName("CN=alphabet/O=Kestrel", small, sizeof small), NOERROR);
  EXPECT_STREQ(small, "alpha");
}

TEST(SupervisionGlobalTest, SwitchesAreReadFromQuillonIni) {
  Instance in = OpenInstance();
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  // These switches accept 1, t, true, y and yes, with capitals in some rows. "2" is off, so a
  // number other than 1 does not count as on.
  const struct {
    const char* value;  // "" clears the variable
    u32 on;
  } flags[] = {{"1", 1},   {"True", 1}, {"t", 1},      {"yes", 1}, {"Y", 1},
               {"0", 0},   {"no", 0},   {"false", 0}, {"2", 0},   {"", 0}};
  for (const auto& f : flags) {
    EnvSetString("KESTREL_DAILYHOUSEKEEPING_OFF", f.value);
    EnvSetString("KESTREL_MESSAGETRACKING_OFF", f.value);
    // The same context is read again in each round, so a switch that an earlier row turned on has
    // to be turned off by a later one.
    ASSERT_EQ(MTAGetGlobalConfig(in.g), NOERROR);
    EXPECT_EQ(in.g->daily_hk_off, f.on) << f.value;
    EXPECT_EQ(in.g->msgtracking_off, f.on) << f.value;
  }

  // The loader's switches are stricter than the ones above: "yes", "true" and "2" all leave them
  // off, and "1" turns them on. For the replacement character just the first character counts, so
  // ".x" gives '.', while "x" and an empty value give '_'.
  const struct {
    const char* space;
    const char* dialup;
    const char* helo;
    const char* mime;
    char space_char;
    i32 on;
  } loader[] = {
      {".", "1", "1", "1", '.', 1},
      {".x", "1", "1", "1", '.', 1},
      {"_", "yes", "true", "2", '_', 0},
      {"x", "0", "0", "0", '_', 0},
      {"", "", "", "", '_', 0},
  };
  for (const auto& l : loader) {
    EnvSetString("KESTREL_SPACE_REPL_CHAR", l.space);
    EnvSetString("KESTREL_ENABLE_DIALUP", l.dialup);
    EnvSetString("KESTREL_HELO_DOMAIN_VERIFY", l.helo);
    EnvSetString("KESTREL_MIME_ITEM_CHECK", l.mime);
    // A leftover value that the loader has to overwrite with 0. A loader that skipped the field
    // would leave 77 behind.
    in.g->cfdata.denied_domain_list = 77;
    MTACFGetConfigDataQUILLONINI(&in.g->cfdata);
    EXPECT_EQ(in.g->cfdata.space_repl_char, l.space_char) << l.space;
    EXPECT_EQ(in.g->cfdata.dialup_enabled, l.on) << l.dialup;
    EXPECT_EQ(in.g->cfdata.helo_domain_verify, l.on) << l.helo;
    EXPECT_EQ(in.g->cfdata.mime_item_check, l.on) << l.mime;
    EXPECT_EQ(in.g->cfdata.denied_domain_list, 0);
    EXPECT_EQ(std::string(in.g->cfdata.SMTPWork), in.dir);
  }
  EXPECT_EQ(MTACFGetConfigData(nullptr), ERR_MTA_BAD_ARGUMENTS);
  CloseInstance(in);
}

TEST(SupervisionGlobalTest, ASecondControllerInAnotherProcessIsRefused) {
  Instance in = OpenInstance();
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  // The peer is a separate process and finds this instance's data directory through the
  // environment it inherits. CloseInstance removes the variable again.
  setenv(QUILLON_DATA_VAR, in.dir.c_str(), 1);
  std::string out;
  ASSERT_EQ(RunPeer("ntaskpeer", {"create-global"}, &out), 0);
  // The peer exits with 0 even when the creation is refused and prints the status as a decimal
  // number, so the complete value, with the reported bit, can be compared here.
  EXPECT_EQ(std::stoul(out), static_cast<unsigned long>(ERR_MTA_ALREADY_RUNNING | STS_REPORTED));
  EXPECT_NE(ConsoleText(in).find("\"KESTREL\" already running on this server"), std::string::npos);
  // The running controller is untouched.
  EXPECT_EQ(in.g->controller_ctx, kController);
  EXPECT_EQ(Slot(in.g, kController)->magic_number, MTATASKCONTEXT_MAGIC_NUMBER);
  char text[] = "show";
  // The put shows that the refused process did not remove or close the public queue of the running
  // controller.
  EXPECT_EQ(MQPut(in.g->public_mq, 0, text, 4, 0), NOERROR);

  ASSERT_EQ(MTADestroyGlobal(in.g), NOERROR);
  in.g = nullptr;
  ASSERT_EQ(RunPeer("ntaskpeer", {"create-global"}, &out), 0);
  EXPECT_EQ(std::stoul(out), 0ul);  // the public queue went with the first controller
  CloseInstance(in);
}

// ---- Slots ---------------------------------------------------------------------------------

TEST(SupervisionSlotTest, FullTableRefusesAndFreedSlotsAreReusedLowestFirst) {
  // Eight is the smallest table. The controller takes the first slot, which leaves room for
  // exactly seven children, with ids kController + 1 to kController + 7.
  Instance in = OpenInstance({{"KESTREL_MAX_TASKS", "8"}});
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  const long base = MTAGetParentBytes();
  for (int i = 1; i < 8; ++i) {
    i32 id = 0;
    ASSERT_EQ(MTAInsertChildTask(kController, ("c" + std::to_string(i)).c_str(), &id), NOERROR);
    EXPECT_EQ(id, kController + i);
    MTATASKCONTEXT* s = Slot(in.g, id);
    // A slot that has been inserted but has no started process carries abort_child. The test of a
    // really started child finds it cleared.
    EXPECT_EQ(s->abort_child, 1u);
    EXPECT_EQ(s->parent_ctx, kController);
    EXPECT_EQ(s->module, in.g->module);
  }
  EXPECT_EQ(MTAGetParentBytes(), base + 7 * 794);
  i32 id = 0;
  // The eighth child is refused without side effects: the id that still held 0 becomes
  // NULLTASKCONTEXT, and the byte count stays at seven slots, 7 * 794 = 5558 above the base.
  EXPECT_EQ(MTAInsertChildTask(kController, "c8", &id), ERR_MTA_BAD_ARGUMENTS);
  EXPECT_EQ(id, NULLTASKCONTEXT);
  EXPECT_EQ(MTAGetParentBytes(), base + 7 * 794);

  ASSERT_EQ(MTADestroyCTX(kController + 3), NOERROR);  // no process: nothing to wait for
  EXPECT_EQ(Slot(in.g, kController + 3)->magic_number, 0u);
  EXPECT_EQ(MTAIsValidCTX(kController + 3), FALSE);
  ASSERT_EQ(MTAInsertChildTask(kController, "c8", &id), NOERROR);
  EXPECT_EQ(id, kController + 3);
  EXPECT_EQ(MTAInsertChildTask(kController, std::string(32, 'n').c_str(), &id),
            ERR_MTA_BAD_ARGUMENTS);
  EXPECT_EQ(Children(kController).size(), 7u);
  // The children still in the table go with the global context.
  ASSERT_EQ(MTADestroyGlobal(in.g), NOERROR);
  in.g = nullptr;
  EXPECT_EQ(MTAGetParentBytes(), 0);
  CloseInstance(in);
}

TEST(SupervisionSlotTest, ChildWalkAndAccessors) {
  Instance in = OpenInstance();
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  i32 a = 0, b = 0, c = 0;
  // Builds two levels: a and c belong to the controller and b belongs to a. The controller's walk
  // must give {a, c} and pass over b, although b lies between them in the table.
  ASSERT_EQ(MTAInsertChildTask(kController, "outdispatch", &a), NOERROR);
  ASSERT_EQ(MTAInsertChildTask(a, "outworker1", &b), NOERROR);
  ASSERT_EQ(MTAInsertChildTask(kController, "hkt", &c), NOERROR);
  EXPECT_EQ(Slot(in.g, b)->parent_ctx, a);

  const struct {
    i32 parent;
    std::vector<i32> children;
  } walks[] = {{kController, {a, c}}, {a, {b}}, {b, {}}, {NULLTASKCONTEXT, {}}};
  for (const auto& w : walks) EXPECT_EQ(Children(w.parent), w.children) << w.parent;
  char name[32];
  i32 cookie = NULLTASKCONTEXT;
  ASSERT_TRUE(MTAGetNextChildCTX(kController, name, &cookie));
  EXPECT_STREQ(name, "outdispatch");
  EXPECT_EQ(cookie, a);

  ASSERT_EQ(MTADestroyCTX(b), NOERROR);
  // The default table has 22 slots, so kController + 21 is the last id inside it and kController +
  // 22 is the first one outside. The last one is still invalid because its slot is not in use, as
  // is b after its destruction.
  const struct {
    i32 ctx;
    QBOOL valid;
  } ids[] = {{NULLTASKCONTEXT, FALSE}, {0, FALSE},    {kController - 1, FALSE}, {kController, TRUE},
             {a, TRUE},                {b, FALSE},    {c, TRUE},
             {kController + 22, FALSE}, {kController + 21, FALSE}};
  for (const auto& i : ids) EXPECT_EQ(MTAIsValidCTX(i.ctx), i.valid) << i.ctx;

  MTATASKCONTEXT* s = Slot(in.g, c);
  s->setup.run_mode = MTA_RUN_PROCESS;
  std::snprintf(s->setup.image_name, sizeof s->setup.image_name, "nhkt");
  s->setup.task_type = 14080;
  MTATASKSETUP setup{};
  ASSERT_EQ(MTAGetTaskSetup(c, &setup), NOERROR);
  // All bytes of the setup are compared, so MTAGetTaskSetup has to deliver the complete structure
  // and not just the three fields set above.
  EXPECT_EQ(std::memcmp(&setup, &s->setup, sizeof setup), 0);
  EXPECT_STREQ(setup.image_name, "nhkt");
  MTASetQuitNow(c, 1);
  EXPECT_EQ(s->quit_now, 1u);
  EXPECT_EQ(MTAGetQuitNow(c), 1u);
  EXPECT_EQ(MTAGetChildQueue(c), MQID_NONE);
  CloseInstance(in);
}

TEST(SupervisionSlotTest, MissingDefaultTasksAreFoundInSearchOrder) {
  Instance in = OpenInstance();
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in.g), NOERROR);
  const char* expected[] = {"inxlat", "outxlat", "indispatch", "outdispatch", "hkt"};
  // Each task found missing is inserted before the next search, which moves the search one name
  // further. A slot in the table is enough for a task to count as present; no process is started
  // here.
  for (const char* task : expected) {
    char name[32] = {};
    ASSERT_EQ(MTAFindMissingDefaultTask(name, sizeof name), 0);
    EXPECT_STREQ(name, task);
    i32 id = 0;
    ASSERT_EQ(MTAInsertChildTask(kController, task, &id), NOERROR);
  }
  // When nothing is missing the result is 1 and the caller's buffer keeps its old text.
  char name[32] = "none";
  EXPECT_EQ(MTAFindMissingDefaultTask(name, sizeof name), 1);
  EXPECT_STREQ(name, "none");
  i32 id = 0;
  ASSERT_EQ(MTAFindCTXByName("outxlat", &id), NOERROR);
  ASSERT_EQ(MTADestroyCTX(id), NOERROR);
  // With outxlat removed it is again the first missing name. Four bytes hold "out" and the
  // terminating zero, and the result is still 0, so the shortened name is not reported.
  char small[4];
  EXPECT_EQ(MTAFindMissingDefaultTask(small, sizeof small), 0);
  EXPECT_STREQ(small, "out");
  CloseInstance(in);
}

// ---- Task setup and debugging tools ------------------------------------------------------

TEST(SupervisionSetupTest, FillTaskSetup) {
  const struct {
    u32 mode;
    u32 arg;
    u32 stack;
    const char* name;
    QSTATUS status;
    u32 want_arg;
    u32 want_stack;
    const char* image;
    u32 want_word2;
  } cases[] = {
      {MTA_RUN_PROCESS, 5, 9000, "OutXlat", NOERROR, 0, 0, "noutxlat", 22},
      {MTA_RUN_THREAD, 5, 100, "t", NOERROR, 5, 32535, "", 0},
      {MTA_RUN_THREAD, 5, 32534, "t", NOERROR, 5, 32535, "", 0},
      {MTA_RUN_THREAD, 5, 32535, "t", NOERROR, 5, 32535, "", 0},
      {MTA_RUN_THREAD, 5, 40000, "t", NOERROR, 5, 40000, "", 0},
      {0x40000000, 0, 0, "t", ERR_MTA_BAD_ARGUMENTS, 0, 0, "", 0},
      {MTA_RUN_PROCESS, 0, 0, "", ERR_MTA_BAD_ARGUMENTS, 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    MTATASKSETUP setup;
    // Fills the structure with a pattern, so a field that MTAFillTaskSetup does not set cannot
    // pass as zero or as an empty string.
    std::memset(&setup, 0xAB, sizeof setup);
    ASSERT_EQ(MTAFillTaskSetup(&setup, c.mode, c.arg, c.stack, c.name, 11, 22, 14144), c.status)
        << c.name;
    if (c.status != NOERROR) continue;
    EXPECT_EQ(setup.run_mode, c.mode);
    EXPECT_EQ(setup.thread_arg, c.want_arg);
    EXPECT_EQ(setup.stack_size, c.want_stack);
    EXPECT_STREQ(setup.image_name, c.image);
    EXPECT_STREQ(setup.arguments, "");
    EXPECT_EQ(setup.setup_word1, 11u);
    EXPECT_EQ(setup.setup_word2, c.want_word2);
    EXPECT_EQ(setup.thread_or_process_id, 0u);
    EXPECT_EQ(setup.task_type, 14144);
  }
  MTATASKSETUP setup;
  EXPECT_EQ(MTAFillTaskSetup(&setup, MTA_RUN_PROCESS, 0, 0, std::string(32, 'n').c_str(), 0, 0, 1),
            ERR_MTA_BAD_ARGUMENTS);
}

TEST(SupervisionSetupTest, TaskInListAndDebugTools) {
  // Names match as whole words without regard to case: "HKT" is found in "inxlat, hkt", but "inx"
  // is not found in "inxlat". An empty name, list or separator set finds nothing.
  const struct {
    const char* name;
    const char* separators;
    const char* list;
    QBOOL in;
  } lists[] = {
      {"inxlat", " ,;", "inxlat;hkt", TRUE}, {"hkt", " ,;", "inxlat;hkt", TRUE},
      {"HKT", " ,;", "inxlat, hkt", TRUE},   {"outxlat", " ,;", "inxlat;hkt", FALSE},
      {"inx", " ,;", "inxlat", FALSE},       {"inxlat", " ,;", "", FALSE},
      {"", " ,;", "inxlat", FALSE},          {"inxlat", "", "inxlat", FALSE},
  };
  for (const auto& l : lists) {
    std::string list = l.list;
    EXPECT_EQ(MTATaskInList(l.name, l.separators, list.data()), l.in) << l.name << " " << l.list;
  }
  EXPECT_EQ(MTATaskInList("inxlat", " ,;", nullptr), FALSE);

  // The expectation follows the machine: where valgrind is not installed, the rows that would
  // choose it must give no tool.
  const bool valgrind = access("/usr/bin/valgrind", X_OK) == 0;
  // Three conditions have to hold together: the task is in the list, the tool is one that is
  // allowed, and /usr/bin is in the search path. "sh" would be found there but is refused, and so
  // is a tool given as a path. A trailing slash, as in "/usr/bin/", does not end up doubled in the
  // command.
  const struct {
    const char* task;
    const char* tool;
    const char* tasks;
    const char* path;
    bool chosen;
  } tools[] = {
      {"hkt", "valgrind", "inxlat;hkt", "/bin:/usr/bin", valgrind},
      {"hkt", "VALGRIND", "inxlat;hkt", "/usr/bin/", valgrind},
      {"outxlat", "valgrind", "inxlat;hkt", "/usr/bin", false},
      {"hkt", "valgrind", "inxlat;hkt", "/bin:/opt/bin", false},
      {"hkt", "msdev", "hkt", "/usr/bin", false},
      {"hkt", "/bin/sh", "hkt", "/bin:/usr/bin", false},
      {"hkt", "sh", "hkt", "/bin:/usr/bin", false},
      {"hkt", "valgrind", "", "/usr/bin", false},
  };
  for (const auto& t : tools) {
    // The old entry shows that the command is replaced when a tool is chosen and emptied when it
    // is refused.
    std::vector<std::string> command = {"stale"};
    EXPECT_EQ(MTADebugToolFor(9877, t.task, t.tool, t.tasks, t.path, &command) != FALSE, t.chosen)
        << t.task << " " << t.tool << " " << t.path;
    if (t.chosen) {
      EXPECT_EQ(command, std::vector<std::string>{"/usr/bin/valgrind"});
    } else {
      EXPECT_TRUE(command.empty());
    }
  }
}

// ---- Child processes ---------------------------------------------------------------------

class SupervisionTaskTest : public ::testing::Test {
 protected:
  void Open(const IniLines& ini = {}) {
    in_ = OpenInstance(ini);
    ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in_.g), NOERROR) << ConsoleText(in_);
    // Taken while the controller is the single slot in use. ExpectReclaimed compares with it, so a
    // child slot that was not given back shows as 794 bytes too many.
    base_bytes_ = MTAGetParentBytes();
  }
  // gtest calls this even after a failed ASSERT in the test body, so a child that is still running
  // goes with the global context.
  void TearDown() override { CloseInstance(in_); }
  // Starts the peer in a mode and returns its context (-1 when it did not start).
  i32 Start(const char* mode, QSTATUS want = NOERROR) {
    QSTATUS s = SMTPStartChildTask(kController, kPeer, mode, 14144);
    // The console text is fetched just when the comparison fails. After a successful start the
    // lines stay in the queue, and a test can still search them.
    EXPECT_EQ(ERR(s), want) << mode << "\n" << ConsoleText(in_);
    return PeerCtx();
  }
  // The slot is free, the process reaped, its queue and liveness variable gone.
  void ExpectReclaimed(pid_t pid, const std::string& queue) {
    EXPECT_EQ(PeerCtx(), NULLTASKCONTEXT);
    EXPECT_TRUE(Children(kController).empty());
    EXPECT_EQ(MTAGetParentBytes(), base_bytes_);
    EXPECT_TRUE(ProcessGone(pid)) << pid;
    // A test that did not note the queue name passes an empty string and skips this check.
    if (!queue.empty()) {
      EXPECT_FALSE(QueueExists(queue.c_str())) << queue;
    }
    char value[16];
    EXPECT_FALSE(EnvGetString("KESTRELtaskpeer", value, sizeof value)) << value;
    std::vector<std::pair<std::string, std::string>> lines;
    StatusLineList(&lines);
    for (const auto& [name, text] : lines) EXPECT_NE(name, "KESTREL taskpeer") << text;
  }
  Instance in_;
  long base_bytes_ = 0;
};

TEST_F(SupervisionTaskTest, StartedChildSignalsStartupAndHaltFreesEverything) {
  Open();
  i32 ctx = Start("normal");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  MTATASKCONTEXT* s = Slot(in_.g, ctx);
  // SMTPStartChildTask returns after the child's STARTUP has been received, so the flags can be
  // checked at once without polling.
  EXPECT_EQ(s->startup, 1u);
  EXPECT_EQ(s->abort_child, 0u);
  EXPECT_EQ(s->shutdown, 0u);
  EXPECT_EQ(s->debugged, 0u);
  EXPECT_EQ(s->parent_ctx, kController);
  EXPECT_EQ(s->setup.run_mode, MTA_RUN_PROCESS);
  EXPECT_EQ(s->setup.task_type, 14144);
  EXPECT_STREQ(s->setup.image_name, "ntaskpeer");
  EXPECT_STREQ(s->setup.arguments, "normal");
  const pid_t pid = MTAGetChildPid(ctx);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(static_cast<pid_t>(s->setup.thread_or_process_id), pid);
  EXPECT_NE(MTAGetChildQueue(ctx), MQID_NONE);
  EXPECT_TRUE(MTAIsChildAlive(ctx));
  EXPECT_FALSE(MTAChildStopped(ctx));
  EXPECT_EQ(MTAGetParentBytes(), base_bytes_ + 794);
  const std::string queue = s->mq_name;
  EXPECT_EQ(queue.rfind("taskpeer", 0), 0u);

  // A task runs once: a second start is a success that starts nothing.
  EXPECT_EQ(SMTPStartChildTask(kController, kPeer, "normal", 14144), NOERROR);
  EXPECT_EQ(Children(kController), std::vector<i32>{ctx});
  MTATASKSETUP setup;
  MTAFillTaskSetup(&setup, MTA_RUN_PROCESS, 0, 0, kPeer, 0, 0, 14144);
  i32 other = 0;
  // The lower-level call reports the duplicate that SMTPStartChildTask turns into a success. It
  // compares names without regard to case, and it sets the caller's id from 0 to NULLTASKCONTEXT
  // when it refuses.
  EXPECT_EQ(MTACreateChildTask(kController, &other, "TASKPEER", "", &setup),
            ERR_MTA_DUPLICATE_TASK);
  EXPECT_EQ(other, NULLTASKCONTEXT);

  i32 id = ctx;
  // The id is input and output: it names the child to halt and is NULLTASKCONTEXT afterwards, so
  // the caller is not left with the number of a free slot.
  ASSERT_EQ(MTAHaltChildTask(kController, &id, kPeer), NOERROR);
  EXPECT_EQ(id, NULLTASKCONTEXT);
  EXPECT_EQ(Slot(in_.g, ctx)->magic_number, 0u);
  ExpectReclaimed(pid, queue);
  i32 none = NULLTASKCONTEXT;
  EXPECT_EQ(MTAHaltChildTask(kController, &none, kPeer), ERR_MTA_BAD_TASKNAME);
  EXPECT_EQ(MTADestroyChildTask(kController, nullptr, kPeer), ERR_MTA_BAD_TASKNAME);
  // The controller's own name is refused although it is in the table and is its own parent. The
  // check after it confirms that its slot is still valid.
  EXPECT_EQ(MTAHaltChildTask(kController, nullptr, "kestrel"), ERR_MTA_BAD_TASKNAME);
  EXPECT_EQ(MTAIsValidCTX(kController), TRUE);
}

TEST_F(SupervisionTaskTest, QuitIsAnsweredAndTheStoppedChildIsDestroyed) {
  Open();
  i32 ctx = Start("normal");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  const pid_t pid = MTAGetChildPid(ctx);
  const std::string queue = Slot(in_.g, ctx)->mq_name;
  // Sends the quit command by hand instead of calling MTAHaltChildTask, so that the child's answer
  // can be read here from the controller's own queue.
  ASSERT_EQ(MTAPutMsg(kController, MTAGetChildQueue(ctx), QCMD_QUIT, 0, nullptr), NOERROR);
  i32 sender = 0;
  u32 command = 0;
  char buf[8];
  u16 size = 0;
  ASSERT_EQ(MTAMultiWait(10000, MTAGetOwnMQ(kController), &sender, nullptr, &command, sizeof buf,
                         buf, &size),
            NOERROR);
  EXPECT_EQ(sender, ctx);
  EXPECT_EQ(command, QCMD_QUITTING & QCMD_MASK);
  // The answer says that the child is quitting, not that it has finished, so the test polls for up
  // to 10 seconds before it calls MTADestroyChildTask, the step for a child that has already been
  // told to stop.
  EXPECT_TRUE(Eventually([&] { return MTAChildStopped(ctx) != FALSE; }, 10000));
  i32 id = ctx;
  ASSERT_EQ(MTADestroyChildTask(kController, &id, nullptr), NOERROR);
  EXPECT_EQ(id, NULLTASKCONTEXT);
  ExpectReclaimed(pid, queue);
}

TEST_F(SupervisionTaskTest, ADeadChildIsReclaimedAtOnce) {
  const struct {
    const char* mode;
    bool kill_it;
    bool dead_before_halt;
  } ways[] = {
      {"crash", false, true},           // dies right after STARTUP
      {"normal", true, true},           // killed from outside
      {"crash-on-quit", false, false},  // dies while the parent waits for its SHUTDOWN
  };
  for (const auto& w : ways) {
    const char* way = w.mode;
    Open();
    i32 ctx = Start(w.mode);
    ASSERT_NE(ctx, NULLTASKCONTEXT) << way;
    const pid_t pid = MTAGetChildPid(ctx);
    const std::string queue = Slot(in_.g, ctx)->mq_name;
    if (w.kill_it) kill(pid, SIGKILL);
    if (w.dead_before_halt) {
      // A signal or a crash takes effect some time later, so the test waits until the death can be
      // seen. The crash-on-quit child skips this, since it lives until the halt tells it to quit.
      ASSERT_TRUE(Eventually([&] { return MTAIsChildAlive(ctx) == FALSE; }, 10000)) << way;
      EXPECT_TRUE(MTAChildStopped(ctx));
    }
    auto start = Clock::now();
    // With no id given, the child has to be found by its name, which must work for a child whose
    // process is already dead too.
    i32 id = NULLTASKCONTEXT;
    ASSERT_EQ(MTAHaltChildTask(kController, &id, kPeer), NOERROR) << way;
    EXPECT_LT(SecondsSince(start), 5) << way;  // no wait for a SHUTDOWN that cannot come
    ExpectReclaimed(pid, queue);
    CloseInstance(in_);
  }
}

TEST_F(SupervisionTaskTest, AChildWithoutStartupIsAFailedStartAndIsEnded) {
  const char* modes[] = {"never-startup", "fail-startup"};
  for (const char* mode : modes) {
    Open();
    // Starts from the defaults and changes one limit, so the other waits keep their normal length.
    // A child that never signals startup then costs 1.5 seconds.
    MTAWAITLIMITS limits = MTA_DEFAULT_WAIT_LIMITS;
    limits.startup_ms = 1500;
    MTASetWaitLimits(&limits);
    QSTATUS s = SMTPStartChildTask(kController, kPeer, mode, 14144);
    EXPECT_EQ(ERR(s), ERR_MTA_TASK_NOT_STARTED) << mode;
    EXPECT_NE(s & STS_REPORTED, 0) << mode;
    EXPECT_NE(ConsoleText(in_).find("Child task taskpeer failed to start"), std::string::npos)
        << mode;
    EXPECT_EQ(PeerCtx(), NULLTASKCONTEXT) << mode;
    EXPECT_EQ(MTAGetParentBytes(), base_bytes_) << mode;
    // Every process this test started has been ended and reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << mode;
    EXPECT_EQ(errno, ECHILD) << mode;
    CloseInstance(in_);
  }
}

TEST_F(SupervisionTaskTest, AChildIgnoringQuitIsEndedByHalt) {
  Open();
  MTAWAITLIMITS limits = MTA_DEFAULT_WAIT_LIMITS;
  // The console message takes its number from here: 2000 ms appears as "within 2 seconds".
  // Together with the 1000 ms of kill_ms this stays far below the 20 seconds allowed for the halt.
  limits.stop_ms = 2000;
  limits.kill_ms = 1000;
  MTASetWaitLimits(&limits);
  i32 ctx = Start("ignore-quit");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  const pid_t pid = MTAGetChildPid(ctx);
  const std::string queue = Slot(in_.g, ctx)->mq_name;
  // Discards the lines of the start, so the message searched for below has to come from the halt.
  ConsoleText(in_);
  auto start = Clock::now();
  i32 id = ctx;
  ASSERT_EQ(MTAHaltChildTask(kController, &id, nullptr), NOERROR);
  EXPECT_LT(SecondsSince(start), 20);
  EXPECT_NE(ConsoleText(in_).find("Child task taskpeer did not stop within 2 seconds; its process "
                                  "was ended"),
            std::string::npos);
  ExpectReclaimed(pid, queue);
}

TEST_F(SupervisionTaskTest, DestroyWaitsUntilTheLivenessVariableIsEmpty) {
  Open();
  // Less time to leave after the wait than the child holds its variable: a parent that did
  // not wait for the variable would end the child before it is done.
  MTAWAITLIMITS limits = MTA_DEFAULT_WAIT_LIMITS;
  limits.kill_ms = 500;
  MTASetWaitLimits(&limits);
  i32 ctx = Start("linger");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  const pid_t pid = MTAGetChildPid(ctx);
  i32 id = ctx;
  ASSERT_EQ(MTAHaltChildTask(kController, &id, nullptr), NOERROR);
  char done[4];
  // The presence of this variable shows that the child got to the end of its lingering before its
  // process went away.
  EXPECT_TRUE(EnvGetString("KESTRELtaskpeer_DONE", done, sizeof done));
  ExpectReclaimed(pid, "");
}

TEST_F(SupervisionTaskTest, StartsAreRefusedWhileTheParentStops) {
  Open();
  MTASetQuitNow(kController, 1);
  // While the parent is stopping, the outer call treats the refused start as a success, whereas
  // MTACreateChildTask reports ERR_NULL_QUEUE for the same situation. Neither leaves a slot
  // behind.
  EXPECT_EQ(SMTPStartChildTask(kController, kPeer, "normal", 14144), NOERROR);
  MTATASKSETUP setup;
  MTAFillTaskSetup(&setup, MTA_RUN_PROCESS, 0, 0, kPeer, 0, 0, 14144);
  i32 child = 0;
  EXPECT_EQ(MTACreateChildTask(kController, &child, kPeer, "normal", &setup), ERR_NULL_QUEUE);
  EXPECT_EQ(child, NULLTASKCONTEXT);
  EXPECT_EQ(PeerCtx(), NULLTASKCONTEXT);
  MTASetQuitNow(kController, 0);
}

TEST_F(SupervisionTaskTest, AProgramThatCannotBeStartedIsReported) {
  Open();
  QSTATUS s = SMTPStartChildTask(kController, "nosuchtask", "", 0);
  EXPECT_EQ(ERR(s), ERR_MTA_CREATE_PROCESS);
  EXPECT_NE(s & STS_REPORTED, 0);
  // The image name is "n" plus the task name, which explains the doubled letter in "nnosuchtask".
  // The slot taken for the attempt is given back, so the byte count returns to the base.
  EXPECT_NE(ConsoleText(in_).find("OS cannot create process: nnosuchtask"), std::string::npos);
  i32 ctx = 0;
  EXPECT_EQ(MTAFindCTXByName("nosuchtask", &ctx), ERR_MTA_BAD_TASKNAME);
  EXPECT_EQ(MTAGetParentBytes(), base_bytes_);
}

TEST_F(SupervisionTaskTest, DestroyingTheGlobalContextEndsRemainingChildren) {
  Open();
  i32 ctx = Start("normal");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  const pid_t pid = MTAGetChildPid(ctx);
  // No halt comes first: destroying the context has to end and reap the running child itself. The
  // byte count then falls to 0 and not to the base, because the controller's slot goes too.
  ASSERT_EQ(MTADestroyGlobal(in_.g), NOERROR);
  in_.g = nullptr;
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(MTAGetParentBytes(), 0);
}

TEST_F(SupervisionTaskTest, ADebugToolThatIsNotAllowedIsNotUsed) {
  Open({{"KESTREL_DEBUG_TOOL", "/bin/sh"}, {"KESTREL_DEBUG_TASKS", "inxlat,taskpeer"}});
  i32 ctx = Start("normal");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  // A refused tool does not prevent the start: the task runs without it, and the console names the
  // tool that was turned down.
  EXPECT_EQ(Slot(in_.g, ctx)->debugged, 0u);
  EXPECT_NE(ConsoleText(in_).find("Debugging tool /bin/sh is not allowed or not found"),
            std::string::npos);
  i32 id = ctx;
  EXPECT_EQ(MTAHaltChildTask(kController, &id, nullptr), NOERROR);
}

TEST_F(SupervisionTaskTest, AListedTaskRunsUnderValgrind) {
  if (access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/valgrind";
  const char* path = getenv("PATH");
  // Copied into a string, because the pointer from getenv may no longer be good after the setenv
  // that follows.
  const std::string saved = path != nullptr ? path : "";
  // Set before the start, so that the tool search finds /usr/bin whatever path the test was
  // started with.
  setenv("PATH", "/usr/bin:/bin", 1);
  Open({{"KESTREL_DEBUG_TOOL", "Valgrind"}, {"KESTREL_DEBUG_TASKS", "inxlat;taskpeer"}});
  i32 ctx = Start("normal");
  ASSERT_NE(ctx, NULLTASKCONTEXT);
  EXPECT_EQ(Slot(in_.g, ctx)->debugged, 1u);
  const pid_t pid = MTAGetChildPid(ctx);
  std::ifstream comm("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline;
  // The arguments in this file are separated by zero bytes, so reading up to the first one gives
  // the program name alone. It must name valgrind and not ntaskpeer.
  std::getline(comm, cmdline, '\0');
  EXPECT_NE(cmdline.find("valgrind"), std::string::npos) << cmdline;
  i32 id = ctx;
  EXPECT_EQ(MTAHaltChildTask(kController, &id, nullptr), NOERROR);
  EXPECT_TRUE(ProcessGone(pid));
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
