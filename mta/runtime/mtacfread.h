// Readers that fill one field of the configuration record from a directory document.
#pragma once

#include "mta/runtime/smtpcfg.h"
#include "platform/db/qdb_types.h"

inline constexpr u32 MTACF_TRACE = 0x50400000;
inline constexpr unsigned MTACF_TEXT_BUFSIZE = 257;

// What a reader works on: the field, the two open documents and the record to fill.
struct MTACFREADCTX {
  const MTACFFIELD* field;
  QDBNote server_record;  // document 1
  QDBNote global_domain;  // document 2
  MTACFDATA* record;
};

// Each returns 1 when it stored a value, 0 when it refused (the field keeps its value).
int MTACFGetText(const MTACFREADCTX* rc);
int MTACFGetKeyword(const MTACFREADCTX* rc);
int MTACFGetInt(const MTACFREADCTX* rc);
int MTACFGetNum(const MTACFREADCTX* rc);
int MTACFGetTime(const MTACFREADCTX* rc);
// The reader the field names.
int MTACFReadField(const MTACFREADCTX* rc);
