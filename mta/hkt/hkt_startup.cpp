// hkt's start-up, configuration, the four databases of a poll, and its shutdown.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "address/ascfg.h"
#include "address/asroute.h"
#include "mta/hkt/hkt.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtagsm.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mail/mail.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

namespace {

// Builds the task's control block from the global configuration, opens what a poll needs and takes
// it all down again. HKTStartup comes first, because the other functions reach the block through
// the context's user data. A refresh copies the plain settings again and restarts routing, but
// leaves the language handle and the character set tables as they are. Databases and queues are
// opened only when their handle is empty, and a handle is emptied only after a successful close,
// so opening and closing can be repeated.
void copy(char* field, std::size_t size, const char* text) {
  ASCopyBounded(field, size, text != nullptr ? text : "");
}

// Lowers the copy inside the field, so the original setting keeps its case.
void lower(char* field, std::size_t size, const char* text) {
  copy(field, size, text);
  for (char* p = field; *p != 0; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

// The configuration fields of the control block (start-up and refresh alike).
void copy_config(i32 ctx, HKTCntrl_t* cb) {
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  const MTACFDATA& cf = g->cfdata;
  // Kept at 1 or more, so that a zero or negative setting cannot put the next poll at or before
  // the present time.
  cb->lPollSeconds = cf.SMTPPollingPeriod >= 1 ? cf.SMTPPollingPeriod : 1;
  i32 admins = cf.administrator_count;
  if (admins < 0) admins = 0;
  if (admins > static_cast<i32>(MTACF_MAX_ADMINISTRATORS)) admins = MTACF_MAX_ADMINISTRATORS;
  cb->lAdminCount = 0;
  for (i32 i = 0; i < admins; ++i) {
    // Stores pointers into the global configuration, which must stay in place while the block uses
    // them. Blank entries are skipped without a gap: "a", "", "b" gives two administrators.
    if (cf.SMTPAdministrator[i][0] != 0) cb->pszAdmins[cb->lAdminCount++] = cf.SMTPAdministrator[i];
  }
  copy(cb->szDomain, sizeof cb->szDomain, cf.Domain);
  cb->chDomainSepChar[0] = cf.SMTPQuillonDomainSepChar;
  cb->chDomainSepChar[1] = 0;
  copy(cb->szFullHostDomain, sizeof cb->szFullHostDomain, cf.SMTPFullHostDomain);
  cb->wRetryAttempts = static_cast<u16>(cf.SMTPRetryAttempts < 0 ? 0 : cf.SMTPRetryAttempts);
  // The abbreviated name serves only when the full one is empty.
  copy(cb->szServerName, sizeof cb->szServerName,
       g->server_name[0] != 0 ? g->server_name : g->server_name_abbrev);
  // Uses the host domain copied above, so it has to follow that copy.
  std::snprintf(cb->szPostmaster, sizeof cb->szPostmaster, "POSTMASTER@%s", cb->szFullHostDomain);
  OSLoadString(MTAProgramModule(), HKT_STR_MTA_TITLE, cb->szMtaTitle, sizeof cb->szMtaTitle);
  long limit = HKT_DEFAULT_UMN_PER_SENDER;
  char value[32] = {};
  if (EnvGetString("KESTREL_UMN_PER_SENDER", value, sizeof value) && value[0] != 0) {
    limit = std::strtol(value, nullptr, 10);
  }
  // HKTUmnAllowed takes 0 as no limit. A negative number, or text that does not begin with a
  // number, therefore switches the limit off.
  cb->lUmnPerSender = limit < 0 ? 0 : static_cast<i32>(limit);
}

// May be called with nothing open. While the handle is null, HKTi18nConvertMsg and
// HKTi18nGetCharsetName return an error instead of using it.
void close_language(HKTCntrl_t* cb) {
  if (cb->hI18n != nullptr) MTAi18nClose(cb->hI18n);
  cb->hI18n = nullptr;
}

// One filled field of the three is enough to count as loaded, which also covers tables that were
// loaded only in part.
void close_tables(HKTCntrl_t* cb) {
  if (cb->Mts.fileIdBlock != MEMID_NONE || cb->Mts.charsets != nullptr || cb->Mts.fileIds != nullptr) {
    MTSClose(&cb->Mts);
  }
  cb->Mts = MTSTABLES{};
  cb->Mts.fileIdBlock = MEMID_NONE;
}

// The configured languages as the language library takes them: one list text.
std::string language_list(const MTACFDATA& cf) {
  // Blank entries leave no stray comma: "en", "", "de" becomes "en,de". The length is bounded
  // because an entry may fill its field without a terminator.
  std::string list;
  const i32 n = cf.language_param_count;
  for (i32 i = 0; i < n && i < static_cast<i32>(MTACF_MAX_LANGUAGE_PARAMS); ++i) {
    const std::size_t len = strnlen(cf.SMTPLanguageParam[i], MTACF_LANGUAGE_TEXT);
    if (len == 0) continue;
    if (!list.empty()) list += ",";
    list.append(cf.SMTPLanguageParam[i], len);
  }
  return list;
}

// A failed close keeps the handle, so that a later HKTCloseAllDbs tries it again.
QSTATUS close_one(QDBDatabase* db, const char* what, i32 ctx, int line) {
  if (*db == QDB_NONE) return NOERROR;
  QSTATUS st = MailCloseMessageFile(*db);
  if (st != NOERROR) {
    trace_error(ctx, st, what, line);
    return st;
  }
  *db = QDB_NONE;
  return NOERROR;
}

// Follows close_one: the queue is reset only after a successful close.
QSTATUS close_queue(WQQUEUE* q, i32 ctx, int line) {
  if (q->hDB == QDB_NONE) return NOERROR;
  QSTATUS st = WQOutbCloseMessageQueue(q);
  if (st != NOERROR) {
    trace_error(ctx, st, "WQOutbCloseMessageQueue() failed", line);
    return st;
  }
  *q = WQQUEUE{};
  return NOERROR;
}

}  // namespace

// HKTShutdown sets this pointer to null before it frees the block, so a pointer kept from an
// earlier call must not be used after it.
HKTCntrl_t* HKTGetCntrl(i32 ctx) { return static_cast<HKTCntrl_t*>(MTAGetCTXUserData(ctx)); }

// Falls back to hkt's own type when the context has no entry.
u16 MTAGetCTXTaskType(i32 ctx) {
  MTATASKCONTEXT* p = MTAGetCTXPtr(ctx);
  return p == nullptr ? HKT_TASK_TYPE : p->setup.task_type;
}

// The full load: settings, language handle and tables, which are then joined. If a step after
// opening the handle fails, both are closed again, so no half-configured pair stays in use.
QSTATUS HKTLoadMTAConfig(i32 ctx) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTLoadMTAConfig()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  copy_config(ctx, cb);
  close_language(cb);
  if (MTAi18nOpen(&cb->hI18n, ctx, 0x400) != 0) {
    cb->hI18n = nullptr;
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "MTAi18nOpen() failed");
    return HKT_MSG_INVALID_ARGS;
  }
  // The old tables go only after the old language handle, which was given their address, has been
  // closed.
  close_tables(cb);
  QSTATUS last = NOERROR;
  QSTATUS st = MTSInit(MTS_LOAD_FILEID | MTS_LOAD_CHARSET, &cb->Mts, &last, ctx);
  if (st != NOERROR) {
    trace_error(ctx, st, "MTSInit() failed", __LINE__);
    close_language(cb);
    close_tables(cb);
    return HKT_MSG_INVALID_ARGS;
  }
  bool failed = false;
  if (MTAi18nConfig(cb->hI18n, "mtsHndl", &cb->Mts) != 0) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "MTAi18nConfig(mtsHndl) failed");
    failed = true;
  }
  // An empty list is still reported to the library, as a null value, so both cases make the call.
  const std::string list = language_list(MTAReturnGlobal(ctx)->cfdata);
  if (!failed && !list.empty() && MTAi18nConfig(cb->hI18n, "languages", list.c_str()) != 0) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "MTAi18nConfig(languages) failed");
    failed = true;
  } else if (!failed && list.empty() && MTAi18nConfig(cb->hI18n, "languages", nullptr) != 0) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "MTAi18nConfig(no language parameter) failed");
    failed = true;
  }
  if (failed) {
    close_language(cb);
    close_tables(cb);
    return HKT_MSG_INVALID_ARGS;
  }
  // A content setting of 2 leaves the MIME lines out of notifications. The value is set only here,
  // so a change needs a full load and not just a refresh.
  cb->lMimeHeaders = MTAReturnGlobal(ctx)->cfdata.SMTPMessageContent == 2 ? 0 : 1;
  return NOERROR;
}

