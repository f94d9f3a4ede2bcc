// The body of an outbound note as a MIME message: render descriptors, part headers,
// boundaries, the body-part list with the note's attachments, and the part writers (text,
// file, Macintosh, image, encapsulation). Everything written goes through the host's
// appendBody (ochost.h), once per note.
//
// Threads: one; an OCMimeMsg belongs to the note being converted. Statuses: 0, or a message
// id; OC_MSG_FAILURE set means the note fails (it gets a non-delivery record) and the task
// goes on. Every failure is logged once where it arises.
#pragma once

#include "conversion/gncvs.h"
#include "mta/i18n/mtai18n.h"
#include "mta/och/mime/ocenc.h"
#include "mta/och/mime/ochost.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"
#include "platform/db/qdb_types.h"

// OC_MSG_FAILURE (0x4000, ochost.h): the note fails, the task goes on.
inline constexpr QSTATUS OC_ERR_SHUTTING_DOWN = 14165;      // "Shutting down ASAP"
inline constexpr QSTATUS OC_ERR_FILE_SYSTEM = 14177;        // "General file system error: %lu, file: %s"
inline constexpr QSTATUS OC_ERR_INVALID_ATTACHMENT = 14186;  // "Invalid file attachment"
inline constexpr QSTATUS OC_ERR_ALLOC = 14189;              // "Error Allocing GSM"
inline constexpr QSTATUS OC_ERR_GENERAL_FILE = 14203;       // "General File System Error"
inline constexpr QSTATUS OC_ERR_NO_ATTACHMENT = 14205;      // no attachment of that name
inline constexpr QSTATUS OC_ERR_ENCAP_NOT_AVAILABLE = 14212;  // "Encapsulation 1: not implemented"

// Indexes of the och indexed string table used by the MIME writer.
enum : u16 {
  OC_STR_INLINE = 74,
  OC_STR_ATTACHMENT = 75,
  OC_STR_BASE64 = 76,
  OC_STR_QP = 77,
  OC_STR_UUENCODE = 78,
  OC_STR_TEXT = 80,
  OC_STR_PLAIN = 81,
  OC_STR_MULTIPART = 82,
  OC_STR_MIXED = 83,
  OC_STR_APPLEDOUBLE = 84,
  OC_STR_ALTERNATIVE = 85,
  OC_STR_APPLICATION = 92,
  OC_STR_OCTET_STREAM = 93,
  OC_STR_APPLEFILE = 94,
  OC_STR_BINHEX = 95,
  OC_STR_ENCAP1 = 97,
  OC_STR_ENCAP2 = 98,
  OC_STR_ENCAP2_AGAIN = 99,
  OC_STR_IMAGE = 105,
};
// The text of an index (empty for an index the MIME writer does not use).
const char* OCMimeString(u16 index);

// Body-part types of the engine's style records.
inline constexpr u32 OC_PART_FILE = 1;
inline constexpr u32 OC_PART_TEXT = 10;
inline constexpr u32 OC_PART_TEXT2 = 14;
inline constexpr u32 OC_PART_FAX = 20;
inline constexpr u32 OC_PART_PICTURE1 = 30;
inline constexpr u32 OC_PART_PICTURE2 = 31;
inline constexpr u32 OC_PART_PICTURE3 = 32;
inline constexpr u32 OC_PART_PICTURE4 = 34;  // a stored image file (0xFF93), sent as it is

// Transfer encodings a part writer applies (OCBodyPart.method).
inline constexpr u16 OC_METHOD_CONTAINER = 0;
inline constexpr u16 OC_METHOD_BASE64 = 1;
inline constexpr u16 OC_METHOD_QP = 2;
inline constexpr u16 OC_METHOD_UUENCODE = 3;
inline constexpr u16 OC_METHOD_NONE = 4;
inline constexpr u16 OC_METHOD_BINHEX = 5;

// OCBodyPart.fork / OCFileTransfer part kind.
inline constexpr u32 OC_FORK_WHOLE = 1;
inline constexpr u32 OC_FORK_APPLEDOUBLE_HEADER = 2;
inline constexpr u32 OC_FORK_DATA = 3;

struct OCPartHeader {
  u32 headerFlag;  // 1: the part writes its own boundary line and headers
  u16 type;
  u16 subtype;
  u16 encoding;     // OC_STR_BASE64 / _QP / _UUENCODE, 0: no transfer-encoding line
  u16 disposition;  // OC_STR_INLINE / _ATTACHMENT, 0: none
  MTAI18NCHARSET charset;  // name empty: none
  u16 reserved;
};
// Flag 1, everything else cleared.
void OCInitPartHeader(OCPartHeader* header);

struct OCRenderDescriptor {
  OCPartHeader header;
  u32 multipart;      // 1: the rendering is a multipart of its own, with its boundary
  u32 boundaryLevel;
  OCContentSwitches switches;
  OCRenderDescriptor* next;
};

