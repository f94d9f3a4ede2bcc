// POSIX files for the engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conversion/csfil/csfil.h"

namespace {

// Turns POSIX file calls into layer statuses: 0 for success, a bare code when the layer itself
// refuses, and Failure's packed word when the system does. The handle is the descriptor itself,
// owned by the caller from csfilCreate or csfilOpen until csfilClose, and no state is kept here.
// csfilSize opens and closes a handle of its own. Failure works from the errno passed in, so it
// must be taken before another call can change it.
CSFILSTATUS Failure(int error) {
  // ENOENT is 2 on Linux, so a missing file gives 0x00020304.
  return static_cast<CSFILSTATUS>((static_cast<u32>(error) & 0xFFFF) << 16) |
         csfilMapErrno(error);
}

// At least one of bits 0-3 must be set, and bits 7 and 10-15 must be clear: CSFIL_OPEN_READ (0x41)
// passes, a sharing bit alone (0x40) does not.
bool ValidFlags(u32 flags) { return (flags & 0x0F) != 0 && (flags & 0xFC80) == 0; }

int AccessMode(u32 flags) {
  if ((flags & CSFIL_READ_WRITE) != 0 || (flags & (CSFIL_READ | CSFIL_WRITE)) ==
                                             (CSFIL_READ | CSFIL_WRITE)) {
    return O_RDWR;
  }
  return (flags & CSFIL_WRITE) != 0 ? O_WRONLY : O_RDONLY;
}

bool BadName(const char* name) { return name == nullptr || name[0] == '\0'; }

}  // namespace

u16 csfilMapErrno(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: return CSFIL_NOT_FOUND;
    case EMFILE: case ENFILE: return CSFIL_TOO_MANY_FILES;
    case EACCES: case EPERM: case EROFS: case EISDIR: case EIO: return CSFIL_ACCESS;
    case EBADF: return CSFIL_BAD_HANDLE;
    case EINVAL: case ENAMETOOLONG: return CSFIL_BAD_ARGUMENT;
    case ENOSPC: case EDQUOT: return CSFIL_DISK_FULL;
    // EEXIST and ELOOP land here, the errors csfilCreate meets on an existing name or a symbolic
    // link.
    default: return CSFIL_OTHER;
  }
}

CSFILSTATUS csfilClose(CSFILHANDLE handle) {
  if (handle < 0) return CSFIL_BAD_HANDLE;
  // Not retried on EINTR: Linux has released the descriptor by then, and a second close could hit
  // a file another thread has just opened.
  return ::close(handle) == 0 ? 0 : Failure(errno);
}

CSFILSTATUS csfilCreate(const char* name, u32 flags, CSFILHANDLE* rethandle) {
  // Set before the checks, so a failure leaves CSFIL_NO_HANDLE and not a stale descriptor.
  if (rethandle != nullptr) *rethandle = CSFIL_NO_HANDLE;
  if (BadName(name) || rethandle == nullptr || !ValidFlags(flags)) return CSFIL_BAD_ARGUMENT;
  int oflags = AccessMode(flags) | O_CREAT | O_CLOEXEC;
  // O_EXCL refuses a symbolic link by itself; the truncating branch needs O_NOFOLLOW, or it would
  // empty the file the link points to.
  oflags |= (flags & CSFIL_FAIL_IF_EXISTS) != 0 ? O_EXCL : O_TRUNC | O_NOFOLLOW;
  const int fd = ::open(name, oflags, 0600);
  if (fd < 0) return Failure(errno);
  *rethandle = fd;
  return 0;
}

CSFILSTATUS csfilOpen(const char* name, u32 flags, CSFILHANDLE* rethandle) {
  if (rethandle != nullptr) *rethandle = CSFIL_NO_HANDLE;
  if (BadName(name) || rethandle == nullptr || !ValidFlags(flags)) return CSFIL_BAD_ARGUMENT;
  const int fd = ::open(name, AccessMode(flags) | O_CLOEXEC);
  if (fd < 0) return Failure(errno);
  *rethandle = fd;
  return 0;
}

