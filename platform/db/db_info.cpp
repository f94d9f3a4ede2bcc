// Database information text, build number, class, modified times and replication settings.
#include <cstring>

#include "platform/db/db_internal.h"

using namespace qdb;

// The caller's buffer must hold QDB_INFO_SIZE bytes. It is emptied first, so a failure leaves an
// empty string; a database with no info value gives the same with NOERROR, as MetaGetBlob treats a
// missing key as empty.
QSTATUS QDBDbInfoGet(QDBDatabase h, char* retinfo) {
  if (retinfo == nullptr) return Fail(ERR_BAD_ARGUMENT, "info", "no buffer");
  retinfo[0] = 0;
  return WithDb(h, "info", [&](Database& db) {
    std::string info;
    QSTATUS st = ReadTxn(db.conn, "info", [&] { return MetaGetBlob(db.conn, "info", &info); });
    if (st == NOERROR) CopyBounded(info, retinfo, QDB_INFO_SIZE);
    return st;
  });
}

QSTATUS QDBDbInfoSet(QDBDatabase h, const char* info) {
  if (info == nullptr) return Fail(ERR_BAD_ARGUMENT, "info", "no text");
  // Stopping one byte short of QDB_INFO_SIZE leaves room for the terminator when QDBDbInfoGet
  // copies the text back; longer text is cut without an error.
  std::string_view text(info, strnlen(info, QDB_INFO_SIZE - 1));
  return WithDb(h, "info", [&](Database& db) {
    return WriteTxn(db.conn, "info", [&] {
      QSTATUS st = MetaSetBlob(db.conn, "info", text);
      // New text counts as a design change, so both modified times move in the same transaction.
      return st != NOERROR ? st : BumpModified(db.conn, true, nullptr);
    });
  });
}

QSTATUS QDBDbKeepObjectsInside(QDBDatabase h) {
  return WithDb(h, "keep objects inside", [](Database& db) {
    // Kept in this handle's memory alone: another handle of the file, or a later open, starts with
    // false.
    db.objects_inside = true;
    return NOERROR;
  });
}

// Copies one line of the info text, counted from 0. With the lines A, B and C, part 1 skips A and
// its newline and copies up to the next, giving B; part 3 runs out of newlines and leaves the
// result empty.
void QDBDbInfoParse(const char* info, u16 what, char* retpart, u16 bufsize) {
  if (retpart == nullptr || bufsize == 0) return;
  retpart[0] = 0;
  if (info == nullptr) return;
  std::string_view rest(info);
  for (u16 part = 0; part < what; ++part) {
    std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return;
    rest.remove_prefix(nl + 1);
  }
  CopyBounded(rest.substr(0, rest.find('\n')), retpart, bufsize);
}

namespace {

void modify_info(char* info, u16 what, const char* text) {
  std::string parts[QDB_INFO_PARTS];
  for (u16 i = 0; i < QDB_INFO_PARTS; ++i) {
    char part[QDB_INFO_PART_MAX + 1];
    QDBDbInfoParse(info, i, part, sizeof part);
    parts[i] = part;
  }
  std::string value;
  // Line breaks are dropped because one inside a part would split it and shift the parts after it;
  // the limit counts only the characters kept.
  for (const char* p = text == nullptr ? "" : text; *p != 0 && value.size() < QDB_INFO_PART_MAX;
       ++p) {
    if (*p != '\n' && *p != '\r') value += *p;
  }
  parts[what] = value;
  // Trailing empty parts are left out.
  u16 last = 0;
  // An empty part before the last filled one keeps its newline, so later parts keep their numbers:
  // clearing part 0 of A and B gives an empty line, then B, while clearing part 1 gives just A.
  for (u16 i = 0; i < QDB_INFO_PARTS; ++i) {
    if (!parts[i].empty()) last = i;
  }
  std::string joined;
  for (u16 i = 0; i <= last; ++i) {
    if (i > 0) joined += '\n';
    joined += parts[i];
  }
  CopyBounded(joined, info, QDB_INFO_SIZE);
}

}  // namespace

void QDBDbInfoModify(char* info, u16 what, const char* text) {
  if (info == nullptr || what >= QDB_INFO_PARTS) return;
  Guard("info", [&] {
    modify_info(info, what, text);  // out of memory leaves the text as it was
    return NOERROR;
  });
}

QSTATUS QDBDbGetBuildVersion(QDBDatabase h, u16* retbuild) {
  if (retbuild == nullptr) return Fail(ERR_BAD_ARGUMENT, "build", "no result pointer");
  return WithDb(h, "build", [&](Database& db) {
    std::int64_t build = 0;
    // Unlike the info text, a missing build value is an error (ERR_DB_FORMAT), and the caller's
    // result is then left untouched.
    QSTATUS st = ReadTxn(db.conn, "build", [&] { return MetaGetInt(db.conn, "build", &build); });
    if (st == NOERROR) *retbuild = static_cast<u16>(build);
    return st;
  });
}

