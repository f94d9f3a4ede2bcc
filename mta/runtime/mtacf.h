// The controller's configuration loader. For now it sets the defaults and reads the
// quillon.ini switches; reading the directory (names.qdb) comes with the full loader.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

// Defaults in the loader's private record, `SMTPWork` = the data directory, and the global
// record's log level set to Normal so that logging works while loading. 13076 without a
// global context.
STATUS MTACFinit(MTAGLOBCTX* global);
// The first load into `record`: the switches `KESTREL_SPACE_REPL_CHAR`,
// `KESTREL_ENABLE_DIALUP`, `KESTREL_HELO_DOMAIN_VERIFY` and `KESTREL_MIME_ITEM_CHECK` (named
// after the controller), the denied-domain list reset, then the whole private record copied
// out. 13076 without a record or before MTACFinit.
STATUS MTACFGetConfigData(MTACFDATA* record);
// Forgets the loader's state.
void MTACFTerm();
