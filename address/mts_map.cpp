// Lookups in the loaded MTA tables: file extensions, file ids and MIME types in the File Id
// table, charset names in the Charset table, and the identification of an attachment.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "address/mts.h"
#include "mta/runtime/smls.h"
#include "platform/env/env.h"
#include "platform/fileid/fileid.h"

namespace {

// Resolves attachments and charset names against tables already loaded into MTSTABLES, scanning
// them linearly so that the first matching entry wins. The File Id lookups return pointers into
// the table's own block, or null, while the mapping functions copy the record out to the caller.
// Both attachment entry points check their arguments and then share map_file_id, which combines
// content identification, the given MIME type and the filename's extension in an order that an
// environment setting chooses. Charset lookup is separate and works on the Charset table alone.
inline constexpr u32 kTraceFlag = 0x10000000;

// Records lie back to back after the block header, so index 0 starts right behind it. Nothing is
// checked here: the index must be below MTSFileIdCount.
const MTSFILEIDINFO* record_at(const MTSTABLES* tables, u32 index) {
  return reinterpret_cast<const MTSFILEIDINFO*>(tables->fileIds + MTS_FILEID_BLOCK_HEADER +
                                                std::size_t{index} * sizeof(MTSFILEIDINFO));
}

template <typename Match>
const MTSFILEIDINFO* find_record(const MTSTABLES* tables, Match match) {
  // A null table or block counts as zero records, so match is never called and callers get null
  // without a check of their own.
  const u32 count = MTSFileIdCount(tables);
  for (u32 i = 0; i < count; ++i)
    if (match(*record_at(tables, i))) return record_at(tables, i);
  return nullptr;
}

// The text after the last '.', or null when there is none or nothing follows it.
const char* extension_of(const char* filename) {
  const char* dot = std::strrchr(filename, '.');
  // The result points into filename and lives no longer than it does. "report.tar.gz" gives "gz";
  // "README" and "report." give null.
  return dot == nullptr || dot[1] == 0 ? nullptr : dot + 1;
}

bool given(const char* text) { return text != nullptr && *text != 0; }

// Neither argument may be null, since strcasecmp reads both; map_file_id ensures this by coming
// here only when type and subtype are both given.
bool is_octet_stream(const char* type, const char* subtype) {
  return strcasecmp(type, "application") == 0 && strcasecmp(subtype, "octet-stream") == 0;
}

const MTSFILEIDINFO* find_by_name(const MTSTABLES* tables, const char* filename) {
  if (!given(filename)) return nullptr;
  const char* ext = extension_of(filename);
  return ext == nullptr ? nullptr : MTSFindByExtension(tables, ext);
}

// The MIME type the attachment came with: for a generic binary type its name's extension
// says more, so that is asked first.
const MTSFILEIDINFO* find_by_given_type(const MTSTABLES* tables, const char* filename,
                                        const char* type, const char* subtype, bool* ext_tried) {
  *ext_tried = false;
  if (is_octet_stream(type, subtype) && given(filename)) {
    *ext_tried = true;
    // A miss falls through to the MIME lookup, so application/octet-stream can still match a
    // record of its own.
    if (const MTSFILEIDINFO* rec = find_by_name(tables, filename)) return rec;
  }
  return MTSFindByMIMEType(tables, type, subtype);
}

}  // namespace

u32 MTSFileIdCount(const MTSTABLES* tables) {
  if (tables == nullptr || tables->fileIds == nullptr) return 0;
  u32 count = 0;
  // The count sits at the very start of the block; memcpy reads it without needing the block to be
  // aligned for a u32.
  std::memcpy(&count, tables->fileIds, sizeof count);
  return count;
}

const MTSFILEIDINFO* MTSFindByExtension(const MTSTABLES* tables, const char* extension) {
  if (extension == nullptr) return nullptr;
  return find_record(tables, [&](const MTSFILEIDINFO& r) {
    return strcasecmp(r.extension, extension) == 0;
  });
}

const MTSFILEIDINFO* MTSFindByFileId(const MTSTABLES* tables, i16 file_id) {
  return find_record(tables, [&](const MTSFILEIDINFO& r) { return r.fileId == file_id; });
}

