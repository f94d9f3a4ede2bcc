// The body of a mail note. ICConvertBody is the one entry the body conversion goes through:
// the inbound MIME conversion (mta/ich/mime) reads the queue message's text and writes the
// note's notices, header block, body and attachments; this file gives it the engine for rich
// text and file items, RFC 2047 decoding and file identification, and keeps its state for
// the message until ICEndBodyConversion (the state of a decapsulated note's source database
// must outlive the note's store).
#include <cstring>
#include <memory>
#include <string>

#include "conversion/gncvs.h"
#include "mta/ch/ch.h"
#include "mta/ich/ich.h"
#include "platform/mail/mail.h"
#include "mta/ich/mime/icmime.h"
#include "platform/fileid/fileid.h"

namespace {

constexpr u16 kBodyItemFlags = 2;  // as every Body item

struct BODYHOOKS {
  ICHSTATE* h;
  ICMIMECTX* c;
};

QSTATUS Text(void* arg, const ICTEXTOUT* out) {
  auto* b = static_cast<BODYHOOKS*>(arg);
  const bool headers = out->kind == IC_TEXT_HEADERS;
  return ICCnvToRichText(b->h, ICMimeCurrentNote(b->c), out->text, out->length,
                         headers ? "$AdditionalHeaders" : "Body", headers ? "us-ascii" : out->charset,
                         out->append ? nullptr : out->description,
                         out->format == IC_FORMAT_ENRICHED ? gnkCVSPartEnriched : gnkCVSPartText);
}

// The engine's file item for an attachment, appended to Body.
QSTATUS PresentFile(void* arg, const ICFILEOUT* out) {
  auto* b = static_cast<BODYHOOKS*>(arg);
  if (b->h->cvs_open == 0) return NOERROR;  // no engine: the $FILE alone
  CVSStyleRecord style{};
  style.partType = gnkCVSPartFile;
  style.text[0] = reinterpret_cast<std::uintptr_t>(out->description);
  style.text[1] = reinterpret_cast<std::uintptr_t>(out->localInfo);
  style.text[2] = reinterpret_cast<std::uintptr_t>(out->displayName);
  style.text[3] = reinterpret_cast<std::uintptr_t>(out->uniqueName);
  CVSHANDLE result = CVSHANDLE_NONE;
  u32 code = gnCVSConvertFileToRichText(b->h->cvs_session, nullptr, &style, 0, &result);
  if (code != 0) {
    SMLSTraceText(ICH_TRACE_FLAGS, b->h->ctx, "gnCVSConvertFileToRichText() returned cvsErr: %d",
                  static_cast<int>(code));
    return CHMapCVSError(code);
  }
  std::string records;
  void* content = nullptr;
  code = gnCVSObjectLock(result, &content);
  if (code == 0) {
    const auto* d = static_cast<const CVSTextDescriptor*>(content);
    if (d->kind == CVS_DATA_MEMORY && d->data != 0)
      records.assign(reinterpret_cast<const char*>(d->data), d->length);
    else
      code = gnkCVSErrInvalidData;
    gnCVSObjectUnlock(result);
  }
  gnCVSObjectFree(result);
  if (code != 0) return CHMapCVSError(code);
  return QDBItemAppend(ICMimeCurrentNote(b->c), kBodyItemFlags, "Body", QDB_TYPE_RICHTEXT,
                       records.data(), static_cast<u32>(records.size()));
}

bool MacName(void* arg, const std::string& in, std::string* out) {
  return ICConvertMacName(static_cast<BODYHOOKS*>(arg)->h, in, out);
}

bool DecodeWords(void* arg, const std::string& in, std::string* out) {
  *out = ICDecodeHeaderText(static_cast<BODYHOOKS*>(arg)->h, in.c_str());
  return true;
}

// What the MTA tables know of the file; without the tables, the file identification alone.
bool Identify(void* arg, const char* path, const char* data, u32 length, const char* name, const char* type,
              const char* subtype, std::string* ext, std::string* desc) {
  ICHSTATE* h = static_cast<BODYHOOKS*>(arg)->h;
  if (h->mts != nullptr) {
    MTSFILEIDINFO info{};
    if (ICMTSMapFileId(h, path, data, length, name, type, subtype, &info) != NOERROR) return false;
    if ((info.flags & MTS_FILEID_HAS_EXTENSION) != 0)
      ext->assign(info.extension, strnlen(info.extension, sizeof info.extension));
    desc->assign(info.description, strnlen(info.description, sizeof info.description));
    return true;
  }
  u16 id = FI_ID_UNKNOWN;
  const QSTATUS st = path != nullptr ? FIIdFile(FI_MODE_PATH, path, FI_FLAGS_NORMAL, &id)
                                     : FIIdData(data, length, name, &id);
  if (st != NOERROR) return false;
  const FIFileKind* kind = FIFindFileType(id);
  if (id == FI_ID_UNKNOWN || kind == nullptr || std::strcmp(kind->extension, "unknown") == 0) return false;
  *ext = kind->extension;
  *desc = kind->description;
  return true;
}

ICMIMECTX* Mime(ICHSTATE* h) {
  if (h->m.mime != nullptr) return static_cast<ICMIMECTX*>(h->m.mime);
  if (h->mime_kept == nullptr) {
    h->mime_kept = std::shared_ptr<void>(ICMimeCreate(h->ctx).release(),
                                         [](void* c) { ICMimeDestroy(static_cast<ICMIMECTX*>(c)); });
  }
  h->m.mime = h->mime_kept.get();
  return static_cast<ICMIMECTX*>(h->m.mime);
}

}  // namespace