// An attachment of the note, found by its file name.
inline constexpr u32 OC_FILE_NAME_MAX = 256;
inline constexpr u32 OC_PATH_MAX = 256;
inline constexpr u32 OC_ATTACH_BUCKETS = 523;
struct OCFileDesc {
  u32 inUse;       // a body part refers to it
  u32 macintosh;   // host type 512
  char name[OC_FILE_NAME_MAX + 1];
  u16 nameLength;
  QDBItemBlock item;  // the $FILE item
  char macType[129];
  char macCreator[129];
  int streamFd;    // prepared stream file (BinHex stream or AppleDouble header), -1 none
  char streamPath[OC_PATH_MAX];
  int dataFd;      // prepared data fork, -1 none
  char dataPath[OC_PATH_MAX];
  u32 prepared;    // the Macintosh preparation ran
  // Prepared files a part has taken (bit 0 the stream, bit 1 the data fork): a body that shows
  // the file again prepares them again.
  u32 forksTaken;
  OCFileDesc* next;
};

struct OCBodyPart {
  u32 include;
  u16 method;
  OCPartHeader header;
  const CVSPartViewEntry* entry;
  OCFileDesc* attachment;
  u32 fork;
  u32 ownsEntry;  // 1: the entry is the engine's (or lies in this node's block)
  OCBodyPart* subparts;
  OCBodyPart* next;
  void* ownBlock;  // a converter-built entry, freed with the node
};

inline constexpr u32 OC_BOUNDARY_LENGTH = 60;
inline constexpr u32 OC_BOUNDARY_LEVELS = 8;
inline constexpr u32 OC_CNV_BUFFER = 60416;
inline constexpr u32 OC_PENDING_BYTES = 8192;

// The per-message state of the MIME side.
struct OCMimeMsg {
  const OCMimeHost* host;
  QDBNote note;
  OCContentSwitches switches;  // the message's own, after the note's choices
  u32 languageSupport;         // "; charset=" parameters are written
  u32 macOption;               // OC_MAC_*
  char workDir[OC_PATH_MAX];   // SMTPWork: temporary files
  u32 maxTextPartLength;
  u32 hasBcc;
  // A message kept in MIME form (S/MIME or MIME storage): its attachments hold the stored
  // MIME text and are copied as they are; with names given, only the file parts of those
  // names (exact, case counts) are written.
  u32 mimeStored;
  const char* const* smimeNames;
  u32 smimeNameCount;
  // Render descriptors and the message level.
  OCRenderDescriptor* descriptors;
  u16 descriptorCount;
  OCRenderDescriptor* currentDescriptor;
  OCPartHeader msgHeader;
  u32 multipart;
  u32 baseLevel;
  // The body parts.
  OCBodyPart* parts;
  u16 partCount;
  OCBodyPart* currentPart;
  // Attachments.
  OCFileDesc* attachIndex[OC_ATTACH_BUCKETS];
  u32 attachCount;
  u32 attachReferenced;
  // Boundaries by level, made on first use.
  char boundaries[OC_BOUNDARY_LEVELS][OC_BOUNDARY_LENGTH];
  u32 boundaryCount;
  u32 boundarySeed;
  // Encoders and their buffers.
  OCBase64State b64;
  OCQPState qp;
  OCUUState uu;
  OCBinHexState binhex;
  char* outBuffer;  // OC_CNV_BUFFER bytes
  u8* inBuffer;     // OC_CNV_BUFFER bytes
  // A text stream continued over merged parts of one charset.
  u32 textStreamOpen;
  u16 textStreamMethod;
  // Small appends gathered into one: a body is written in many pieces (header lines, parts,
  // line ends), and every append to the queue message has its own fixed cost.
  u32 pendingLength;
  char pending[OC_PENDING_BYTES];
};

// Makes msg ready for one note (host, note and switches given; everything else cleared and
// the buffers allocated): 0 or OC_ERR_ALLOC. OCMimeMsgEnd frees all of it, also after a
// failure, and deletes every temporary file still open.
QSTATUS OCMimeMsgBegin(OCMimeMsg* msg, const OCMimeHost* host, QDBNote note,
                       const OCContentSwitches* switches);
void OCMimeMsgEnd(OCMimeMsg* msg);

// The whole body: the parts of the engine's body-part list (locked, or null when the body
// was not rendered), the note's attachments that the body does not show, the MIME
// structure, into the body stream.
QSTATUS OCConvertBody(OCMimeMsg* msg, const CVSPartListView* list);

// --- The pieces, for the part writers and the tests ---

// Appends bytes or a NUL-terminated text to the body. Small appends are gathered and reach the
// host together: OCConvertBody hands on the last of them before it returns (a failed
// conversion drops them, as it drops its body).
QSTATUS OCMimeAppend(OCMimeMsg* msg, const char* data, u32 length);
// Hands the gathered appends to the host.
QSTATUS OCMimeFlush(OCMimeMsg* msg);
QSTATUS OCMimeAppendText(OCMimeMsg* msg, const char* text);

// Boundaries: "<level>__=" and random characters of [a-zA-Z0-9], 60 in all.
void OCMIMEGenerateBoundaryStr(u32 level, u32 seed, char* buffer);
QSTATUS OCMIMEGetBoundaryStr(OCMimeMsg* msg, u32 level, const char** text);
QSTATUS OCWriteDeclaringBoundaryString(OCMimeMsg* msg, u32 level);
QSTATUS OCWriteBoundaryString(OCMimeMsg* msg, u32 level);
QSTATUS OCWriteTerminatingBoundaryString(OCMimeMsg* msg, u32 level);