const MTSFILEIDINFO* MTSFindByMIMEType(const MTSTABLES* tables, const char* type,
                                       const char* subtype) {
  if (type == nullptr || subtype == nullptr) return nullptr;
  return find_record(tables, [&](const MTSFILEIDINFO& r) {
    return strcasecmp(r.mimeType, type) == 0 && strcasecmp(r.mimeSubtype, subtype) == 0;
  });
}

QSTATUS MTSMapFileExtension(MTSTABLES* tables, const char* filename, MTSFILEIDINFO* retinfo,
                           i16* retextra) {
  if (tables == nullptr || filename == nullptr || retinfo == nullptr || retextra == nullptr)
    return MTS_ERR_INVALID_ARGUMENT;
  *retextra = 0;
  *retinfo = MTSFILEIDINFO{};
  const char* ext = extension_of(filename);
  // A name without an extension is reported as not identified, while an extension absent from the
  // table gets its own status. The outputs are already cleared in both cases.
  if (ext == nullptr) return MTS_ERR_FILE_NOT_IDENTIFIED;
  const MTSFILEIDINFO* rec = MTSFindByExtension(tables, ext);
  if (rec == nullptr) return MTS_ERR_NO_EXTENSION_ENTRY;
  *retinfo = *rec;
  return NOERROR;
}

namespace {

// The contents of the file or buffer to identify.
struct MTSCONTENTS {
  const char* path;  // or null: the buffer
  const void* data;
  std::size_t size;
};

QSTATUS identify(const MTSCONTENTS& what, const char* filename, u16* id) {
  // Only the buffer form passes the filename on; a file is identified through its path alone.
  return what.path != nullptr ? FIIdFile(FI_MODE_PATH, what.path, FI_FLAGS_NORMAL, id)
                              : FIIdData(what.data, what.size, filename, id);
}

QSTATUS map_file_id(MTSTABLES* tables, const MTSCONTENTS& what, const char* filename,
                    const char* mime_type, const char* mime_subtype, MTSFILEIDINFO* retinfo,
                    i16* retextra, u32 trace_flags, i32 ctx) {
  *retinfo = MTSFILEIDINFO{};
  *retextra = 0;
  // The flag makes trace nonzero every time, so whether to trace at all is decided from the
  // caller's trace_flags instead.
  const u32 trace = trace_flags | kTraceFlag;
  const bool tracing = trace_flags != 0;
  const bool believe = EnvGetNumber(MTS_BELIEVE_VAR) != 0;
  const bool typed = given(mime_type) && given(mime_subtype);
  const MTSFILEIDINFO* found = nullptr;
  bool ext_tried = false;

  // With the setting on, the order is given type, contents, name; otherwise it is contents, given
  // type, name. For "a.pdf" sent as application/octet-stream with the setting on, a record for
  // "pdf" ends the search and the contents are never examined.
  if (believe && typed) {
    found = find_by_given_type(tables, filename, mime_type, mime_subtype, &ext_tried);
    if (found == nullptr && tracing)
      SMLSTraceText(trace, ctx, "Mime type %s/%s not found in MTA Tables", mime_type,
                    mime_subtype);
  }

  u16 id = 0;
  bool identified = false;
  if (found == nullptr) {
    const QSTATUS st = identify(what, filename, &id);
    // A successful call that yields the unknown id still counts as unidentified.
    identified = st == NOERROR && id != FI_ID_UNKNOWN;
    // After a failed call the id is reset, so the record returned on failure cannot carry a
    // leftover value.
    if (st != NOERROR) id = 0;
    if (!identified) {
      if (tracing) SMLSTraceText(trace, ctx, "Could not identify contents of attachment");
    } else {
      // The table stores signed ids, so the cast keeps the bits comparable: 0xFFFE is looked up as
      // -2.
      found = MTSFindByFileId(tables, static_cast<i16>(id));
      if (found == nullptr && tracing)
        SMLSTraceText(trace, ctx, "Couldn't find file ID in MTA tables");
    }
  }

  // Skipped when the setting is on, because the given type was already tried before the contents.
  if (found == nullptr && !believe && typed) {
    if (tracing)
      SMLSTraceText(trace, ctx,
                    "Couldn't identify file, or couldn't find identified type in MTA tables -- "
                    "looking up MIME type %s/%s",
                    mime_type, mime_subtype);
    found = find_by_given_type(tables, filename, mime_type, mime_subtype, &ext_tried);
    if (found == nullptr && tracing)
      SMLSTraceText(trace, ctx,
                    ext_tried ? "Mime type %s/%s not found in MTA Tables"
                              : "MIME type %s/%s not found in MTA tables",
                    mime_type, mime_subtype);
  }

  // Last resort for every path; a null or empty filename simply finds nothing.
  if (found == nullptr) found = find_by_name(tables, filename);

  if (found != nullptr) {
    *retinfo = *found;
    return NOERROR;
  }
  // The id still reaches the caller on failure: contents identified as 70 with no such record
  // return fileId 70 and MTS_ERR_NO_FILEID_ENTRY.
  retinfo->fileId = static_cast<i16>(id);
  return identified ? MTS_ERR_NO_FILEID_ENTRY : MTS_ERR_FILE_NOT_IDENTIFIED;
}

}  // namespace