// Copies plain settings only. New language settings have no effect until HKTLoadMTAConfig runs.
QSTATUS HKTReLoadMTAConfig(i32 ctx) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTReLoadMTAConfig()");
  copy_config(ctx, HKTGetCntrl(ctx));
  return NOERROR;
}

// Takes over changed settings while the task runs. The new values stay in the block even if
// restarting the routing fails, which is logged and returned.
QSTATUS HKTRefreshConfig(i32 ctx) {
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  HKTReLoadMTAConfig(ctx);
  CHCfgAS(ctx, &MTAReturnGlobal(ctx)->cfdata);
  // The lower-case copies are derived from the fields just copied, so they must be renewed after
  // them.
  lower(cb->szServerLower, sizeof cb->szServerLower, cb->szServerName);
  lower(cb->szDomainLower, sizeof cb->szDomainLower, cb->szDomain);
  i32 number = 0;
  QSTATUS st = ASReInit(cb->hRouting, &number);
  if (st != NOERROR) SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, "%s", "ASReInit()");
  return st;
}

// Creates the block, loads the configuration, starts routing and prepares the fixed lines of a
// notification. The databases are left to HKTOpenAllDbs. If loading the configuration fails, the
// block stays attached to the context and fStarted stays false.
QSTATUS HKTStartup(i32 ctx) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTStartup()");
  auto* cb = static_cast<HKTCntrl_t*>(MTAMallocGSM(sizeof(HKTCntrl_t), ctx, GSM_FLAGS_PRIVATE));
  if (cb == nullptr) {
    trace_error(ctx, HKT_MSG_GSM_FAILURE, "HKTStartup() HKTCntrl_t", __LINE__);
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, HKT_MSG_GSM_FAILURE, HKT_MSG_SHUTTING_DOWN);
    return HKT_MSG_GSM_FAILURE;
  }
  std::memset(static_cast<void*>(cb), 0, sizeof *cb);
  // HKTLoadMTAConfig calls close_tables before the tables are first loaded, and that compares this
  // field with MEMID_NONE.
  cb->Mts.fileIdBlock = MEMID_NONE;
  // Must come before HKTLoadMTAConfig, which finds the block through the context.
  MTASetCTXUserData(ctx, cb);
  QSTATUS st = HKTLoadMTAConfig(ctx);
  if (st != NOERROR) {
    trace_error(ctx, st, "HKTLoadMTAConfig()", __LINE__);
    return st;
  }
  CHCfgAS(ctx, &MTAReturnGlobal(ctx)->cfdata);
  lower(cb->szServerLower, sizeof cb->szServerLower, cb->szServerName);
  lower(cb->szDomainLower, sizeof cb->szDomainLower, cb->szDomain);
  // Needs the lower-case names set just above.
  ASSMTPInit(AS_DIRECTORY_NAME, cb->szServerLower, cb->szDomainLower, &cb->hRouting, &cb->hNamesDb);
  TimeNow(&cb->tdNextPoll);
  // The first poll is due one full period after start-up, not at once.
  TimeAdjust(&cb->tdNextPoll, cb->lPollSeconds, 0, 0, 0, 0, 0);
  copy(cb->szUmnSubject, sizeof cb->szUmnSubject, "Subject: Undeliverable message");
  copy(cb->szCrLf, sizeof cb->szCrLf, "\r\n");
  char text[256] = {};
  OSLoadString(MTAProgramModule(), HKT_STR_FAILURE_REASONS, text, sizeof text);
  // If the conversion fails, the line is used unconverted and start-up goes on.
  if (HKTi18nConvertMsg(cb, text, static_cast<u32>(std::strlen(text)), cb->szFailureReasonsLine,
                        sizeof cb->szFailureReasonsLine, nullptr) != NOERROR) {
    trace_error(ctx, HKT_MSG_INVALID_ARGS, "HKTi18nConvertMsg() failed", __LINE__);
    copy(cb->szFailureReasonsLine, sizeof cb->szFailureReasonsLine, text);
  }
  OSLoadString(MTAProgramModule(), HKT_STR_RETURNED_MESSAGE, text, sizeof text);
  // Here a failed conversion does become the result, and fStarted then stays false.
  st = HKTi18nConvertMsg(cb, text, static_cast<u32>(std::strlen(text)), cb->szReturnedMessageLine,
                         sizeof cb->szReturnedMessageLine, nullptr);
  if (st != NOERROR) trace_error(ctx, st, "HKTi18nConvertMsg() failed", __LINE__);
  cb->hSmtpBox = QDB_NONE;
  cb->hMailBox = QDB_NONE;
  cb->OutbQueue = WQQUEUE{};
  cb->InbQueue = WQQUEUE{};
  if (st == NOERROR) cb->fStarted = true;
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "HKTStartup() completed");
  return st;
}

