// outxlat's bindings to the conversion engine (session, per-note settings, the failure
// budget), the MTA tables and the address services.
#include <cstdio>
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/gncvs.h"
#include "mta/och/och.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"

namespace {

// The log gets the code without its flag bits, while the caller gets the status back with them.
QSTATUS log_failure(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_NORMAL, ts->ctx, static_cast<QSTATUS>(s & ERR_MASK),
                   "%s", what);
  return s;
}

// A non-zero code goes through OCMapCVSError, so a failed engine call can use up part of the
// failure budget.
QSTATUS engine(OCTaskState* ts, u32 code, const char* label) {
  if (code == 0) return NOERROR;
  return log_failure(ts, OCMapCVSError(ts, code), label);
}

// Converts an address through one of the address services' translations.
template <typename F>
QSTATUS translate(OCTaskState* ts, const std::string& address, std::string* out, F call,
                  const char* label) {
  // The domain is null when the note has no FromDomain, so OCInitPerMsgAddressHandling has to run
  // first. On failure *out is left unchanged.
  char buf[AS_ADDRESS_SIZE] = {};
  const char* domain = ts->msg.hasFromDomain != 0 ? ts->msg.fromDomain.c_str() : nullptr;
  QSTATUS s = call(address.c_str(), domain, buf, sizeof buf);
  if (s != NOERROR) {
    s = OCMapASError(s);
    // A non-ASCII address is not logged here, because convert_entry may simply drop it from the
    // header.
    if ((s & OC_REASON_MASK) != ERR_OC_NON_ASCII) log_failure(ts, s, label);
    return s;
  }
  out->assign(buf);
  return NOERROR;
}

}  // namespace

// The budget is filled from cvsFailureLimit at the first error after a session opens. A code that
// is already mapped with OC_MSG_FAILURE passes without being counted; others get the bit until the
// budget runs out. With a limit of 3, the first two come back with the bit, and the third and
// later ones without it.
QSTATUS OCMapCVSError(OCTaskState* ts, u32 code) {
  if (ts->budgetArmed == 0) {
    ts->budgetLeft = ts->cvsFailureLimit;
    ts->budgetArmed = 1;
  }
  const QSTATUS id = CHMapCVSError(code);
  if ((id & OC_MSG_FAILURE) != 0) return id;
  if (ts->budgetLeft > 0) --ts->budgetLeft;
  if (ts->budgetLeft == 0) return static_cast<QSTATUS>(id & ~OC_MSG_FAILURE);
  return static_cast<QSTATUS>(id | OC_MSG_FAILURE);
}

QSTATUS OCInitCVSSession(OCTaskState* ts) {
  QSTATUS s = CHInitCVSSession(&ts->cvsSession);
  if (s != NOERROR) return log_failure(ts, s, "CHInitCVSSession");
  ts->cvsOpen = 1;
  // A new session starts with a full budget, filled at its first error.
  ts->budgetArmed = 0;
  s = OCINITi18n(ts);
  if (s != NOERROR) {
    // The session is closed again so that cvsOpen and the handle agree after a failed start.
    gnCVSCloseSession(ts->cvsSession);
    ts->cvsOpen = 0;
    return log_failure(ts, s, "OCINITi18n");
  }
  return NOERROR;
}

QSTATUS OCFreeCVSSession(OCTaskState* ts) {
  // The remembered settings belong to the session about to close and must not be matched against a
  // later one.
  ts->cvsApplied.valid = false;
  if (ts->cvsOpen != 0) {
    // Cleared before closing, so a close that fails is not tried again by a later call.
    ts->cvsOpen = 0;
    u32 code = gnCVSCloseSession(ts->cvsSession);
    // The engine was started for this task's session; it goes with it, so that nothing of it
    // outlives the task in the process.
    if (code == 0) code = gnCVSShutdown();
    if (code != 0) return log_failure(ts, OCMapCVSError(ts, code), "gnCVSCloseSession");
  }
  return OCTERMi18n(ts);
}

