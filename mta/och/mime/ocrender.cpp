// Render descriptors: the renderings of a message (the full conversion, the encapsulation),
// the part header of each, and the message-level Content-type.
#include <cstdlib>

#include "mta/ch/ch.h"
#include "mta/och/mime/ocmime.h"

namespace {

// Exactly text/plain: any other text subtype is treated like a file and forces a multipart.
bool is_text(const OCPartHeader& h) { return h.type == OC_STR_TEXT && h.subtype == OC_STR_PLAIN; }
bool is_multipart(const OCPartHeader& h) { return h.type == OC_STR_MULTIPART; }

QSTATUS add_descriptor(OCMimeMsg* msg, OCRenderDescriptor** out) {
  auto* d = static_cast<OCRenderDescriptor*>(std::calloc(1, sizeof(OCRenderDescriptor)));
  if (d == nullptr) {
    CHLogText(msg->host->ctx, SMLS_LEVEL_MINIMAL, "NULL ptr on alloc of render descriptor node");
    return OC_ERR_ALLOC;
  }
  // Appending at the tail keeps the full conversion ahead of the encapsulation, the order in which
  // OCBuildRenderDescriptors adds them.
  OCRenderDescriptor** tail = &msg->descriptors;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = d;
  ++msg->descriptorCount;
  // Each rendering works on its own copy of the switches, so the changes made for one do not reach
  // the message or the other rendering.
  d->switches = msg->switches;
  d->header.headerFlag = d->switches.mime != 0 ? 1 : 0;
  *out = d;
  return NOERROR;
}

// The descriptor becomes a multipart/mixed of its own; nothing of the first part's header
// (disposition, charset, encoding) may stay on it.
void make_mixed(OCRenderDescriptor* d) {
  OCInitPartHeader(&d->header);
  d->header.type = OC_STR_MULTIPART;
  d->header.subtype = OC_STR_MIXED;
  d->multipart = 1;
}

// Decides whether the parts' header stands on the descriptor or on the parts themselves, and
// clears headerFlag wherever a header would be written twice or not at all.
void full_conversion_header(OCMimeMsg* msg, OCRenderDescriptor* d) {
  OCBodyPart* first = msg->parts;
  if (msg->partCount == 0 || first == nullptr) {
    d->header.headerFlag = 0;
    return;
  }
  if (first->next == nullptr) {
    if (is_text(first->header)) {
      // The descriptor's header stands for the one text part.
      d->header = first->header;
      first->header.headerFlag = 0;
    } else {
      // One part that is not text writes its own header, whatever encloses it.
      d->header.headerFlag = 0;
    }
    return;
  }
  // Starts from the assumption that all parts run on as one text; the first part that breaks this
  // turns the descriptor into multipart/mixed.
  d->header = first->header;
  d->header.headerFlag = 1;
  if (!is_text(first->header)) make_mixed(d);
  for (OCBodyPart* prev = first, *p = first->next; p != nullptr; prev = p, p = p->next) {
    // Each part is compared with its direct neighbour, since one encoder runs across joined parts.
    // For text, text, file the second text loses its header, then the file makes the descriptor
    // mixed, and the first text keeps its own.
    if (is_text(p->header) && is_text(prev->header) &&
        p->header.charset.platformCharsetId == prev->header.charset.platformCharsetId &&
        p->method == prev->method) {
      p->header.headerFlag = 0;  // written on as the same part, in one stream
    } else if (d->multipart == 0) {
      make_mixed(d);
    }
  }
  // Everything was joined into one text, so the descriptor's header speaks for it and the first
  // part must not repeat it.
  if (d->multipart == 0) first->header.headerFlag = 0;
}

}  // namespace

// Adds up to two descriptors to whatever list is there, so OCClearMsgRendering has to come first
// when a message is rendered again.
QSTATUS OCBuildRenderDescriptors(OCMimeMsg* msg) {
  OCRenderDescriptor* d = nullptr;
  if (msg->switches.fullConvert == 1) {
    if (QSTATUS st = add_descriptor(msg, &d)) return st;
    // The copied switches may still ask for encapsulation, and OCGenMsgRenderingList tells the two
    // renderings apart by this field alone.
    d->switches.encapMode = 0;
    d->switches.textOnly = 0;
    d->switches.convertParts = 1;
    for (u32& f : d->switches.partFlags) f = 1;
  }
  if (msg->switches.encapMode != 0) {
    if (QSTATUS st = add_descriptor(msg, &d)) return st;
    d->switches.convertParts = 0;
    for (u32& f : d->switches.partFlags) f = 0;
  }
  return NOERROR;
}

// Needs the part list and the descriptors in place, and must run before the writers, which act on
// the headerFlag values set here.
void OCGenMsgRenderingList(OCMimeMsg* msg) {
  for (OCRenderDescriptor* d = msg->descriptors; d != nullptr; d = d->next) {
    d->multipart = 0;
    OCInitPartHeader(&d->header);
    if (d->switches.encapMode != 0) {
      d->header.type = OC_STR_APPLICATION;
      d->header.subtype = d->switches.encapMode == 1 ? OC_STR_ENCAP1 : OC_STR_ENCAP2;
      switch (d->switches.encoding) {
        case OC_ENCODING_BASE64: d->header.encoding = OC_STR_BASE64; break;
        case OC_ENCODING_QP: d->header.encoding = OC_STR_QP; break;
        case OC_ENCODING_UUENCODE: d->header.encoding = OC_STR_UUENCODE; break;
        default: d->header.encoding = 0; break;
      }
      continue;
    }
    full_conversion_header(msg, d);
  }
  msg->multipart = 0;
  msg->baseLevel = 0;
  OCInitPartHeader(&msg->msgHeader);
  // With one rendering its header moves up to the message, and the flag is cleared so that it is
  // not written a second time in the body.
  if (msg->descriptorCount == 1) {
    msg->msgHeader = msg->descriptors->header;
    msg->descriptors->header.headerFlag = 0;
    if (is_multipart(msg->msgHeader)) msg->multipart = 1;
  } else if (msg->descriptorCount == 2) {
    msg->multipart = 1;
    msg->msgHeader.type = OC_STR_MULTIPART;
    msg->msgHeader.subtype = OC_STR_ALTERNATIVE;
    for (OCRenderDescriptor* d = msg->descriptors; d != nullptr; d = d->next) {
      if (is_multipart(d->header)) {
        d->multipart = 1;
        // A multipart inside the multipart/alternative takes level 1, while the outer boundary
        // keeps level 0, so the two boundaries stay distinct.
        d->boundaryLevel = msg->baseLevel + 1;
      }
    }
  }
}

void OCClearMsgRendering(OCMimeMsg* msg) {
  while (msg->descriptors != nullptr) {
    OCRenderDescriptor* d = msg->descriptors;
    msg->descriptors = d->next;
    std::free(d);
  }
  msg->descriptorCount = 0;
  // The current descriptor was one of those just freed, or already null.
  msg->currentDescriptor = nullptr;
}