QSTATUS HKTOpenAllDbs(i32 ctx) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTOpenAllDbs()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  QSTATUS st = NOERROR;
  if (cb->hSmtpBox == QDB_NONE) {
    st = MailOpenMessageFile(AS_FOREIGN_MAIL_FILE, &cb->hSmtpBox);
    if (st != NOERROR) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, "%s", "smtp.box");
      cb->hSmtpBox = QDB_NONE;
      return st;
    }
  }
  struct Step {
    const char* name;
    QSTATUS (*open)(HKTCntrl_t*);
  };
  // Opened in this order; the name serves only for the log.
  const Step steps[] = {
      {"mail.box",
       [](HKTCntrl_t* c) {
         return c->hMailBox != QDB_NONE ? NOERROR : MailOpenMessageFile("mail.box", &c->hMailBox);
       }},
      {"smtpobwq.qdb",
       [](HKTCntrl_t* c) {
         return c->OutbQueue.hDB != QDB_NONE ? NOERROR : WQOutbHKOpenMessageQueue(&c->OutbQueue);
       }},
      {"smtpibwq.qdb",
       [](HKTCntrl_t* c) {
         return c->InbQueue.hDB != QDB_NONE ? NOERROR : WQInbHKOpenMessageQueue(&c->InbQueue);
       }},
  };
  for (const Step& step : steps) {
    st = step.open(cb);
    if (st != NOERROR) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, "%s", step.name);
      // Also closes those that were open before this call. Its own result is dropped, so the
      // caller sees why the opening failed.
      HKTCloseAllDbs(ctx);
      return st;
    }
  }
  return NOERROR;
}

