// FIIdFile over libmagic. One magic cookie per thread: libmagic's cookies are not shareable
// between threads, and loading the compiled database is costly, so each is kept for the
// thread's life.
#include <magic.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <sys/stat.h>

#include "platform/console/console.h"
#include "platform/fileid/fileid.h"

namespace {

struct CookieCloser {
  void operator()(magic_t cookie) const { magic_close(cookie); }
};
using Cookie = std::unique_ptr<std::remove_pointer_t<magic_t>, CookieCloser>;

// Hands the status back so that callers can log and return in one statement; a long path is cut to
// the console line.
QSTATUS fail(QSTATUS status, const char* what, const char* path) {
  char line[CONSOLE_MAX_TEXT];
  std::snprintf(line, sizeof line, "File identification: %s: %s", what, path);
  ConsoleWrite(line);
  return status;
}

// A failed load closes the new cookie and leaves held empty, so the thread's next call tries
// again.
magic_t cookie() {
  thread_local Cookie held;
  if (!held) {
    // MAGIC_ERROR makes a file that cannot be opened a null answer; otherwise libmagic would
    // return the error text as if it were a type.
    Cookie c(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR));
    if (c && magic_load(c.get(), nullptr) == 0) held = std::move(c);
  }
  return held.get();
}

// The extension of the path's last component, without the dot; empty when it has none.
std::string extension_of(const char* path) {
  // The directories go first, so that a dot in one is not taken for an extension: "/in.d/memo"
  // gives "", "/in.d/a.tar.gz" gives "gz".
  const char* base = std::strrchr(path, '/');
  base = base == nullptr ? path : base + 1;
  const char* dot = std::strrchr(base, '.');
  return dot == nullptr ? std::string() : std::string(dot + 1);
}

}  // namespace

QSTATUS FIIdFile(u16 mode, const char* path, u32 flags, u16* retid) {
  if (retid == nullptr) return ERR_BAD_ARGUMENT;
  *retid = FI_ID_UNKNOWN;
  if (path == nullptr || mode != FI_MODE_PATH || flags != FI_FLAGS_NORMAL) return ERR_BAD_ARGUMENT;
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file passes, while a directory, device or
  // pipe is reported as missing and never opened.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return ERR_FILE_MISSING;
  magic_t m = cookie();
  if (m == nullptr) return fail(ERR_FI_MAGIC, "the magic database cannot be loaded", path);
  // The text belongs to the cookie and lasts until its next use, so it is mapped at once.
  const char* mime = magic_file(m, path);
  if (mime == nullptr) return fail(ERR_FI_READ, magic_error(m) ? magic_error(m) : "unreadable", path);
  *retid = FIMapDetected(mime, extension_of(path).c_str());
  return NOERROR;
}

QSTATUS FIIdData(const void* data, std::size_t size, const char* name, u16* retid) {
  if (retid == nullptr) return ERR_BAD_ARGUMENT;
  *retid = FI_ID_UNKNOWN;
  if (data == nullptr && size > 0) return ERR_BAD_ARGUMENT;
  const char* label = name != nullptr ? name : "(data)";
  magic_t m = cookie();
  if (m == nullptr) return fail(ERR_FI_MAGIC, "the magic database cannot be loaded", label);
  // Empty data may come with a null pointer; libmagic then gets a real address with size 0.
  static const char kNothing = 0;
  const char* mime = magic_buffer(m, size > 0 ? data : &kNothing, size);
  if (mime == nullptr) return fail(ERR_FI_READ, magic_error(m) ? magic_error(m) : "unreadable", label);
  *retid = FIMapDetected(mime, name != nullptr ? extension_of(name).c_str() : "");
  return NOERROR;
}
