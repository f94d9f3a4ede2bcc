// MTA tables service: the File Id table (file kinds to MIME types) and the Charset table
// (charset names and aliases to platform set ids), read once from the MTA tables database
// (smtptbls.qdb, else mtatbls.qdb) into memory; the database is closed again right after.
// Read-only after loading; one task thread uses a handle.
//
// Statuses are the string-table ids 14111-14134 named at each call; MTSInit also hands back
// the platform status of its last step. The callers log them.
#pragma once

#include <cstddef>

#include "mta/runtime/darray.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/db/db.h"

inline constexpr QSTATUS MTS_ERR_OPEN_DB = 14111;
inline constexpr QSTATUS MTS_ERR_READ_FILEID_TABLE = 14112;
inline constexpr QSTATUS MTS_ERR_READ_CHARSET_TABLE = 14113;
inline constexpr QSTATUS MTS_ERR_INVALID_ARGUMENT = 14114;
inline constexpr QSTATUS MTS_ERR_LOAD_TABLES = 14115;
inline constexpr QSTATUS MTS_ERR_VIEW_NOT_SUPPORTED = 14116;
inline constexpr QSTATUS MTS_ERR_FILEID_MEMORY = 14117;
inline constexpr QSTATUS MTS_ERR_FILEID_NOTE_OPEN = 14118;
inline constexpr QSTATUS MTS_ERR_FILEID_VALUE = 14119;
inline constexpr QSTATUS MTS_ERR_FILEID_OID = 14120;
inline constexpr QSTATUS MTS_ERR_FILEID_DESCRIPTION = 14121;
inline constexpr QSTATUS MTS_ERR_FILE_NOT_IDENTIFIED = 14122;
inline constexpr QSTATUS MTS_ERR_NO_FILEID_ENTRY = 14123;
inline constexpr QSTATUS MTS_ERR_FILEID_MIMETYPE = 14124;
inline constexpr QSTATUS MTS_ERR_FILEID_MIMESUBTYPE = 14125;
inline constexpr QSTATUS MTS_ERR_FILEID_EXTENSION = 14126;
inline constexpr QSTATUS MTS_ERR_CHARSET_MEMORY = 14127;
inline constexpr QSTATUS MTS_ERR_CHARSET_NOTE_OPEN = 14128;
inline constexpr QSTATUS MTS_ERR_CHARSET_VALUE = 14129;
inline constexpr QSTATUS MTS_ERR_CHARSET_NAME = 14130;
inline constexpr QSTATUS MTS_ERR_CHARSET_INTREG = 14131;
inline constexpr QSTATUS MTS_ERR_CHARSET_TYPE = 14132;
inline constexpr QSTATUS MTS_ERR_NO_CHARSET_ENTRY = 14133;
inline constexpr QSTATUS MTS_ERR_NO_EXTENSION_ENTRY = 14134;
// MTSClose of a null handle.
inline constexpr QSTATUS MTS_CLOSE_NULL_HANDLE = 10;

// MTSInit table flags; MTSFreeTables flags.
inline constexpr i32 MTS_LOAD_FILEID = 1;
inline constexpr i32 MTS_LOAD_CHARSET = 2;
inline constexpr u32 MTS_FREE_FILEID = 1;
inline constexpr u32 MTS_FREE_CHARSET = 2;

// MTSFILEIDINFO.flags
inline constexpr i32 MTS_FILEID_HAS_TYPE = 1;        // the MIME type is not "unknown"
inline constexpr i32 MTS_FILEID_HAS_EXTENSION = 16;  // the extension is not "unknown"

inline constexpr const char* MTS_SITE_DB = "smtptbls.qdb";
inline constexpr const char* MTS_DEFAULT_DB = "mtatbls.qdb";
inline constexpr const char* MTS_FILEID_VIEW = "$MTAFileID";
inline constexpr const char* MTS_CHARSET_VIEW = "$MTACharSet";
inline constexpr const char* MTS_BELIEVE_VAR = "KESTREL_IB_BELIEVE_MIME_CONTENT_TYPE";

// Type of the File Id block and (with DARRAY_BLOCK_TYPE) of the Charset array.
inline constexpr u16 MTS_BLOCK_TYPE = 0x0B50;

#pragma pack(push, 1)
struct MTSFILEIDINFO {
  i16 fileId;
  i16 typeLength;
  i16 subtypeLength;
  i16 extensionLength;
  i16 descriptionLength;
  i32 flags;  // MTS_FILEID_*
  char mimeType[32];
  char mimeSubtype[32];
  char extension[16];
  char description[32];
};
struct MTSCHARSETENTRY {
  char name[64];  // lower case
  i32 platformCharsetId;
  i32 internationalRegistration;
  char type;
};
struct MTSCHARSETINFO {
  i16 nameLength;
  i32 platformCharsetId;
  char name[64];
};
#pragma pack(pop)

