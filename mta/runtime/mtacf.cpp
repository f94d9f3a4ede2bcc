#include "mta/runtime/mtacf.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"

namespace {

constexpr DWORD kTrace = 0x50000000 | 0x200000;

struct Loader {
  MTAGLOBCTX* global = nullptr;
  std::unique_ptr<MTACFDATA> record;
};

Loader& loader() {
  static Loader state;
  return state;
}

std::string ini_name(const char* suffix) {
  const MTAGLOBCTX* g = loader().global;
  std::string name(g->controller_name, strnlen(g->controller_name, sizeof g->controller_name));
  return name + suffix;
}

// The value of a switch; FALSE (and an empty value) when it is absent.
BOOL read_switch(const char* suffix, char* value, WORD size) {
  return OSGetEnvironmentString(ini_name(suffix).c_str(), value, size);
}

}  // namespace

STATUS MTACFinit(MTAGLOBCTX* global) {
  if (global == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  Loader& l = loader();
  l.global = global;
  l.record = std::make_unique<MTACFDATA>();
  MTACFSetDefaults(l.record.get());
  l.record->connection_count = 0;
  l.record->fsmtp_domain_count = 0;
  l.record->dialup_enabled = 0;
  std::snprintf(l.record->SMTPWork, sizeof l.record->SMTPWork, "%.*s",
                static_cast<int>(strnlen(global->data_directory, sizeof global->data_directory)),
                global->data_directory);
  global->cfdata.SMTPLogLevel = 1;
  return NOERROR;
}

STATUS MTACFGetConfigData(MTACFDATA* record) {
  Loader& l = loader();
  if (record == nullptr || l.record == nullptr) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, ERR_MTA_BAD_ARGUMENTS, "MTACFGetConfigData()",
                   __LINE__, __FILE__);
    return ERR_MTA_BAD_ARGUMENTS;
  }
  MTACFDATA* cf = l.record.get();
  char value[ENV_MAX_VALUE + 1];
  read_switch("_SPACE_REPL_CHAR", value, sizeof value);
  cf->space_repl_char = value[0] == '.' ? '.' : '_';
  read_switch("_ENABLE_DIALUP", value, sizeof value);
  cf->dialup_enabled = std::strcmp(value, "1") == 0 ? 1 : 0;
  read_switch("_HELO_DOMAIN_VERIFY", value, sizeof value);
  cf->helo_domain_verify = std::strcmp(value, "1") == 0 ? 1 : 0;
  BOOL mime_found = read_switch("_MIME_ITEM_CHECK", value, sizeof value);
  cf->mime_item_check = std::strcmp(value, "1") == 0 ? 1 : 0;
  // The denied-domain list belongs to indispatch, which fills it again after every load.
  cf->denied_domain_list = 0;
  if (!mime_found) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, 13087, "MTACFGetConfigData()", __LINE__, __FILE__);
  }
  std::memcpy(record, cf, sizeof *record);
  return NOERROR;
}

void MTACFTerm() { loader() = Loader{}; }
