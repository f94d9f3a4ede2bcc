// The state the body conversion keeps, shared by the units of mta/ich/mime.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "mta/ich/mime/icmime.h"

// --- Codes of MIMEINFO ---
enum : i32 {
  IC_TYPE_NONE = 0, IC_TYPE_TEXT = 1, IC_TYPE_MULTIPART = 2, IC_TYPE_MESSAGE = 3,
  IC_TYPE_APPLICATION = 4, IC_TYPE_IMAGE = 5, IC_TYPE_AUDIO = 6, IC_TYPE_VIDEO = 7,
  IC_TYPE_UNKNOWN = 8,
};
enum : i32 {
  IC_SUB_NONE = 0, IC_SUB_PLAIN = 1, IC_SUB_MIXED = 2, IC_SUB_ALTERNATIVE = 3, IC_SUB_DIGEST = 4,
  IC_SUB_PARALLEL = 5, IC_SUB_RFC822 = 6, IC_SUB_PARTIAL = 7, IC_SUB_EXTERNAL_BODY = 8,
  IC_SUB_OCTET_STREAM = 9, IC_SUB_POSTSCRIPT = 10, IC_SUB_GIF = 11, IC_SUB_JPEG = 12,
  IC_SUB_BASIC = 13, IC_SUB_MPEG = 14, IC_SUB_ENRICHED = 15, IC_SUB_ENCAP1 = 16,
  IC_SUB_ENCAP2 = 17, IC_SUB_RICHTEXT = 18, IC_SUB_APPLEFILE = 19, IC_SUB_APPLEDOUBLE = 20,
  IC_SUB_BINHEX = 21, IC_SUB_HTML = 22, IC_SUB_UNKNOWN = 24,
};
enum : i32 {
  IC_ENC_NONE = 0, IC_ENC_7BIT = 1, IC_ENC_8BIT = 2, IC_ENC_BASE64 = 3, IC_ENC_BINARY = 4,
  IC_ENC_QP = 5, IC_ENC_UUENCODE = 6, IC_ENC_UNKNOWN = 7,
};
enum : i32 { IC_DISP_NONE = 0, IC_DISP_INLINE = 1, IC_DISP_ATTACHMENT = 2, IC_DISP_UNKNOWN = 4 };
enum : i32 {
  IC_PARAM_BOUNDARY = 1, IC_PARAM_CHARSET = 2, IC_PARAM_NAME = 3, IC_PARAM_ACCESS_TYPE = 4,
  IC_PARAM_ENCAP = 5, IC_PARAM_MAC_CREATOR = 6, IC_PARAM_MAC_TYPE = 7, IC_PARAM_OTHER = 8,
};

struct MIMEPARAM {
  std::string pAttrName;   // lower case
  std::string pAttrValue;
};

// One entity's MIME fields. Texts that the field did not give are absent (has* false).
struct MIMEINFO {
  bool hasVersion = false;
  std::string pOrgVersion, pParVersion;
  bool hasContentType = false;
  std::string pOrgContentType, pParContentType;
  i32 iType = 0;
  std::string pContentSubType;
  i32 iSubtype = 0;
  std::vector<MIMEPARAM> pMParam;
  // Parameters by index into pMParam; -1 for none.
  i32 pBoundary = -1, pCharset = -1, pName = -1, pAccessType = -1;
  u32 macCreator[4] = {0, 0, 0, 0};
  u32 macFileType[4] = {0, 0, 0, 0};
  i32 iAccessType = 0;
  i32 iEncapType = 0;
  bool hasCTE = false;
  std::string pOrgCTE, pParCTE;
  i32 iEncoding = 0;
  bool hasDisposition = false;
  std::string pOrgContentDisp, pParContentDisp;
  i32 iDisposition = 0;
  bool hasContentID = false, hasContentDesc = false;
  std::string pOrgContentID, pOrgContentDesc;
};
// The value of a parameter reference, or null.
const std::string* ICParamValue(const MIMEINFO* mi, i32 ref);

// Reader flags.
inline constexpr u32 IC_RD_UNFOLD = 0x1;
inline constexpr u32 IC_RD_PASSTHROUGH = 0x2;
inline constexpr u32 IC_RD_KEEP_EOL = 0x4;

// The line reader over the body source.
struct ICIOSTATE {
  std::vector<char> in;     // IC_BLOCK_SIZE + 1
  u32 pos = 0;              // next unread byte
  u32 left = 0;             // unread bytes
  u32 lastFill = 0;
  u32 blockStart = 0;       // stream offset of in[0]
  bool needFill = true;
  bool endOfBody = false;
  std::vector<char> line;   // IC_LINE_SIZE + 1
  u32 lineLen = 0;
  bool lineAtStart = true;  // the line read last began at a line start
  // Where the consumed bytes end: right after a CR LF, right after a CR.
  bool atLineStart = true;
  bool afterCR = false;
  bool overflow = false;
  // Native copy (msgstore.tmp).
  std::FILE* nativeFile = nullptr;
  std::string nativePath;
  bool nativeComplete = false;
  u32 nativeCopied = 0;     // bytes of the stream already in the copy
};

