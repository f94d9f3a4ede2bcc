// outxlat's configuration: the copy of the configuration record, the ini numbers, and the
// content switches derived from a (content, encoding) pair.
#include <cctype>
#include <cstring>

#include "mta/och/och.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/mail/mail.h"
#include "mta/runtime/smls.h"
#include "platform/strings/strings.h"

namespace {

// Row n - 1 of kContent belongs to content n. The rows are filled by position, so the field order
// here must match the table's columns.
struct ContentRow {
  u32 mime;
  u16 encapMode;
  u32 fullConvert, bothForms, saveSpace, textOnly, convertParts, partFlags;
};
// Content 1..5: T, A, E, B, BX.
constexpr ContentRow kContent[] = {
    {1, 0, 1, 0, 0, 0, 1, 1}, {0, 0, 1, 0, 0, 1, 1, 0}, {1, 2, 0, 0, 0, 0, 0, 0},
    {1, 3, 1, 1, 0, 0, 1, 1}, {1, 1, 1, 1, 1, 0, 1, 1},
};

}  // namespace

i32 OCIniNumber(const char* name) { return static_cast<i32>(EnvGetNumber(name)); }

// The numbers are kept as read. The tests on rejectSmtpOriginated and exportJpeg compare with
// exactly 1, so a 2 leaves those two off.
void OCReadNoteSettings(OCTaskState* ts) {
  ts->suppressUserSwitches = OCIniNumber("SMTP_SUPPRESS_USER_SWITCHES");
  ts->rejectSmtpOriginated = OCIniNumber("SMTP_OCH_REJECT_SMTP_ORIGINATED_MESSAGES");
  ts->exportJpeg = OCIniNumber("SMTP_EXPORT_JPEG");
  ts->debugTimer = OCIniNumber("KESTREL_OCH_DEBUG_TIMER");
}

// The row is copied first because the choice of encoding reads sw.mime and sw.encapMode. With
// content 3 and encoding 3, encapMode is 2 and the encoding becomes 1; with content 1 and encoding
// 3, encapMode is 0 and the 3 stays. A content outside 1 to 5 keeps the switches already there,
// and the encoding is derived from those.
void OCDeriveContentSwitches(OCTaskState* ts, i32 content, i32 encoding) {
  OCContentSwitches& sw = ts->switches;
  if (content >= 1 && content <= 5) {
    const ContentRow& r = kContent[content - 1];
    sw.mime = r.mime;
    sw.encapMode = r.encapMode;
    sw.fullConvert = r.fullConvert;
    sw.bothForms = r.bothForms;
    sw.saveSpace = r.saveSpace;
    sw.textOnly = r.textOnly;
    sw.convertParts = r.convertParts;
    sw.partFlags[0] = sw.partFlags[1] = sw.partFlags[2] = r.partFlags;
  }
  if (sw.mime == 0) {
    // Plain text: attachments are uuencoded and Macintosh files go as BinHex, for this note
    // only (the option is set again from the configuration for every note).
    ts->msg.macOption = 2;
    sw.encoding = 3;
  } else if (encoding == 4 || (encoding == 3 && sw.encapMode != 0)) {
    sw.encoding = 1;
  } else {
    sw.encoding = static_cast<u16>(encoding);
  }
}

// A zero content or encoding means that it was not given, and the configuration supplies it.
void OCSetContentSwitches(OCTaskState* ts, i32 content, i32 encoding) {
  const i32 cc = ts->config->SMTPMessageContent;
  const i32 ce = ts->config->SMTPEncodingScheme;
  if (content == 0 && encoding == 0) {
    OCDeriveContentSwitches(ts, cc, ce);
  } else if (content == 0) {
    // A configured content of 1 or 2 is kept; otherwise the encoding decides. With content 4
    // configured, encoding 3 gives content 2, which has mime 0, and encoding 1 gives content 1.
    const i32 c = (cc == 1 || cc == 2) ? cc : (encoding == 3 ? 2 : 1);
    OCDeriveContentSwitches(ts, c, encoding);
  } else if (encoding == 0) {
    OCDeriveContentSwitches(ts, content, ce);
  } else {
    OCDeriveContentSwitches(ts, content, encoding);
  }
}