QSTATUS HKTCloseAllDbs(i32 ctx) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTCloseAllDbs()");
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  if (cb == nullptr) return NOERROR;
  // The list is evaluated in order and in full, so one failed close does not keep the rest from
  // being tried. The first failure is the one returned.
  const QSTATUS results[] = {
      close_one(&cb->hSmtpBox, "MailCloseMessageFile(SMTP.BOX) failed", ctx, __LINE__),
      close_one(&cb->hMailBox, "MailCloseMessageFile(MAIL.BOX) failed", ctx, __LINE__),
      close_queue(&cb->OutbQueue, ctx, __LINE__),
      close_queue(&cb->InbQueue, ctx, __LINE__),
  };
  for (QSTATUS st : results) {
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

// The teardown is the same for both kinds of shutdown: synchronous changes the status, the log
// entries and the flag for the child cleanup. Without cleanup the task's context is left in place.
QSTATUS HKTShutdown(i32 ctx, int synchronous, bool cleanup) {
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTShutdown()");
  if (synchronous != 0) {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Performing Synchronous Shutdown");
    SMLSSetStatus(ctx, "", HKT_MSG_TASK_SHUTTING_DOWN, MTAGetTaskName(ctx));
    SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, HKT_MSG_SHUTTING_DOWN);
  } else {
    SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Performing Asynchronous Shutdown");
    SMLSSetStatus(ctx, "", HKT_MSG_TASK_QUITTING, MTAGetTaskName(ctx));
    SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, HKT_MSG_TASK_QUITTING, MTAGetTaskName(ctx));
  }
  if (cb != nullptr) {
    // The language handle goes first, since it was given the address of the tables.
    close_language(cb);
    close_tables(cb);
    if (cb->hRouting != RT_NONE || cb->hNamesDb != QDB_NONE) {
      QSTATUS st = ASSMTPTerm(cb->hNamesDb, cb->hRouting);
      if (st != NOERROR) SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, "%s", "ASSMTPTerm()");
      cb->hRouting = RT_NONE;
      cb->hNamesDb = QDB_NONE;
    }
    QSTATUS st = HKTCloseAllDbs(ctx);
    if (st != NOERROR) SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, st, "%s", "HKTCloseAllDbs()");
    // Detached before it is freed, so the context never points to released memory. This happens
    // even if a database did not close.
    MTASetCTXUserData(ctx, nullptr);
    MTAFreeGSM(cb, ctx);
  }
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_NORMAL, ctx, 0, HKT_MSG_SHUTDOWN_COMPLETE);
  if (!cleanup) return NOERROR;
  char name[33] = {};
  // The name and the shell's context are fetched before the cleanup, because a failure is logged
  // afterwards under the shell and no longer under ctx.
  copy(name, sizeof name, MTAGetTaskName(ctx));
  const i32 shell = MTAGetShellCTX(ctx);
  QSTATUS st = MTAChildTaskCleanup(ctx, synchronous != 0 ? 1 : 0);
  if (st != NOERROR) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, shell, st, "Task: %s cleanup failed due to ", name);
    // The flag is added after the error has been logged, so the result no longer equals the bare
    // status code.
    return static_cast<QSTATUS>(st | STS_REPORTED);
  }
  return NOERROR;
}