static_assert(sizeof(MTSFILEIDINFO) == 126);
static_assert(offsetof(MTSFILEIDINFO, flags) == 10);
static_assert(offsetof(MTSFILEIDINFO, mimeType) == 14);
static_assert(offsetof(MTSFILEIDINFO, mimeSubtype) == 46);
static_assert(offsetof(MTSFILEIDINFO, extension) == 78);
static_assert(offsetof(MTSFILEIDINFO, description) == 94);
static_assert(sizeof(MTSCHARSETENTRY) == 73);
static_assert(offsetof(MTSCHARSETENTRY, platformCharsetId) == 64);
static_assert(offsetof(MTSCHARSETENTRY, internationalRegistration) == 68);
static_assert(offsetof(MTSCHARSETENTRY, type) == 72);
static_assert(sizeof(MTSCHARSETINFO) == 70);
static_assert(offsetof(MTSCHARSETINFO, platformCharsetId) == 2);
static_assert(offsetof(MTSCHARSETINFO, name) == 6);

// File Id block: a 32-bit count, then count records of 126 bytes.
inline constexpr u32 MTS_FILEID_BLOCK_HEADER = 4;

// The caller's handle.
struct MTSTABLES {
  MEMID fileIdBlock;  // File Id block, or MEMID_NONE
  DARRAY* charsets;     // MTSCHARSETENTRY entries, or null
  u8* fileIds;        // the File Id block, locked while loaded
};

// Loads the tables of table_flags (MTS_LOAD_*) into *tables (zeroed first). 14114 for a null
// handle, 14111 when neither database opens, 14112 / 14113 when a table cannot be read (the
// Charset table is not loaded after a File Id failure). *retstatus (may be null) gets the
// status of the last step.
QSTATUS MTSInit(i32 table_flags, MTSTABLES* tables, QSTATUS* retstatus, i32 ctx);
// Reads the documents of a table view in view order into its table: 14116 for a view other
// than MTS_FILEID_VIEW or MTS_CHARSET_VIEW, else the view's or the table reader's status.
QSTATUS MTSOpenTables(MTSTABLES* tables, QDBDatabase db, const char* view, i32 ctx);
QSTATUS MTSLoadFileIdTable(MTSTABLES* tables, QDBDatabase db, const QDBNoteId* ids, u32 count);
QSTATUS MTSLoadCharsetTable(MTSTABLES* tables, QDBDatabase db, const QDBNoteId* ids, u32 count,
                           i32 ctx);

// The File Id record of a file name's extension. *retextra = 0. 14114, 14122 (no extension),
// 14134 (none in the table).
QSTATUS MTSMapFileExtension(MTSTABLES* tables, const char* filename, MTSFILEIDINFO* retinfo,
                           i16* retextra);
// The File Id record of an attachment, from the MIME type it came with (believed when
// KESTREL_IB_BELIEVE_MIME_CONTENT_TYPE is set), its contents and its name's extension.
// filename, mime_type and mime_subtype may be null. 0, 14114, 14122 (not identified),
// 14123 (identified, but no record: retinfo->fileId is the id).
QSTATUS MTSMapFileId(MTSTABLES* tables, const char* path, const char* filename,
                    const char* mime_type, const char* mime_subtype, MTSFILEIDINFO* retinfo,
                    i16* retextra, u32 trace_flags, i32 ctx);
// The same for size bytes in memory (an attachment decoded without a file); filename names it.
QSTATUS MTSMapFileIdData(MTSTABLES* tables, const void* data, std::size_t size,
                        const char* filename, const char* mime_type, const char* mime_subtype,
                        MTSFILEIDINFO* retinfo, i16* retextra, u32 trace_flags, i32 ctx);
// The charset of a name: the preferred name and id of its Charset document. name is
// lower-cased in place, also when the call fails. *retextra = 0. 14114, 14133.
QSTATUS MTSMapCharset(MTSTABLES* tables, char* name, MTSCHARSETINFO* retinfo, i16* retextra);

// The first record with that extension / file id / type and subtype (case ignored), or null.
const MTSFILEIDINFO* MTSFindByExtension(const MTSTABLES* tables, const char* extension);
const MTSFILEIDINFO* MTSFindByFileId(const MTSTABLES* tables, i16 file_id);
const MTSFILEIDINFO* MTSFindByMIMEType(const MTSTABLES* tables, const char* type,
                                       const char* subtype);
// Records of the File Id table (0 when not loaded).
u32 MTSFileIdCount(const MTSTABLES* tables);

// Frees both tables: 0, or 10 for a null handle.
QSTATUS MTSClose(MTSTABLES* tables);
// Closes note (when not null); MTS_FREE_FILEID frees the File Id block, MTS_FREE_CHARSET
// destroys the Charset array.
void MTSFreeTables(QDBNote note, MTSTABLES* tables, u32 flags);
