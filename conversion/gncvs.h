// The conversion engine's public interface: process start-up, sessions, configuration
// selectors and the result objects a conversion hands back.
//
// Every operation returns an engine code (gnkCVSErr*), 0 for success; nothing is logged here
// (the converters log the code they get). Handles are 32-bit block handles of the engine's
// memory layer; a result object belongs to the caller that received it until it frees it.
// Start-up is meant to be called by one thread before sessions are opened; after that every
// object carries its own lock, whose wait is the process-wide lock wait time (-1: no limit).
// Texts cross this interface in the session's application set (gnkCVSSELCharSetApp).
#pragma once

#include <cstdint>

#include "platform/common/qtypes.h"

using CVSHANDLE = u32;
inline constexpr CVSHANDLE CVSHANDLE_NONE = 0;

// --- Engine codes ---
inline constexpr u32 gnkCVSErrSuccess = 0;
inline constexpr u32 gnkCVSErrFailure = 1;
inline constexpr u32 gnkCVSErrInvalidSession = 2;
inline constexpr u32 gnkCVSErrInvalidHandle = 3;
inline constexpr u32 gnkCVSErrInvalidSelector = 5;
inline constexpr u32 gnkCVSErrInvalidParameter = 6;
inline constexpr u32 gnkCVSErrInvalidFlag = 7;
inline constexpr u32 gnkCVSErrInvalidData = 8;
inline constexpr u32 gnkCVSErrInvalidType = 9;
inline constexpr u32 gnkCVSErrInvalidBufferSize = 10;
inline constexpr u32 gnkCVSErrNotImplemented = 11;
inline constexpr u32 gnkCVSErrConvNotSupported = 12;
inline constexpr u32 gnkCVSErrNoDefault = 13;
inline constexpr u32 gnkCVSErrUnsupportedCharSet = 14;
inline constexpr u32 gnkCVSErrFileInvalid = 15;
inline constexpr u32 gnkCVSErrFileOpenFailure = 16;
inline constexpr u32 gnkCVSErrFileReadFailure = 17;
inline constexpr u32 gnkCVSErrFileWriteFailure = 18;
inline constexpr u32 gnkCVSErrFileCreateFailure = 19;
inline constexpr u32 gnkCVSErrFileDeleteFailure = 20;
inline constexpr u32 gnkCVSErrFileShared = 21;
inline constexpr u32 gnkCVSErrTooManyFiles = 22;
inline constexpr u32 gnkCVSErrDiskFull = 23;
inline constexpr u32 gnkCVSErrInsufficientMemory = 24;
inline constexpr u32 gnkCVSErrInvalidMemory = 25;
inline constexpr u32 gnkCVSErrObjectLocked = 26;
inline constexpr u32 gnkCVSErrObjectNotLocked = 27;
inline constexpr u32 gnkCVSErrTimeout = 28;
inline constexpr u32 gnkCVSErrNotStarted = 29;
inline constexpr u32 gnkCVSErrAlreadyStarted = 30;
inline constexpr u32 gnkCVSErrSessionsOpen = 31;
inline constexpr u32 gnkCVSErrCharTableUnavailable = 34;

// Versions: 70218 is shown as 7.02.18; 201 is the number in the resource file's name.
inline constexpr u32 CVS_ENGINE_VERSION = 70218;
inline constexpr u32 CVS_RESOURCE_VERSION = 201;
inline constexpr const char* CVS_RESOURCE_FILE = "cvs201.res";

// --- Start-up and sessions ---

// Starts the engine: memory layer, global lock, global object, and the resource file
// cvs201.res from the program directory. 30 when started already, 16 or 17 without a usable
// resource file (the engine stays not started and may be started again).
u32 gnCVSStartup();
// Returns the engine to not started: 29 when not started, 31 while sessions are open.
u32 gnCVSShutdown();
// Wait time of every engine lock created afterwards, in milliseconds; negative: no limit.
u32 gnCVSSetLockTimeout(i32 wait_ms);
u32 gnCVSVersion(u32* retversion, u32* retresource_version);
u32 gnCVSOpenSession(CVSHANDLE* retsession);
u32 gnCVSCloseSession(CVSHANDLE session);

