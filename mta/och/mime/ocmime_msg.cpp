// The per-message state of the MIME side, the body sink, temporary files, the texts of the
// och string table the writer uses, safe parameters and boundaries.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mta/ch/ch.h"
#include "mta/och/mime/ocmime.h"

// Main types end in a slash and subtypes do not, so two texts written one after the other form a
// content type: "text/" and "plain". The texts are constants and are not to be freed.
const char* OCMimeString(u16 index) {
  switch (index) {
    case OC_STR_INLINE: return "inline";
    case OC_STR_ATTACHMENT: return "attachment";
    case OC_STR_BASE64: return "base64";
    case OC_STR_QP: return "quoted-printable";
    case OC_STR_UUENCODE: return "x-uuencode";
    case OC_STR_TEXT: return "text/";
    case OC_STR_PLAIN: return "plain";
    case OC_STR_MULTIPART: return "multipart/";
    case OC_STR_MIXED: return "mixed";
    case OC_STR_APPLEDOUBLE: return "appledouble";
    case OC_STR_ALTERNATIVE: return "alternative";
    case OC_STR_APPLICATION: return "application/";
    case OC_STR_OCTET_STREAM: return "octet-stream";
    case OC_STR_APPLEFILE: return "applefile";
    case OC_STR_BINHEX: return "mac-binhex40";
    case OC_STR_ENCAP1: return "X-Vantor-Encap1";
    case OC_STR_ENCAP2:
    case OC_STR_ENCAP2_AGAIN: return "X-Vantor-Encap2";
    case OC_STR_IMAGE: return "image/";
    default: return "";
  }
}

void OCInitPartHeader(OCPartHeader* header) {
  *header = OCPartHeader{};
  // The zeros left in the other fields have a meaning of their own: no transfer-encoding line, no
  // disposition, no charset.
  header->headerFlag = 1;
}

// Overwrites msg without freeing anything, so a message in use has to go through OCMimeMsgEnd
// first. Because the clearing comes before the copy, switches must not point into msg itself.
QSTATUS OCMimeMsgBegin(OCMimeMsg* msg, const OCMimeHost* host, QDBNote note,
                       const OCContentSwitches* switches) {
  // The gathering buffer is filled before it is read: only its length needs clearing.
  std::memset(static_cast<void*>(msg), 0, offsetof(OCMimeMsg, pending));
  msg->host = host;
  msg->note = note;
  msg->switches = *switches;
  // This option and the work directory are defaults; other values have to be set after this call,
  // which would wipe earlier ones.
  msg->macOption = OC_MAC_APPLEDOUBLE;
  std::strcpy(msg->workDir, "/tmp");
  // The limits leave room for the growth in encoding within OC_CNV_BUFFER (60416). Base64 turns
  // 32768 bytes into 43692 characters, and quoted-printable at worst turns 14336 into 43008, both
  // before line breaks.
  switch (switches->encoding) {
    case OC_ENCODING_BASE64: msg->maxTextPartLength = 32768; break;
    case OC_ENCODING_QP: msg->maxTextPartLength = 14336; break;
    case OC_ENCODING_UUENCODE: msg->maxTextPartLength = 20480; break;
    default: msg->maxTextPartLength = OC_CNV_BUFFER; break;
  }
  // A host that supplies the seed makes the boundaries repeatable; otherwise wall clock and
  // processor time are added.
  msg->boundarySeed = host->seed != nullptr ? host->seed(host->user)
                                            : static_cast<u32>(std::time(nullptr)) + static_cast<u32>(clock());
  msg->outBuffer = static_cast<char*>(std::malloc(OC_CNV_BUFFER));
  msg->inBuffer = static_cast<u8*>(std::malloc(OC_CNV_BUFFER));
  if (msg->outBuffer == nullptr || msg->inBuffer == nullptr) {
    // Works with one or both buffers missing, since the clearing above left every pointer null or
    // set.
    OCMimeMsgEnd(msg);
    CHLogError(host->ctx, OC_ERR_ALLOC, "OCAllocConversionBuffs", __LINE__, __FILE__);
    return OC_ERR_ALLOC;
  }
  return NOERROR;
}

