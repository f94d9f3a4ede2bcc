// The file-name object, engine file operations and temporary files.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "conversion/cvscfg.h"
#include "conversion/cvsfile.h"
#include "conversion/cvsres.h"

namespace {

// mkdtemp replaces the six X in place, so the finished name is as long as this pattern: 14
// characters plus the terminator that sizeof counts. PrivateDir relies on that to cut the name off
// the end of the full path.
constexpr char kPrivateDirPattern[] = "cvswork.XXXXXX";

// The prefix and extension are ids of resource strings, not text; CreateTemp looks them up through
// ResourceUnits.
struct TempKind {
  u32 kind;
  u32 prefix;
  u32 extension;
};
// A kind without an entry here, such as 8, makes CreateTemp return gnkCVSErrFailure before
// anything is created.
constexpr TempKind kTempKinds[] = {{1, 23, 24}, {2, 17, 18}, {3, 13, 14}, {4, 15, 16},
                                   {5, 19, 20}, {6, 21, 22}, {7, 70, 71}, {9, 72, 73}};

// One generator serves all sessions of the process, so the mutex must be held for any access to
// seeded or next.
struct RandomState {
  std::mutex mutex;
  bool seeded = false;
  u32 next = 1;
};

RandomState& Random() {
  static RandomState state;
  return state;
}

// Seeds once per process from the UTC clock: minute times second plus ten times millisecond.
void SeedFromClock() {
  RandomState& r = Random();
  std::lock_guard lock(r.mutex);
  // Tested under the lock, so a session created later does not restart the sequence, and a seed
  // given through cvsTempNameSeed is kept.
  if (r.seeded) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  // At 10:07:30.250 the seed is 7 * 30 + 10 * 250 = 2710.
  r.next = static_cast<u32>(utc.tm_min * utc.tm_sec + 10 * ms.count());
  r.seeded = true;
}

// Null gives an empty string, which ComputeWorkPath then treats like an empty setting.
std::u16string Units(const char16_t* text) {
  std::u16string out;
  for (; text != nullptr && *text != 0; ++text) out += *text;
  return out;
}

// After success the caller must release the object with cvsObjUnlock. Callers that change the
// object, including its private directory, lock it exclusively; those that only use its tables
// lock it shared.
u32 LockNames(CVSHANDLE session, u16 mode, CVSHANDLE* handle, CVSFileNames** names) {
  void* address = nullptr;
  u32 code = cvsSessionLockPart(session, CVS_TAG_FILENAMES, mode, handle, &address);
  *names = static_cast<CVSFileNames*>(address);
  return code;
}

// UTF-16 text -> terminated text of a table's set in out.
u32 FromUnits(const CVSFileNames* names, CVSTABLE to, const std::u16string& text, char* out,
              u32 size) {
  // The target table comes first, then the source table. A result too long for the buffer is
  // reported as an invalid file name instead of going through the general status mapping.
  const u16 status = cvsNlsTranslateText(to, names->table160, out, size, text.c_str());
  return status == NLS_NO_ROOM ? gnkCVSErrFileInvalid : cvsMapNlsStatus(status);
}

// Failure and empty input both give an empty string, so callers have to test *code and not the
// result.
std::string SystemPath(const CVSFileNames* names, const std::u16string& text, u32* code) {
  char out[4 * CVS_PATH_UNITS];
  *code = FromUnits(names, names->tableFiles, text, out, sizeof out);
  return *code == 0 ? std::string(out) : std::string();
}

// Rebuilds the directory's path from workPath and translates it with the tables, so it has to run
// before either is replaced or dropped. It is also reached from InitNames, before any directory
// exists, and so needs privateDir to start out zeroed.
void RemovePrivateDir(CVSFileNames* names) {
  if (names->privateDir[0] == '\0') return;
  u32 code = 0;
  std::u16string dir = std::u16string(names->workPath, names->workPathLength);
  for (const char* c = names->privateDir; *c != 0; ++c) dir += static_cast<char16_t>(*c);
  const std::string path = SystemPath(names, dir, &code);
  if (code == 0) ::rmdir(path.c_str());  // only when empty: result files stay their owners'
  // Cleared even if the directory could not be removed, so that the next temporary file gets a new
  // one.
  names->privateDir[0] = '\0';
}

// Fixes the work path as an absolute path ending in '/'. A relative setting is joined to the
// current directory at the time of the call: "out" under /home/app becomes /home/app/out/. A null
// or empty setting means the current directory itself.
u32 ComputeWorkPath(CVSFileNames* names, const char16_t* setting) {
  std::u16string path = Units(setting);
  if (path.empty() || path[0] != u'/') {
    char cwd[4096];
    if (CsfilCode(csfilCurrentDirectory(cwd, sizeof cwd)) != 0) return gnkCVSErrFailure;
    char16_t units[CVS_PATH_UNITS];
    const u16 status =
        cvsNlsTranslateText(names->table160, names->tableFiles, units, sizeof units, cwd);
    if (status == NLS_NO_ROOM) return gnkCVSErrFileInvalid;
    if (u32 code = cvsMapNlsStatus(status); code != 0) return code;
    std::u16string base = Units(units);
    if (base.empty() || base.back() != u'/') base += u'/';
    path = base + path;
  }
  if (path.back() != u'/') path += u'/';
  // The last check that can fail, with one unit counted for the terminator. Nothing has been
  // changed up to here, so a failed call leaves the old work path and its private directory in
  // use.
  if (path.size() + 1 > CVS_PATH_UNITS) return gnkCVSErrFileInvalid;
  RemovePrivateDir(names);
  std::memset(names->workPath, 0, sizeof names->workPath);
  std::memcpy(names->workPath, path.data(), path.size() * 2);
  names->workPathLength = static_cast<u16>(path.size());
  return 0;
}

u32 InitNames(void* object, std::uintptr_t argument) {
  auto* names = static_cast<CVSFileNames*>(object);
  names->session = static_cast<CVSHANDLE>(argument);
  u8 setting[CVS_WORK_PATH_BYTES];
  u32 code = cvsConfigGetWorkPath(names->session, setting);
  // A configuration error lands in code, which makes the steps below skip themselves.
  const u16 app_set = code == 0 ? cvsConfigGetU16(names->session, gnkCVSSELCharSetApp, &code) : 0;
  if (code == 0) code = cvsCharTableGet(names->session, CVS_SET_FILES, &names->tableFiles);
  if (code == 0) code = cvsCharTableGet(names->session, CVS_SET_UNICODE, &names->table160);
  if (code == 0) code = cvsCharTableGet(names->session, app_set, &names->tableApp);
  if (code == 0) {
    // The array is zeroed and longer than what is copied, so the setting is terminated even if it
    // fills its whole field. The tables must be in place by now, because ComputeWorkPath
    // translates the current directory with them.
    char16_t units[CVS_WORK_PATH_BYTES / 2 + 1] = {};
    std::memcpy(units, setting, CVS_WORK_PATH_BYTES - 1);
    code = ComputeWorkPath(names, units);
  }
  // Drop errors go to ignored, so that the caller sees the code of the step that failed first.
  if (code != 0) {
    u32 ignored = 0;
    cvsCharTableDrop(names->session, &names->tableFiles, &ignored);
    cvsCharTableDrop(names->session, &names->table160, &ignored);
    cvsCharTableDrop(names->session, &names->tableApp, &ignored);
    return code;
  }
  SeedFromClock();
  return 0;
}

u32 FreeNames(void* object, std::uintptr_t) {
  auto* names = static_cast<CVSFileNames*>(object);
  // Must come before the drops: the directory's path is translated with tableFiles and table160.
  RemovePrivateDir(names);
  u32 first = 0;
  cvsCharTableDrop(names->session, &names->tableFiles, &first);
  cvsCharTableDrop(names->session, &names->table160, &first);
  cvsCharTableDrop(names->session, &names->tableApp, &first);
  return first;
}

// The session's private directory beneath the work path, made on first use (mode 0700).
u32 PrivateDir(CVSFileNames* names) {
  if (names->privateDir[0] != '\0') return 0;
  u32 code = 0;
  std::string pattern =
      SystemPath(names, std::u16string(names->workPath, names->workPathLength), &code);
  if (code != 0) return gnkCVSErrFileCreateFailure;
  pattern += kPrivateDirPattern;
  if (::mkdtemp(pattern.data()) == nullptr) return gnkCVSErrFileCreateFailure;
  // Keeps only the last path component. For /tmp/cvswork.aB3xYz the final 14 characters and the
  // terminator are copied; users of the name put workPath in front again.
  std::memcpy(names->privateDir, pattern.c_str() + pattern.size() - (sizeof kPrivateDirPattern - 1),
              sizeof kPrivateDirPattern);
  return 0;
}

u32 ResourceUnits(u32 id, std::u16string* out) {
  const char16_t* text = nullptr;
  u32 units = 0;
  if (cvsResGetString(id, &text, &units) != 0) return gnkCVSErrFailure;
  out->assign(text, units);
  return 0;
}

// Writes from the right, padded with zeros, and drops high digits that do not fit: 1234 gives
// 01234 in five places and 234 in three.
void FillDigits(std::u16string* name, std::size_t at, std::size_t count, u32 number) {
  for (std::size_t i = count; i > 0; --i) {
    (*name)[at + i - 1] = static_cast<char16_t>(u'0' + number % 10);
    number /= 10;
  }
}

// Builds work path, private directory, '/', prefix, digits and extension, where prefix and digits
// together make CVS_TEMP_NAME_CHARS. The object must be locked exclusively, since PrivateDir may
// write to it, and retname must have room for CVS_PATH_BYTES.
u32 CreateTemp(CVSFileNames* names, u32 kind, char* retname, CSFILHANDLE* rethandle) {
  const TempKind* entry = nullptr;
  for (const TempKind& k : kTempKinds) {
    if (k.kind == kind) entry = &k;
  }
  if (entry == nullptr) return gnkCVSErrFailure;
  std::u16string prefix, extension;
  if (ResourceUnits(entry->prefix, &prefix) != 0 || ResourceUnits(entry->extension, &extension) != 0) {
    return gnkCVSErrFailure;
  }
  // Without this cut a longer prefix would make the unsigned subtraction for digits wrap round.
  if (prefix.size() > CVS_TEMP_NAME_CHARS) prefix.resize(CVS_TEMP_NAME_CHARS);
  if (u32 code = PrivateDir(names); code != 0) return code;
  std::u16string name(names->workPath, names->workPathLength);
  for (const char* c = names->privateDir; *c != 0; ++c) name += static_cast<char16_t>(*c);
  name += u'/';
  name += prefix;
  const std::size_t digits_at = name.size();
  const std::size_t digits = CVS_TEMP_NAME_CHARS - prefix.size();
  name.append(digits, u'0');
  name += extension;
  if (name.size() + 1 > CVS_PATH_UNITS) return gnkCVSErrFileCreateFailure;
  u32 code = gnkCVSErrFileCreateFailure;
  for (u32 attempt = 1; attempt <= CVS_TEMP_ATTEMPTS; ++attempt) {
    if (digits > 0) FillDigits(&name, digits_at, digits, cvsTempNameRandom());
    char app[CVS_PATH_BYTES];
    // Translated before the file is created, so a name that cannot be given back to the
    // application leaves no file behind.
    if (FromUnits(names, names->tableApp, name, app, sizeof app) != 0) {
      return gnkCVSErrFileCreateFailure;
    }
    const std::string path = SystemPath(names, name, &code);
    if (code != 0) return gnkCVSErrFileCreateFailure;
    CSFILHANDLE fd = CSFIL_NO_HANDLE;
    code = cvsMapFileStatus(csfilCreate(path.c_str(), CSFIL_CREATE_NEW, &fd), CVSFileOp::Create);
    if (code == 0) {
      if (rethandle != nullptr) {
        *rethandle = fd;
      } else {
        csfilClose(fd);
      }
      std::memcpy(retname, app, sizeof app);
      return 0;
    }
    // A missing directory or a malformed path would fail the same way with any other number, so
    // these end the loop.
    if (code == gnkCVSErrFileOpenFailure || code == gnkCVSErrFileInvalid) {
      return gnkCVSErrFileCreateFailure;
    }
    // Only the general create failure is worth another number. Specific errors such as a full disk
    // are returned at once, and without digits the next name would be the same.
    if (code != gnkCVSErrFileCreateFailure || digits == 0) return code;
  }
  return code;
}

}  // namespace

