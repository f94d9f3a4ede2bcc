/*
 * Stores log data as documents in log.qdb, along two paths. A completed entry becomes a document
 * of its own, with the database opened and closed around it. Server log lines go through a
 * ServerLogWriter, which keeps the database open and remembers the current document, so that
 * successive batches extend it until it is full. Neither path creates the file; LogDbEnsure does
 * that and has to run first.
 */
#include "platform/log/logdb.h"

#include <unistd.h>

#include <cstring>

#include "platform/db/db.h"

namespace {

std::string path_of(const std::string& datadir) { return datadir + "/" + LOG_DB_NAME; }

// Entry texts are bounded so that one line never exceeds a list entry.
void append_line(QDBNote note, const char* item, const std::string& text) {
  std::string line = text.substr(0, 4000);
  QDBItemAppendTextList(note, item, line.c_str(), static_cast<u16>(line.size()), TRUE);
}

}  // namespace

QSTATUS LogDbEnsure(const std::string& datadir) {
  std::string path = path_of(datadir);
  if (access(path.c_str(), F_OK) == 0) return NOERROR;
  QSTATUS s = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
  // Another process may create the file between the access check and this call, so ERR_DB_EXISTS
  // counts as success.
  if (s != NOERROR && s != ERR_DB_EXISTS) return s;
  QDBDatabase db = QDB_NONE;
  // Setting the title is best effort: if the new database cannot be opened here, the call still
  // returns NOERROR.
  if (QDBDbOpen(path.c_str(), &db) == NOERROR) {
    char info[QDB_INFO_SIZE] = {};
    QDBDbInfoModify(info, QDB_INFO_TITLE, LOG_DB_TITLE);
    QDBDbInfoSet(db, info);
    QDBDbClose(db);
  }
  return NOERROR;
}

QSTATUS LogDbStoreEntry(const std::string& datadir, const LogEntryRecord& entry) {
  if (datadir.empty()) return ERR_NOT_ATTACHED;
  std::string path = path_of(datadir);
  if (access(path.c_str(), F_OK) != 0) return ERR_FILE_MISSING;
  QDBDatabase db = QDB_NONE;
  QSTATUS s = QDBDbOpen(path.c_str(), &db);
  if (s != NOERROR) return s;
  QDBNote note = QDB_NONE;
  s = QDBNoteCreate(db, &note);
  if (s == NOERROR) {
    QDBItemSetText(note, "Form", "Events", 6);
    QDBItemSetText(note, "Category", entry.category.c_str(), static_cast<u32>(entry.category.size()));
    QDBItemSetText(note, "Task", entry.task.c_str(), static_cast<u32>(entry.task.size()));
    QDBItemSetTime(note, "StartTime", &entry.started);
    QDBItemSetTime(note, "FinishTime", &entry.completed);
    for (const auto& [type, text] : entry.lines) append_line(note, "Events", text);
    // The items set above are stored by this update, and its status is the one returned; note and
    // database are closed whether or not it succeeds.
    s = QDBNoteUpdate(note, 0);
    QDBNoteClose(note);
  }
  QDBDbClose(db);
  return s;
}

// Adds the whole batch to one document with a single update. An empty batch returns before the
// database is opened.
QSTATUS LogDbAppendLines(ServerLogWriter* writer, const std::vector<std::string>& lines) {
  if (writer == nullptr) return ERR_BAD_ARGUMENT;
  if (lines.empty()) return NOERROR;
  if (writer->db == QDB_NONE) {
    QSTATUS s = QDBDbOpen(path_of(writer->datadir).c_str(), &writer->db);
    if (s != NOERROR) {
      writer->db = QDB_NONE;
      return s;
    }
  }
  QDBNote note = QDB_NONE;
  // The limit is tested before the batch is added and a batch is never split, so a document can
  // pass it: 199 lines plus a batch of 50 gives 249, and the next call begins a new one.
  if (writer->note_id != 0 && writer->lines_in_note < LOG_DB_LINES_PER_NOTE) {
    // If the remembered document can no longer be opened, the batch goes into a new one instead of
    // failing.
    if (QDBNoteOpen(writer->db, writer->note_id, 0, &note) != NOERROR) note = QDB_NONE;
  }
  if (note == QDB_NONE) {
    QSTATUS s = QDBNoteCreate(writer->db, &note);
    if (s != NOERROR) {
      LogDbCloseWriter(writer);
      return s;
    }
    QDBItemSetText(note, "Form", "Events", 6);
    QDBItemSetText(note, "Category", "Server Log", 10);
    TIMEDATE now{};
    TimeNow(&now);
    QDBItemSetTime(note, "StartTime", &now);
    writer->lines_in_note = 0;
  }
  for (const auto& line : lines) append_line(note, "Events", line);
  QSTATUS s = QDBNoteUpdate(note, QDB_STORE_FORCE | QDB_STORE_RELAXED);
  // The id and the line count change only after a successful store, so lines that were not stored
  // are not counted.
  if (s == NOERROR) {
    QDBNoteGetInfo(note, QDB_NOTE_ID, &writer->note_id);
    writer->lines_in_note += static_cast<unsigned>(lines.size());
  }
  // The note is closed first, because the failure path below closes the database it belongs to.
  QDBNoteClose(note);
  // A failed store may mean the file was replaced or damaged: open it afresh next time.
  if (s != NOERROR) LogDbCloseWriter(writer);
  return s;
}

// Does nothing for a null or already closed writer. The note id and line count are kept, so the
// next append first tries to go on with the same document.
void LogDbCloseWriter(ServerLogWriter* writer) {
  if (writer == nullptr || writer->db == QDB_NONE) return;
  QDBDbClose(writer->db);
  writer->db = QDB_NONE;
}
