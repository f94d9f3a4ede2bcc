// The conversion of one open smtp.box note: its steps in their fixed order, the note's own
// format switches and its classification.
#include <cstring>

#include "mta/och/och.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"

namespace {

// Takes one open note from its configuration switches to updated queue messages, with ts->msg and
// ts->switches carrying the results from step to step. OCConvertMsg sets the order: set-up, the
// note's own switches and flags, the checks, then envelope, headers and body. The flags must be
// read before the checks because they decide whether the note is refused as stored MIME or treated
// as a report. Once set-up has succeeded, every way out ends in OCTermMsgConversion, and the
// status returned tells the driver how to record the note.
QSTATUS trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
  return s;
}

// Way out for failures before the body. The unique messages are updated as failed before
// OCTermMsgConversion frees them, and the results of both calls are dropped so that the caller
// gets the first cause. Header buffers are not freed here; a failure in the headers frees them
// itself.
QSTATUS abandon(OCTaskState* ts, QSTATUS s, const char* what) {
  trace(ts, s, what);
  OCUpdateUniqueMsgs(ts, false, false);
  OCTermMsgConversion(ts);
  return s;
}

void format_id(char* out, std::size_t size, u32 high, u32 low) {
  MTAUtilFormatHexPair(out, size, high, low);
}

