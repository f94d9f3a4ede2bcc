// smtp.box: opening (and creating) it, the scan for notes that wait, and the driver that
// converts them and records each outcome in the note.
#include "mta/och/och.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"
#include "platform/strings/strings.h"
#include "platform/view/view.h"

namespace {

QSTATUS trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
  return s;
}

bool load(QSTATUS id, char* buf, u16 size) { return OSLoadString(MTAProgramModule(), id, buf, size) != 0; }

// The outcome of one converted note; a status that ends the driver.
QSTATUS outcome(OCTaskState* ts, QSTATUS s) {
  OCMsgState& m = ts->msg;
  if (s == NOERROR) {
    // The note joins the batch: OCReleaseConvertedMsgs stores it once its copies are durable.
    QSTATUS st = m.failed.empty() ? NOERROR : OCIssueNDR(ts);
    if (st == NOERROR) st = OCSetSMTPBOXMsgState(ts, 4);
    if (st == NOERROR) st = OCSetSMTPBOXMsgCopyCount(ts);
    const bool in_batch = !ts->converted.empty() && ts->converted.back().noteId == m.noteId;
    if (!in_batch) {
      // No copies to wait for: stored now, as it is.
      QSTATUS closed = OCCloseMsg(ts);
      return st != NOERROR ? st : closed;
    }
    if (st != NOERROR) {
      QDBNoteClose(m.noteHandle);  // not marked: its copies go with the leftover scan
      m.noteHandle = 0;
      return st;
    }
    u32 size = 0;
    QDBNoteGetSize(m.noteHandle, &size);
    ts->converted.back().note = m.noteHandle;
    ts->convertedBytes += size;
    if (!ts->converted.back().unsaved.empty()) ts->convertedBytes += ts->msgSize;
    m.noteHandle = 0;
    if (ts->converted.size() >= OC_RELEASE_MAX || ts->convertedBytes >= OC_RELEASE_BYTES) {
      st = OCReleaseConvertedMsgs(ts);
    }
    return st;
  }
  if (s == ERR_OC_CONVERT_ADDRESS || (s & OC_MSG_FAILURE) != 0) {
    QSTATUS st = NOERROR;
    if (m.halted != 0) {
      st = OCSetSMTPBOXMsgState(ts, 0);
    } else {
      m.ndrReason = static_cast<u16>(s & OC_REASON_MASK);
      st = OCIssueNDR(ts);
      if (st == NOERROR) st = OCLogMsgCnvFailure(ts);
      if (st == NOERROR) st = OCSetSMTPBOXMsgState(ts, 3);
    }
    QSTATUS closed = OCCloseMsg(ts);
    return st != NOERROR ? st : closed;
  }
  if (m.halted != 0) OCSetSMTPBOXMsgState(ts, 0);
  OCCloseMsg(ts);
  return s;
}

}  // namespace

QSTATUS OCInitSMTPBOX(OCTaskState* ts) {
  char name[33] = {};
  if (!load(OC_STR_SMTPBOX, name, sizeof name)) return trace(ts, ERR_OC_NO_STRING, "OSLoadString"), ERR_OC_NO_STRING;
  QSTATUS s = QDBDbOpen(name, &ts->smtpBox);
  if (s == ERR_FILE_MISSING) {
    s = OCCreateSMTPBOX(ts);
    if (s == ERR_DB_EXISTS) s = QDBDbOpen(name, &ts->smtpBox);
    else if (s == NOERROR) SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, MTAGetShellCTX(ts->ctx), 0, OC_MSG_SMTPBOX_CREATED);
    if (s != NOERROR) return trace(ts, s, "OCCreateSMTPBOX");
  } else if (s != NOERROR) {
    trace(ts, s, "QDBDbOpen");
    return ERR_OC_SMTPBOX_OPEN;
  }
  ts->pending.clear();
  // The first pass scans whatever the counter says: a clock reading taken here could equal
  // the counter of a write made in the same tick and hide that write.
  ts->boxModified = TIMEDATE{};
  ts->boxScanned = 0;
  ts->scanAfter = 0;
  return NOERROR;
}

