/*
 * Builds and tears down a controller instance inside the test process, and gives tests the means
 * to drive and watch it. Opening writes quillon.ini, creates the arena, directory and console
 * queue, then lets the controller's own start-up fill the global context; closing undoes this and
 * removes the data directory. Tests post texts on the public queue and drain the queues without
 * waiting, so each read returns what has arrived since the last one. Fake children are slots with
 * a real queue but no process behind them.
 */
#include "tests/addin/addin_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "mta/runtime/mtacf.h"
#include "mta/addin/addin_state.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/console/console.h"
#include "platform/db/db.h"
#include "platform/view/view.h"
#include "platform/db/db.h"
#include "platform/view/view.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"
#include "tests/helpers/directory.h"
#include "tests/helpers/peer.h"

void WriteAddinIni(const std::string& dir, const AddinIni& ini) {
  AddinIni lines = {
      {"Directory", dir}, {"ServerName", "CN=alpha/O=Kestrel"}, {"Domain", "KestrelDom"}};
  // A caller's entry replaces the default of the same name, so no name is written twice; the map
  // also puts the lines in name order.
  for (const auto& [name, value] : ini) lines[name] = value;
  std::ofstream out(dir + "/quillon.ini");
  out << "[Quillon]\n";
  for (const auto& [name, value] : lines) out << name << "=" << value << "\n";
}

void OpenAddinInstance(AddinInstance* in, const AddinIni& ini) {
  MTAAddinResetState();
  in->dir = MakeTempDir("addin");
  ASSERT_FALSE(in->dir.empty());
  WriteAddinIni(in->dir, ini);
  ASSERT_EQ(ArenaCreate(in->dir.c_str(), 16), NOERROR);
  ASSERT_EQ(QuillonInitProcess(in->dir.c_str()), NOERROR);
  ASSERT_TRUE(WriteTestDirectory(in->dir, "CN=alpha/O=Kestrel", "KestrelDom"));
  // The console queue has to be open before MTACreateGlobal, because a failure there is reported
  // with the text read from it.
  ASSERT_EQ(MQCreate(CONSOLE_QUEUE_NAME, 4000, 0), NOERROR);
  ASSERT_EQ(MQOpen(CONSOLE_QUEUE_NAME, MQ_OPEN_OPTIONS, &in->console), NOERROR);
  ASSERT_EQ(MTACreateGlobal(MTAProgramModule(), &in->g), NOERROR) << TakeConsole(*in);
  in->ctx = in->g->controller_ctx;
  // Everything the controller logs, at every level.
  in->g->cfdata.SMTPLogLevel = 3;
  // Drops the start-up lines so that a test's first TakeConsole holds only what the test caused.
  TakeConsole(*in);
}

void CloseAddinInstance(AddinInstance* in) {
  // The pointer is null when opening stopped at an earlier ASSERT; the rest of the teardown still
  // runs. The configuration lies inside the global context, so it is cleaned up before that
  // context is destroyed.
  if (in->g != nullptr) {
    MTACFCleanup(&in->g->cfdata);
    EXPECT_EQ(MTADestroyGlobal(in->g), NOERROR);
  }
  ConsoleClose();
  MTAParentResetProcess();
  MTACFTerm();
  SMLSReset();
  MTAUnbindGlobal();
  StatusLineResetProcess();
  LogResetProcess();
  VIEWTerm();
  QDBTerm();
  ArenaDestroy();
  QuillonTermProcess();
  unsetenv(QUILLON_DATA_VAR);
  MTAAddinResetState();
  RemoveTree(in->dir);
  *in = AddinInstance{};
}

std::string TakeConsole(AddinInstance& in) {
  std::string all;
  char buf[CONSOLE_MAX_TEXT];
  u16 len = 0;
  // Any result but NOERROR ends the loop, an empty queue included, as MQ_NO_WAIT keeps the read
  // from blocking.
  while (MQGet(in.console, buf, sizeof buf, MQ_NO_WAIT, 0, &len) == NOERROR) {
    all.append(buf, len);
    all += '\n';
  }
  return all;
}

std::vector<std::string> TakePublic(AddinInstance& in) {
  std::vector<std::string> texts;
  char buf[256];
  u16 len = 0;
  while (MQGet(in.g->public_mq, buf, sizeof buf, MQ_NO_WAIT, 0, &len) == NOERROR) {
    texts.emplace_back(buf, len);
  }
  return texts;
}

void PostPublic(AddinInstance& in, const std::string& text) {
  ASSERT_EQ(MQPut(in.g->public_mq, 0, text.data(), static_cast<u16>(text.size()), 0), NOERROR);
}

i32 InsertFakeChild(AddinInstance& in, const char* name) {
  i32 id = NULLTASKCONTEXT;
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(MTAInsertChildTask(in.ctx, name, &id), NOERROR);
  return id;
}

MQID GiveFakeQueue(i32 ctx, const char* queue_name) {
  EXPECT_EQ(MQCreate(queue_name, 1000, 0), NOERROR);
  MQID own = MQID_NONE;
  MQID parents = MQID_NONE;
  EXPECT_EQ(MQOpen(queue_name, MQ_OPEN_OPTIONS, &own), NOERROR);
  // Two handles on one queue: what the controller puts through child_mq can be read by the test
  // through the returned handle.
  EXPECT_EQ(MQOpen(queue_name, MQ_OPEN_OPTIONS, &parents), NOERROR);
  MTATASKCONTEXT* p = MTAGetCTXPtr(ctx);
  std::snprintf(p->mq_name, sizeof p->mq_name, "%s", queue_name);
  p->own_mq = own;
  p->child_mq = parents;
  return own;
}

std::vector<RawMsg> TakeRaw(MQID queue) {
  std::vector<RawMsg> msgs;
  MTAIPCMSG msg{};
  u16 len = 0;
  while (MQGet(queue, &msg, sizeof msg, MQ_NO_WAIT, 0, &len) == NOERROR) {
    msgs.push_back({msg.sender, msg.command});
  }
  return msgs;
}

void MakeDatabase(AddinInstance& in, const char* file, const char* title) {
  const std::string path = in.dir + "/" + file;
  ASSERT_EQ(QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  QDBDatabase db = QDB_NONE;
  ASSERT_EQ(QDBDbOpen(path.c_str(), &db), NOERROR);
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoModify(info, QDB_INFO_TITLE, title);
  EXPECT_EQ(QDBDbInfoSet(db, info), NOERROR);
  // The handle must not stay open, or a later compaction would find the database busy.
  QDBDbClose(db);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}
