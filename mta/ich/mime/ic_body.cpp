// Body conversion for one storage group: warning lines, the header block, then the body as
// MIME (only when the header had MIME-Version) or as plain text with its uuencoded and BinHex
// blocks, and the native message as att<n>.eml for the groups that keep it.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "mta/ch/ch.h"
#include "mta/ich/mime/ic_internal.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/env/env.h"

namespace {

// Collects lines in textBuf and hands them on in blocks. A line that would take the buffer past
// IC_BLOCK_SIZE first sends what is there; len 0 sends the rest. The newest line therefore stays
// in the buffer, which ICConvertRFC822Body relies on when it cuts the last line end.
QSTATUS WriteASCIIText(ICMIMECTX* c, u32 len) {
  std::string& t = c->textBuf;
  if ((len == 0 || t.size() + len > IC_BLOCK_SIZE) && !t.empty()) {
    const MIMEINFO* mi = ICCurMimeInfo(c);
    const std::string* cs = ICParamValue(mi, mi != nullptr ? mi->pCharset : -1);
    const QSTATUS s = ICEmitText(c, IC_TEXT_BODY, IC_FORMAT_PLAIN, t.data(), static_cast<u32>(t.size()),
                                 "non-mime text body", cs != nullptr ? cs->c_str() : nullptr);
    // Blocks after the first one continue the same text instead of starting a new one.
    c->textAppend = true;
    t.clear();
    if (s != 0) return s;
  }
  if (len > 0) t.append(c->io.line.data(), len);
  return 0;
}

QSTATUS UUInText(ICMIMECTX* c, const std::string& name, u32 mode) {
  QSTATUS s = ICBegFileAttach(c);
  // ICBegFileAttach has just copied the data of the surrounding part. It is dropped, since
  // ICMakeAttachName would otherwise prefer that part's name to the one on the begin line.
  ICClearAttachPartInfo(c);
  c->att.inMemory = true;
  c->att.hasUUName = true;
  c->att.uuName = name;
  c->att.uuMode = mode;
  c->decState = 0;  // the begin line is read already
  for (i32 repeat = 1; s == 0 && repeat != 0;) {
    repeat = 0;
    s = ICDecodeFileAttach(c, &repeat, ICDecodeMIMEUUEErr);
  }
  // The block is attached only after it was decoded to its end, so a block that turns out to be
  // faulty leaves nothing in the note and can still become text.
  if (s == 0) s = ICWriteFileAttachToCMF(c, false, "uuencoded file attachment");
  const QSTATUS e = ICEndFileAttach(c, false, true);
  return s != 0 ? s : e;
}

// Tries the block as an attachment and goes back to text if it does not decode. The position, the
// stack and endOfBody are put back, because the decoder may have read past a boundary in the
// meantime. Errors other than the two decoding errors are returned as they are.
QSTATUS WriteDecodedText(ICMIMECTX* c, u32 len, int kind, const std::string& name, u32 mode) {
  c->flags &= ~IC_RD_KEEP_EOL;
  ICWQSavePos(c, len);
  const std::vector<ICMIMESTATE> stack = c->stack;
  QSTATUS s = kind == 1 ? UUInText(c, name, mode) : ICMacBinHex(c);
  c->flags |= IC_RD_KEEP_EOL;
  if (s == 0 || s == IC_END_OF_DATA) return s;
  if (s != IC_UUE_ERROR && s != IC_BINHEX_ERROR) return s;
  // Not an encoded block after all: its lines are text again.
  c->stack = stack;
  c->io.endOfBody = false;
  s = ICWQRestorePos(c);
  if (s != 0) return s;
  u32 again = 0;
  // The marker line is read again and written as text here. Left to the caller's loop, it would be
  // recognised as a marker once more and the same block tried without end.
  s = ICReadLine(c, &again);
  if (s != 0) return s;
  return WriteASCIIText(c, again);
}

QSTATUS AddMsgsToBody(ICMIMECTX* c) {
  std::string text;
  if (c->cfg.warnSummary) text += "Note: Some recipients have been dropped due to Quillon summary item limits.\r\n";
  if (c->cfg.warnOriginator) text += "Note: The SMTP Originator is syntactically invalid.\r\n";
  if (c->cfg.warnRecipients) text += "Note: Some recipients have been dropped due to syntax errors.\r\n";
  if (text.empty()) return 0;
  text += c->cfg.headerOption == 3
              ? "SMTP Headers are unavailable for viewing due to server configuration.\r\n\r\n"
              : "Please refer to the \"$AdditionalHeaders\" item for the complete headers.\r\n\r\n";
  return ICEmitText(c, IC_TEXT_WARNING, IC_FORMAT_PLAIN, text.data(), static_cast<u32>(text.size()),
                    "Header syntax warnings and errors", nullptr);
}

// Option 3 leaves the headers out, option 2 stores them as an item, and other values show them as
// text in the body.
QSTATUS AddBody(ICMIMECTX* c) {
  if (c->cfg.headerOption == 3) return 0;
  const std::string& h = c->headerText;
  if (c->cfg.headerOption == 2) {
    // Text item form: every CR LF becomes a blank and a NUL (line separators of a text item).
    std::string t;
    t.reserve(h.size());
    for (size_t i = 0; i < h.size(); ++i) {
      // "A: 1", CR LF, "B: 2" becomes "A: 1", blank, NUL, "B: 2", with the length unchanged. A CR
      // or LF on its own is copied. Because of the NULs the text is passed on with its size.
      if (h[i] == '\r' && i + 1 < h.size() && h[i + 1] == '\n') {
        t += ' ';
        t += '\0';
        ++i;
      } else {
        t += h[i];
      }
    }
    if (c->hooks.textItem != nullptr)
      return c->hooks.textItem(c->hooks.arg, "$AdditionalHeaders", t.data(), static_cast<u32>(t.size()));
    return c->note == 0 ? 0 : QDBItemAppend(c->note, 0, "$AdditionalHeaders", QDB_TYPE_TEXT, t.data(),
                                            static_cast<u32>(t.size()));
  }
  // Makes the header block a text of its own and not a continuation of what was written before it.
  c->textAppend = false;
  return ICEmitText(c, IC_TEXT_HEADERS, IC_FORMAT_PLAIN, h.data(), static_cast<u32>(h.size()),
                    "SMTP Headers (60k max)", nullptr);
}

QSTATUS StoreNativeIntMsg(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  // The conversion may stop before the end of the message, so the rest is read here to complete
  // the native copy.
  while (!io.nativeComplete) {
    const QSTATUS s = ICFillBuf(c);
    if (s == IC_END_OF_DATA) break;
    if (s != 0) return s;
  }
  ICCloseNative(c);
  if (io.nativePath.empty()) return 0;
  QSTATUS s = ICBegFileAttach(c);
  ICClearAttachPartInfo(c);
  // Set after ICBegFileAttach, which clears the path.
  c->att.path = io.nativePath;
  if (s == 0) s = ICWriteFileAttachToCMF(c, true, nullptr);
  // If group 2 still needs the file, nativePath keeps it and c->att lets go of it, so that
  // ICEndFileAttach does not delete it. Otherwise c->att owns it alone and it is deleted below.
  // ICMimeEndMessage removes a file still named in nativePath.
  const bool again = c->group == 1 && c->cfg.groupPresent[2];
  if (again) c->att.path.clear();  // group 2 attaches the same file
  else io.nativePath.clear();
  const QSTATUS e = ICEndFileAttach(c, true, !again);
  return s != 0 ? s : e;
}

bool Encapsulated(ICMIMECTX* c) {
  const MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi == nullptr) return false;
  return mi->iSubtype == IC_SUB_ENCAP1 || mi->iSubtype == IC_SUB_ENCAP2 ||
         (mi->iEncapType >= 1 && mi->iEncapType <= 3);
}

}  // namespace