QSTATUS OCCreateSMTPBOX(OCTaskState* ts) {
  char tpl[33] = {};
  char file[33] = {};
  char title[33] = {};
  if (!load(OC_STR_SMTPBOX_TEMPLATE, tpl, sizeof tpl) || !load(OC_STR_SMTPBOX, file, sizeof file) ||
      !load(OC_STR_SMTPBOX_TITLE, title, sizeof title)) {
    trace(ts, ERR_OC_NO_STRING, "OSLoadString");
    return ERR_OC_SMTPBOX_CREATE;
  }
  char admins[1024] = {};
  if (EnvGetString("ADMIN_ACCESS", admins, sizeof admins) == FALSE) {
    EnvGetString("ADMIN", admins, sizeof admins);
  }
  OCDbCreateParams p;
  // The template in the data directory, else the one installed beside the programs.
  const std::string in_data = OCBuildPathName(QuillonDataDirectory(), tpl);
  QDBDatabase probe = 0;
  p.templateDir = QuillonDataDirectory();
  if (QDBDbOpen(in_data.c_str(), &probe) == NOERROR) {
    QDBDbClose(probe);
  } else {
    p.templateDir = OSProgramDirectory();
  }
  p.templateName = tpl;
  p.dbDir = QuillonDataDirectory();
  p.dbName = file;
  p.title = title;
  p.admins = admins;
  p.dbClass = QDB_DBCLASS_ORDINARY;
  QSTATUS s = OCCreateDbFromTemplate(ts, p, &ts->smtpBox);
  if (s == ERR_DB_EXISTS) {
    // Made meanwhile by another writer (qdb send deposits into a missing smtp.box): use it.
    ts->smtpBox = 0;
    return ERR_DB_EXISTS;
  }
  if (s != NOERROR) {
    ts->smtpBox = 0;
    trace(ts, s, "QDBDbStoreACL");
    return ERR_OC_SMTPBOX_CREATE;
  }
  return NOERROR;
}

QSTATUS OCFreeSMTPBOX(OCTaskState* ts) {
  if (ts->smtpBox == 0) return NOERROR;
  QSTATUS s = QDBDbClose(ts->smtpBox);
  ts->smtpBox = 0;
  if (s != NOERROR) return trace(ts, s, "QDBDbClose"), ERR_OC_SMTPBOX_CLOSE;
  return NOERROR;
}

QSTATUS OCScanSMTPBOXForPendingMsgs(OCTaskState* ts) {
  ts->pending.clear();
  // The data-modification value is a counter of the database's writes, moved by every writer
  // (the router, housekeeping, this task) and never repeated: equal means nothing changed.
  TIMEDATE modified{};
  if (QDBDbModifiedTime(ts->smtpBox, &modified, nullptr) != NOERROR) {
    return trace(ts, ERR_OC_SMTPBOX_SCAN, "QDBDbModifiedTime");
  }
  if (ts->boxScanned != 0 && TimeCompare(&modified, &ts->boxModified) == 0) return NOERROR;
  ts->boxModified = modified;
  ts->boxScanned = 1;
  u32 found = 0;
  QSTATUS s = OCSearchQDB(ts->smtpBox, OC_SELECT_FORMULA, &ts->pending, &found, ts->scanAfter);
  if (s == NOERROR && ts->pending.empty() && ts->scanAfter != 0) {
    // Nothing left after the last list: the notes before it (one left waiting, say) are looked
    // at again now, as the box may not change before the next poll.
    ts->scanAfter = 0;
    s = OCSearchQDB(ts->smtpBox, OC_SELECT_FORMULA, &ts->pending, &found, 0);
  }
  if (s != NOERROR) {
    ts->scanAfter = 0;
    return trace(ts, s, "OCSearchQDB");
  }
  // Notes past the first OC_SCAN_MAX are found by the next scan, which goes on after this list:
  // this pass's writes move the counter. A scan that reached the end lets the next one start
  // from the first note again.
  ts->scanAfter = found > ts->pending.size() ? ts->pending.back() : 0;
  return NOERROR;
}

QSTATUS OCProcessPendingMsgs(OCTaskState* ts) {
  QSTATUS s = OCMTAStatusUpdate(ts);
  if (s != NOERROR) return s;
  SMLSSetStatus(ts->ctx, "", OC_MSG_SCANNING);
  OCReadNoteSettings(ts);
  if (ts->leftoverScanNeeded != 0) {
    s = OCScanWQForBCCLeftMsgs(ts);
    if (s != NOERROR) return trace(ts, s, "OCScanWQForBCCLeftMsgs");
  }
  s = OCScanSMTPBOXForPendingMsgs(ts);
  if (s != NOERROR) return trace(ts, s, "OCScanSMTPBOXForPendingMsgs");
  if (!ts->pending.empty()) {
    const unsigned long count = ts->pending.size();
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ts->ctx, 0, OC_MSG_PROCESSING, count);
    s = OCConvertMsgs(ts);
    if (s != NOERROR) trace(ts, s, "OCConvertMsgs");
  }
  ts->pending.clear();
  return s;
}