// A file name or parameter value from a note made safe inside a quoted header parameter:
// CR, LF, NUL and other control bytes removed, directory components dropped, '"' and '\'
// escaped with '\'. Returns the length written (out holds size bytes with the terminator).
u32 OCMimeSafeParameter(const char* in, u32 length, char* out, u32 size);

// Render descriptors.
QSTATUS OCBuildRenderDescriptors(OCMimeMsg* msg);
void OCGenMsgRenderingList(OCMimeMsg* msg);
void OCClearMsgRendering(OCMimeMsg* msg);

// The body-part list.
// bound: the attachment a file entry stands for, when it is known already (else the entry's
// fourth text names it).
QSTATUS OCCreateBodyPartNode(OCMimeMsg* msg, OCBodyPart** head, const CVSPartViewEntry* entry,
                             u32 owns_entry, void* own_block, OCFileDesc* bound = nullptr);
// A converter-built entry of a part type with a name (third and fourth texts) and, for text,
// data: one block holding the entry, its style record and the data.
QSTATUS OCCreateCVSStylePartListEntry(const char* name, u32 length, u32 part_type,
                                      const char* data, u32 data_length,
                                      CVSPartViewEntry** entry, void** block);
void OCDestroyBodyPartsList(OCMimeMsg* msg);
// Frees a chain of nodes (with their sub-parts and own blocks).
void OCFreeBodyPartNodes(OCBodyPart* nodes);

// The text parts in the charsets of the language library: every memory text part of the list
// is divided into charset fragments, each translated from QMCS into its charset and made a
// text part of its own with the charset's body encoding. text_only: SMTPMessageContent 2
// (no encodings; a text of several charsets stays untranslated). 0 or a message id.
QSTATUS OCi18nCharsetConversion(OCMimeMsg* msg, MTAI18NSESSION* session, u32 text_only);
// The steps, for the tests: fragments longer than their encoding allows are halved at a line
// end (text: the whole text the offsets count in); a fragment's charset as a part encoding.
// Runs in US-ASCII are joined to the run beside them (every mail charset holds ASCII, and the
// text is translated from platform text either way), and neighbouring runs of one charset to
// each other, so that a word is not cut into parts.
void OCi18nJoinAsciiFragments(MTAI18NFRAGMENT* list);
QSTATUS OCi18nSplitLargeFragments(MTAI18NFRAGMENT* list, const char* text);
QSTATUS OCi18nSplitFragment(MTAI18NFRAGMENT* fragment, const char* text);
void OCi18nSetPartEncoding(OCBodyPart* node, i32 body_encoding, i32 ctx);
// The counter of made attachment names ("unk" N ".unk") lives for the process; tests reset it.
void OCMimeResetUnnamedCounter();

// Attachments.
QSTATUS OCFileCreateAttachmentHashTable(OCMimeMsg* msg);
QSTATUS OCFileGetFileDescFromHashTable(OCMimeMsg* msg, const char* name, u16 length,
                                       OCFileDesc** desc);
void OCFileDestroyAttachmentHashTable(OCMimeMsg* msg);
u32 OCFileNameBucket(const char* name, u32 length);

// Part headers.
QSTATUS OCWriteMIMEMsgHeader(OCMimeMsg* msg);
QSTATUS OCWriteBasicBodyPartHeader(OCMimeMsg* msg, const OCBodyPart* node, u32 level,
                                   const char* content_type, const char* file_name);
QSTATUS OCWriteContentDisposition(OCMimeMsg* msg, const OCBodyPart* node, const char* file_name);
QSTATUS OCWriteMIMEAltHeader(OCMimeMsg* msg, const OCRenderDescriptor* descriptor);
QSTATUS OCWriteMIMEAltTrailer(OCMimeMsg* msg, const OCRenderDescriptor* descriptor);
QSTATUS OCWriteMsgTermination(OCMimeMsg* msg);
// Ends a text stream left open by merged text parts: the encoder's closing output and CR LF.
QSTATUS OCMIMECloseTextStream(OCMimeMsg* msg);

// Part writers.
QSTATUS OCMIMEConvertTextBodyPart(OCMimeMsg* msg, OCBodyPart* node, const char* text, u32 length);
QSTATUS OCConvertFileBodyPart(OCMimeMsg* msg, OCBodyPart* node, OCFileDesc* desc,
                              const char* name, u32 fork);
QSTATUS OCConvertImageBodyPart(OCMimeMsg* msg, OCBodyPart* node);
QSTATUS OCEncapsulateBody(OCMimeMsg* msg);

// A fresh temporary file in the work directory (mkstemp, mode 0600): its descriptor, its
// path in path (OC_PATH_MAX), or -1 with the failure logged.
int OCMimeTempFile(OCMimeMsg* msg, char* path);
// Closes fd (when >= 0) and, when remove is 1, deletes path; clears both.
void OCMimeCloseFile(int* fd, char* path, int remove);