CSFILSTATUS csfilRead(CSFILHANDLE handle, void* buffer, u32 count, u32* retread) {
  if (retread != nullptr) *retread = 0;
  if (buffer == nullptr && count > 0) return CSFIL_BAD_ARGUMENT;
  if (handle < 0) return CSFIL_BAD_HANDLE;
  u32 done = 0;
  while (done < count) {
    const ssize_t n = ::read(handle, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes read by earlier passes go unreported: *retread stays 0 although the file position has
    // moved.
    if (n < 0) return Failure(errno);
    if (n == 0) break;
    done += static_cast<u32>(n);
  }
  if (retread != nullptr) *retread = done;
  return 0;
}

CSFILSTATUS csfilWrite(CSFILHANDLE handle, const void* buffer, u32 count, u32* retwritten) {
  if (retwritten != nullptr) *retwritten = 0;
  if (buffer == nullptr && count > 0) return CSFIL_BAD_ARGUMENT;
  if (handle < 0) return CSFIL_BAD_HANDLE;
  u32 done = 0;
  while (done < count) {
    const ssize_t n = ::write(handle, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // Earlier passes may already have put bytes in the file, yet *retwritten stays 0.
    if (n < 0) return Failure(errno);
    done += static_cast<u32>(n);
  }
  if (retwritten != nullptr) *retwritten = done;
  return 0;
}

CSFILSTATUS csfilSeek(CSFILHANDLE handle, i32 distance, u32 origin, u32* retposition) {
  if (handle < 0) return CSFIL_BAD_HANDLE;
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  // Must precede the lookup: origin indexes kWhence, whose order follows the CSFIL_SEEK_ values.
  if (origin > CSFIL_SEEK_END) return CSFIL_BAD_ARGUMENT;
  const off_t at = ::lseek(handle, distance, kWhence[origin]);
  if (at < 0) return Failure(errno);
  // The descriptor has already moved when a position beyond 32 bits is refused.
  if (at > 0xFFFFFFFF) return CSFIL_OTHER;
  if (retposition != nullptr) *retposition = static_cast<u32>(at);
  return 0;
}

CSFILSTATUS csfilDelete(const char* name) {
  if (BadName(name)) return CSFIL_BAD_ARGUMENT;
  return ::unlink(name) == 0 ? 0 : Failure(errno);
}

CSFILSTATUS csfilSize(const char* name, u32* retsize) {
  if (retsize == nullptr) return CSFIL_BAD_ARGUMENT;
  *retsize = 0;
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  // csfilOpen also checks the name, and the file must be readable for its size to be had.
  if (CSFILSTATUS status = csfilOpen(name, CSFIL_OPEN_READ, &fd); status != 0) return status;
  struct stat info;
  CSFILSTATUS status = 0;
  if (::fstat(fd, &info) != 0) {
    // Packed before csfilClose runs, as that call may overwrite errno.
    status = Failure(errno);
  } else if (!S_ISREG(info.st_mode) || info.st_size > 0xFFFFFFFF) {
    status = CSFIL_OTHER;
  } else {
    *retsize = static_cast<u32>(info.st_size);
  }
  csfilClose(fd);
  return status;
}

// A failed stat is an answer, not an error: the status is 0 and *retexists FALSE, also for a link
// whose target is missing.
CSFILSTATUS csfilExists(const char* name, QBOOL* retexists) {
  if (BadName(name) || retexists == nullptr) return CSFIL_BAD_ARGUMENT;
  struct stat info;
  *retexists = ::stat(name, &info) == 0 ? TRUE : FALSE;
  return 0;
}

CSFILSTATUS csfilCurrentDirectory(char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return CSFIL_BAD_ARGUMENT;
  if (::getcwd(buffer, size) == nullptr) {
    buffer[0] = '\0';
    return Failure(errno);
  }
  return 0;
}
