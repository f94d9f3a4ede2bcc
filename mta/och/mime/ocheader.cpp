// The MIME header lines: the message level, the alternatives of a multipart/alternative,
// the header of one part, and the end of the message.
#include "mta/och/mime/ocmime.h"

namespace {

// A nonzero status leaves the calling function at once, and what was appended before it stays in
// the stream. The do/while (0) makes the macro one statement, so it can follow an unbraced if.
#define OC_TRY(expr)                          \
  do {                                        \
    if (QSTATUS oc_st_ = (expr)) return oc_st_; \
  } while (0)

bool is_text(const OCPartHeader& h) { return h.type == OC_STR_TEXT && h.subtype == OC_STR_PLAIN; }

// The two strings go out back to back with no slash added here, so the separator has to come from
// the OCMimeString texts. The line is left open for parameters such as the charset or a boundary.
QSTATUS write_type(OCMimeMsg* msg, const OCPartHeader& h) {
  OC_TRY(OCMimeAppendText(msg, "Content-type: "));
  OC_TRY(OCMimeAppendText(msg, OCMimeString(h.type)));
  return OCMimeAppendText(msg, OCMimeString(h.subtype));
}

// Adds to the open Content-type line only for text/plain, with language support on and a charset
// named.
QSTATUS write_charset(OCMimeMsg* msg, const OCPartHeader& h) {
  if (!msg->languageSupport || !is_text(h) || h.charset.name[0] == 0) return NOERROR;
  OC_TRY(OCMimeAppendText(msg, "; charset="));
  return OCMimeAppendText(msg, h.charset.name);
}

// The single part of a message that is not text writes the message's type itself.
bool single_part_writes_header(const OCMimeMsg* msg) {
  return msg->descriptorCount == 1 && msg->descriptors->switches.encapMode == 0 &&
         msg->partCount == 1 && msg->parts != nullptr && !is_text(msg->parts->header);
}

}  // namespace