// Text beyond 511 characters is cut off. The hook, where set, replaces the normal log.
void ICLog(ICMIMECTX* c, u16 level, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (c->hooks.log != nullptr) c->hooks.log(c->hooks.arg, level, text);
  else CHLogText(c->logctx, level, text);
}

void ICWarnBody(ICMIMECTX* c, const char* text) {
  ++c->warnings;
  ICEmitText(c, IC_TEXT_WARNING, IC_FORMAT_PLAIN, text, static_cast<u32>(std::strlen(text)),
             "Header syntax warnings and errors", nullptr);
}

// Without a hook the text is dropped and the call counts as a success, as it does for an empty
// text.
QSTATUS ICEmitText(ICMIMECTX* c, u16 kind, u16 format, const char* text, u32 len,
                   const char* description, const char* charset) {
  if (c->hooks.text == nullptr || len == 0) return 0;
  ICTEXTOUT out{kind, format, text, len, charset, description, c->textAppend};
  return c->hooks.text(c->hooks.arg, &out);
}

std::unique_ptr<ICMIMECTX, void (*)(ICMIMECTX*)> ICMimeCreate(i32 logctx) {
  auto* c = new ICMIMECTX;
  c->logctx = logctx;
  c->dec.assign(IC_BLOCK_SIZE + 1, 0);
  ICResetIO(c);
  return {c, ICMimeDestroy};
}