// Gathered bytes are dropped, not sent, so a body that is to be kept must be flushed before. Parts
// point to attachments and therefore go first. The buffer pointers are nulled so that a second
// call does not free them twice.
void OCMimeMsgEnd(OCMimeMsg* msg) {
  msg->pendingLength = 0;
  OCDestroyBodyPartsList(msg);
  OCFileDestroyAttachmentHashTable(msg);
  OCClearMsgRendering(msg);
  std::free(msg->outBuffer);
  std::free(msg->inBuffer);
  msg->outBuffer = nullptr;
  msg->inBuffer = nullptr;
}

namespace {

// Both ways to the host, gathered and direct, pass through here, so a failed append is logged in
// one place.
QSTATUS append_through(OCMimeMsg* msg, const char* data, u32 length) {
  const QSTATUS st = msg->host->appendBody(msg->host->user, data, length);
  if (st != NOERROR) CHLogError(msg->host->ctx, st, "OCWQOutbAppendSMTPBody", __LINE__, __FILE__);
  return st;
}

}  // namespace

QSTATUS OCMimeFlush(OCMimeMsg* msg) {
  if (msg->pendingLength == 0) return NOERROR;
  const u32 n = msg->pendingLength;
  // Cleared before the append: when the host fails, these bytes are gone and a later flush does
  // not send them again.
  msg->pendingLength = 0;
  return append_through(msg, msg->pending, n);
}

// Keeps the order of the bytes: whatever is waiting goes out before a piece that does not fit.
// With 8000 bytes waiting, a piece of 300 exceeds the 192 left, so the 8000 are flushed and the
// 300 start a new gathering. A piece of 10000 goes straight to the host after the flush. A buffer
// filled exactly stays until the next append or flush.
QSTATUS OCMimeAppend(OCMimeMsg* msg, const char* data, u32 length) {
  if (length == 0) return NOERROR;
  if (length > OC_PENDING_BYTES - msg->pendingLength) {
    if (QSTATUS st = OCMimeFlush(msg)) return st;
    if (length > OC_PENDING_BYTES) return append_through(msg, data, length);
  }
  std::memcpy(msg->pending + msg->pendingLength, data, length);
  msg->pendingLength += length;
  return NOERROR;
}

QSTATUS OCMimeAppendText(OCMimeMsg* msg, const char* text) {
  return OCMimeAppend(msg, text, static_cast<u32>(std::strlen(text)));
}

namespace {

// The mkstemp template of the work directory, or false when it does not fit.
bool temp_template(const OCMimeMsg* msg, char* path) {
  static constexpr char kName[] = "/ochXXXXXX";
  const std::size_t dir = strnlen(msg->workDir, OC_PATH_MAX);
  // sizeof counts the terminator, 11 bytes in all, so the directory may have at most 245
  // characters.
  if (dir + sizeof kName > OC_PATH_MAX) return false;
  std::memcpy(path, msg->workDir, dir);
  std::memcpy(path + dir, kName, sizeof kName);
  return true;
}

}  // namespace

int OCMimeTempFile(OCMimeMsg* msg, char* path) {
  if (!temp_template(msg, path)) {
    // An empty path tells OCMimeCloseFile that there is nothing to delete.
    path[0] = 0;
    CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "mkstemp", __LINE__, __FILE__);
    return -1;
  }
  // A few attempts: a name taken in between makes mkstemp try others itself; what remains
  // is a full or unwritable directory, which waiting does not mend soon.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0) return fd;
    // mkostemp needs the six X at the end and may have changed them, so the template is made anew
    // before the next attempt.
    temp_template(msg, path);
  }
  SMLSQuickLog(CH_LOG_FLAGS, SMLS_LEVEL_MINIMAL, msg->host->ctx, 0, OC_ERR_FILE_SYSTEM,
               static_cast<u32>(errno), static_cast<const char*>(path));
  path[0] = 0;
  return -1;
}

// Descriptor and path are handled separately: a file that is already closed is still deleted while
// its path is set. Clearing both makes a repeated call harmless. With remove 0 the file stays, but
// its name is lost here.
void OCMimeCloseFile(int* fd, char* path, int remove) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
  if (remove && path[0] != 0) ::unlink(path);
  path[0] = 0;
}