// --- Configuration selectors ---
inline constexpr u32 gnkCVSSELAll = 1;                // restore only
inline constexpr u32 gnkCVSSELCharSetPlatform = 16;   // read-only: 256
inline constexpr u32 gnkCVSSELCharSetInput = 17;
inline constexpr u32 gnkCVSSELCharSetApp = 18;
inline constexpr u32 gnkCVSSELCountry = 19;
inline constexpr u32 gnkCVSSELLanguage = 20;
inline constexpr u32 gnkCVSSELInbound32 = 32;
inline constexpr u32 gnkCVSSELInbound33 = 33;
inline constexpr u32 gnkCVSSELLineEnd = 34;
inline constexpr u32 gnkCVSSELTextLenMax = 35;
inline constexpr u32 gnkCVSSELRenderOption36 = 36;
inline constexpr u32 gnkCVSSELUnimplemented = 37;
inline constexpr u32 gnkCVSSELMarkup = 48;
inline constexpr u32 gnkCVSSELPghDefMargins = 49;
inline constexpr u32 gnkCVSSELAlignment = 50;
inline constexpr u32 gnkCVSSELBitmapExport = 51;
inline constexpr u32 gnkCVSSELInbound52 = 52;
inline constexpr u32 gnkCVSSELStyleCodes = 64;
inline constexpr u32 gnkCVSSELFormat65 = 65;
inline constexpr u32 gnkCVSSELFormat66 = 66;
inline constexpr u32 gnkCVSSELColours67 = 67;
inline constexpr u32 gnkCVSSELAttributeTexts = 68;
inline constexpr u32 gnkCVSSELColours69 = 69;
inline constexpr u32 gnkCVSSELRenderOption70 = 70;
inline constexpr u32 gnkCVSSELTypeWord = 80;
inline constexpr u32 gnkCVSSELWorkPath = 81;

// Value of selector 66: the caller's layout of its 13 bytes.
#pragma pack(push, 1)
struct CVSFormat66 {
  u32 mode;    // 1..3
  u32 second;  // 0..8, 16, 32, 255
  u32 colour;  // 0..15
  u8 last;
};
#pragma pack(pop)
static_assert(sizeof(CVSFormat66) == 13);

// Copies the current value into buffer (at least the selector's size; a text must fit with
// its terminator, else 10).
u32 gnCVSQueryConfig(CVSHANDLE session, u32 selector, u32 size, void* buffer);
// Validates and stores; size must be the selector's size exactly (texts: the text's length,
// terminator included, must be below the selector's bound).
u32 gnCVSSetConfig(CVSHANDLE session, u32 selector, u32 size, const void* value);
// Restores one selector's default, or every setting with gnkCVSSELAll.
u32 gnCVSSetDefaultConfig(CVSHANDLE session, u32 selector);

// --- Result objects ---

// How data enters and leaves the engine. kind 0: data in memory, length bytes; kind 1: a
// file, data is its NUL-terminated full path in the application set and length the path's
// bytes. data is an address in a descriptor given to the engine and in a locked data block,
// a memory-block handle in a descriptor the engine returns.
inline constexpr u16 CVS_DATA_MEMORY = 0;
inline constexpr u16 CVS_DATA_FILE = 1;
struct CVSTextDescriptor {
  u16 kind;
  u32 length;
  std::uintptr_t data;
};

// One body part's description. In a style-record capsule the texts are memory-block
// handles; in its locked content they are the texts' addresses (0: none).
struct CVSStyleRecord {
  u32 partType;
  u16 valueA;
  u16 valueB;
  u32 valueC;
  std::uintptr_t text[4];
};

// What locking a body-part list gives.
struct CVSPartViewEntry {
  u16 part;
  const CVSTextDescriptor* data;  // null: the entry has no data
  const CVSStyleRecord* style;
};
struct CVSPartListView {
  u16 parts;
  u16 entries;
  const CVSPartViewEntry* array;  // null when there are no entries
};

// Locks a result object, building its content at the first lock; *retcontent is a
// CVSTextDescriptor, a CVSStyleRecord or a CVSPartListView by kind.
u32 gnCVSObjectLock(CVSHANDLE object, void** retcontent);
// 27 when not locked; the last unlock tears the content down.
u32 gnCVSObjectUnlock(CVSHANDLE object);
// Frees the object and everything it owns (a file named by a data block is deleted); 26 while
// locked.
u32 gnCVSObjectFree(CVSHANDLE object);

// --- Rendering rich text (outbound) ---

// Render flags: bit 0x10000000 qualifies the others.
inline constexpr u32 gnkCVSRenderQualified = 0x10000000;
inline constexpr u32 gnkCVSRenderToFiles = 0x10000001;   // text parts in temporary files
inline constexpr u32 gnkCVSRenderKeepTabs = 0x10000020;  // TAB characters instead of blanks
inline constexpr u32 gnkCVSRenderInline = 0x10000040;    // pictures and attachments in order

