// The type handlers: text inline or as a file, message by subtype, image/audio/video and
// unknown types as files (or Macintosh files when they name a Macintosh type), application
// parts with the Macintosh and encapsulation subtypes. A part that does not decode is
// attached unchanged with a warning line, so that one bad part never costs the message.
#include <cstring>

#include "mta/ch/ch.h"
#include "mta/ich/mime/ic_internal.h"

namespace {

bool HasMacType(const MIMEINFO* mi) { return mi != nullptr && mi->macFileType[0] != 0; }

// Decodes and emits the part block by block. Offset and state stack are noted before the first
// read, so that after a decoding error ICAttachRaw can go back to where the part began.
QSTATUS TextInline(ICMIMECTX* c, MIMEINFO* mi) {
  const u16 format = mi->iSubtype == IC_SUB_ENRICHED || mi->iSubtype == IC_SUB_RICHTEXT
                         ? IC_FORMAT_ENRICHED : IC_FORMAT_PLAIN;
  const std::string description = mi->pOrgContentType;
  const std::string* cs = ICParamValue(mi, mi->pCharset);
  const std::string charset = cs != nullptr ? *cs : std::string();
  const u32 partStart = ICStreamOffset(c, 0);
  const bool atStart = c->io.atLineStart;
  // A copy is needed because the boundary that ends the part may pop states. It shares the
  // MIMEINFO records with the original, so they stay alive but are not duplicated.
  const std::vector<ICMIMESTATE> stack = c->stack;
  c->decFill = 0;
  c->flags &= ~IC_RD_PASSTHROUGH;
  c->flags |= IC_RD_KEEP_EOL;
  c->decState = 1;
  c->textAppend = false;
  c->pendingCRLF = false;
  ICSaveAttachPartInfo(c);
  std::string text;  // the part's decoded text, handed over in pieces of a block
  QSTATUS s = 0;
  for (;;) {
    s = ICDecode(c);
    if (s != 0 && s != IC_END_OF_DATA) break;
    // Bytes can arrive together with IC_END_OF_DATA, so they are emitted before that status ends
    // the loop.
    if (c->decFill > 0) {
      const QSTATUS w = ICEmitText(c, IC_TEXT_BODY, format, c->dec.data(), c->decFill,
                                   description.c_str(), charset.empty() ? nullptr : charset.c_str());
      if (w != 0) {
        s = w;
        break;
      }
      c->textAppend = true;
    }
    if (s == IC_END_OF_DATA) break;
  }
  c->flags &= ~IC_RD_KEEP_EOL;
  ICClearAttachPartInfo(c);
  // The mask takes off the retry bit: IC_DECODE_FAILED, 30638, becomes 14254. A part that did not
  // begin at a line start is not read again, and its error is returned.
  if ((s & 0x3FFF) == IC_MIME_DECODE && atStart) return ICAttachRaw(c, partStart, stack);
  return s;
}

}  // namespace

QSTATUS ICGenericAttach(ICMIMECTX* c) { return ICAttachPart(c, ICDecode, false); }

// The stack and endOfBody must be put back before the second reading, since the failed one may
// have popped states or reached the end of the body. The record is then set to 7bit, and a text
// part becomes an application part, before the lines are attached without decoding.
QSTATUS ICAttachRaw(ICMIMECTX* c, u32 partStart, const std::vector<ICMIMESTATE>& stack) {
  ICLog(c, 20, "MIME decoding error: body part attached undecoded");
  ICWarnBody(c, "Note: A body part could not be decoded and is attached unchanged.\r\n");
  c->stack = stack;
  c->io.endOfBody = false;
  c->savedPos = partStart;
  QSTATUS s = ICWQRestorePos(c);
  if (s != 0) return s;
  MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi != nullptr) {
    mi->iEncoding = IC_ENC_7BIT;
    if (mi->iType == IC_TYPE_TEXT) mi->iType = IC_TYPE_APPLICATION;
  }
  return ICAttachPart(c, ICNoDecodeErr, true);
}

QSTATUS ICMIMETypeText(ICMIMECTX* c) {
  ICLogBodyPart(c);
  MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi == nullptr) return IC_INVALID_MIME;
  const bool enriched = mi->iSubtype == IC_SUB_ENRICHED || mi->iSubtype == IC_SUB_RICHTEXT;
  // A name alone marks a text part as an attachment when no disposition is given; an explicit
  // inline keeps it in the body. HTML is attached even when unmarked, enriched text is shown
  // inline even when marked.
  const bool marked = mi->iDisposition == IC_DISP_ATTACHMENT ||
                      (mi->iDisposition == IC_DISP_NONE && mi->pName >= 0);
  if (mi->iSubtype == IC_SUB_HTML || (c->cfg.textAttachments && !enriched && marked))
    return ICAttachPart(c, ICDecode, true);
  return TextInline(c, mi);
}