void ICMimeDestroy(ICMIMECTX* c) {
  if (c == nullptr) return;
  ICMimeEndMessage(c);
  delete c;
}

// The message is ended first, while the paths of its files are still known. The working buffers
// then move into a fresh context, which saves allocating them again; the other fields return to
// their defaults.
void ICMimeReset(ICMIMECTX* c) {
  if (c == nullptr) return;
  ICMimeEndMessage(c);
  ICMIMECTX fresh;
  fresh.logctx = c->logctx;
  fresh.dec = std::move(c->dec);
  fresh.io.in = std::move(c->io.in);
  fresh.io.line = std::move(c->io.line);
  *c = std::move(fresh);
  ICResetIO(c);
}

// Ends the message before, so its files and database are gone before the new values are set. cfg
// is copied, and ICMimeEndOfHeaders later changes the copy.
void ICMimeBeginMessage(ICMIMECTX* c, QDBDatabase db, QDBNote note, const ICMIMECONFIG& cfg,
                        const ICMIMEHOOKS& hooks, const ICBODYSOURCE& source) {
  ICMimeEndMessage(c);
  c->db = db;
  c->note = note;
  c->cfg = cfg;
  c->hooks = hooks;
  c->src = source;
  ICResetIO(c);
}

void ICMimeEndMessage(ICMIMECTX* c) {
  ICCloseNative(c);
  // The file is closed before the loop below removes it by its path.
  if (c->att.file != nullptr) std::fclose(c->att.file);
  for (const std::string* p : {&c->att.path, &c->att.headerPath, &c->att.dataPath, &c->io.nativePath})
    if (!p->empty()) std::remove(p->c_str());
  ICClearAttachData(&c->att);
  std::string kept;
  // The data buffer is taken out while c->att is reset and put back afterwards, so that its memory
  // serves the next message.
  kept.swap(c->att.data);
  c->att = ICATTACH{};
  c->att.data.swap(kept);
  c->memoryAttached = 0;
  c->io.nativePath.clear();
  if (c->decapDb != 0) {
    // The database has to be closed before it can be deleted.
    QDBDbClose(c->decapDb);
    QDBDbDelete(c->decapPath.c_str());
  }
  c->decapDb = 0;
  c->decapPath.clear();
  c->decapsulated = false;
  c->stack.clear();
  c->names.clear();
  c->attached.clear();
  c->warnings = 0;
  c->flags = 0;
  c->decFill = 0;
  c->decState = 1;
  c->pendingCRLF = false;
  c->plainText = false;
  c->headerEndResult = 0;
  c->textAppend = false;
  c->headerText.clear();
  c->textBuf.clear();
  c->bodyOnce = true;
  c->group = 0;
}

QDBNote ICMimeCurrentNote(const ICMIMECTX* c) { return c->note; }
void ICMimeSetNote(ICMIMECTX* c, QDBNote note) { c->note = note; }
bool ICMimeBodyDone(const ICMIMECTX* c) { return !c->bodyOnce; }
const std::vector<std::string>& ICMimeAttachedNames(const ICMIMECTX* c) { return c->attached; }
u32 ICMimeWarningCount(const ICMIMECTX* c) { return c->warnings; }

// With IC_RD_UNFOLD set a field and its continuation lines arrive as one line. The empty line ends
// the headers, and so does the end of the data, which is no error here: such a message just has no
// body.
QSTATUS ICMimeReadHeaders(ICMIMECTX* c) {
  c->flags |= IC_RD_UNFOLD;
  QSTATUS s = 0;
  for (;;) {
    u32 len = 0;
    s = ICReadLine(c, &len);
    if (s != 0 || len == 0) break;
    const char* line = c->io.line.data();
    const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
    // A line without a colon, with nothing before it or with a blank before it is skipped, so
    // "Subject : x" is not taken as a field.
    if (colon == nullptr || colon == line || colon[-1] == ' ' || colon[-1] == '\t') continue;
    const std::string name(line, static_cast<size_t>(colon - line));
    // The loop below and ICMimeHeaderField get no length, so the line buffer must end in a NUL.
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') ++v;
    ICMimeHeaderField(c, name.c_str(), v);
  }
  c->flags &= ~IC_RD_UNFOLD;
  ICMimeEndOfHeaders(c);
  return s == IC_END_OF_DATA ? 0 : s;
}

