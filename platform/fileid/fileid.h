// File identification: what kind of file lies at a path, as a file-id number. The numbers are
// the ones the File Id documents of the MTA tables databases carry in MTA_FileID_Value; the
// tables generator writes those documents from FIFileTypes(), so the two cannot drift apart.
//
// Contents decide (libmagic's MIME type of the bytes); the path's extension only chooses
// among the kinds that share one container (an OLE compound file is Word, Excel or
// PowerPoint). Bytes libmagic cannot name (application/octet-stream), empty files and types
// outside the table are FI_ID_UNKNOWN.
//
// Numbers, stable once given (new kinds take new numbers):
//   1000 plain text   1001 HTML        1002 XML          1003 RTF
//   1100 PDF          1101 PostScript
//   1200 GIF          1201 JPEG        1202 PNG          1203 TIFF        1204 BMP
//   1205 PCX
//   1300 ZIP          1301 GZIP
//   1400 MS Word      1401 MS Excel    1402 MS PowerPoint
//   1500 binary data (never answered by FIIdFile: only its extension finds it)
//   1999 unknown
#pragma once

#include <cstddef>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr u16 FI_ID_UNKNOWN = 1999;
// The only mode and flags FIIdFile takes: identify a file by its path, normal depth.
inline constexpr u16 FI_MODE_PATH = 2;
inline constexpr u32 FI_FLAGS_NORMAL = 1;

struct FIFileKind {
  u16 id;
  const char* mimeType;
  const char* mimeSubtype;
  const char* extension;    // without the dot; "unknown" when the kind has none
  const char* description;
  const char* const* detected;    // MIME types libmagic reports for it, null-terminated
  const char* const* containers;  // generic types under which the extension decides
};

// Every kind, in file-id order.
std::size_t FIFileTypeCount();
const FIFileKind* FIFileTypeAt(std::size_t index);
// The kind of a file id, or null.
const FIFileKind* FIFindFileType(u16 id);
// The id for a detected MIME type ("type/subtype", case ignored) and an extension hint (may
// be null or empty): FI_ID_UNKNOWN when the table has no such kind.
u16 FIMapDetected(const char* mime, const char* extension);

// Identifies the file at path: 0 with *retid (FI_ID_UNKNOWN when the contents are not of a
// kind in the table), else a status with *retid = FI_ID_UNKNOWN: ERR_BAD_ARGUMENT (a null
// argument, another mode or flags), ERR_FILE_MISSING (no file), ERR_FI_READ, ERR_FI_MAGIC.
// Failures other than ERR_BAD_ARGUMENT and ERR_FILE_MISSING are logged on the console.
QSTATUS FIIdFile(u16 mode, const char* path, u32 flags, u16* retid);
// The same for size bytes in memory (data may be null when size is 0); name (may be null) is
// the file name whose extension chooses among kinds of one container. ERR_BAD_ARGUMENT,
// ERR_FI_READ, ERR_FI_MAGIC as FIIdFile.
QSTATUS FIIdData(const void* data, std::size_t size, const char* name, u16* retid);
