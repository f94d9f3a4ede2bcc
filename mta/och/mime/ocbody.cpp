// The whole body of a note: the body-part list from the engine's parts and the note's
// attachments, the render descriptors, and the MIME structure around the parts.
#include <cstdio>
#include <cstring>

#include "mta/ch/ch.h"
#include "mta/och/mime/ocmime.h"

namespace {

// Returns from the enclosing function with the first status that is not zero. The do/while form
// makes it one statement, so it can stand under an unbraced if. Code that must undo something
// first keeps the status in a local instead.
#define OC_TRY(expr)                            \
  do {                                          \
    if (QSTATUS oc_st_ = (expr)) return oc_st_; \
  } while (0)

u32 part_type(const OCBodyPart* n) {
  return n->entry != nullptr && n->entry->style != nullptr ? n->entry->style->partType : 0;
}
bool is_file(u32 t) { return t == OC_PART_FILE; }
bool is_text(u32 t) { return t == OC_PART_TEXT || t == OC_PART_TEXT2; }

// Gives each attachment whose descriptor is not marked inUse a file part of its own, appended to
// the same list as the engine's parts. It walks every hash chain through next.
QSTATUS add_unreferenced_attachments(OCMimeMsg* msg) {
  for (OCFileDesc* head : msg->attachIndex) {
    for (OCFileDesc* d = head; d != nullptr; d = d->next) {
      if (d->inUse) continue;
      CVSPartViewEntry* e = nullptr;
      void* block = nullptr;
      if (OCCreateCVSStylePartListEntry(d->name, d->nameLength, OC_PART_FILE, nullptr, 0, &e, &block) != NOERROR)
        return CHLogError(msg->host->ctx, OC_ERR_ALLOC, "OCAddAttachmentBodyParts", __LINE__, __FILE__);
      OC_TRY(OCCreateBodyPartNode(msg, &msg->parts, e, 0, block, d));
    }
  }
  return NOERROR;
}

QSTATUS add_null_part(OCMimeMsg* msg) {
  CVSPartViewEntry* e = nullptr;
  void* block = nullptr;
  if (OCCreateCVSStylePartListEntry(nullptr, 0, OC_PART_TEXT, "\r\n", 2, &e, &block) != NOERROR)
    return CHLogError(msg->host->ctx, OC_ERR_ALLOC, "OCAddNullBodyPart", __LINE__, __FILE__);
  return OCCreateBodyPartNode(msg, &msg->parts, e, 1, block);
}

// Builds the part list in a fixed order: attachment table, engine parts, charset split over those
// parts, leftover attachments, and last the filler, whose test needs the final part count.
QSTATUS create_parts(OCMimeMsg* msg, const CVSPartListView* list) {
  OC_TRY(OCFileCreateAttachmentHashTable(msg));
  if (list != nullptr && list->array != nullptr) {
    for (u16 i = 0; i < list->entries; ++i)
      OC_TRY(OCCreateBodyPartNode(msg, &msg->parts, &list->array[i], 1, nullptr));
  }
  if (msg->host->charsetSplit != nullptr) {
    if (QSTATUS st = msg->host->charsetSplit(msg->host->user, msg))
      return CHLogError(msg->host->ctx, st, "OCi18nCharsetConversion", __LINE__, __FILE__);
  }
  if (msg->attachCount > msg->attachReferenced) OC_TRY(add_unreferenced_attachments(msg));
  // Without this filler a note with no parts in mode 3 would have its plain rendering skipped,
  // because process_renderings passes over such a descriptor when partCount is 0.
  if (msg->partCount == 0 && msg->switches.encapMode == 3) OC_TRY(add_null_part(msg));
  return NOERROR;
}

// With fewer than two descriptors nothing is filtered here. With more, text goes into each
// rendering, while files and other parts depend on the descriptor's switches.
bool wanted(const OCMimeMsg* msg, const OCBodyPart* n) {
  const OCRenderDescriptor* d = msg->currentDescriptor;
  if (msg->descriptorCount < 2 || d == nullptr) return true;
  const u32 t = part_type(n);
  if (is_file(t)) return d->switches.convertParts == 1;
  if (is_text(t)) return true;
  return d->switches.partFlags[0] == 1;
}

// A text part the engine left in a file: written as one part, piece by piece.
QSTATUS convert_text_file(OCMimeMsg* msg, OCBodyPart* n, const char* path) {
  std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (f == nullptr) return CHLogError(msg->host->ctx, OC_ERR_GENERAL_FILE, "OCFileOpen", __LINE__, __FILE__) | OC_MSG_FAILURE;
  QSTATUS st = NOERROR;
  // The header flag is cleared on a copy, so the node itself still asks for its header when
  // another descriptor renders it.
  OCBodyPart piece = *n;
  for (bool first = true;; first = false) {
    const std::size_t got = std::fread(msg->inBuffer, 1, 14336, f);
    // An empty file still gets one call with length 0, so the part is written. A file of 20000
    // bytes is passed on as 14336 and 5664 bytes, and the third read ends the loop.
    if (got == 0 && !first) break;
    st = OCMIMEConvertTextBodyPart(msg, &piece, reinterpret_cast<const char*>(msg->inBuffer), static_cast<u32>(got));
    piece.header.headerFlag = 0;  // the rest continues the same part
    if (st != NOERROR || got == 0) break;
  }
  std::fclose(f);
  return st;
}

// The filter acts only for stored MIME with a list of names; then a part passes only if it is a
// file whose attachment name equals a listed one, byte for byte.
bool stored_part_wanted(const OCMimeMsg* msg, const OCBodyPart* n) {
  if (!msg->mimeStored || msg->smimeNameCount == 0) return true;
  if (!is_file(part_type(n)) || n->attachment == nullptr) return false;
  for (u32 i = 0; i < msg->smimeNameCount; ++i) {
    const char* name = msg->smimeNames[i];
    if (std::strlen(name) == n->attachment->nameLength &&
        std::memcmp(name, n->attachment->name, n->attachment->nameLength) == 0)
      return true;
  }
  return false;
}

QSTATUS convert_part(OCMimeMsg* msg, OCBodyPart* n) {
  msg->currentPart = n;
  if (!stored_part_wanted(msg, n)) return NOERROR;
  const u32 t = part_type(n);
  if (is_file(t)) {
    // wanted() lets everything through when there is a single descriptor, so this test is what
    // keeps files out of that rendering.
    if (msg->currentDescriptor != nullptr && msg->currentDescriptor->switches.convertParts != 1) return NOERROR;
    const char* third = n->entry->style != nullptr ? reinterpret_cast<const char*>(n->entry->style->text[2]) : nullptr;
    if (third != nullptr && third[0] == 0) third = nullptr;
    return OCConvertFileBodyPart(msg, n, n->attachment, third, n->fork);
  }
  if (is_text(t)) {
    const CVSTextDescriptor* data = n->entry->data;
    // A text part without data is still converted, as empty text, so it keeps its place in the
    // message.
    if (data == nullptr) return OCMIMEConvertTextBodyPart(msg, n, "", 0);
    // For this kind the data field holds a file path, not the text itself.
    if (data->kind == CVS_DATA_FILE) return convert_text_file(msg, n, reinterpret_cast<const char*>(data->data));
    return OCMIMEConvertTextBodyPart(msg, n, reinterpret_cast<const char*>(data->data), data->length);
  }
  return OCConvertImageBodyPart(msg, n);
}

// Writes a part with subparts as a nested multipart. The open text stream is closed first, then
// the subparts are converted one boundary level deeper: at level 0 they use level 1, which is also
// the level of the terminating boundary.
QSTATUS convert_appledouble(OCMimeMsg* msg, OCBodyPart* n) {
  OC_TRY(OCMIMECloseTextStream(msg));
  OCRenderDescriptor* d = msg->currentDescriptor;
  const u32 level = d != nullptr ? d->boundaryLevel : 0;
  OC_TRY(OCWriteBasicBodyPartHeader(msg, n, level, nullptr, nullptr));
  if (msg->switches.mime) {
    // An appledouble part declares its boundary whatever encloses it.
    OC_TRY(OCWriteDeclaringBoundaryString(msg, level + 1));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
    OC_TRY(OCWriteContentDisposition(msg, n, nullptr));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  if (d != nullptr) d->boundaryLevel = level + 1;
  // Errors are held here so that boundaryLevel is restored before returning; a closing boundary is
  // written only if all subparts succeeded.
  QSTATUS st = NOERROR;
  for (OCBodyPart* s = n->subparts; s != nullptr && st == NOERROR; s = s->next) {
    msg->currentPart = s;
    st = OCConvertFileBodyPart(msg, s, s->attachment, nullptr, s->fork);
    if (st == NOERROR) st = OCMimeAppendText(msg, "\r\n");
  }
  if (d != nullptr) d->boundaryLevel = level;
  OC_TRY(st);
  if (msg->switches.mime) {
    OC_TRY(OCWriteTerminatingBoundaryString(msg, level + 1));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  return NOERROR;
}

QSTATUS convert_parts_list(OCMimeMsg* msg) {
  for (OCBodyPart* n = msg->parts; n != nullptr; n = n->next) {
    if (!n->include) continue;
    if (n->subparts != nullptr) {
      OC_TRY(convert_appledouble(msg, n));
    } else {
      OC_TRY(convert_part(msg, n));
    }
  }
  return OCMIMECloseTextStream(msg);
}

// Writes the body once per descriptor, either encapsulated whole or part by part. The include
// flags are recomputed each time, since a part left out of one rendering may belong in the next.
QSTATUS process_renderings(OCMimeMsg* msg) {
  for (OCRenderDescriptor* d = msg->descriptors; d != nullptr; d = d->next) {
    msg->currentDescriptor = d;
    if (d->switches.encapMode != 0) {
      OC_TRY(OCEncapsulateBody(msg));
      continue;
    }
    if (msg->partCount == 0) continue;
    if (d->header.headerFlag == 1) OC_TRY(OCWriteMIMEAltHeader(msg, d));
    for (OCBodyPart* n = msg->parts; n != nullptr; n = n->next) n->include = wanted(msg, n) ? 1 : 0;
    OC_TRY(convert_parts_list(msg));
    if (d->header.headerFlag == 1) OC_TRY(OCWriteMIMEAltTrailer(msg, d));
  }
  return NOERROR;
}

QSTATUS convert_body(OCMimeMsg* msg, const CVSPartListView* list);

}  // namespace

// On success the buffered output is flushed; on failure the pending length is zeroed, so the
// unfinished rest is dropped and the first error is returned.
QSTATUS OCConvertBody(OCMimeMsg* msg, const CVSPartListView* list) {
  QSTATUS st = convert_body(msg, list);
  if (st == NOERROR) return OCMimeFlush(msg);
  msg->pendingLength = 0;
  return st;
}

namespace {

QSTATUS convert_body(OCMimeMsg* msg, const CVSPartListView* list) {
  // An Encap1 part has nothing to carry; such a message travels as both forms instead.
  if (msg->switches.encapMode == 1) msg->switches.encapMode = 3;
  // Text-only notes carry Macintosh files as BinHex.
  if (!msg->switches.mime) msg->macOption = OC_MAC_BINHEX;
  // The encapsulation mode must be settled before this call: a message arriving with mode 1 is now
  // mode 3, which lets create_parts add the filler part.
  QSTATUS st = msg->switches.fullConvert ? create_parts(msg, list) : NOERROR;
  if (st != NOERROR) {
    OCDestroyBodyPartsList(msg);
    OCFileDestroyAttachmentHashTable(msg);
    return st;  // logged where it arose
  }
  if (msg->partCount == 0 && msg->switches.fullConvert && msg->switches.encapMode == 0) return NOERROR;
  st = OCBuildRenderDescriptors(msg);
  if (st == NOERROR && msg->switches.mime) {
    OCGenMsgRenderingList(msg);
    st = OCWriteMIMEMsgHeader(msg);
  }
  if (st == NOERROR) st = process_renderings(msg);
  if (st == NOERROR) st = OCWriteMsgTermination(msg);
  // Reached after success and failure alike, so the parts, attachment table and rendering list are
  // released while st keeps the first error.
  OCDestroyBodyPartsList(msg);
  OCFileDestroyAttachmentHashTable(msg);
  OCClearMsgRendering(msg);
  return st;
}

}  // namespace
