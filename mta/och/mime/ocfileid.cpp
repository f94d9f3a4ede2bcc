// Attachments identified through the MTA tables service.
#include "mta/och/mime/ochost.h"

// Looks up a file's type in the MTA tables, keeping "not identified" apart from a failed lookup.
QSTATUS OCMapFileIdWithTables(MTSTABLES* tables, i32 ctx, const char* path, const char* filename,
                              MTSFILEIDINFO* info, int* identified) {
  *identified = 0;
  i16 extra = 0;
  const QSTATUS st = MTSMapFileId(tables, path, filename, nullptr, nullptr, info, &extra, 0, ctx);
  // No match is a normal answer: the call succeeds with *identified still 0.
  if (st == MTS_ERR_FILE_NOT_IDENTIFIED || st == MTS_ERR_NO_FILEID_ENTRY) return NOERROR;
  if (st != NOERROR) return st;
  *identified = (info->flags & MTS_FILEID_HAS_TYPE) != 0 ? 1 : 0;
  return NOERROR;
}
