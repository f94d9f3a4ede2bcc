// Show Config: the whole configuration record in the server log.
#include <cstring>
#include <string>
#include <vector>

#include "mta/runtime/mtacf.h"
#include "mta/runtime/mtacf_state.h"
#include "mta/runtime/smls.h"
#include "platform/strings/strings.h"

using namespace mtacf;

namespace {


// A value that has no word gives an empty text, because MTACFGetLogText clears the buffer before
// it looks anything up.
std::string log_text(i32 value, u16 list) {
  char text[257];
  MTACFGetLogText(value, list, text, sizeof text);
  return text;
}

// Stops at the array size when no terminator is found before it, so a completely filled field is
// not read past its end.
std::string field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// Every numbered message of the configuration dump goes through here, at the minimal log level and
// without a task context.
template <typename... A>
void show(QSTATUS id, const A&... a) {
  SMLSQuickLog(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0, id, a...);
}

}  // namespace

// The reverse of MTACFGetNum: finds the stored number in the list's values and returns the word at
// the same position in the '*' separated resource string. With words "A*B*C" and values 5, 6, 7,
// the value 6 gives "B". Returns the length of the text, or 0 with an empty text when nothing
// matches.
int MTACFGetLogText(i32 value, u16 list_id, char* text, u16 size) {
  if (text == nullptr || size == 0) return 0;
  std::memset(text, 0, size);
  const MTACFKEYWORDLIST* list = MTACFGetKeywordList(list_id);
  if (list == nullptr) return 0;
  char keywords[257];
  u16 n = OSLoadString(MTAProgramModule(), list_id, keywords, sizeof keywords);
  std::string all(keywords, n);
  // A string without any '*' is traced and refused, so a list of one word needs a separator too.
  if (all.find('*') == std::string::npos) {
    SMLSTraceText(kTrace, NULLTASKCONTEXT,
                  "MTACFGetLogText(): ERROR: The string separator in the following       string is missing: %s\n",
                  all);
    return 0;
  }
  std::vector<std::string> words;
  std::size_t start = 0;
  while (words.size() < 12 && start <= all.size()) {
    std::size_t star = all.find('*', start);
    // The last word has no '*' behind it and runs to the end of the string. The start then moves
    // past the end, which finishes the loop.
    if (star == std::string::npos) star = all.size();
    words.push_back(all.substr(start, star - start));
    start = star + 1;
  }
  // Values and words come from different sources and may differ in number, so the index is checked
  // against both as well as against the limit of 12.
  for (u16 i = 0; i < list->count && i < 12; ++i) {
    if (list->values[i] == value && i < words.size()) {
      std::snprintf(text, size, "%s", words[i].c_str());
      return static_cast<int>(std::strlen(text));
    }
  }
  return 0;
}

// Writes the record to the log in a fixed order and changes nothing in it. Each list is preceded
// by its count and its entries are numbered from 1. The loops also stop at the array capacity, so
// a larger count is printed as it stands but not followed. A null record logs nothing.
void MTACFLogConfigData(const MTACFDATA* cf) {
  if (cf == nullptr) return;
  show(13237);
  show(13238, cf->domain_list_count);
  for (i32 i = 0; i < cf->domain_list_count && i < static_cast<i32>(MTACF_MAX_DOMAINS); ++i) {
    show(13239, i + 1, field(cf->domain_list[i].value, MTACF_DOMAIN_VALUE_TEXT));
  }
  show(13240, cf->suffix_count);
  for (i32 i = 0; i < cf->suffix_count && i < static_cast<i32>(MTACF_MAX_SUFFIXES); ++i) {
    show(13241, i + 1, field(cf->SMTPDomainSuffixes[i], MTACF_LONG_TEXT));
  }
  // The second argument of log_text is the keyword list the field's number is looked up in, so it
  // must belong to that field. A separator of zero is shown as a blank.
  show(13242, log_text(cf->SMTPLocalPart, 13267), log_text(cf->SMTPQuillonDomainIncluded, 13268),
       log_text(cf->SMTPQuillonDomainPos, 13269),
       cf->SMTPQuillonDomainSepChar == 0 ? ' ' : cf->SMTPQuillonDomainSepChar);
  show(13243, log_text(cf->SMTP822Format, 13270), log_text(cf->SMTPOutbMailRestriction, 13271),
       log_text(cf->SMTPAddrLookup, 13257));
  show(13244, field(cf->SMTPGlobalDomain, MTACF_DOMAIN_TEXT),
       field(cf->SMTPFullHostDomain, MTACF_LONG_TEXT), cf->administrator_count);
  for (i32 i = 0; i < cf->administrator_count && i < static_cast<i32>(MTACF_MAX_ADMINISTRATORS);
       ++i) {
    show(13245, i + 1, field(cf->SMTPAdministrator[i], MTACF_LONG_TEXT));
  }
  show(13246, cf->SMTPPollingPeriod, field(cf->SMTPWork, MTACF_LONG_TEXT),
       log_text(cf->SMTPLogLevel, 13258), log_text(cf->SMTPEnableHK, 13257));
  show(13247, log_text(cf->SMTP822HeaderOption, 13259), log_text(cf->SMTPEncodingScheme, 13260));
  show(13248, log_text(cf->SMTPMessageContent, 13262), log_text(cf->SMTPReturnReceipts, 13257),
       log_text(cf->SMTPCharSetDetect, 13257));
  show(13249, cf->language_param_count);
  for (i32 i = 0;
       i < cf->language_param_count && i < static_cast<i32>(MTACF_MAX_LANGUAGE_PARAMS); ++i) {
    show(13250, i + 1, field(cf->SMTPLanguageParam[i], MTACF_LANGUAGE_TEXT));
  }
  show(13251, log_text(cf->SMTPTypeface, 13263), cf->SMTPPointSize,
       log_text(cf->SMTPMacAttachConvertOption, 13264));
  show(13252, log_text(cf->SMTPAddrResolutionCntl, 13265), cf->SMTPRetryAttempts,
       cf->SMTPRetryInterval, log_text(cf->SMTPTransferMode, 13266));
  show(13253, cf->SMTPMaxInbTasks);
  show(13254, cf->SMTPMaxOutbTasks, cf->SMTPMaxOutbMsgSize);
  // With no replacement character set, '_' is shown.
  show(13255, cf->space_repl_char == 0 ? '_' : cf->space_repl_char);
  // Connections and routed domains are logged only with dial-up enabled. They have no numbered
  // message and are written as plain text.
  if (cf->dialup_enabled != 0) {
    for (i32 i = 0; i < cf->connection_count && i < static_cast<i32>(MTACF_MAX_CONNECTIONS); ++i) {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0, "SMTP MTA Server Connection[%d] to:  %s",
                       i + 1, field(cf->connections[i].Destination, MTACF_LONG_TEXT));
    }
    for (i32 i = 0;
         i < cf->fsmtp_domain_count && i < static_cast<i32>(MTACF_MAX_FSMTP_DOMAINS); ++i) {
      SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                       "SMTP MTA Routing matches for Internet Domain: %s",
                       field(cf->fsmtp_domains[i].NextDomain, MTACF_DOMAIN_TEXT));
    }
  }
}
