// What the MIME side needs of the outbound converter task, defined here in the least form
// until outxlat's own records are merged: the content switches (as outxlat derives them from
// SMTPMessageContent and SMTPEncodingScheme) and the services a message body is written
// through. outxlat fills an OCMimeHost once per note and calls OCConvertBody (ocmime.h).
#pragma once

#include "address/mts.h"
#include "conversion/cvsplainfit.h"
#include "conversion/gncvs.h"
#include "mta/i18n/mtai18n.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

#if __has_include("mta/och/och.h")
// outxlat's own records: the content switches among them.
#include "mta/och/och.h"
#else
// The content switches of a message, as outxlat derives them.
struct OCContentSwitches {
  u32 mime;          // 1: MIME headers and boundaries are written at all
  u16 encoding;      // OC_ENCODING_*: files, images and encapsulations
  u16 encapMode;     // 0 none, 1, 2 or 3: the note is also or only sent encapsulated
  u32 fullConvert;   // 1: the body is rendered into parts
  u32 bothForms;
  u32 saveSpace;
  u32 textOnly;
  u32 convertParts;  // 1: file attachments are written in this rendering
  u32 partFlags[3];  // the first: images are written in this rendering
};
inline constexpr QSTATUS OC_MSG_FAILURE = 0x4000;
#endif
inline constexpr u16 OC_ENCODING_BASE64 = 1;
inline constexpr u16 OC_ENCODING_QP = 2;
inline constexpr u16 OC_ENCODING_UUENCODE = 3;
inline constexpr u16 OC_ENCODING_NONE = 4;

// SMTPMacAttachConvertOption.
inline constexpr u32 OC_MAC_APPLEDOUBLE = 1;
inline constexpr u32 OC_MAC_BINHEX = 2;

// Services of the converter, each with the host's own argument. Any of the optional ones may
// be null; the MIME side then does without (noted at each).
struct OCMimeHost {
  void* user;
  i32 ctx;  // task context for logging
  // Appends bytes to the body stream of every queue message of the note (the first queue
  // message before the commit: its clones copy it). Required.
  QSTATUS (*appendBody)(void* user, const char* data, u32 length);
  // Identifies a file by its contents and its name (the tables service over the file
  // identification library). 0 and *identified 1 with the record; 0 and *identified 0 when
  // not identified. Optional: without it nothing is identified.
  QSTATUS (*mapFileId)(void* user, const char* path, const char* filename, MTSFILEIDINFO* info,
                       int* identified);
  // Converts a file name from platform text for a header parameter (RFC 2047 words as the
  // language asks). Optional: without it the name is taken as it is. The result is made safe
  // for a quoted parameter afterwards in either case.
  QSTATUS (*fileNameHeader)(void* user, const char* name, u32 length, char* out, u32 size,
                            u32* outlength);
  // Converts a file name from platform text into the Macintosh character set. Optional:
  // without it bytes outside ASCII become '_'.
  QSTATUS (*fileNameMac)(void* user, const char* name, u32 length, char* out, u32 size,
                         u32* outlength);
  // Splits the text parts of the list by charset and translates them into their network
  // charsets (the language glue); it may replace nodes. Optional: without it every text part
  // is US-ASCII, sent as it is.
  QSTATUS (*charsetSplit)(void* user, struct OCMimeMsg* msg);
  // Writes the encapsulated copy of the note (the whole database) at path. Optional: without
  // it an encapsulation fails the note with OC_ERR_ENCAP_NOT_AVAILABLE.
  QSTATUS (*encapsulate)(void* user, QDBNote note, const char* path);
  // Seconds and a tick count for boundary seeds; optional (the clock is read without it).
  u32 (*seed)(void* user);
  // Renders compound text (records without a type word) into the engine's body-part list
  // (gnCVSRenderRichTextBody into set 256 with the task's render flags, then locked): *list
  // stays valid until releaseBody(user, *token). Required by OCConvertNoteBody; a failure is
  // the engine's code mapped to a message id.
  QSTATUS (*renderBody)(void* user, const u8* records, u32 length, const CVSPartListView** list,
                        void** token);
  void (*releaseBody)(void* user, void* token);
  // The layout of plain lines that fit, when the renderBody rendering would lay them out as
  // they stand (cvsPlainLayoutOf with the task's render flags); false when it would not.
  // Optional: without it every body goes through renderBody.
  bool (*plainLayout)(void* user, CVSPlainLayout* layout);
};

// The file identification outxlat's mapFileId hands on to: the MTA tables service, which asks
// the file-identification library (libmagic, by the contents) and then the name's extension.
// 0 with *identified 1 and the record when a record with a MIME type was found; 0 with
// *identified 0 when the file is not identified or has no record; else the service's status.
QSTATUS OCMapFileIdWithTables(MTSTABLES* tables, i32 ctx, const char* path, const char* filename,
                              MTSFILEIDINFO* info, int* identified);