void ICMimeReadSettings(ICMIMECONFIG* cfg) {
  char v[ENV_MAX_VALUE + 1];
  // Macintosh support is on unless the setting is exactly "0".
  cfg->macSupport = !(EnvGetString("SMTP_ENABLE_MAC", v, sizeof v) && std::strcmp(v, "0") == 0);
  cfg->textAttachments = EnvGetNumber("KESTREL_INLINE_TEXT_ATTACHMENTS") == 0;
  cfg->avoidSlashProblem = EnvGetString("KESTREL_AVOID_SLASH_PROBLEM", v, sizeof v) != 0;
  cfg->decapsulatePeers = EnvGetString("KESTREL_DECAPSULATE_PEERS", v, sizeof v) ? v : "";
  const long kb = EnvGetNumber("KESTREL_DECAPSULATE_MAXKB");
  // The default of 65536 KB gives 67108864 bytes. The cast comes before the multiplication, so
  // that a large setting is not multiplied in a narrower type.
  cfg->decapMaxBytes = static_cast<u64>(kb > 0 ? kb : 65536) * 1024;
}

// Gives the text between the first square brackets of the topmost Received field, which is the one
// added last: "Received: from a ([X]) by b" gives "X". Brackets beyond the end of that field do
// not count, and without a match the result is empty.
std::string ICReceivedPeer(const std::string& h) {
  size_t at = 0;
  while (at < h.size() && strncasecmp(h.c_str() + at, "Received:", 9) != 0) {
    const size_t next = h.find("\r\n", at);
    if (next == std::string::npos) return "";
    at = next + 2;
  }
  // The field with its continuation lines.
  size_t end = at;
  do {
    end = h.find("\r\n", end);
    if (end == std::string::npos) end = h.size();
    else end += 2;
  } while (end < h.size() && (h[end] == ' ' || h[end] == '\t'));
  const size_t open = h.find('[', at);
  if (open == std::string::npos || open >= end) return "";
  const size_t close = h.find(']', open);
  if (close == std::string::npos || close >= end) return "";
  return h.substr(open + 1, close - open - 1);
}

