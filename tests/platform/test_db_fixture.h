// Shared set-up of the note-database tests: a fresh directory with an arena, a database in
// it, and short helpers to make and store notes.
#pragma once

#include <gtest/gtest.h>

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
    ASSERT_EQ(QDBDbCreate(Path("main.qdb").c_str(), DBCLASS_NOTEFILE, FALSE), NOERROR);
    ASSERT_EQ(QDBDbOpen(Path("main.qdb").c_str(), &db_), NOERROR);
  }
  void TearDown() override {
    QDBTerm();
    ArenaDestroy();
    RemoveTree(dir_);
  }

 public:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  DBHANDLE OpenNew(const std::string& name) {
    DBHANDLE db = 0;
    EXPECT_EQ(QDBDbCreate(Path(name).c_str(), DBCLASS_NOTEFILE, FALSE), NOERROR);
    EXPECT_EQ(QDBDbOpen(Path(name).c_str(), &db), NOERROR);
    return db;
  }

  NOTEHANDLE NewNote(DBHANDLE db = 0) {
    NOTEHANDLE note = 0;
    EXPECT_EQ(QDBNoteCreate(db == 0 ? db_ : db, &note), NOERROR);
    return note;
  }

  static void SetText(NOTEHANDLE note, const char* name, const std::string& text) {
    ASSERT_EQ(QDBItemSetText(note, name, text.data(), static_cast<DWORD>(text.size())), NOERROR);
  }

  static std::string GetText(NOTEHANDLE note, const char* name) {
    char buf[1024];
    DWORD len = 0;
    STATUS st = QDBItemGetText(note, name, buf, sizeof buf, &len);
    return st == NOERROR ? std::string(buf, len) : "<status " + std::to_string(st) + ">";
  }

  // Stores and closes a note; returns its id.
  static NOTEID StoreAndClose(NOTEHANDLE note) {
    EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    NOTEID id = 0;
    QDBNoteGetInfo(note, NOTE_INFO_ID, &id);
    QDBNoteClose(note);
    return id;
  }

  NOTEID StoreDocument(const std::string& subject) {
    NOTEHANDLE note = NewNote();
    SetText(note, "Subject", subject);
    return StoreAndClose(note);
  }

  std::string dir_;
  DBHANDLE db_ = 0;
};