// Setting seeded as well keeps SeedFromClock from replacing this value, so the numbers that follow
// can be repeated.
void cvsTempNameSeed(u32 seed) {
  RandomState& r = Random();
  std::lock_guard lock(r.mutex);
  r.next = seed;
  r.seeded = true;
}

// A linear congruential step modulo 2^32 whose low 16 bits are discarded, because they vary least;
// the result lies in 0 to 32767. From next = 1 the state becomes 1103527590 and the result 16838.
u32 cvsTempNameRandom() {
  RandomState& r = Random();
  std::lock_guard lock(r.mutex);
  r.next = r.next * 1103515245u + 12345u;
  return (r.next / 65536u) % 32768u;
}

// Statuses with a code of their own map the same way for every operation; op decides only for the
// rest. CreateTemp depends on this to tell a failure worth retrying from a final one.
u32 cvsMapFileStatus(CSFILSTATUS status, CVSFileOp op) {
  switch (CsfilCode(status)) {
    case 0: return 0;
    case CSFIL_ACCESS: return gnkCVSErrFailure;
    case CSFIL_BAD_ARGUMENT: return gnkCVSErrFileInvalid;
    case CSFIL_BAD_HANDLE: return gnkCVSErrInvalidHandle;
    case CSFIL_NOT_FOUND: return gnkCVSErrFileOpenFailure;
    case CSFIL_TOO_MANY_FILES: return gnkCVSErrTooManyFiles;
    case CSFIL_SHARED: return gnkCVSErrFileShared;
    case CSFIL_DISK_FULL: return gnkCVSErrDiskFull;
    default: break;
  }
  switch (op) {
    case CVSFileOp::Create: return gnkCVSErrFileCreateFailure;
    case CVSFileOp::Delete: return gnkCVSErrFileDeleteFailure;
    case CVSFileOp::Read: return gnkCVSErrFileReadFailure;
    case CVSFileOp::Write: return gnkCVSErrFileWriteFailure;
    default: return gnkCVSErrFileOpenFailure;
  }
}