bool ICPeerListed(const std::string& list, const std::string& peer) {
  // Two separators in a row, as in "a, b", yield an empty item between them, which an empty peer
  // would match.
  if (peer.empty()) return false;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of(" ,\t", at);
    const std::string item = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (item == peer) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

void ICMimeEndOfHeaders(ICMIMECTX* c) {
  // Has to come first, as the peer is read from the header text it stores.
  ICMimeEndOfHeaderText(c);
  // Decapsulation only for the peers the configuration trusts with it.
  c->cfg.decapsulate = ICPeerListed(c->cfg.decapsulatePeers, ICReceivedPeer(c->headerText));
}

void ICMimeEndOfHeaderText(ICMIMECTX* c) {
  ICIOSTATE& io = c->io;
  if (io.blockStart == 0) {
    // The headers lie in the first block, so they are what was consumed up to the current
    // position; if nothing could be read, the text is empty.
    c->headerText.assign(io.in.data(), io.needFill && io.lastFill == 0 ? 0 : io.pos);
    return;
  }
  // A header section past the first block: that block up to its last line end.
  const u32 back = ICStreamOffset(c, 0);
  const bool atStart = io.atLineStart, afterCR = io.afterCR;
  // The block in memory is a later one by now, so the first is read again and the reader returned
  // to its place. The two line flags are saved around this, since seeking does not preserve them
  // for the caller.
  if (ICSeekTo(c, 0) == 0) {
    std::string first(io.in.data(), io.lastFill);
    const size_t end = first.rfind("\r\n");
    c->headerText = end == std::string::npos ? first : first.substr(0, end + 2);
  }
  ICSeekTo(c, back);
  io.atLineStart = atStart;
  io.afterCR = afterCR;
}

QSTATUS ICConvertRFC822Body(ICMIMECTX* c) {
  if (c->io.needFill) {
    const QSTATUS f = ICFillBuf(c);
    if (f == IC_END_OF_DATA) return 0;
    if (f != 0) return f;
  }
  // This function also serves parts without MIME data, so the former value is put back at the end.
  const bool wasPlain = c->plainText;
  c->plainText = true;
  c->textAppend = false;
  c->textBuf.clear();
  c->flags |= IC_RD_KEEP_EOL;
  QSTATUS s = 0;
  for (;;) {
    u32 len = 0;
    s = ICReadLine(c, &len);
    if (s != 0) break;
    const char* l = c->io.line.data();
    const u32 bare = len >= 2 && l[len - 2] == '\r' && l[len - 1] == '\n' ? len - 2 : len;
    std::string name;
    u32 mode = 0;
    const char* err = nullptr;
    int kind = 0;
    if (bare >= 7 && std::memcmp(l, "begin ", 6) == 0 && ICParseBeginLine(l, bare, &mode, &name, &err))
      kind = 1;
    else if (c->cfg.macSupport && ICIsBinHexMarker(l, bare))
      kind = 2;
    if (kind != 0) {
      // The text before the block goes out first, which keeps text and attachments in the order of
      // the mail.
      s = WriteASCIIText(c, 0);
      if (s == 0) s = WriteDecodedText(c, len, kind, name, mode);
      if (s == IC_END_OF_DATA) break;
    } else {
      s = WriteASCIIText(c, len);
    }
    if (s != 0) break;
  }
  c->flags &= ~IC_RD_KEEP_EOL;
  c->plainText = wasPlain;
  if (s != IC_END_OF_DATA) return s;
  // The line end before a boundary belongs to the boundary.
  std::string& t = c->textBuf;
  // "text", CR LF, boundary gives "text". If the part ended with an encoded block the buffer is
  // empty and the size test skips the cut.
  if (ICEndedByBoundary(c, s) && t.size() >= 2 && t.compare(t.size() - 2, 2, "\r\n") == 0) t.resize(t.size() - 2);
  s = WriteASCIIText(c, 0);
  return s != 0 ? s : IC_END_OF_DATA;
}

QSTATUS ICConvertMIMEBody(ICMIMECTX* c) {
  MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi == nullptr) return ICConvertRFC822Body(c);
  // Under the MIME standard a part without a Content-Type is plain text.
  if (mi->iType == IC_TYPE_NONE && !mi->hasContentType) {
    mi->iType = IC_TYPE_TEXT;
    mi->iSubtype = IC_SUB_PLAIN;
    mi->hasContentType = true;
    mi->pOrgContentType = "text/plain";
  }
  c->decFill = 0;
  return ICDispatchPart(c);
}

QSTATUS ICConvertMsgContent(ICMIMECTX* c) {
  c->textAppend = false;
  QSTATUS s;
  const MIMEINFO* mi = ICCurMimeInfo(c);
  if (ICIsMimeContent(c, false) && mi != nullptr && (c->stack.back().kind == 1 || mi->hasVersion)) {
    ICLog(c, 40, "Converting MIME message");
    s = ICConvertMIMEBody(c);
  } else {
    ICLog(c, 40, "Converting non-MIME message");
    s = ICConvertRFC822Body(c);
  }
  return s == IC_END_OF_DATA ? 0 : s;
}

QSTATUS ICConvertBody(ICMIMECTX* c, u16 group) {
  // An encapsulated message is converted once for all groups, so the calls after it do nothing.
  if (!c->bodyOnce) return 0;
  c->group = group;
  QSTATUS s = 0;
  // Group 1 does not repeat the warnings and headers if group 0 is present and has written them.
  if (!(group == 1 && c->cfg.groupPresent[0])) {
    s = AddMsgsToBody(c);
    if (s == 0) s = AddBody(c);
    if (s != 0) return s;
  }
  if (Encapsulated(c)) {
    s = ICConvertMsgContent(c);
    c->bodyOnce = false;
    return s;
  }
  switch (group) {
    case 1:
      ICLog(c, 40, "Convert and Store native internet message");
      if (!c->cfg.groupPresent[0]) s = ICConvertMsgContent(c);
      // The native copy comes after the conversion because it reads the input to its end.
      if (s == 0) s = StoreNativeIntMsg(c);
      return s;
    case 2: return StoreNativeIntMsg(c);
    default: return ICConvertMsgContent(c);
  }
}