// Reads from behind the last '/' or '\', then filters byte by byte; bytes from 0x80 up are kept.
// The input C:\tmp\a"b.txt comes out as a\"b.txt, length 8. size must be at least 1, as the
// terminator is written in any case.
u32 OCMimeSafeParameter(const char* in, u32 length, char* out, u32 size) {
  u32 from = 0;
  for (u32 i = 0; i < length; ++i)
    if (in[i] == '/' || in[i] == '\\') from = i + 1;
  u32 n = 0;
  for (u32 i = from; i < length; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7F) continue;
    const bool escape = c == '"' || c == '\\';
    // Counts the escape together with its character, plus the terminator, so that a cut never
    // leaves a lone '\' that would swallow the closing quote.
    if (n + (escape ? 2 : 1) + 1 > size) break;
    if (escape) out[n++] = '\\';
    out[n++] = static_cast<char>(c);
  }
  // Reached by an empty name, one ending in a separator, or one of control bytes only. The word
  // and its terminator need 8 bytes.
  if (n == 0 && size > 7) {
    std::memcpy(out, "unnamed", 7);
    n = 7;
  }
  out[n] = 0;
  return n;
}

// --- Boundaries ---

void OCMIMEGenerateBoundaryStr(u32 level, u32 seed, char* buffer) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char head[16];
  // For one-digit levels the head has 4 characters, "2__=" for instance, and 56 generated ones
  // follow. No terminator is written: the buffer is exactly OC_BOUNDARY_LENGTH, and users must
  // pass that length.
  const int n = std::snprintf(head, sizeof head, "%lu__=", static_cast<unsigned long>(level));
  std::memcpy(buffer, head, static_cast<std::size_t>(n));
  // The same seed for every level: boundaries of one clock tick differ in their level only,
  // which keeps them distinct from each other.
  u32 state = seed;
  for (u32 i = static_cast<u32>(n); i < OC_BOUNDARY_LENGTH; ++i) {
    state = state * 1103515245u + 12345u;
    // Takes the upper bits, because the low bits of such a generator repeat after short periods.
    buffer[i] = kChars[((state >> 16) & 0x7FFF) % 62];
  }
}

// The text returned lies inside msg and stays the same for the whole message, so the declaration,
// the separators and the end line of a level agree.
QSTATUS OCMIMEGetBoundaryStr(OCMimeMsg* msg, u32 level, const char** text) {
  if (level >= OC_BOUNDARY_LEVELS) {
    CHLogError(msg->host->ctx, OC_ERR_ALLOC, "OCMIMEGetBoundaryStr", __LINE__, __FILE__);
    return OC_ERR_ALLOC;
  }
  // Levels are made in order without gaps: a first request for level 2 makes 0, 1 and 2, and
  // boundaryCount becomes 3.
  while (msg->boundaryCount <= level) {
    OCMIMEGenerateBoundaryStr(msg->boundaryCount, msg->boundarySeed,
                              msg->boundaries[msg->boundaryCount]);
    ++msg->boundaryCount;
  }
  *text = msg->boundaries[level];
  return NOERROR;
}

// Continues a Content-Type line already begun, folding it with CR LF and a tab. The line is left
// open after the closing quote, so the caller must end it.
QSTATUS OCWriteDeclaringBoundaryString(OCMimeMsg* msg, u32 level) {
  const char* b = nullptr;
  QSTATUS st = OCMIMEGetBoundaryStr(msg, level, &b);
  if (st == NOERROR) st = OCMimeAppendText(msg, "; \r\n\tBoundary=\"");
  if (st == NOERROR) st = OCMimeAppend(msg, b, OC_BOUNDARY_LENGTH);
  if (st == NOERROR) st = OCMimeAppendText(msg, "\"");
  return st;
}

// Writes neither a line end before the dashes nor one after the text: the caller has to be at the
// start of a line, and the terminating form can still add its own dashes.
QSTATUS OCWriteBoundaryString(OCMimeMsg* msg, u32 level) {
  const char* b = nullptr;
  QSTATUS st = OCMIMEGetBoundaryStr(msg, level, &b);
  if (st == NOERROR) st = OCMimeAppendText(msg, "--");
  if (st == NOERROR) st = OCMimeAppend(msg, b, OC_BOUNDARY_LENGTH);
  return st;
}

QSTATUS OCWriteTerminatingBoundaryString(OCMimeMsg* msg, u32 level) {
  QSTATUS st = OCWriteBoundaryString(msg, level);
  if (st == NOERROR) st = OCMimeAppendText(msg, "--\r\n");
  return st;
}