// Renders a rich-text body (input: kind 0 with data the address of length bytes of records,
// or kind 1 with data the address of a file's path) into a body-part list in output_set:
// text parts (type 10) laid out in lines of the configured width, pictures exported as files
// (30 PCX, 31 and 34 as stored, 32 JPEG), attachments (type 1, no data, names in texts 3 and
// 4) and the parts descriptions announce. *retlist is the list (the caller frees it), 0 on
// failure. Codes: 7 unknown flags, 11 for 0x10000010, 6 bad arguments, 8 or 17 for records
// the format refuses, 10 for a line longer than the maximum text length, 24 memory.
u32 gnCVSRenderRichTextBody(CVSHANDLE session, const CVSTextDescriptor* input, u16 output_set,
                            u32 render_flags, CVSHANDLE* retlist);

// --- Inbound conversions: text and files into rich text ---
//
// The inbound converter's entries. Results are data-block objects holding the produced record
// stream (platform/richtext/FORMAT.md, no leading type word): in memory, or in a temporary
// file of the work path when asked or when the input is a file. The caller locks the object
// for the descriptor, stores the bytes, then unlocks and frees it. A failed conversion leaves
// no result object and no temporary file.

// Conversion flags.
inline constexpr u32 gnkCVSConvToFile = 0x10000001;          // the result is a temporary file
inline constexpr u32 gnkCVSConvMaySpill = 0x10000002;        // memory, a file when memory runs out
inline constexpr u32 gnkCVSConvNoPartHeader = 0x10000004;    // no body-part header records
inline constexpr u32 gnkCVSConvUnsupported = 0x10000008;     // refused by the item conversion (11)
inline constexpr u32 gnkCVSConvRelativeIndent = 0x10000100;  // indentation from the least seen
// CVSStyleRecord.valueC: open the output with a paragraph and its definition.
inline constexpr u32 gnkCVSStyleOpeningParagraph = 0x80000001;
// CVSStyleRecord.partType of the inbound side.
inline constexpr u32 gnkCVSPartFile = 1;
inline constexpr u32 gnkCVSPartText = 10;
inline constexpr u32 gnkCVSPartEnriched = 14;
// In a style record handed to these entries the fields are: partType the format code, valueA
// the subtype, valueB the input's character set (a platform set id, 31 US-ASCII), valueC the
// flags, text[0..3] the addresses of the description, the second text, the display name and
// the file name (NUL-terminated in the application set, 0 for none).

// Converts the input from the given set into the platform text set (256). Flags: only
// gnkCVSConvToFile and gnkCVSConvUnsupported (7 otherwise; the latter then gives 11).
u32 gnCVSConvertCharSetToQFormat(CVSHANDLE session, const CVSTextDescriptor* input, u16 charset,
                                 u32 flags, CVSHANDLE* retresult);
// Plain text (partType 10) or enriched text (14) into rich text. 3 without a session, 6 for
// a null input, style record or result pointer, 7 for other flags than gnkCVSConvToFile,
// gnkCVSConvMaySpill, gnkCVSConvNoPartHeader and gnkCVSConvRelativeIndent, 9 for another
// format. style_runs may be null (pairs {count, style} merged as style codes when selector 64
// is 2).
u32 gnCVSConvertTextToRichText(CVSHANDLE session, const CVSTextDescriptor* input,
                               const CVSTextDescriptor* style_runs, const CVSStyleRecord* style,
                               u32 flags, CVSHANDLE* retresult);
// An attached file (partType 1) as its file item, with the picture imported from the given
// graphics file or data (null: the resource file's picture). 6 for a null result pointer, 2
// without a session, 6 for a null style record, 7 for other flags than gnkCVSConvToFile,
// gnkCVSConvMaySpill and gnkCVSConvNoPartHeader, 9 for another format, 6 for a picture
// descriptor without data.
u32 gnCVSConvertFileToRichText(CVSHANDLE session, const CVSTextDescriptor* picture,
                               const CVSStyleRecord* style, u32 flags, CVSHANDLE* retresult);
// The 4-byte settings the inbound side reads: the line mode (32), the grouping rules (33)
// and the default picture type (52).
u32 gnCVSGetLineMode(CVSHANDLE session, u32* retvalue);
u32 gnCVSGetGroupingRules(CVSHANDLE session, u32* retvalue);
u32 gnCVSGetPictureType(CVSHANDLE session, u32* retvalue);
