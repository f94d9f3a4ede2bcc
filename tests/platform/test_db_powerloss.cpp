// Power loss under a stream of safe-stores. The file layer records every write, truncate, sync
// and delete that reaches the database's files; the test then builds the files as a machine
// that lost power at a point of that record would have left them: what a sync of the file
// covered is there, what was written since its last sync is lost, or written only in part and
// torn at a sector. Every such state must open, pass the integrity check, and hold every note
// whose store had returned (whose "250" had been sent) before the power went.
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/db/sql.h"
#include "platform/db/wal_vfs.h"
#include "tests/platform/test_db_fixture.h"

namespace {

namespace fs = std::filesystem;
using qdb::WalTraceKind;

struct Op {
  WalTraceKind kind;
  std::string file;  // the base name
  std::int64_t offset = 0;
  std::string data;
};

void record(void* arg, WalTraceKind kind, const char* path, std::int64_t offset, const void* data,
            int length) {
  auto* ops = static_cast<std::vector<Op>*>(arg);
  Op op{kind, fs::path(path).filename().string(), offset, {}};
  if (data != nullptr) op.data.assign(static_cast<const char*>(data), length);
  ops->push_back(std::move(op));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void apply_op(std::string& image, const Op& op) {
  if (op.kind == WalTraceKind::Truncate) {
    image.resize(static_cast<std::size_t>(op.offset));
    return;
  }
  const auto end = static_cast<std::size_t>(op.offset) + op.data.size();
  if (image.size() < end) image.resize(end);
  image.replace(static_cast<std::size_t>(op.offset), op.data.size(), op.data);
}

// How the writes since a file's last sync come out at the power loss.
enum class Loss { Dropped, TornHalf };

// The files as they are after a power loss just after op `cut` (exclusive): a file holds what
// its syncs covered; of the later writes none, or the first half of them whole and the next
// one torn at a 512-byte sector. A delete takes the file at once.
std::map<std::string, std::string> after_power_loss(const std::map<std::string, std::string>& base,
                                                    const std::vector<Op>& ops, std::size_t cut,
                                                    Loss loss) {
  std::map<std::string, std::string> durable = base;
  std::map<std::string, std::vector<const Op*>> pending;
  for (std::size_t i = 0; i < cut; ++i) {
    const Op& op = ops[i];
    if (op.kind == WalTraceKind::Delete) {
      durable.erase(op.file);
      pending.erase(op.file);
    } else if (op.kind == WalTraceKind::Sync) {
      for (const Op* w : pending[op.file]) apply_op(durable[op.file], *w);
      pending[op.file].clear();
    } else {
      pending[op.file].push_back(&op);
    }
  }
  if (loss == Loss::TornHalf) {
    for (auto& [file, writes] : pending) {
      const std::size_t whole = writes.size() / 2;
      for (std::size_t k = 0; k < whole; ++k) apply_op(durable[file], *writes[k]);
      if (whole < writes.size() && writes[whole]->kind == WalTraceKind::Write) {
        Op torn = *writes[whole];
        torn.data.resize(std::min<std::size_t>(torn.data.size(), 512));
        apply_op(durable[file], torn);
      }
    }
  }
  return durable;
}

class DbPowerLossTest : public DbTest {
 protected:
  // Checkpoints every 400 KB, so that the short stream below runs through several.
  void SetUp() override {
    qdb::ConnSetCheckpointBytes(400 << 10);
    DbTest::SetUp();
  }
  void TearDown() override {
    DbTest::TearDown();
    qdb::ConnSetCheckpointBytes(0);
  }
};

TEST_F(DbPowerLossTest, EveryStoreThatReturnedSurvivesAPowerLossAtAnyPoint) {
  // (Every fourth store is relaxed and followed by QDBDbSync.)
  const std::string name = "main.qdb";
  ASSERT_EQ(QDBDbClose(db_), NOERROR);
  db_ = 0;
  QDBTerm();
  std::map<std::string, std::string> base;
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string file = e.path().filename().string();
    if (file.rfind(name, 0) == 0 && file.find("-shm") == std::string::npos &&
        file.find("-lck") == std::string::npos) {
      base[file] = read_file(e.path().string());
    }
  }

  // The stream: notes of 1 to 40 KB, enough for several checkpoints and a WAL started again;
  // KESTREL_POWERLOSS_NOTES sets a longer one for a run by hand.
  const char* long_run = std::getenv("KESTREL_POWERLOSS_NOTES");
  const int count = long_run != nullptr && std::atoi(long_run) > 0 ? std::atoi(long_run) : 48;
  std::vector<Op> ops;
  std::vector<std::pair<QDBNoteId, std::size_t>> acked;  // note, ops recorded at its return
  std::vector<std::string> bodies;
  qdb::WalTraceSet(record, &ops);
  ASSERT_EQ(QDBDbOpen(Path(name).c_str(), &db_), NOERROR);
  std::mt19937 rng(7);
  for (int i = 0; i < count; ++i) {
    const std::string body(1024 + rng() % (40 * 1024), static_cast<char>('a' + i % 26));
    QDBNote note = NewNote();
    SetText(note, "Subject", "note " + std::to_string(i));
    ASSERT_EQ(QDBItemSetText(note, "Body", body.data(), static_cast<u32>(body.size())), NOERROR);
    QDBNoteId id = 0;
    if (i % 4 == 3) {
      // A relaxed store is acknowledged by the sync after it.
      ASSERT_EQ(QDBNoteUpdate(note, QDB_STORE_RELAXED), NOERROR);
      QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
      QDBNoteClose(note);
      ASSERT_EQ(QDBDbSync(db_), NOERROR);
    } else {
      id = StoreAndClose(note);
    }
    ASSERT_NE(id, 0u);
    acked.emplace_back(id, ops.size());
    bodies.push_back(body);
  }
  ASSERT_EQ(QDBDbClose(db_), NOERROR);
  db_ = 0;
  QDBTerm();
  qdb::WalTraceSet(nullptr, nullptr);
  std::size_t syncs = 0;
  for (const Op& op : ops) syncs += op.kind == WalTraceKind::Sync ? 1 : 0;
  ASSERT_GT(syncs, static_cast<std::size_t>(count)) << "every store syncs";

  // Power goes just before each sync and just after it, and at points in between.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind == WalTraceKind::Sync) {
      cuts.push_back(i);
      cuts.push_back(i + 1);
    } else if (rng() % 16 == 0) {
      cuts.push_back(i);
    }
  }
  cuts.push_back(ops.size());
  const std::string replay = Path("replay");
  for (std::size_t cut : cuts) {
    for (Loss loss : {Loss::Dropped, Loss::TornHalf}) {
      SCOPED_TRACE("power lost before op " + std::to_string(cut) + " of " +
                   std::to_string(ops.size()) + (loss == Loss::TornHalf ? ", torn" : ""));
      fs::remove_all(replay);
      fs::create_directories(replay);
      for (const auto& [file, image] : after_power_loss(base, ops, cut, loss)) {
        std::ofstream(replay + "/" + file, std::ios::binary) << image;
      }
      const std::string path = replay + "/" + name;
      QDBDatabase db = 0;
      ASSERT_EQ(QDBDbOpen(path.c_str(), &db), NOERROR);
      for (std::size_t n = 0; n < acked.size() && acked[n].second <= cut; ++n) {
        QDBNote note = 0;
        ASSERT_EQ(QDBNoteOpen(db, acked[n].first, 0, &note), NOERROR) << "note " << n;
        std::string body(bodies[n].size() + 1, 0);
        u32 len = 0;
        ASSERT_EQ(QDBItemGetText(note, "Body", body.data(), static_cast<u32>(body.size()), &len),
                  NOERROR);
        body.resize(len);
        EXPECT_EQ(body, bodies[n]) << "note " << n;
        QDBNoteClose(note);
      }
      ASSERT_EQ(QDBDbClose(db), NOERROR);
      QDBTerm();
      ASSERT_EQ(DbIntegrity(path), "ok");
    }
  }
}

}  // namespace