namespace {

// The settings every note needs, as OCSetCVSConfig makes them (the session's country and
// language follow from the language session).
OCTaskState::OCCVSApplied WantedSettings(const OCTaskState* ts) {
  // This record must hold each task value that ApplyCVSConfig stores in the engine. A setting
  // added there but not here and in SameSettings would keep its old value in the engine when it
  // changes between notes.
  OCTaskState::OCCVSApplied w;
  w.session = ts->cvsSession;
  w.maxTextPartLength = ts->msg.maxTextPartLength;
  w.lineLength = ts->lineLength;
  w.exportJpeg = ts->exportJpeg;
  w.i18n = ts->i18n;
  MTAUtilCopyText(w.workPath, sizeof w.workPath, ts->config->SMTPWork, sizeof w.workPath - 1);
  return w;
}

// The valid flag and the generation are left out, since OCSetCVSConfig tests them itself.
bool SameSettings(const OCTaskState::OCCVSApplied& a, const OCTaskState::OCCVSApplied& b) {
  return a.session == b.session && a.maxTextPartLength == b.maxTextPartLength &&
         a.lineLength == b.lineLength && a.exportJpeg == b.exportJpeg && a.i18n == b.i18n &&
         std::strcmp(a.workPath, b.workPath) == 0;
}

QSTATUS ApplyCVSConfig(OCTaskState* ts);

}  // namespace

// Restoring and setting the engine for every note costs the engine's tables each time; when
// nothing stored a setting since the last note and the wanted ones are the same, they stand.
QSTATUS OCSetCVSConfig(OCTaskState* ts) {
  const OCTaskState::OCCVSApplied wanted = WantedSettings(ts);
  u32 generation = 0;
  // The generation shows whether settings were stored in the session since they were last applied.
  // If it cannot be read, the settings are applied again.
  if (ts->cvsApplied.valid && SameSettings(ts->cvsApplied, wanted) &&
      cvsConfigGeneration(ts->cvsSession, &generation) == 0 &&
      generation == ts->cvsApplied.generation)
    return NOERROR;
  // Cleared first, so that settings applied only in part are not taken as current for the next
  // note.
  ts->cvsApplied.valid = false;
  const QSTATUS s = ApplyCVSConfig(ts);
  // When only the generation cannot be read, the note goes on with NOERROR and the next one
  // applies the settings afresh. It is read after applying, so that it covers the values just
  // stored.
  if (s != NOERROR || cvsConfigGeneration(ts->cvsSession, &generation) != 0) return s;
  ts->cvsApplied = wanted;
  ts->cvsApplied.generation = generation;
  ts->cvsApplied.valid = true;
  return NOERROR;
}

namespace {

// The defaults must be restored first, since they would wipe out settings made before them. The
// first failure ends the work, and OCSetCVSConfig then leaves cvsApplied invalid.
QSTATUS ApplyCVSConfig(OCTaskState* ts) {
  const CVSHANDLE h = ts->cvsSession;
  QSTATUS s = engine(ts, gnCVSSetDefaultConfig(h, gnkCVSSELAll), "gnCVSSetDefaultConfig");
  if (s != NOERROR) return s;
  const u16 app = 256;
  s = engine(ts, gnCVSSetConfig(h, gnkCVSSELCharSetApp, sizeof app, &app),
             "gnCVSSetConfig:gnkCVSSELCharSetApp");
  if (s != NOERROR) return s;
  const u32 max = ts->msg.maxTextPartLength;
  s = engine(ts, gnCVSSetConfig(h, gnkCVSSELTextLenMax, sizeof max, &max),
             "gnCVSSetConfig:gnkCVSSELTextLenMax");
  if (s != NOERROR) return s;
  // The margins are read before they are written, so the last two entries keep their defaults.
  // With a line length of 75 the first four become 0, 0, 75, 75.
  u16 margins[6] = {};
  s = engine(ts, gnCVSQueryConfig(h, gnkCVSSELPghDefMargins, sizeof margins, margins),
             "gnCVSQueryConfig:gnkCVSSELPghDefMargins");
  if (s != NOERROR) return s;
  margins[0] = margins[1] = 0;
  margins[2] = margins[3] = ts->lineLength;
  s = engine(ts, gnCVSSetConfig(h, gnkCVSSELPghDefMargins, sizeof margins, margins),
             "gnCVSSetConfig:gnkCVSSELPghDefMargins");
  if (s != NOERROR) return s;
  char work[257] = {};
  MTAUtilCopyText(work, sizeof work, ts->config->SMTPWork, sizeof work - 1);
  // The length includes the terminating zero: "/tmp" is passed as 5 bytes.
  s = engine(ts, gnCVSSetConfig(h, gnkCVSSELWorkPath, static_cast<u32>(std::strlen(work) + 1), work),
             "gnCVSSetConfig:gnkCVSSELWorkPath");
  if (s != NOERROR) return s;
  s = OCi18nConfig(ts);
  if (s != NOERROR) return s;
  // With another value nothing is stored, and the default restored above applies.
  if (ts->exportJpeg == 1) {
    const u32 jpeg = 2;
    s = engine(ts, gnCVSSetConfig(h, gnkCVSSELBitmapExport, sizeof jpeg, &jpeg),
               "gnCVSSetConfig:gnkCVSSELBitmapExport");
  }
  return s;
}

}  // namespace