u32 cvsFileNamesCreate(CVSHANDLE session, CVSHANDLE* rethandle) {
  return cvsObjCreate(CVS_TAG_FILENAMES, sizeof(CVSFileNames), InitNames, session, rethandle);
}

u32 cvsFileNamesDestroy(CVSHANDLE names) {
  return cvsObjDestroy(CVS_TAG_FILENAMES, names, FreeNames, 0);
}

// Translates from the application's set to that of the file system. The lock is held throughout,
// because cvsFileNamesRetakeTable can replace tableApp.
u32 cvsFileNameForSystem(CVSHANDLE session, const char* name, char* out, u32 size) {
  if (name == nullptr || out == nullptr) return gnkCVSErrFileInvalid;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSFileNames* names = nullptr;
  if (u32 code = LockNames(session, CVS_LOCK_SHARED, &handle, &names); code != 0) return code;
  u32 bytes = 0;
  u32 code = cvsNlsStringBytes(names->tableApp, name, CVS_PATH_BYTES, &bytes) == NLS_OK
                 ? 0 : gnkCVSErrFileInvalid;
  if (code == 0) {
    const u16 status = cvsNlsTranslateText(names->tableFiles, names->tableApp, out, size, name);
    code = status == NLS_NO_ROOM ? gnkCVSErrFileInvalid : cvsMapNlsStatus(status);
  }
  cvsKeepFirst(&code, cvsObjUnlock(handle, names));
  return code;
}