QSTATUS ICMIMETypeNoneUNK(ICMIMECTX* c) {
  ICLogBodyPart(c);
  if (HasMacType(ICCurMimeInfo(c))) return ICMacXType(c);
  return ICAttachPart(c, ICDecode, true);
}

QSTATUS ICMIMETypeImage(ICMIMECTX* c) {
  ICLogBodyPart(c);
  if (HasMacType(ICCurMimeInfo(c))) return ICMacXType(c);
  return ICGenericAttach(c);
}

QSTATUS ICMIMETypeMessage(ICMIMECTX* c) {
  ICLogBodyPart(c);
  const MIMEINFO* mi = ICCurMimeInfo(c);
  const i32 sub = mi != nullptr ? mi->iSubtype : IC_SUB_UNKNOWN;
  if (sub == IC_SUB_RFC822) return ICMIMESubtypeRFC822(c);
  // mi may be null, but sub is then IC_SUB_UNKNOWN and mi is not read. An access type outside 1 to
  // 6 leaves the part an ordinary attachment.
  if (sub == IC_SUB_EXTERNAL_BODY && mi->iAccessType >= 1 && mi->iAccessType <= 6)
    return ICMIMESubtypeExtBody(c);
  return ICAttachPart(c, ICDecode, true);
}

QSTATUS ICMIMETypeApplication(ICMIMECTX* c) {
  ICLogBodyPart(c);
  MIMEINFO* mi = ICCurMimeInfo(c);
  const i32 sub = mi != nullptr ? mi->iSubtype : IC_SUB_UNKNOWN;
  QSTATUS s = 0;
  // The order counts: these subtypes are tested before the Macintosh type. With macSupport off,
  // applefile and BinHex parts fall through to the last two branches.
  if (sub == IC_SUB_ENCAP1) {
    s = 0;  // not converted
  } else if (sub == IC_SUB_ENCAP2) {
    s = ICAttachPart(c, ICDecode, false);  // decapsulated (or attached) in the write step
  } else if (sub == IC_SUB_APPLEFILE && c->cfg.macSupport) {
    s = ICMacAppleS(c);
  } else if (sub == IC_SUB_BINHEX && c->cfg.macSupport) {
    s = ICMacBinHex(c);
  } else if (HasMacType(mi)) {
    s = ICMacXType(c);
  } else {
    s = ICGenericAttach(c);
  }
  // The retry bit is taken off for the log line alone; the caller still gets it in s.
  if (s != 0 && s != IC_END_OF_DATA) ICLog(c, 10, "ICMIMETypeApplication: %u", s & ~IC_MSG_RETRY);
  return s;
}

// Calls the multipart steps by hand in a fixed order: the first alternative is read past, the
// second dispatched, and there is no loop over further parts. repeat merely fills the parameter,
// which these steps ignore.
QSTATUS ICMAEncap3(ICMIMECTX* c) {
  i32 repeat = 0;
  QSTATUS s = ICMultipartInit(c, &repeat);
  if (s == 0) s = ICReadPreamble(c, &repeat);
  if (s == 0) {
    // The first alternative is the readable version for other systems: skipped.
    for (;;) {
      u32 len = 0;
      s = ICReadLine(c, &len);
      if (s != 0) break;
    }
    if (s == IC_END_OF_DATA && ICEndedByBoundary(c, s)) s = 0;
    else if (s == IC_END_OF_DATA) ICLog(c, 10, "Encapsulated message: second part missing");
  }
  if (s == 0) s = ICContentHdrMPar(c, &repeat);
  if (s == 0) s = ICPushPartState(c, &repeat);
  if (s == 0 && c->headerEndResult == 0) {
    const MIMEINFO* mi = ICCurMimeInfo(c);
    // A wrong type is logged, but the part is still dispatched by the type it has.
    if (mi == nullptr || mi->iType != IC_TYPE_APPLICATION || mi->iSubtype != IC_SUB_ENCAP2)
      ICLog(c, 10, "Encap error: Invalid Content type/subtype");
    s = ICDispatchPart(c);
  }
  // DispatchStep, which clears this in the table walk, does not run for this part. Both lines of
  // cleanup are reached after a failed step as well.
  c->headerEndResult = 0;
  ICMultipartEnd(c, &repeat);
  return s;
}