QSTATUS OCInitMTS(OCTaskState* ts) {
  QSTATUS extra = 0;
  QSTATUS s = MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, &ts->tables, &extra, ts->ctx);
  if (s != NOERROR) {
    log_failure(ts, s, "MTSInit");
    return s;
  }
  ts->tablesOpen = 1;
  return NOERROR;
}

QSTATUS OCFreeMTS(OCTaskState* ts) {
  if (ts->tablesOpen == 0) return NOERROR;
  // Cleared before the close, so the tables are closed once even if it reports an error.
  ts->tablesOpen = 0;
  QSTATUS s = MTSClose(&ts->tables);
  if (s != NOERROR) log_failure(ts, s, "MTSClose");
  return s;
}

// Codes 1 to 6 become message numbers, such as 4 to 14142; others keep their error bits. Apart
// from 0, the result carries OC_MSG_FAILURE, which OCInitAS takes off again.
QSTATUS OCMapASError(QSTATUS code) {
  switch (code) {
    case 0: return 0;
    case 1: return 14141 | OC_MSG_FAILURE;
    case 2: return 14136 | OC_MSG_FAILURE;
    case 3: return 14137 | OC_MSG_FAILURE;
    case 4: return 14142 | OC_MSG_FAILURE;
    case 5: return 14140 | OC_MSG_FAILURE;
    case 6: return 14143 | OC_MSG_FAILURE;
    default: return static_cast<QSTATUS>((code & ERR_MASK) | OC_MSG_FAILURE);
  }
}

QSTATUS OCInitAS(OCTaskState* ts) {
  QSTATUS s = ASSMTPInit("names.qdb", ts->serverName, ts->mailDomain, &ts->router, &ts->directory);
  if (s != NOERROR) {
    return log_failure(ts, static_cast<QSTATUS>(OCMapASError(s) & ~OC_MSG_FAILURE), "ASSMTPInit");
  }
  // Set before the configuration step, so OCFreeAS still ends the services when that step fails.
  ts->asStarted = 1;
  s = CHCfgAS(ts->ctx, ts->config);
  if (s != NOERROR) {
    return log_failure(ts, static_cast<QSTATUS>(OCMapASError(s) & ~OC_MSG_FAILURE), "CHCfgAS");
  }
  return NOERROR;
}

QSTATUS OCFreeAS(OCTaskState* ts) {
  if (ts->asStarted == 0) return NOERROR;
  ts->asStarted = 0;
  QSTATUS s = ASSMTPTerm(ts->directory, ts->router);
  // The handles are reset even when ASSMTPTerm fails.
  ts->directory = 0;
  ts->router = RT_NONE;
  if (s != NOERROR) return log_failure(ts, OCMapASError(s), "ASSMTPTerm");
  return NOERROR;
}

