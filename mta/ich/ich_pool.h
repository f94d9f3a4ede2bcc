// The inbound converter's memory: every allocation names a memory kind; four per-message pools
// hand out small pieces from 32,768-byte blocks and are reset in one step; an optional leak
// tracker (KESTREL_TRACK_IBLEAKS) records every live block and writes those still alive at
// shut-down to "<task>.dmp" (mode 0600: it holds message ids, addresses and subjects).
//
// Pools and the tracker belong to one process and its single thread; ICLeakReset forgets the
// tracked list (tests).
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"

// Memory kinds (the names of pszMemTypes); 57-60 are the blocks of the four pools.
enum ICMEMKIND : u32 {
  BP_DESC = 0, UUD_FILENAME, ENV_PARSE_RECIP, ENV_STRIP_RECIP, ADD_DOMAIN, ENV_FROM_ORG,
  MIMESTATE, I18N_NEWFROM, MIMEINFO, IO_REALLOC_LINE, IO_ALLOC_BUF, IO_ALLOC_LINE,
  MSGSPT_HMSGNODE, STRING_ALLOC, RECIP_ALLOC, DECODE_BUF, CSCVT_BUF, ICHSTATE_MEM, ENV_ADDR,
  ENV_ORGADDR, DUMMY_ORG_CT, ENV_FROM_STRIP, HDR_FROM, HDR_AFROM, HDR_RFROM, SUBJECT, MSGID,
  WQID, MIMESTATE_PUSH, AP_NONAME, AP_7TO8, AP_NODE, AP_FLLNODE, AP_PFILL, MP_PARAM,
  MP_FILENAME, MP_OTHER, MP_QSTRING, MP_ORG_VERSION, MP_ORG_CT, MP_ORG_CTE, MP_ORG_CID,
  MP_ORG_CDESC, MP_ORG_CDISP, MP_OTHER_FIELDNAME, MP_OTHER_FIELDVALUE, MP_TOKEN, MP_QSTRING_NB,
  FP_PARSE_NODE, FP_PARSE_ADDR, NON_RESPRECIPTEMP, I18N_LANGUAGE, MSG822_HDR, CLONE_MIMEINFO,
  CLONE_MIMEPARAM, CLONE_MOTHER, NEW_FILENAME,
  POOL_LIST = 57, POOL_TEXT = 58, POOL_SCRATCH = 59, POOL_MIME = 60,
  NMEM_TYPES = 61
};
const char* ICMemKindName(u32 kind);

inline constexpr u32 IC_POOL_BLOCK = 32768;

struct ICPOOLNODE {
  ICPOOLNODE* next;
  u8* data;
};
struct ICPOOL {
  ICPOOLNODE* first = nullptr;
  ICPOOLNODE* last = nullptr;
  u8* next_free = nullptr;
  u32 free_bytes = 0;
  u32 count = 0;  // allocations: two per block (node and data)
  u32 kind = 0;
};

// The typed allocator: zeroed memory, tracked when tracking is on. Null when out of memory.
void* ICMalloc(u32 kind, std::size_t size);
// Nonzero on success.
int ICFree(void* block);

// A pool with one block; false when it cannot be had.
bool ICPoolStart(ICPOOL* pool, u32 kind);
ICPOOLNODE* ICPoolAddBlock(ICPOOL* pool);
// Null for a pool never started, size 0 or above IC_POOL_BLOCK, or no memory. Zeroed.
void* ICPoolAlloc(ICPOOL* pool, u32 size);
char* ICPoolDup(ICPOOL* pool, const char* text);
char* ICPoolDupN(ICPOOL* pool, const char* text, std::size_t length);
// Keeps the first block, frees the rest.
void ICPoolReset(ICPOOL* pool);
void ICPoolDestroy(ICPOOL* pool);

// Leak tracking. The tag is the current message's Message-ID (null: none).
void ICTrackLeaksSwitch(u32* flag);
void ICLeakTrackingSet(bool on);
bool ICLeakTrackingOn();
void ICLeakSetTag(const char* message_id);
std::size_t ICLeakCount();
// Writes the blocks still tracked to path (mode 0600), oldest first, and frees them. Nothing is
// written when none is left. False when the file cannot be written.
bool ICDumpLeaks(const char* path);
// Bytes 0x20-0x7E stay (but '='), every other byte becomes "=xx"; at most length bytes of in.
void ICEscapeDump(const u8* in, std::size_t length, char* out, std::size_t outsize);
void ICLeakReset();