u32 cvsFileCreate(CVSHANDLE session, const char* name, CSFILHANDLE* rethandle) {
  char path[4 * CVS_PATH_BYTES];
  if (u32 code = cvsFileNameForSystem(session, name, path, sizeof path); code != 0) return code;
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  if (u32 code = cvsMapFileStatus(csfilCreate(path, CSFIL_CREATE_NEW, &fd), CVSFileOp::Create);
      code != 0) {
    return code;
  }
  // Without a place for the handle the file is still created, then closed.
  if (rethandle != nullptr) {
    *rethandle = fd;
  } else {
    csfilClose(fd);
  }
  return 0;
}

u32 cvsFileOpen(CVSHANDLE session, const char* name, CSFILHANDLE* rethandle) {
  if (rethandle == nullptr) return gnkCVSErrFileInvalid;
  char path[4 * CVS_PATH_BYTES];
  if (u32 code = cvsFileNameForSystem(session, name, path, sizeof path); code != 0) return code;
  return cvsMapFileStatus(csfilOpen(path, CSFIL_OPEN_READ, rethandle), CVSFileOp::Open);
}

u32 cvsFileDelete(CVSHANDLE session, const char* name) {
  char path[4 * CVS_PATH_BYTES];
  if (u32 code = cvsFileNameForSystem(session, name, path, sizeof path); code != 0) return code;
  return cvsMapFileStatus(csfilDelete(path), CVSFileOp::Delete);
}

u32 cvsFileClose(CSFILHANDLE handle) {
  // Closing has no operation of its own, so a status without a specific code comes back as
  // gnkCVSErrFileOpenFailure.
  return cvsMapFileStatus(csfilClose(handle), CVSFileOp::Open);
}