// Clears the last note's domain before looking for a new one. A missing item or one that is not
// text is no error; the translations then get a null domain.
QSTATUS OCInitPerMsgAddressHandling(OCTaskState* ts) {
  OCMsgState& m = ts->msg;
  m.hasFromDomain = 0;
  m.fromDomain.clear();
  u16 type = 0;
  if (QDBItemInfo(m.noteHandle, "FromDomain", nullptr, &type, nullptr, nullptr) != NOERROR) {
    return NOERROR;
  }
  if (type != QDB_TYPE_TEXT_LIST && type != QDB_TYPE_TEXT) return NOERROR;
  m.fromDomain = OCGetItemText(ts, "FromDomain", 1023);
  m.hasFromDomain = 1;
  return NOERROR;
}

void OCTermPerMsgAddressHandling(OCTaskState* ts) {
  ts->msg.fromDomain.clear();
  ts->msg.hasFromDomain = 0;
}

// The caller fills in noteAddress and gets the address, hop and flags back in the same record.
// ERR_OC_BAD_RECIPIENT speaks of this one recipient, with the text for the report in detail.
QSTATUS OCConvertRecipientAddress(OCTaskState* ts, OCRoute* r) {
  if (r->noteAddress.size() > OC_RECIPIENT_MAX) return ERR_OC_BAD_RECIPIENT;
  ASRECIPROUTE res;
  QSTATUS s = ASRouteSMTPOutbRecipient(ts->router, ts->directory, ts->mailDomain,
                                       r->noteAddress.c_str(), &res);
  // Copied before the result is tested, because OCConvEnvRecipientList uses it as the reason for a
  // refusal.
  r->routerStatus = res.routerStatus;
  if (s == NOERROR) {
    r->rfc822 = res.address;
    // A connection document's address is the hop; else the destination domain, by MX.
    r->nextHop = res.connectionAddress[0] != 0 ? res.connectionAddress : res.domain;
    r->serverFlag = static_cast<u32>(res.isServer);
    // A router success with no address or no hop cannot be delivered, so it is treated as a
    // refusal.
    if (!r->rfc822.empty() && !r->nextHop.empty()) {
      // The flag is 3 for a connection of the IPv4 kind and 2 otherwise.
      r->recipientFlag = res.connectionKind == AS_CONN_IPV4 ? 3 : 2;
      return NOERROR;
    }
    r->detail = "Unable to convert Quillon address to Internet address";
    OCLogRecipientError(ts, r->noteAddress.c_str(), 1, r->detail.c_str());
    return ERR_OC_BAD_RECIPIENT;
  }
  // These two keep codes of their own, so the caller does not replace them with the router's
  // status.
  if (s == 14136) return log_failure(ts, ERR_OC_AS_CONFIG, "ASRouteSMTPOutbRecipient");
  if (s == 14142) return log_failure(ts, ERR_OC_AS_FATAL, "ASRouteSMTPOutbRecipient");
  r->detail = res.errorText;
  OCLogRecipientError(ts, r->noteAddress.c_str(), 1, res.errorText);
  return ERR_OC_BAD_RECIPIENT;
}

// Gives the originator for the envelope; the From and Reply-To headers use
// OCFixupOriginatorHeaderAddress instead.
QSTATUS OCFixupOriginatorAddress(OCTaskState* ts, const std::string& address, std::string* out) {
  return translate(ts, address, out,
                   [](const char* a, const char* d, char* o, std::size_t n) {
                     return ASRouteSMTPOutbOriginator(a, d, nullptr, o, n);
                   },
                   "ASRouteSMTPOutbOriginator");
}

QSTATUS OCFixupOriginatorHeaderAddress(OCTaskState* ts, const std::string& address,
                                      std::string* out) {
  return translate(ts, address, out,
                   [](const char* a, const char* d, char* o, std::size_t n) {
                     return ASRouteSMTPOutbHeaderOriginator(a, d, nullptr, o, n);
                   },
                   "ASRouteSMTPOutbHeaderOriginator");
}

// Used for To, cc and Bcc, whose addresses do not name the sender.
QSTATUS OCConvertHeaderAddress(OCTaskState* ts, const std::string& address, std::string* out) {
  return translate(ts, address, out,
                   [](const char* a, const char* d, char* o, std::size_t n) {
                     return ASRouteSMTPOutbNonResponsible(a, d, o, n);
                   },
                   "ASRouteSMTPOutbNonResponsible");
}