// Items whose presence marks a sealed (encrypted) note: the platform flags sealed items.
bool note_sealed(QDBNote note) {
  QDBItemBlock item{};
  // Stops at the first sealed item; a single one is enough to mark the whole note.
  for (QSTATUS s = QDBItemFirst(note, &item); s == NOERROR; s = QDBItemNext(note, item, &item)) {
    u16 flags = 0;
    if (QDBItemQuery(note, item, nullptr, 0, &flags, nullptr, nullptr, nullptr) == NOERROR &&
        (flags & QDB_ITEM_SEALED) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Resets everything kept for a note except the Macintosh option. The note handle is overwritten,
// not closed, so the previous note must be closed or handed to the batch before this runs.
void OCClearMsgState(OCTaskState* ts) {
  const i32 mac = ts->msg.macOption;
  ts->msg = OCMsgState();
  ts->msg.macOption = mac;
  ts->msgSize = 0;
}

QSTATUS OCInitMsgConversion(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  // The switches (and the Macintosh option) start from the configuration for every note.
  OCInterpretConfig(ts);
  QSTATUS s = QDBNoteGetInfo(m.noteHandle, QDB_NOTE_IDENTITY, &m.oid);
  if (s != NOERROR) return trace(ts, s, "QDBNoteGetInfo");
  // The two halves go in high word first: note[1] before note[0], and below the date before the
  // time.
  format_id(m.msgId, sizeof m.msgId, m.oid.note[1], m.oid.note[0]);
  format_id(m.smtpId, sizeof m.smtpId, m.oid.sequence_time.date, m.oid.sequence_time.time);
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_VERBOSE, ts->ctx, 0,
                   "Begin Conversion; MsgID: %s  SmtpID: %s", m.msgId, m.smtpId);
  s = OCInitPerMsgAddressHandling(ts);
  if (s != NOERROR) return trace(ts, s, "OCInitPerMsgAddressHandling");
  return NOERROR;
}

// The hidden-copy table is cleared if the note has such recipients or if a table exists anyway.
// The status is that of freeing the unique messages, so an otherwise good conversion can still end
// in an error here.
QSTATUS OCTermMsgConversion(OCTaskState* ts) {
  OCTermPerMsgAddressHandling(ts);
  if (ts->msg.hasBcc != 0 || ts->msg.bccHash != nullptr) OCClearBCCHashTable(ts);
  return OCFreeUniqueMsgs(ts);
}

// Reads the encoding switch, so it must run after the note's own switches have been applied. An
// encoding outside 1 to 4 leaves the limit as it was.
void OCInitMsgMIME(OCTaskState* ts) {
  switch (ts->switches.encoding) {
    case 1: ts->msg.maxTextPartLength = 32768; break;
    case 2: ts->msg.maxTextPartLength = 14336; break;
    case 3: ts->msg.maxTextPartLength = 20480; break;
    case 4: ts->msg.maxTextPartLength = 60416; break;
    default: break;
  }
}

QSTATUS OCReadMsgSwitches(OCTaskState* ts) {
  const std::string format = OCGetItemText(ts, "MailFormat", 15);
  const std::string encoding = OCGetItemText(ts, "SMTPEncoding", 15);
  const std::string mac = OCGetItemText(ts, "MacFileConversion", 15);
  i32 c = 0;
  // Only the first letter counts, and case matters; an absent item or another letter leaves 0.
  switch (format.empty() ? 0 : format[0]) {
    case 'A': c = 2; break;
    case 'B': c = 4; break;
    case 'E': c = 3; break;
    case 'T': c = 1; break;
    default: break;
  }
  i32 e = 0;
  switch (encoding.empty() ? 0 : encoding[0]) {
    case 'B': e = 1; break;
    case 'Q': e = 2; break;
    // This encoding overrides the format chosen above: MailFormat "T" gives c = 1, then
    // SMTPEncoding "U" makes it c = 2 with e = 3.
    case 'U': e = 3; c = 2; break;
    default: break;
  }
  OCSetContentSwitches(ts, c, e);
  // Without the item the option set from the configuration stands.
  if (!mac.empty()) ts->msg.macOption = mac[0] == 'B' ? 2 : 1;
  return NOERROR;
}

// Leaves mimeStored at 0 for an ordinary note, 1 for one with a stored form, and 2 for one marked
// as stored whose $FILE is missing or not an object. OCConvertMsg fails the note on 2.
QSTATUS OCReadMsgFlags(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  const std::string form = OCGetItemText(ts, "Form", 130);
  m.isReport = (form == "NonDelivery Report" || form == "Delivery Report" ||
                form == "ReturnNonReceipt")
                   ? 1
                   : 0;
  const std::string report = OCGetItemText(ts, "DeliveryReport", 15);
  const char r = report.empty() ? 0 : report[0];
  m.traceReport = r == 'T' ? 1 : 0;
  m.deliveryReport = r == 'B' ? 1 : (r == 'C' ? 2 : 0);
  m.mimeStored = 0;
  m.smimeNames.clear();
  if (OCNoteItemPresent(ts, "SMIME")) m.mimeStored = 1;
  if (OCNoteItemPresent(ts, "$SMIME")) {
    std::vector<std::string> names;
    OCReadTextList(m.noteHandle, "$SMIME", &names);
    for (std::string& n : names) m.smimeNames.push_back(n.substr(0, 31));
    m.mimeStored = 1;
  } else if (m.mimeStored == 0 && ts->config->mime_item_check != 0) {
    // Looked at only when neither of the two items was found and the configuration asks for it; a
    // first character other than "2" leaves mimeStored at 0.
    const std::string storage = OCGetItemText(ts, "$MessageStorage", 15);
    if (storage.empty() || storage[0] != '2') return NOERROR;
    m.mimeStored = 1;
  }
  if (m.mimeStored == 0) return NOERROR;
  u16 type = 0;
  if (QDBItemInfo(m.noteHandle, "$FILE", nullptr, &type, nullptr, nullptr) != NOERROR ||
      type != QDB_TYPE_OBJECT) {
    m.mimeStored = 2;
  }
  return NOERROR;
}

// Must run before OCConvEnvelope, since it may replace the recipient list. A missing item or an
// empty first entry keeps the list read when the note was opened.
QSTATUS OCSetupForQuillonNDR(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  std::vector<std::string> list;
  QSTATUS s = OCReadTextList(m.noteHandle, "SMTPOriginator", &list);
  if (s == ERR_NO_SUCH_ITEM) return NOERROR;
  if (s != NOERROR) return trace(ts, s, "SMTPOriginator");
  if (list.empty() || list[0].empty()) return NOERROR;
  m.useReportOriginator = 1;
  m.reportOriginator = list;
  // The envelope and the non-delivery record use the list in use, with its own count.
  m.recipients = list;
  return NOERROR;
}

QSTATUS OCValidateEncryption(OCTaskState* ts) {
  if (ts->switches.encapMode == 0 && note_sealed(ts->msg.noteHandle)) {
    // The OC_MSG_FAILURE bit makes this a failure of the note alone: the driver issues a
    // non-delivery record and goes on, where a status without it could end the pass.
    return static_cast<QSTATUS>(ERR_OC_SEALED | OC_MSG_FAILURE);
  }
  return NOERROR;
}

QSTATUS OCConvertMsg(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  QSTATUS s = OCInitMsgConversion(ts);
  if (s != NOERROR) return trace(ts, s, "OCInitMsgConversion");
  const unsigned long zero = 0;
  SMLSSetStatus(ts->ctx, "", OC_MSG_CONVERTING, m.msgId, zero);
  if (ts->config->SMTPOutbMailRestriction == 1) {
    s = OCValidateGlobalDomainRestrictions(ts);
    if (s != NOERROR) return abandon(ts, s, "OCValidateGlobalDomainRestrictions");
  }
  // With suppression on, the switches stay as the configuration set them.
  if (ts->suppressUserSwitches != 1) OCReadMsgSwitches(ts);
  OCInitMsgMIME(ts);
  s = OCReadMsgFlags(ts);
  if (s != NOERROR) return abandon(ts, s, "OCReadMsgFlags");
  if (m.mimeStored == 2) {
    // Marked as stored MIME without a stored form to send: a failure of the note, never a
    // conversion without queue messages.
    return abandon(ts, static_cast<QSTATUS>(ERR_OC_ATTACHMENT | OC_MSG_FAILURE), "mimeStored");
  }
  s = OCValidateSMTPOrigin(ts);
  if (s != NOERROR) return abandon(ts, s, "OCValidateSMTPOrigin");
  s = OCSetCVSConfig(ts);
  if (s != NOERROR) return abandon(ts, s, "OCSetCVSConfig");
  s = OCValidateEncryption(ts);
  if (s != NOERROR) return abandon(ts, s, "OCValidateEncryption");
  if (m.isReport == 1) {
    s = OCSetupForQuillonNDR(ts);
    if (s != NOERROR) return abandon(ts, s, "OCSetupForQuillonNDR");
  }
  s = OCConvEnvelope(ts);
  if (s != NOERROR) return abandon(ts, s, "OCConvEnvelope");
  bool non_ascii = false;
  s = OCConvertHeaders(ts);
  // This status is a finding, not a failure: the conversion goes on and the flag is passed to
  // OCUpdateUniqueMsgs.
  if (s == ERR_OC_NON_ASCII) {
    non_ascii = true;
  } else if (s != NOERROR) {
    OCFreeHeaderBuffs(ts);
    return abandon(ts, s, "OCConvertHeaders");
  }
  // With no unique message to fill, the body is skipped and counts as converted.
  OCUniqueMsg* first = OCScanUniqueMsgList(ts, true);
  s = first != nullptr ? OCConvertBody(ts, m.noteHandle, first) : NOERROR;
  if (s != NOERROR) {
    trace(ts, s, "OCConvertBody");
    OCFreeHeaderBuffs(ts);
    // Written out instead of calling abandon, which would report the non-ASCII flag as false.
    OCUpdateUniqueMsgs(ts, false, non_ascii);
    OCTermMsgConversion(ts);
    return s;
  }
  s = OCUpdateUniqueMsgs(ts, true, non_ascii);
  OCFreeHeaderBuffs(ts);
  if (s != NOERROR) {
    trace(ts, s, "OCUpdateUniqueMsgs");
    // The update has already been tried, so only the per-note clean-up is left.
    OCTermMsgConversion(ts);
    return s;
  }
  OCLogMsgCnvSuccess(ts);
  return OCTermMsgConversion(ts);
}