struct ICMIMESTATE {
  i32 kind = 0;             // 0 message, 1 multipart, 2 encapsulated message
  i32 depth = 0;
  i32 boundaryCount = 0;
  bool active = false;
  bool closed = false;
  u32 boundaryLength = 0;
  i32 lastResult = 0;       // 0 none, 1 separator, 2 closing
  std::shared_ptr<MIMEINFO> entity;
  std::shared_ptr<MIMEINFO> part;
};

struct ICQPSTATE {
  int state = 1;
  u32 blanks = 0;
  char blank[76];
  int hex = 0;
};
struct ICB64STATE {
  u8 vals[4];
  int n = 0;
  int pads = 0;
  u32 skipped = 0;          // characters outside the alphabet
  u32 excessPads = 0;
};
struct ICBINHEXSTATE {
  u32 bits = 0;
  int group = 0;
  u32 repeat = 0;
  bool marker = false;
  u8 last = 0;
  bool haveLast = false;
};

// The attachment record.
struct ICATTACH {
  i32 counter = 0;
  bool partInfo = false;
  bool hasName = false;
  std::string name, contentType, cte, typeToken, subtypeToken;
  i32 type = 0, subtype = 0;
  u32 macCreator[4] = {0, 0, 0, 0}, macFileType[4] = {0, 0, 0, 0};
  bool hasUUName = false;
  std::string uuName;
  u32 uuMode = 0;
  std::FILE* file = nullptr;
  std::string path;
  // An ordinary attachment is decoded into memory and becomes the note's object when the note
  // is stored; past the message's memory budget it goes on in the temporary file.
  bool inMemory = false;
  bool started = false;     // the decoder gave its first portion (the data or file exists)
  std::string data;
  std::string localInfo;
  // AppleDouble pieces.
  std::string headerPath, dataPath;
};

struct ICMIMECTX {
  i32 logctx = -1;
  QDBDatabase db = 0;
  QDBNote note = 0;
  ICMIMECONFIG cfg;
  ICMIMEHOOKS hooks;
  ICBODYSOURCE src;
  ICIOSTATE io;
  u32 flags = 0;            // IC_RD_*
  std::vector<ICMIMESTATE> stack;
  // Decode buffer.
  std::vector<char> dec;    // IC_BLOCK_SIZE + 1
  u32 decFill = 0;
  u32 decState = 1;         // 1 first call, 0 running, 2 end seen, 3 BinHex line pending
  ICQPSTATE qp;
  ICB64STATE b64;
  ICBINHEXSTATE bh;
  std::string bhPending;    // rest of a BinHex line
  bool bhLastPending = false;
  bool plainText = false;
  i32 headerEndResult = 0;  // a boundary ended the part's header section (1 or 2)   // decoding a block found in plain text (not a MIME part)
  bool pendingCRLF = false; // a pass-through line end held back until the next line shows
                            // whether a boundary follows (the CR LF before one is not data)
  ICATTACH att;
  std::unordered_map<std::string, u16> names;  // unique names given, with their duplicates
  std::vector<std::string> attached;
  u64 memoryAttached = 0;   // bytes of the message's attachments held for the note's store
  u32 warnings = 0;
  bool textAppend = false;  // append flags of the text-conversion options
  u32 savedPos = 0;
  u32 headerLength = 0;
  bool haveHeaderLength = false;
  bool bodyOnce = true;
  u16 group = 0;
  QDBDatabase decapDb = 0;
  std::string decapPath;
  bool decapsulated = false;
  std::string headerText;   // the header section kept for $AdditionalHeaders
  std::string textBuf;      // plain-text lines gathered for the engine
  std::string lastDecapError;
};