QSTATUS MTSMapFileId(MTSTABLES* tables, const char* path, const char* filename,
                    const char* mime_type, const char* mime_subtype, MTSFILEIDINFO* retinfo,
                    i16* retextra, u32 trace_flags, i32 ctx) {
  if (tables == nullptr || path == nullptr || retinfo == nullptr || retextra == nullptr)
    return MTS_ERR_INVALID_ARGUMENT;
  return map_file_id(tables, MTSCONTENTS{path, nullptr, 0}, filename, mime_type, mime_subtype,
                     retinfo, retextra, trace_flags, ctx);
}

QSTATUS MTSMapFileIdData(MTSTABLES* tables, const void* data, std::size_t size,
                        const char* filename, const char* mime_type, const char* mime_subtype,
                        MTSFILEIDINFO* retinfo, i16* retextra, u32 trace_flags, i32 ctx) {
  // A null buffer is accepted only with size 0. The filename and MIME strings may be null in
  // either entry point.
  if (tables == nullptr || (data == nullptr && size > 0) || retinfo == nullptr ||
      retextra == nullptr)
    return MTS_ERR_INVALID_ARGUMENT;
  return map_file_id(tables, MTSCONTENTS{nullptr, data, size}, filename, mime_type,
                     mime_subtype, retinfo, retextra, trace_flags, ctx);
}

QSTATUS MTSMapCharset(MTSTABLES* tables, char* name, MTSCHARSETINFO* retinfo, i16* retextra) {
  if (name == nullptr) return MTS_ERR_INVALID_ARGUMENT;
  // Lowercases the caller's buffer in place, so it must be writable, and it changes even if a
  // later argument check fails. The comparison below is case-sensitive and relies on this.
  for (char* p = name; *p != 0; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (tables == nullptr || retinfo == nullptr || retextra == nullptr)
    return MTS_ERR_INVALID_ARGUMENT;
  *retextra = 0;
  const u32 count = DAGetCount(tables->charsets);
  for (u32 i = 0; i < count; ++i) {
    const auto* entry =
        static_cast<const MTSCHARSETENTRY*>(DAGetEntry(tables->charsets, static_cast<u16>(i)));
    // The first byte settles most entries of the scan, which every body part makes.
    if (entry->name[0] != name[0] || std::strncmp(entry->name, name, sizeof entry->name) != 0)
      continue;
    // The document's names are consecutive entries of one id; its first is the preferred one.
    u32 first = i;
    // With ids 5, 7, 7, 7 and a match at entry 3, first steps back to 1 and stops because entry 0
    // differs, so entry 1 supplies the name.
    while (first > 0) {
      const auto* prev = static_cast<const MTSCHARSETENTRY*>(
          DAGetEntry(tables->charsets, static_cast<u16>(first - 1)));
      if (prev->platformCharsetId != entry->platformCharsetId) break;
      --first;
    }
    const auto* pref =
        static_cast<const MTSCHARSETENTRY*>(DAGetEntry(tables->charsets, static_cast<u16>(first)));
    *retinfo = MTSCHARSETINFO{};
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    const std::size_t n = strnlen(pref->name, sizeof pref->name);
    // At most one byte less than the destination is copied; the zeroed record supplies the
    // terminator.
    std::memcpy(retinfo->name, pref->name, n < sizeof retinfo->name ? n : sizeof retinfo->name - 1);
    retinfo->nameLength = static_cast<i16>(n);
    retinfo->platformCharsetId = pref->platformCharsetId;
    return NOERROR;
  }
  // With no match retinfo is left untouched, unlike the file lookups, which clear it first.
  return MTS_ERR_NO_CHARSET_ENTRY;
}