namespace {

// One note of the scan; a status that ends the pass.
QSTATUS convert_one(OCTaskState* ts, QDBNoteId id) {
  OCClearMsgState(ts);
  QSTATUS s = OCMTAStatusUpdate(ts);
  if (s != NOERROR) return s;
  u32 timer = 0;
  OCLogStartTimer(&timer);
  ts->msg.noteId = id;
  OCInitNDRHandling(ts);
  s = OCOpenMsg(ts);
  if (s == ERR_DELETED_NOTE) {
    if (ts->msg.noteHandle != 0) QDBNoteClose(ts->msg.noteHandle);
    ts->msg.noteHandle = 0;
    return NOERROR;  // deleted since the scan
  }
  if (s != NOERROR) {
    ts->msg.ndrReason = static_cast<u16>(s & OC_REASON_MASK);
    QSTATUS st = OCIssueNDR(ts);
    if (st == NOERROR) st = OCSetSMTPBOXMsgState(ts, 3);
    QSTATUS closed = OCCloseMsg(ts);
    if (st == NOERROR) st = closed;
    OCTermNDRHandling(ts);
    if (st == NOERROR) st = OCLogMsgCnvFailure(ts);
    if (st != NOERROR) return trace(ts, st, "OCIssueNDR");
    return NOERROR;
  }
  s = outcome(ts, OCConvertMsg(ts));
  OCTermNDRHandling(ts);
  if (s != NOERROR) return s;
  OCLogTimeDiff(ts, timer, "Conversion Time = ");
  return NOERROR;
}

}  // namespace

QSTATUS OCConvertMsgs(OCTaskState* ts) {
  OCInitCnvMsgsPendingBatch(ts, static_cast<u32>(ts->pending.size()));
  // The directory is read once for the pass: its routing answers and views stand for every
  // note of it, and a change made meanwhile is taken at the next pass. Without the hold each
  // lookup reads the directory again.
  const bool held = ts->directory != 0 && VIEWHoldModifiedTime(ts->directory) == NOERROR;
  QSTATUS s = NOERROR;
  for (std::size_t i = 0; s == NOERROR && i < ts->pending.size(); ++i) {
    s = convert_one(ts, ts->pending[i]);
  }
  if (held) VIEWReleaseModifiedTime(ts->directory);
  // The notes converted before a quit or a failure are released all the same.
  const QSTATUS released = OCReleaseConvertedMsgs(ts);
  if (s == NOERROR) s = released;
  if (s != NOERROR) return s;
  return OCIPCIssueCnvMsgsPending(ts, true);
}

QSTATUS OCOpenMsg(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  QSTATUS s = QDBNoteOpen(ts->smtpBox, m.noteId, 0, &m.noteHandle);
  if (s != NOERROR) {
    m.noteHandle = 0;
    if (s == ERR_DELETED_NOTE || s == ERR_INVALID_NOTE) {
      SMLSTraceText(OC_TRACE_FLAGS, ts->ctx,
                    "Unable to open msgid: %lu; QDBNoteOpen returns ERR_INVALID_NOTE",
                    static_cast<unsigned long>(m.noteId));
    }
    return ERR_DELETED_NOTE;
  }
  s = OCReadTextList(m.noteHandle, "Recipients", &m.recipients);
  if (s != NOERROR || m.recipients.empty()) {
    SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "0 length recipient list");
    return ERR_OC_ADDRESS_DATA;
  }
  m.hasBcc = 0;
  if (QDBItemIsPresent(m.noteHandle, "BlindCopyTo") != FALSE) {
    s = OCReadTextList(m.noteHandle, "BlindCopyTo", &m.bccList);
    if (s != NOERROR) return trace(ts, ERR_OC_ADDRESS_DATA, "BlindCopyTo"), ERR_OC_ADDRESS_DATA;
    m.hasBcc = !(m.bccList.empty() || (m.bccList.size() == 1 && m.bccList[0].empty())) ? 1 : 0;
  }
  return NOERROR;
}

QSTATUS OCCloseMsg(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  if (m.noteHandle == 0) return NOERROR;
  QSTATUS s = QDBNoteUpdate(m.noteHandle, QDB_STORE_FORCE);
  if (s != NOERROR) trace(ts, s, "QDBNoteUpdate");
  QSTATUS c = QDBNoteClose(m.noteHandle);
  m.noteHandle = 0;
  return s != NOERROR ? s : c;
}

QSTATUS OCSetSMTPBOXMsgState(OCTaskState* ts, u32 state) {
  return OCNoteNumberItemUpdate(ts, OC_ITEM_STATE, static_cast<double>(state));
}

QSTATUS OCSetSMTPBOXMsgCopyCount(OCTaskState* ts) {
  // The copies housekeeping will count down: the queue messages really released, so that the
  // note is purged once they are delivered.
  return OCNoteNumberItemUpdate(ts, OC_ITEM_COPIES, static_cast<double>(ts->msg.released));
}
