// Writes the MTA tables databases mtatbls.qdb and smtptbls.qdb into a directory: one File Id
// document per kind of file identification (platform/fileid), one Charset document per
// character set of platform/charset with its preferred name first and its aliases after it.
// Both databases get the same documents; smtptbls.qdb is the copy a site may edit.
//
// MTA_CharSetID_IntReg is the set's IANA MIBenum; sets IANA does not register get numbers of
// this system's own from 3000 up. MTA_CharSetID_Type: S single-byte, M multi-byte, U Unicode.
// QMCS is not written: it is the platform's own set and never named in mail.
//
//   mtstables_gen DIRECTORY    each database is built beside its final name, then moved
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/charset/charset.h"
#include "platform/db/db.h"
#include "platform/fileid/fileid.h"

namespace {

// Joins a platform set number to the registration number and type letter that go into its Charset
// document.
struct Registration {
  u16 set;
  u16 mib;
  char type;
};

// Every set the platform lists, except CS_QMCS, needs a row here, or write_documents stops with an
// error. The row {32, 4, 'S'} gives set 32 the values MTA_CharSetID_Value 32 and
// MTA_CharSetID_IntReg 4.
constexpr Registration kRegistrations[] = {
    {CS_UNICODE, 1014, 'U'}, {CS_UTF8, 106, 'U'},     {CS_UTF7, 1012, 'U'},
    {CS_US_ASCII, 3, 'S'},   {32, 4, 'S'},            {33, 5, 'S'},
    {34, 6, 'S'},            {35, 7, 'S'},            {36, 8, 'S'},
    {37, 9, 'S'},            {38, 10, 'S'},           {39, 11, 'S'},
    {40, 12, 'S'},           {CS_ISO_8859_10, 13, 'S'}, {CS_ISO_8859_11, 3000, 'S'},
    {CS_ISO_8859_13, 109, 'S'}, {CS_ISO_8859_14, 110, 'S'}, {CS_ISO_8859_15, 111, 'S'},
    {80, 2250, 'S'},         {81, 2251, 'S'},         {82, 2252, 'S'},
    {83, 2253, 'S'},         {84, 2254, 'S'},         {85, 2255, 'S'},
    {86, 2256, 'S'},         {CS_WINDOWS_1257, 2257, 'S'}, {CS_WINDOWS_1258, 2258, 'S'},
    {CS_WINDOWS_874, 2109, 'S'}, {CS_TIS_620, 2259, 'S'}, {CS_KOI8_R, 2084, 'S'},
    {CS_MACINTOSH, 2027, 'S'}, {CS_SHIFT_JIS, 17, 'M'}, {CS_EUC_JP, 18, 'M'},
    {CS_ISO_2022_JP, 39, 'M'}, {CS_BIG5, 2026, 'M'},  {CS_EUC_TW, 3001, 'M'},
    {CS_GBK, 113, 'M'},      {CS_GB2312, 2025, 'M'},  {CS_HZ_GB_2312, 2085, 'M'},
    {CS_GB18030, 114, 'M'},
};

const Registration* registration_of(u16 set) {
  for (const Registration& r : kRegistrations)
    if (r.set == set) return &r;
  return nullptr;
}

// The length leaves out the closing NUL, and the text must not be null because strlen reads it.
QSTATUS set_text(QDBNote note, const char* item, const char* text) {
  return QDBItemSetText(note, item, text, static_cast<u32>(std::strlen(text)));
}

QSTATUS set_number(QDBNote note, const char* item, double value) {
  return QDBItemSetNumber(note, item, &value);
}

// Ends the work on a note for both writers: it is saved only if all its items were set, but closed
// in either case, so callers must not use it afterwards. The status returned is that of the first
// step that failed.
QSTATUS store(QDBNote note, QSTATUS st) {
  if (st == NOERROR) st = QDBNoteUpdate(note, 0);
  QDBNoteClose(note);
  return st;
}

QSTATUS write_fileid(QDBDatabase db, const FIFileKind& t) {
  QDBNote note = 0;
  QSTATUS st = QDBNoteCreate(db, &note);
  if (st != NOERROR) return st;
  st = set_text(note, "Form", "FileID");
  if (st == NOERROR) st = set_number(note, "MTA_FileID_Value", t.id);
  if (st == NOERROR) st = set_text(note, "MTA_FileID_MIMEType", t.mimeType);
  if (st == NOERROR) st = set_text(note, "MTA_FileID_MIMESubType", t.mimeSubtype);
  if (st == NOERROR) st = set_text(note, "MTA_FileID_Extension", t.extension);
  if (st == NOERROR) st = set_text(note, "MTA_FileID_Description", t.description);
  return store(note, st);
}

// The list is created with the preferred name and the aliases are appended after it, which keeps
// the preferred name first.
QSTATUS write_charset(QDBDatabase db, const CSSETINFO& set, const Registration& reg) {
  QDBNote note = 0;
  QSTATUS st = QDBNoteCreate(db, &note);
  if (st != NOERROR) return st;
  // The item is written as text, so the single letter needs a closing NUL.
  const char type[2] = {reg.type, 0};
  st = set_text(note, "Form", "CharSet");
  if (st == NOERROR)
    st = QDBItemCreateTextList(note, "MTA_CharSetID", set.name,
                               static_cast<u16>(std::strlen(set.name)));
  // A set may have no alias array at all; otherwise a null pointer ends it.
  for (const char* const* alias = set.aliases; st == NOERROR && alias != nullptr && *alias != nullptr;
       ++alias)
    st = QDBItemAppendTextList(note, "MTA_CharSetID", *alias, QDB_TEXT_NUL, FALSE);
  if (st == NOERROR) st = set_number(note, "MTA_CharSetID_Value", set.id);
  if (st == NOERROR) st = set_number(note, "MTA_CharSetID_IntReg", reg.mib);
  if (st == NOERROR) st = set_text(note, "MTA_CharSetID_Type", type);
  return store(note, st);
}

// Writes the file kinds first, then the character sets, and stops at the first failure.
QSTATUS write_documents(QDBDatabase db) {
  QSTATUS st = NOERROR;
  for (std::size_t i = 0; st == NOERROR && i < FIFileTypeCount(); ++i)
    st = write_fileid(db, *FIFileTypeAt(i));
  for (u32 i = 0; st == NOERROR && i < CSSetCount(); ++i) {
    const CSSETINFO* set = CSSetAt(i);
    // Has to come before the lookup, since CS_QMCS has no row and would end the run as an
    // unregistered set.
    if (set->id == CS_QMCS) continue;
    const Registration* reg = registration_of(set->id);
    if (reg == nullptr) {
      std::fprintf(stderr, "mtstables_gen: set %u (%s) has no registration number\n",
                   static_cast<unsigned>(set->id), set->name);
      return ERR_BAD_ARGUMENT;
    }
    st = write_charset(db, *set, *reg);
  }
  return st;
}

QSTATUS build(const std::string& path) {
  QSTATUS st = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  if (st != NOERROR) return st;
  QDBDatabase db = 0;
  st = QDBDbOpen(path.c_str(), &db);
  if (st != NOERROR) return st;
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoModify(info, QDB_INFO_TITLE, "MTA Tables");
  st = QDBDbInfoSet(db, info);
  if (st == NOERROR) st = write_documents(db);
  // The database is closed even when writing failed. An earlier error takes precedence over that
  // of the close, which is returned only if all else went well.
  const QSTATUS closed = QDBDbClose(db);
  return st != NOERROR ? st : closed;
}

// Builds the database under a temporary name and puts it in place only when it is complete, so a
// failed build leaves an existing database untouched.
bool write_database(const std::string& out) {
  const std::string part = out + ".new";
  QSTATUS st = build(part);
  if (st == NOERROR) {
    // The old database goes only after the new one is built and closed. On a first run there is
    // none, which counts as success.
    st = QDBDbDelete(out.c_str());
    if (st == ERR_FILE_MISSING) st = NOERROR;
  }
  std::error_code ec;
  if (st == NOERROR) std::filesystem::rename(part, out, ec);
  // A separate error object, so that removing the lock file does not overwrite the outcome of the
  // rename in ec.
  std::error_code ignored;
  std::filesystem::remove(part + "-lck", ignored);
  // Either kind of failure ends here. If only the rename failed, the status prints as 0x0000 and
  // the system's message follows it.
  if (st != NOERROR || ec) {
    QDBDbDelete(part.c_str());
    std::fprintf(stderr, "mtstables_gen: %s not written (status 0x%04X%s%s)\n", out.c_str(),
                 static_cast<unsigned>(st), ec ? ", " : "", ec ? ec.message().c_str() : "");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mtstables_gen DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The second database is not tried when the first one fails; the exit code is then 1.
  const bool ok = write_database(dir + "/mtatbls.qdb") && write_database(dir + "/smtptbls.qdb");
  return ok ? 0 : 1;
}
