// The controller's configuration loader: builds MTACFDATA from names.qdb (this server's record,
// the global domain document and, with dial-up support, the connection and foreign SMTP domain
// documents) and from quillon.ini, publishes it in the global context, reloads it, tells
// whether its sources changed, and logs it.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

inline constexpr QSTATUS ERR_MTACF_NO_SERVER = 13273;       // "Unable to get Server Record ..."
inline constexpr QSTATUS ERR_MTACF_NO_GLOBAL_DOMAIN = 13274;
inline constexpr QSTATUS ERR_MTACF_NO_CONNECTIONS = 13276;
inline constexpr const char* MTACF_NAMES_DB = "names.qdb";

// Defaults in the loader's private record, `SMTPWork` = the data directory, and the global
// record's log level set to Normal so that logging works while loading. 13076 without a
// global context.
QSTATUS MTACFinit(MTAGLOBCTX* global);
// The first load into `record` (the ini switches, then the directory documents); the
// documents found are remembered for every reload.
QSTATUS MTACFGetConfigData(MTACFDATA* record);
// Nonzero when KESTREL_MIME_ITEM_CHECK was found: the four switches, then the private record
// copied out.
int MTACFGetConfigDataQUILLONINI(MTACFDATA* record);
// Nonzero when KESTREL_HELO_DOMAIN_VERIFY was found: three switches and the denied-domain
// reset, then the private record copied out.
int MTACFReloadConfigQUILLONINI(MTACFDATA* record);
// The reload from the remembered documents.
QSTATUS MTACFReloadConfigNAB(MTACFDATA* record);
// 0 nothing changed, 1 names.qdb changed, 2 quillon.ini changed, 3 both.
int MTACFChkConfigChanged();
void MTACFLogConfigData(const MTACFDATA* record);
// The keyword of `value` in a keyword list, or an empty text; returns its length.
int MTACFGetLogText(i32 value, u16 list_id, char* text, u16 size);
int MTACFCleanup(MTACFDATA* record);
void MTACFTerm();

// Splits a domain-list value at the first separator (0: none; the right part stays empty).
void MTACFSplitDomainEntry(const char* value, char separator, char* left, char* right,
                           i16* left_length, i16* right_length, i32* has_separator);
// Trims white space at both ends, in place.
void MTACFTrimSpaces(char* text);
// 1 with the first connection record whose DestinationDomain equals `domain`, else 0 and -1.
int MTACFFindConnectionByDomain(const MTACFDATA* record, const char* domain, i32* index);

// Publishing the record: the controller writes it whole under a sequence word (the global
// context's reserved word), so that a task copying it never sees a half-written record.
void MTACFPublish(MTAGLOBCTX* global, const MTACFDATA* record);
void MTACFCopyFromGlobal(const MTAGLOBCTX* global, MTACFDATA* out);
