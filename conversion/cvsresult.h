// Result objects (capsules): data blocks, style records and the body-part list, as the
// renderer and the streams build them.
#pragma once

#include "conversion/cvsnls.h"

struct CVSDataBlock {
  CVSObjectHeader header;
  CVSHANDLE session;
  CVSTextDescriptor descriptor;  // data: a memory-block handle, or 0
  CMHANDLE content;              // one CVSTextDescriptor, filled with the address on lock
};

struct CVSStyleCapsule {
  CVSObjectHeader header;
  CVSStyleRecord record;  // texts: memory-block handles
  CVSHANDLE session;
  CMHANDLE content;       // the record with the texts' addresses
};

struct CVSPartEntry {
  u16 part;
  CVSHANDLE style;
  CVSHANDLE data;  // or CVSHANDLE_NONE
};

struct CVSPartList {
  CVSObjectHeader header;
  CVSHANDLE session;
  u16 allocated;
  u16 parts;  // parts begun so far
  u16 count;
  CMHANDLE entries;
  CMHANDLE viewArray;
  CMHANDLE viewHeader;
};
inline constexpr u16 CVS_PART_LIST_GROWTH = 20;

// Two memory blocks and two tables; nothing in this engine makes one, but it is locked,
// unlocked and freed like the others.
struct CVSPairCapsule {
  CVSObjectHeader header;
  CVSHANDLE session;
  CMHANDLE first;
  CMHANDLE second;
  CVSTABLE tables[2];
};

// The data block takes over the descriptor's block (descriptor->data is a handle).
u32 cvsBlockCapsuleCreate(CVSHANDLE session, const CVSTextDescriptor* descriptor,
                          CVSHANDLE* rethandle);
// The capsule takes over the record's text blocks.
u32 cvsStyleCapsuleCreate(CVSHANDLE session, const CVSStyleRecord* record, CVSHANDLE* rethandle);
// Duplicates the texts (application set, terminator included) into new blocks.
u32 cvsStyleCopy(CVSHANDLE session, const CVSStyleRecord* record, CVSStyleRecord* retcopy);
// Frees every distinct text block once (texts may share one block) and clears the handles.
u32 cvsStyleFreeTexts(CVSStyleRecord* record);

u32 cvsPartListCreate(CVSHANDLE session, CVSHANDLE* rethandle);
// The list takes over the record's texts and the descriptor's block, also on failure (they are
// then freed). Refused with 1 while the list is locked.
u32 cvsPartListAppend(CVSHANDLE list, CVSStyleRecord* record, const CVSTextDescriptor* descriptor,
                      QBOOL new_part);
// Moves the second list's entries behind the first's, renumbering their parts after the
// first's; frees the second list and clears *second.
u32 cvsPartListMerge(CVSHANDLE list, CVSHANDLE* second);
u32 cvsPartListFree(CVSHANDLE list);
