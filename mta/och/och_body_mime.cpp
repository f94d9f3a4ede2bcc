// The body entry of outxlat on the MIME side (mta/och/mime): the note rendered with its form,
// through the engine's renderer, into the MIME structure with its parts, written into the first
// queue message of the note. The forms database and its cache live from start-up to shut-down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "conversion/gncvs.h"
#include "mta/och/mime/ocencap.h"
#include "mta/och/mime/ocforms.h"
#include "mta/och/och.h"
#include "platform/charset/charset.h"
#include "platform/db/db.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"

namespace {

// Connects the MIME converter to the outbound task for the body of one note. OCConvertBody fills a
// table of callbacks, copies the note's settings into a new OCMimeMsg and lets OCConvertNoteBody
// do the work; the callbacks come back here to reach the engine session, the file tables, language
// support and the queue message. Converted bytes leave through host_append. The forms cache in the
// task state is shared by the notes, so OCInitFormsRendering has to run before the first
// conversion and OCTermFormsRendering after the last.
bool is_ascii(const char* text, u32 length) {
  // The cast matters where char is signed: byte 0xE9 would read as -23 and pass for ASCII.
  for (u32 i = 0; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

}  // namespace

namespace {

// What the MIME side reaches of the task for one note.
struct BodyHost {
  OCTaskState* ts;
  OCUniqueMsg* target;
};

QSTATUS host_append(void* user, const char* data, u32 length) {
  auto* h = static_cast<BodyHost*>(user);
  return OCWQOutbAppendSMTPBody(h->ts, h->target, data, length);
}

QSTATUS host_map_file(void* user, const char* path, const char* name, MTSFILEIDINFO* info,
                      int* identified) {
  auto* h = static_cast<BodyHost*>(user);
  *identified = 0;
  // Without open tables the file simply stays unidentified, which is a success and not an error.
  if (!h->ts->tablesOpen) return NOERROR;
  return OCMapFileIdWithTables(&h->ts->tables, h->ts->ctx, path, name, info, identified);
}

QSTATUS host_file_name(void* user, const char* name, u32 length, char* out, u32 size,
                       u32* outlength) {
  auto* h = static_cast<BodyHost*>(user);
  std::string converted;
  // A result as long as the buffer is refused too, so at least one byte of out stays free. No
  // terminator is written; the caller has to go by outlength.
  if (h->ts->i18n == nullptr ||
      OCi18nConvertFileNameHeader(h->ts, std::string(name, length), &converted) != NOERROR ||
      converted.size() >= size)
    return ERR_BAD_ARGUMENT;  // the name is taken as it is
  std::memcpy(out, converted.data(), converted.size());
  *outlength = static_cast<u32>(converted.size());
  return NOERROR;
}

// Text parts in their network charsets: through the language library when language support
// is on; without it US-ASCII as it is and anything else as UTF-8 in base64, so that no 8-bit
// platform text leaves unlabelled.
QSTATUS host_charsets(void* user, OCMimeMsg* msg) {
  auto* h = static_cast<BodyHost*>(user);
  if (h->ts->i18n != nullptr) return OCi18nCharsetConversion(msg, h->ts->i18n, h->ts->switches.textOnly);
  for (OCBodyPart* n = msg->parts; n != nullptr; n = n->next) {
    // Only text parts held in memory can be translated here; other parts keep their data and
    // labels.
    if (n->header.type != OC_STR_TEXT || n->entry == nullptr || n->entry->data == nullptr ||
        n->entry->data->kind != CVS_DATA_MEMORY)
      continue;
    const auto* text = reinterpret_cast<const char*>(n->entry->data->data);
    const u32 length = n->entry->data->length;
    // Pure ASCII reads the same in UTF-8, so such a part keeps its entry, charset and encoding.
    if (is_ascii(text, length)) continue;
    std::string utf8;
    if (CSTranslateString(CS_QMCS, CS_UTF8, nullptr, text, length, &utf8, nullptr) != NOERROR)
      return static_cast<QSTATUS>(ERR_OC_FILE_SYSTEM | OC_MSG_FAILURE);
    CVSPartViewEntry* e = nullptr;
    void* block = nullptr;
    if (OCCreateCVSStylePartListEntry(nullptr, 0, n->entry->style->partType, utf8.data(),
                                      static_cast<u32>(utf8.size()), &e, &block) != NOERROR)
      return ERR_OC_GSM_ALLOC;
    // The old block goes only after the new entry exists, because the source text and the part
    // type were read through the old entry. On a failure above, the part still has its old entry
    // and block.
    std::free(n->ownBlock);
    n->ownBlock = block;
    n->entry = e;
    std::strcpy(n->header.charset.name, "UTF-8");
    n->header.charset.platformCharsetId = CS_UTF8;
    // The method and the header's encoding change together, so that the header names the encoding
    // the part is written in.
    n->method = OC_METHOD_BASE64;
    n->header.encoding = OC_STR_BASE64;
  }
  return NOERROR;
}

QSTATUS host_encapsulate(void* user, QDBNote note, const char* path) {
  auto* h = static_cast<BodyHost*>(user);
  return Encapsulate2(note, path, h->ts->msg.hasBcc, h->ts->config->SMTPFullHostDomain, h->ts->ctx);
}

QSTATUS host_render(void* user, const u8* records, u32 length, const CVSPartListView** list,
                    void** token) {
  auto* h = static_cast<BodyHost*>(user);
  CVSTextDescriptor in{CVS_DATA_MEMORY, length, reinterpret_cast<std::uintptr_t>(records)};
  CVSHANDLE result = 0;
  // The engine options given here are also the ones host_plain_layout asks about, so both judge
  // the body under the same settings.
  u32 code = gnCVSRenderRichTextBody(h->ts->cvsSession, &in, CS_QMCS, h->ts->engineOptions, &result);
  if (code != 0) return OCMapCVSError(h->ts, code);
  void* content = nullptr;
  code = gnCVSObjectLock(result, &content);
  if (code != 0) {
    // The caller gets no token on this path, so host_release would never free the result.
    gnCVSObjectFree(result);
    return OCMapCVSError(h->ts, code);
  }
  *list = static_cast<const CVSPartListView*>(content);
  *token = reinterpret_cast<void*>(static_cast<std::uintptr_t>(result));
  // On success the result stays locked, since the list points into it. The token carries the
  // handle, and the list may be used until host_release gets that token.
  return NOERROR;
}

bool host_plain_layout(void* user, CVSPlainLayout* layout) {
  auto* h = static_cast<BodyHost*>(user);
  // Returning false sends the body through the full renderer. The direct layout is used only when
  // the engine call succeeds and also reports the layout as simple.
  if (!h->ts->plainRoad) return false;
  bool simple = false;
  return cvsPlainLayoutOf(h->ts->cvsSession, h->ts->engineOptions, CS_QMCS, &simple, layout) == 0 &&
         simple;
}

// Undoes host_render in reverse order: the lock is dropped before the object is freed.
void host_release(void*, void* token) {
  const auto result = static_cast<CVSHANDLE>(reinterpret_cast<std::uintptr_t>(token));
  gnCVSObjectUnlock(result);
  gnCVSObjectFree(result);
}

}  // namespace

namespace {

// A missing forms database is made from the mail template installed beside the programs.
QSTATUS create_forms_db(void*, const char* path) {
  const std::string tpl = OCBuildPathName(OSProgramDirectory(), "mail46.qdt");
  return QDBDbCreateFromTemplate(tpl.c_str(), path, "MTA Forms", QDB_DBCLASS_ORDINARY);
}

}  // namespace

QSTATUS OCInitFormsRendering(OCTaskState* ts) {
  ts->forms = new (std::nothrow) OCFormsCache{};
  if (ts->forms == nullptr) return ERR_OC_GSM_ALLOC;
  // The hook has to be in place before the call below, which may find no forms database. If that
  // call fails, ts->forms stays set and OCTermFormsRendering still deletes it.
  ts->forms->createFormsDb = create_forms_db;
  return OCInitFormsRendering(ts->forms, ts->ctx, QuillonDataDirectory().c_str());
}

QSTATUS OCTermFormsRendering(OCTaskState* ts) {
  // Covers a start-up that never got as far as the cache, and a second call, as the pointer is
  // cleared below.
  if (ts->forms == nullptr) return NOERROR;
  const QSTATUS s = OCTermFormsRendering(ts->forms);
  delete ts->forms;
  ts->forms = nullptr;
  return s;
}

QSTATUS OCConvertBody(OCTaskState* ts, QDBNote note, OCUniqueMsg* target) {
  // The callbacks get this object as their user pointer. It lives on the stack, so nothing may
  // keep the pointer once this function returns.
  BodyHost user{ts, target};
  OCMimeHost host{};
  host.user = &user;
  host.ctx = ts->ctx;
  host.appendBody = host_append;
  host.mapFileId = host_map_file;
  host.fileNameHeader = host_file_name;
  host.charsetSplit = host_charsets;
  host.encapsulate = host_encapsulate;
  host.renderBody = host_render;
  host.releaseBody = host_release;
  host.plainLayout = host_plain_layout;
  OCMimeMsg* msg = new (std::nothrow) OCMimeMsg;
  // Lacks the OC_MSG_FAILURE bit, so running out of memory here ends the task instead of failing
  // the note.
  if (msg == nullptr) return ERR_OC_GSM_ALLOC;
  QSTATUS s = OCMimeMsgBegin(msg, &host, note, &ts->switches);
  if (s == NOERROR) {
    // An empty SMTPWork setting means the data directory serves as the work directory.
    const std::string work = ts->config->SMTPWork[0] != 0 ? std::string(ts->config->SMTPWork) : QuillonDataDirectory();
    // A path that fills workDir exactly is refused as well, which leaves room for the terminating
    // NUL. After a refusal nothing is copied and the conversion below is skipped.
    if (work.size() >= sizeof msg->workDir) s = static_cast<QSTATUS>(ERR_OC_FILE_SYSTEM | OC_MSG_FAILURE);
    std::memcpy(msg->workDir, work.data(), work.size() < sizeof msg->workDir ? work.size() : 0);
    msg->languageSupport = ts->i18n != nullptr ? 1 : 0;
    msg->macOption = static_cast<u32>(ts->msg.macOption);
    // Zero means the note sets no limit of its own, and msg keeps the one it already has.
    if (ts->msg.maxTextPartLength != 0) msg->maxTextPartLength = ts->msg.maxTextPartLength;
    msg->hasBcc = ts->msg.hasBcc;
    std::vector<const char*> names;
    // These pointers borrow the strings in ts->msg.smimeNames, so that list must not change while
    // the body is being converted.
    for (const std::string& n : ts->msg.smimeNames) names.push_back(n.c_str());
    msg->mimeStored = ts->msg.mimeStored;
    msg->smimeNames = names.data();
    msg->smimeNameCount = static_cast<u32>(names.size());
    if (s == NOERROR) s = OCConvertNoteBody(msg, ts->forms);
  }
  // Runs after a failed OCMimeMsgBegin too, and before the delete, so every path past the
  // allocation ends the same way.
  OCMimeMsgEnd(msg);
  delete msg;
  return s;
}