QSTATUS OCWriteMIMEMsgHeader(OCMimeMsg* msg) {
  OC_TRY(OCMimeAppendText(msg, "Mime-Version: 1.0\r\n"));
  if (msg->partCount == 0 && msg->switches.encapMode == 0) return NOERROR;
  // Both early returns leave the header block without its closing blank line. For the single part,
  // its type line then follows Mime-Version in the same block.
  if (single_part_writes_header(msg)) return NOERROR;
  const OCPartHeader& h = msg->msgHeader;
  OC_TRY(write_type(msg, h));
  const u16 mode = msg->switches.encapMode;
  // With one descriptor, mode 1 gives encap1.ond and modes 2 and 3 both give encap2.ond. With two
  // descriptors no name is written; modes 1 and 3 are marked by X-Vantor-Encap below and mode 2
  // gets neither.
  if (msg->descriptorCount == 1 && mode != 0) {
    OC_TRY(OCMimeAppendText(msg, "; \r\n\tname=\""));
    OC_TRY(OCMimeAppendText(msg, mode == 1 ? "encap1.ond" : "encap2.ond"));
    OC_TRY(OCMimeAppendText(msg, "\""));
  }
  OC_TRY(write_charset(msg, h));
  if (msg->multipart) OC_TRY(OCWriteDeclaringBoundaryString(msg, 0));
  if (msg->descriptorCount == 2 && (mode == 1 || mode == 3)) {
    OC_TRY(OCMimeAppendText(msg, "; \r\n\tX-Vantor-Encap="));
    OC_TRY(OCMimeAppendText(msg, mode == 1 ? "encap1" : "encap3"));
  }
  OC_TRY(OCMimeAppendText(msg, "\r\n"));
  if (h.disposition != 0) {
    OC_TRY(OCMimeAppendText(msg, "Content-Disposition: "));
    OC_TRY(OCMimeAppendText(msg, OCMimeString(h.disposition)));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  if (h.encoding != 0) {
    OC_TRY(OCMimeAppendText(msg, "Content-transfer-encoding: "));
    OC_TRY(OCMimeAppendText(msg, OCMimeString(h.encoding)));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  return OCMimeAppendText(msg, "\r\n");
}

// Two boundary levels meet here: level 0 separates this alternative from its siblings, while
// d->boundaryLevel is declared for the parts inside it and is the one OCWriteMIMEAltTrailer
// closes.
QSTATUS OCWriteMIMEAltHeader(OCMimeMsg* msg, const OCRenderDescriptor* d) {
  if (msg->multipart) {
    OC_TRY(OCWriteBoundaryString(msg, 0));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  OC_TRY(write_type(msg, d->header));
  OC_TRY(write_charset(msg, d->header));
  if (d->multipart) OC_TRY(OCWriteDeclaringBoundaryString(msg, d->boundaryLevel));
  OC_TRY(OCMimeAppendText(msg, "\r\n"));
  if (d->header.disposition != 0) {
    OC_TRY(OCMimeAppendText(msg, "Content-Disposition: "));
    OC_TRY(OCMimeAppendText(msg, OCMimeString(d->header.disposition)));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  if (d->header.encoding != 0) {
    OC_TRY(OCMimeAppendText(msg, "Content-transfer-encoding: "));
    OC_TRY(OCMimeAppendText(msg, OCMimeString(d->header.encoding)));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  return OCMimeAppendText(msg, "\r\n");
}

QSTATUS OCWriteMIMEAltTrailer(OCMimeMsg* msg, const OCRenderDescriptor* d) {
  // A descriptor that is not multipart declared no boundary in OCWriteMIMEAltHeader, so there is
  // none to close.
  if (d->header.headerFlag != 1 || !d->multipart) return NOERROR;
  OC_TRY(OCWriteTerminatingBoundaryString(msg, d->boundaryLevel));
  return OCMimeAppendText(msg, "\r\n");
}

QSTATUS OCWriteMsgTermination(OCMimeMsg* msg) {
  if (msg->switches.mime && msg->multipart) OC_TRY(OCWriteTerminatingBoundaryString(msg, 0));
  return OCMimeAppendText(msg, "\r\n");
}

QSTATUS OCWriteContentDisposition(OCMimeMsg* msg, const OCBodyPart* node, const char* file_name) {
  OC_TRY(OCMimeAppendText(msg, "Content-Disposition: "));
  OC_TRY(OCMimeAppendText(msg, OCMimeString(node->header.disposition)));
  // The name goes between the quotes unchanged, so it must already be fit for a quoted parameter;
  // null leaves the parameter out.
  if (file_name != nullptr) {
    OC_TRY(OCMimeAppendText(msg, "; filename=\""));
    OC_TRY(OCMimeAppendText(msg, file_name));
    OC_TRY(OCMimeAppendText(msg, "\""));
  }
  return OCMimeAppendText(msg, "\r\n");
}

QSTATUS OCWriteBasicBodyPartHeader(OCMimeMsg* msg, const OCBodyPart* node, u32 level,
                                   const char* content_type, const char* file_name) {
  if (!msg->switches.mime) return NOERROR;
  // Inside an appledouble part (level above the message's own) the boundary is always
  // declared, so its sub-parts always have their boundary lines.
  if (msg->multipart || level > 0) {
    OC_TRY(OCWriteBoundaryString(msg, level));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  // Set when a multipart type line is left without its CRLF, so that a boundary parameter can
  // still be appended. A Content-Disposition written then would land in the middle of that line,
  // which is why it is skipped below.
  bool open = false;
  if (content_type != nullptr) {
    OC_TRY(OCMimeAppendText(msg, "Content-type: "));
    OC_TRY(OCMimeAppendText(msg, content_type));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  } else {
    OC_TRY(write_type(msg, node->header));
    open = node->header.type == OC_STR_MULTIPART;
    if (!open) {
      OC_TRY(write_charset(msg, node->header));
      OC_TRY(OCMimeAppendText(msg, "\r\n"));
    }
  }
  if (node->header.disposition != 0 && !open) OC_TRY(OCWriteContentDisposition(msg, node, file_name));
  // The encoding line follows node->method here, but header.encoding in the message and
  // alternative headers, so the two fields must agree.
  const char* cte = node->method == OC_METHOD_BASE64   ? "base64"
                    : node->method == OC_METHOD_QP       ? "quoted-printable"
                    : node->method == OC_METHOD_UUENCODE ? "x-uuencode"
                                                         : nullptr;
  if (cte != nullptr) {
    OC_TRY(OCMimeAppendText(msg, "Content-transfer-encoding: "));
    OC_TRY(OCMimeAppendText(msg, cte));
    OC_TRY(OCMimeAppendText(msg, "\r\n"));
  }
  // No blank line is written, so more fields can follow; the caller has to end the header before
  // the content.
  return NOERROR;
}