QSTATUS OCInterpretConfig(OCTaskState* ts) {
  // Must come before the switches are derived, since a content with mime 0 then overwrites
  // macOption with 2.
  ts->msg.macOption = ts->configuredMacOption;
  OCSetContentSwitches(ts, 0, 0);
  return NOERROR;
}

// is_platform_domain lowers the domain it looks for and compares exactly, so the list must be in
// lower case too.
QSTATUS OCMakeCFQuillonDomainsLower(OCTaskState* ts) {
  MTACFDATA* cf = ts->config;
  for (i32 i = 0; i < cf->domain_list_count && i < static_cast<i32>(MTACF_MAX_DOMAINS); ++i) {
    MTACFDOMAINENTRY& e = cf->domain_list[i];
    for (char* p = e.left; *p != 0 && p < e.left + sizeof e.left; ++p) {
      *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    e.left_length = static_cast<i16>(strnlen(e.left, sizeof e.left));
  }
  return NOERROR;
}

// Mode 1 also builds versionText for the Received line; mode 2 also configures address services
// that are already running.
QSTATUS OCLoadMTAConfig(OCTaskState* ts, int mode) {
  MTAGLOBCTX* global = MTAReturnGlobal(ts->ctx);
  if (global == nullptr) return ERR_OC_CONFIG;
  std::snprintf(ts->serverName, sizeof ts->serverName, "%s", global->server_name);
  if (MailGetDomainName(ts->mailDomain) != NOERROR) {
    SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "MailGetDomainName");
    return ERR_OC_CONFIG;
  }
  std::memcpy(static_cast<void*>(ts->config), &global->cfdata, sizeof(MTACFDATA));
  ts->cvsApplied.valid = false;  // the languages may have changed: the engine is set anew
  ts->configuredMacOption = ts->config->SMTPMacAttachConvertOption;
  QSTATUS s = OCMakeCFQuillonDomainsLower(ts);
  if (s != NOERROR) return s;
  OCInterpretConfig(ts);
  // This scales the fresh copy, so a reload starts again from the unscaled number: 500 becomes
  // 512000 on each load. Zero or less is left alone.
  if (ts->config->SMTPMaxOutbMsgSize > 0) ts->config->SMTPMaxOutbMsgSize *= 1024;
  const i32 line = OCIniNumber("KESTREL_OUTBOUND_LINE_LENGTH");
  // Accepts 1 to 65534; other numbers give 75.
  ts->lineLength = static_cast<u16>(line > 0 && line < 0xFFFF ? line : 75);
  const i32 limit = OCIniNumber("KESTREL_OCH_CVS_FAILURE_LIMIT");
  // The limit is at least 1, because OCMapCVSError counts down from it.
  ts->cvsFailureLimit = limit > 0 ? static_cast<u32>(limit) : 3;
  ts->engineOptions = OCIniNumber("KESTREL_OCH_KEEP_TABS") == 1 ? OC_RENDER_KEEP_TABS : 0;
  if (mode == 1) {
    char version[128] = {};
    if (OSLoadString(MTAProgramModule(), OC_STR_VERSION, version, sizeof version) == 0) {
      SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "OCInterpretConfig");
      return ERR_OC_CONFIG;
    }
    std::snprintf(ts->versionText, sizeof ts->versionText, "(%s)", version);
  }
  if (mode == 2 && ts->asStarted != 0) {
    s = CHCfgAS(ts->ctx, ts->config);
    if (s != NOERROR) {
      SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "CHCfgAS");
      return static_cast<QSTATUS>(s & ~OC_MSG_FAILURE);
    }
    i32 word = 0;
    s = ASReInit(ts->router, &word);
    if (s != NOERROR) {
      SMLSTraceText(OC_TRACE_FLAGS, ts->ctx, "ASReInit");
      return static_cast<QSTATUS>(s | OC_MSG_FAILURE);
    }
  }
  return NOERROR;
}