QSTATUS QDBDbGetClass(QDBDatabase h, u16* retclass) {
  if (retclass == nullptr) return Fail(ERR_BAD_ARGUMENT, "class", "no result pointer");
  return WithDb(h, "class", [&](Database& db) {
    std::int64_t cls = 0;
    QSTATUS st = ReadTxn(db.conn, "class", [&] { return MetaGetInt(db.conn, "class", &cls); });
    if (st == NOERROR) *retclass = static_cast<u16>(cls);
    return st;
  });
}

QSTATUS QDBDbModifiedTime(QDBDatabase h, TIMEDATE* retdata, TIMEDATE* retdesign) {
  return WithDb(h, "modified", [&](Database& db) {
    std::int64_t data = 0;
    std::int64_t design = 0;
    // One read transaction covers both values, so a writer cannot come between them. Results are
    // written only after both reads succeed, and either pointer may be null.
    QSTATUS st = ReadTxn(db.conn, "modified", [&] {
      QSTATUS s = MetaGetInt(db.conn, "modified", &data);
      return s != NOERROR ? s : MetaGetInt(db.conn, "design_modified", &design);
    });
    if (st != NOERROR) return st;
    if (retdata != nullptr) *retdata = UnpackTime(data);
    if (retdesign != nullptr) *retdesign = UnpackTime(design);
    return NOERROR;
  });
}

QSTATUS QDBDbReplicationGet(QDBDatabase h, QDBReplication* retinfo) {
  if (retinfo == nullptr) return Fail(ERR_BAD_ARGUMENT, "replinfo", "no result pointer");
  return WithDb(h, "replinfo", [&](Database& db) {
    std::string blob;
    QSTATUS st =
        ReadTxn(db.conn, "replinfo", [&] { return MetaGetBlob(db.conn, "replinfo", &blob); });
    if (st != NOERROR) return st;
    *retinfo = QDBReplication{};
    // A blob shorter than the struct leaves the remaining fields at the defaults just set, and no
    // blob at all gives all defaults; a longer one is cut to the struct.
    std::memcpy(retinfo, blob.data(), std::min(blob.size(), sizeof *retinfo));
    return NOERROR;
  });
}

QSTATUS QDBDbReplicationSet(QDBDatabase h, const QDBReplication* info) {
  if (info == nullptr) return Fail(ERR_BAD_ARGUMENT, "replinfo", "no settings");
  return WithDb(h, "replinfo", [&](Database& db) {
    return WriteTxn(db.conn, "replinfo", [&] {
      // The struct is stored as its raw bytes, so moving or resizing a field changes the meaning
      // of settings already in databases.
      return MetaSetBlob(db.conn, "replinfo",
                         std::string_view(reinterpret_cast<const char*>(info), sizeof *info));
    });
  });
}

QSTATUS QDBDbNewIdentity(QDBDatabase h, QDBNoteIdentity* retoid) {
  if (retoid == nullptr) return Fail(ERR_BAD_ARGUMENT, "oid", "no result pointer");
  // NextOid serves this from the handle's reserved batch and writes to the database only when that
  // is used up: with the counter at 1000 it stores 1256 and hands out 1000 to 1255.
  return WithDb(h, "oid", [&](Database& db) { return NextOid(db, retoid); });
}

QSTATUS QDBDbDeferCheckpoints(QDBDatabase h, QBOOL defer) {
  return WithDb(h, "checkpoint", [&](Database& db) {
    db.conn.defer_checkpoints = defer != FALSE;
    // Ending the deferral runs what was put off meanwhile, still under the database lock.
    if (!db.conn.defer_checkpoints) RunOwedCheckpoint(db.conn);
    return NOERROR;
  });
}

QSTATUS QDBDbSync(QDBDatabase h) {
  return WithDb(h, "sync", [&](Database& db) {
    // An earlier failed commit is reported here, so that a commit that works now does not hide it.
    if (db.conn.failed) return Fail(ERR_DB_IO, "sync", db.path + ": an earlier commit failed");
    return DurableCommit(db.conn, "sync");
  });
}

QSTATUS QDBDbRunOwedCheckpoint(QDBDatabase h) {
  return WithDb(h, "checkpoint", [&](Database& db) {
    RunOwedCheckpoint(db.conn);
    return NOERROR;
  });
}

QSTATUS QDBDbReleaseMemory(QDBDatabase h) {
  return WithDb(h, "release memory", [&](Database& db) {
    sqlite3_db_release_memory(db.conn.db);
    // The idle summary readers have page caches of their own; the lock WithDb holds keeps the list
    // steady during the loop.
    for (auto& reader : db.readers) sqlite3_db_release_memory(reader->db);
    return NOERROR;
  });
}