u32 cvsFileRead(CSFILHANDLE handle, void* buffer, u32 count) {
  u32 got = 0;
  if (u32 code = cvsMapFileStatus(csfilRead(handle, buffer, count, &got), CVSFileOp::Read);
      code != 0) {
    return code;
  }
  // A short read is an error, so callers must ask for no more than the file still holds.
  return got == count ? 0 : gnkCVSErrFileReadFailure;
}

u32 cvsFileWrite(CSFILHANDLE handle, const void* buffer, u32 count) {
  return cvsMapFileStatus(csfilWrite(handle, buffer, count, nullptr), CVSFileOp::Write);
}

u32 cvsFileSeek(CSFILHANDLE handle, u32 position) {
  // The offset is passed on as a signed 32-bit value; a larger position would turn negative.
  if (position > 0x7FFFFFFF) return gnkCVSErrFileInvalid;
  return cvsMapFileStatus(csfilSeek(handle, static_cast<i32>(position), CSFIL_SEEK_START, nullptr),
                          CVSFileOp::Read);
}

// Finds the size by seeking to the end and leaves the position there, so seek back before reading
// on.
u32 cvsFileGetSize(CSFILHANDLE handle, u32* retsize) {
  if (retsize == nullptr) return gnkCVSErrFileInvalid;
  return cvsMapFileStatus(csfilSeek(handle, 0, CSFIL_SEEK_END, retsize), CVSFileOp::Read);
}

u32 cvsTempFileCreate(CVSHANDLE session, u32 kind, char* name, CSFILHANDLE* rethandle) {
  if (name == nullptr) return gnkCVSErrFailure;
  // Both results are reset first, so after a failure the name is empty and the handle is
  // CSFIL_NO_HANDLE.
  name[0] = '\0';
  if (rethandle != nullptr) *rethandle = CSFIL_NO_HANDLE;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSFileNames* names = nullptr;
  if (u32 code = LockNames(session, CVS_LOCK_EXCLUSIVE, &handle, &names); code != 0) return code;
  u32 code = CreateTemp(names, kind, name, rethandle);
  cvsKeepFirst(&code, cvsObjUnlock(handle, names));
  return code;
}

// Shortens the name in place to what follows the last separator: C:\tmp\a.txt becomes a.txt, and a
// name ending in a separator becomes empty.
u32 cvsFileNameStrip(CVSHANDLE session, char* name) {
  if (name == nullptr) return gnkCVSErrFileInvalid;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSFileNames* names = nullptr;
  if (u32 code = LockNames(session, CVS_LOCK_SHARED, &handle, &names); code != 0) return code;
  const u32 length = static_cast<u32>(std::strlen(name));
  u32 start = 0;
  for (u32 pos = 0; pos < length;) {
    const u32 step = cvsNlsCharBytes(names->tableApp, name, length, pos);
    // Only single-byte characters count, since in a double-byte set the second byte of a character
    // can have the value of a backslash.
    if (step == 1 && (name[pos] == '/' || name[pos] == '\\' || name[pos] == ':')) start = pos + 1;
    // A step of 0 still moves on one byte, or the loop would not end.
    pos += step == 0 ? 1 : step;
  }
  std::memmove(name, name + start, length - start + 1);
  return cvsObjUnlock(handle, names);
}

// Switches names passed in and out to another application set; the tables for file system names
// and UTF-16 stay as they are.
u32 cvsFileNamesRetakeTable(CVSHANDLE session, u16 set) {
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSFileNames* names = nullptr;
  if (u32 code = LockNames(session, CVS_LOCK_EXCLUSIVE, &handle, &names); code != 0) return code;
  u32 code = 0;
  cvsCharTableDrop(session, &names->tableApp, &code);
  if (code == 0) code = cvsCharTableGet(session, set, &names->tableApp);
  cvsKeepFirst(&code, cvsObjUnlock(handle, names));
  return code;
}

// Temporary files already made stay where they are, as only an empty private directory is removed.
// The next one gets a new directory beneath the new path.
u32 cvsWorkPathSet(CVSHANDLE session, const char16_t* path) {
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSFileNames* names = nullptr;
  if (u32 code = LockNames(session, CVS_LOCK_EXCLUSIVE, &handle, &names); code != 0) return code;
  u32 code = ComputeWorkPath(names, path);
  cvsKeepFirst(&code, cvsObjUnlock(handle, names));
  return code;
}
