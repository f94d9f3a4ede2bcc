// Shared set-up of the note-database tests: a fresh directory with an arena, a database in
// it, and short helpers to make and store notes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "platform/arena/arena.h"
#include "platform/db/db.h"
#include "tests/helpers/peer.h"

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("db");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
    ASSERT_EQ(QDBDbCreate(Path("main.qdb").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
    ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  }
  void TearDown() override {
    QDBTerm();
    ArenaDestroy();
    RemoveTree(dir_);
  }

 public:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  QDBDatabase OpenNew(const std::string& name) {
    QDBDatabase db = 0;
    EXPECT_EQ(QDBDbCreate(Path(name).c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
    EXPECT_EQ(QDBDbOpen(Path(name).c_str(), &db), NOERROR);
    return db;
  }

  QDBNote NewNote(QDBDatabase db = 0) {
    QDBNote note = 0;
    EXPECT_EQ(QDBNoteCreate(db == 0 ? db_ : db, &note), NOERROR);
    return note;
  }

  static void SetText(QDBNote note, const char* name, const std::string& text) {
    ASSERT_EQ(QDBItemSetText(note, name, text.data(), static_cast<u32>(text.size())), NOERROR);
  }

  static std::string GetText(QDBNote note, const char* name) {
    char buf[1024];
    u32 len = 0;
    QSTATUS st = QDBItemGetText(note, name, buf, sizeof buf, &len);
    return st == NOERROR ? std::string(buf, len) : "<status " + std::to_string(st) + ">";
  }

  // Stores and closes a note; returns its id.
  static QDBNoteId StoreAndClose(QDBNote note) {
    EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteId id = 0;
    QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
    QDBNoteClose(note);
    return id;
  }

  // A stored note of this database opened and copied as a new note of db (not yet stored).
  QDBNote CopyAsNew(QDBNoteId source, QDBDatabase db) {
    QDBNote original = 0;
    EXPECT_EQ(QDBNoteOpen(db_, source, 0, &original), NOERROR);
    QDBNote copy = 0;
    EXPECT_EQ(QDBNoteCopy(original, &copy), NOERROR);
    QDBNoteClose(original);
    QDBNoteIdentity oid{};
    QDBNoteId none = 0;
    QDBDbNewIdentity(db, &oid);
    QDBNoteSetInfo(copy, QDB_NOTE_IDENTITY, &oid);
    QDBNoteSetInfo(copy, QDB_NOTE_ID, &none);
    QDBNoteSetInfo(copy, QDB_NOTE_DATABASE, &db);
    return copy;
  }

  QDBNoteId StoreDocument(const std::string& subject) {
    QDBNote note = NewNote();
    SetText(note, "Subject", subject);
    return StoreAndClose(note);
  }

  std::string dir_;
  QDBDatabase db_ = 0;
};

// SQLite's own integrity check of a database file, read-only: "ok" when it is whole.
inline std::string DbIntegrity(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::string result = "no answer";
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return result;
}