QSTATUS ICConvertBody(ICHSTATE* h, WQMSG* msg, QDBNote note) {
  ICMSGSTATE& m = h->m;
  ICMIMECTX* c = Mime(h);
  ICMIMECONFIG cfg;
  if (m.body_settings != nullptr) cfg = *m.body_settings;
  else ICMimeReadSettings(&cfg);
  cfg.workDir = h->cf->SMTPWork;
  cfg.headerOption = static_cast<u16>(h->cf->SMTP822HeaderOption);
  cfg.macSupport = m.mac_support != 0;
  cfg.textAttachments = m.keep_text_attachments != 0;
  // Each group's note is made whole by itself: the body for groups 0 and 1, the native
  // message for groups 1 and 2.
  for (u16 g = 0; g < 3; ++g) cfg.groupPresent[g] = g == m.current_group;
  cfg.warnSummary = m.split != 0 || m.truncate != 0;
  cfg.warnOriginator = m.originator_invalid != 0;
  cfg.warnRecipients = m.recipients_dropped != 0;
  cfg.envelopeFrom = m.env_from != nullptr ? m.env_from : "";
  const char* from = ICPickOriginator(&m);
  cfg.headerFrom = from != nullptr ? from : "";
  BODYHOOKS arg{h, c};
  ICMIMEHOOKS hooks;
  hooks.arg = &arg;
  hooks.text = Text;
  hooks.presentFile = PresentFile;
  hooks.decodeHeader = DecodeWords;
  hooks.identify = Identify;
  hooks.macName = MacName;
  ICWQSOURCE source{msg, 0};
  WQInbBodySeek(msg, 0, WQS_SEEK_SET);
  ICMimeBeginMessage(c, m.mail_file, note, cfg, hooks, ICWQBodySource(&source));
  QSTATUS st = ICMimeReadHeaders(c);
  if (st == NOERROR) st = ICConvertBody(c, m.current_group);
  const QDBNote now = ICMimeCurrentNote(c);
  if (now != note) {
    // A decapsulated note takes the place of the one made for the group.
    MailCloseMessage(note);
    for (ICRECIPDESC& g : m.groups)
      if (g.note == note) g.note = now;
    m.note = now;
  }
  ICMimeSetNote(c, QDB_NONE);  // the note is the driver's again (stored and closed there)
  return st;
}

void ICReadBodySettings(ICMSGSTATE* m) {
  auto cfg = std::make_shared<ICMIMECONFIG>();
  ICMimeReadSettings(cfg.get());
  m->body_settings = std::move(cfg);
}

void ICEndBodyConversion(ICHSTATE* h) {
  if (h->m.mime != nullptr) ICMimeReset(static_cast<ICMIMECTX*>(h->m.mime));
  h->m.mime = nullptr;
}