// --- ic_log ---
void ICLog(ICMIMECTX* c, u16 level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A warning line into Body and the log.
void ICWarnBody(ICMIMECTX* c, const char* text);

// --- ic_io (line reader) ---
void ICResetIO(ICMIMECTX* c);
QSTATUS ICFillBuf(ICMIMECTX* c);
QSTATUS ICReadLine(ICMIMECTX* c, u32* retlen);
QSTATUS ICPeekLineLen(ICMIMECTX* c, u32* retlen, bool* retfound);
bool ICAtPartEnd(ICMIMECTX* c);
// Stream offset of the read position less back.
u32 ICStreamOffset(const ICMIMECTX* c, u32 back);
QSTATUS ICWQSavePos(ICMIMECTX* c, u32 back);
QSTATUS ICWQRestorePos(ICMIMECTX* c);
QSTATUS ICSeekTo(ICMIMECTX* c, u32 offset);
// Marks n bytes at the read position as consumed.
void ICConsume(ICMIMECTX* c, u32 n);
void ICCloseNative(ICMIMECTX* c);

// --- ic_field ---
i32 KeywordLookup(const char* name, int table);
enum { IC_KW_TYPES, IC_KW_SUBTYPES, IC_KW_ENCODINGS, IC_KW_ACCESS, IC_KW_PARAMS, IC_KW_ENCAP,
       IC_KW_DISPOSITIONS };
QSTATUS ICParseMimeVersion(ICMIMECTX* c, const char* value, MIMEINFO* mi);
QSTATUS ICParseContentType(ICMIMECTX* c, const char* value, MIMEINFO* mi);
QSTATUS ICParseContentTE(ICMIMECTX* c, const char* value, MIMEINFO* mi);
QSTATUS ICParseContentID(ICMIMECTX* c, const char* value, MIMEINFO* mi);
QSTATUS ICParseContentDesc(ICMIMECTX* c, const char* value, MIMEINFO* mi);
QSTATUS ICParseContentDisp(ICMIMECTX* c, const char* value, MIMEINFO* mi);
std::shared_ptr<MIMEINFO> ICCloneMimeInfo(const MIMEINFO* mi);
// Reduces a name from mail (QMCS) to a safe file name, character by character: no directory
// part, no control characters, no reserved device names, no leading dots. Empty when nothing
// is left.
std::string ICSafeName(const std::string& name);
// The byte offset of the last single-byte character of a QMCS name that is one of set, or
// std::string::npos: the bytes inside a multi-byte character never count.
size_t ICNameFindLast(const std::string& name, const char* set);
bool ICNameHolds(const std::string& name, const char* set);

// --- ic_state ---
MIMEINFO* ICCurMimeInfo(ICMIMECTX* c);
MIMEINFO* ICGetMimeInfo(ICMIMESTATE* s);
bool ICIsMimeContent(ICMIMECTX* c, bool exception);
bool ICEndedByBoundary(ICMIMECTX* c, QSTATUS status);
QSTATUS ICPushMimeState(ICMIMECTX* c, i32 type);
// The MIMEINFO that receives the MIME fields of the header being read.
MIMEINFO* ICCheckMimeState(ICMIMECTX* c);
i32 ICCheckMimeBoundary(ICMIMECTX* c);
void ICLogBodyPart(ICMIMECTX* c);
QSTATUS ICMIMETypeMultipart(ICMIMECTX* c);
QSTATUS ICMultipartInit(void* arg, i32* repeat);
QSTATUS ICReadPreamble(void* arg, i32* repeat);
QSTATUS ICContentHdrMPar(void* arg, i32* repeat);
QSTATUS ICPushPartState(void* arg, i32* repeat);
QSTATUS ICMultipartEnd(void* arg, i32* repeat);
i32 ICMultipartTransition(void* arg, const struct CHMsgStateDesc* desc, i32 index, i32 reserved);
// Body-part header line through the part header table. 0, or a parse error, or a failure.
QSTATUS ICProcessPartHeader(ICMIMECTX* c, const char* line, u32 len);
QSTATUS ICDispatchPart(ICMIMECTX* c);

// --- ic_decode ---
// Byte decoders; flags bit 0 first call, bit 1 final call. Return the input consumed.
inline constexpr int IC_DEC_FIRST = 1;
inline constexpr int IC_DEC_FINAL = 2;
u32 ICDecodeQP(ICQPSTATE* st, const char* in, u32 inlen, char* out, u32* inoutRoomProduced,
               int flags, int* reterr);
u32 ICDecodeBase64(ICB64STATE* st, const char* in, u32 inlen, char* out, u32* inoutRoomProduced,
                   int flags, int* reterr);
QSTATUS ICBinHexDecodeChars(ICBINHEXSTATE* st, const char* in, u32 inlen, u32* retconsumed,
                            char* out, u32 room, u32* retproduced);
// One uuencoded line (without line end) into out (room >= 45). Warnings counted in *retwarn.
QSTATUS uudecode(const char* line, u32 len, char* out, u32* retcount, bool* retshort);
bool ICParseBeginLine(const char* line, u32 len, u32* retmode, std::string* retname,
                      const char** reterror);
bool ICIsBinHexMarker(const char* line, u32 len);
QSTATUS ICDecode(ICMIMECTX* c);
QSTATUS ICNoDecodeErr(ICMIMECTX* c);
QSTATUS ICDecodeQPErr(ICMIMECTX* c);
QSTATUS ICDecodeBase64Err(ICMIMECTX* c);
QSTATUS ICDecodeMIMEUUEErr(ICMIMECTX* c);
QSTATUS ICDecodeBinHexLines(ICMIMECTX* c);

// --- ic_attach ---
QSTATUS ICSaveAttachPartInfo(ICMIMECTX* c);
void ICClearAttachPartInfo(ICMIMECTX* c);
QSTATUS ICBegFileAttach(ICMIMECTX* c);
QSTATUS ICDecodeFileAttach(ICMIMECTX* c, i32* repeat, QSTATUS (*decoder)(ICMIMECTX*));
QSTATUS ICWriteFileAttachToCMF(ICMIMECTX* c, bool native, const char* description);
QSTATUS ICEndFileAttach(ICMIMECTX* c, bool native, bool deleteFile);
void ICMakeAttachName(ICMIMECTX* c, std::string* display, std::string* unique, i32 n);
std::string ICUpdateHashAttachList(ICMIMECTX* c, const std::string& name);
// Runs the four attachment steps over the current part with the decoder; keepEol for text.
QSTATUS ICAttachPart(ICMIMECTX* c, QSTATUS (*decoder)(ICMIMECTX*), bool keepEol);
// The $FILE item and its presentation for a file already written.
QSTATUS ICAttachFileToNote(ICMIMECTX* c, const std::string& path, const std::string& display,
                           const std::string& unique, const char* description);
std::string ICWorkPath(ICMIMECTX* c, const std::string& name);
// Empties the attachment's bytes; the buffer stays for the next part and message (no fresh
// pages for each) unless it grew past a megabyte.
void ICClearAttachData(ICATTACH* a);

// --- ic_mac ---
struct ICMACENTRIES {
  u64 dataOff = 0, dataLen = 0, rsrcOff = 0, rsrcLen = 0, nameOff = 0, nameLen = 0;
  u64 datesOff = 0, datesLen = 0, finderOff = 0, finderLen = 0;
  bool data = false, rsrc = false, name = false, dates = false, finder = false;
};
// Header and entries of an AppleSingle/AppleDouble file; every entry checked against the size.
QSTATUS ICMacReadHeader(std::FILE* f, u64 fileSize, ICMACENTRIES* e);
struct ICBINHEXHEADER {
  std::string name;
  u8 type[4], creator[4];
  u64 dataOff, dataLen, rsrcOff, rsrcLen;
};
QSTATUS ICMacReadBinHexHeader(std::FILE* f, u64 fileSize, ICBINHEXHEADER* h);
QSTATUS ICMacAppleS(ICMIMECTX* c);
QSTATUS ICMacBinHex(ICMIMECTX* c);
QSTATUS ICMacXType(ICMIMECTX* c);
QSTATUS ICCnvAppleDouble(ICMIMECTX* c);

// --- ic_types, ic_msg ---
QSTATUS ICMIMETypeNoneUNK(ICMIMECTX* c);
QSTATUS ICMIMETypeText(ICMIMECTX* c);
QSTATUS ICMIMETypeMessage(ICMIMECTX* c);
QSTATUS ICMIMETypeImage(ICMIMECTX* c);
QSTATUS ICMIMETypeApplication(ICMIMECTX* c);
QSTATUS ICMAEncap3(ICMIMECTX* c);
QSTATUS ICMIMESubtypeRFC822(ICMIMECTX* c);
QSTATUS ICMIMESubtypeExtBody(ICMIMECTX* c);
QSTATUS ICMakeURL(const MIMEINFO* mi, i32 accessType, std::string* out);
std::string ICURLStrip(const std::string& v);
std::string ICURLEscape(const std::string& v);
// Generic attachment of the current part (type handler tables).
QSTATUS ICGenericAttach(ICMIMECTX* c);
// An attachment whose decoding failed: the part again from its start, unchanged.
QSTATUS ICAttachRaw(ICMIMECTX* c, u32 partStart, const std::vector<ICMIMESTATE>& stack);
// Decapsulation of our own encapsulation format (hardened; see ic_encap.cpp).
QSTATUS ICDecapsulate2(ICMIMECTX* c, const std::string& path);

// --- ic_body ---
// Keeps the header section read so far for $AdditionalHeaders.
void ICMimeEndOfHeaderText(ICMIMECTX* c);
QSTATUS ICConvertRFC822Body(ICMIMECTX* c);
QSTATUS ICConvertMIMEBody(ICMIMECTX* c);
QSTATUS ICConvertMsgContent(ICMIMECTX* c);
// Text into Body through the hook.
QSTATUS ICEmitText(ICMIMECTX* c, u16 kind, u16 format, const char* text, u32 len,
                   const char* description, const char* charset);
