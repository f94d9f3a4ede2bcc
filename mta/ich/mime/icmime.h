// Inbound MIME: the body of an Internet message into the rich text and file attachments of a
// mail note. The queued text is read once, line by line (ic_io), MIME header fields parse
// into MIMEINFO records (ic_field), a stack of MIME states walks nested multiparts without
// building a tree (ic_state), type handlers decide between inline text and attachments
// (ic_types, ic_msg), decoders turn parts into bytes (ic_decode), attachments get unique safe
// names (ic_attach), Macintosh files keep their forks (ic_mac), and ic_body ties it together.
//
// Threads: one conversion at a time per ICMIMECTX; nothing here is shared between contexts.
// What the converter around supplies (the engine's rich text, charset choice, RFC 1522
// decoding, file identification, the note being built) comes in through ICMIMEHOOKS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/db/qdb_types.h"

using u64 = std::uint64_t;

// --- Statuses ---
inline constexpr QSTATUS IC_END_OF_DATA = 14211;       // end of the data or of a part: success
inline constexpr QSTATUS IC_MSG_RETRY = 0x4000;        // the message is to be tried again
inline constexpr QSTATUS IC_NO_MEMORY = 13125;
inline constexpr QSTATUS IC_ENCAP1 = 14212;
inline constexpr QSTATUS IC_PARAM_MISSING = 14215;
inline constexpr QSTATUS IC_ENCAP_TYPE = 14225;
inline constexpr QSTATUS IC_TEMP_WRITE = 14230;
inline constexpr QSTATUS IC_MP_NO_TOKENS = 14231;
inline constexpr QSTATUS IC_MP_TOO_MANY_TOKENS = 14232;
inline constexpr QSTATUS IC_MP_NO_TYPE = 14233;
inline constexpr QSTATUS IC_MP_NO_ATTRIBUTE = 14236;
inline constexpr QSTATUS IC_MP_NO_SEPARATOR = 14237;
inline constexpr QSTATUS IC_MP_NO_BOUNDARY_VALUE = 14238;
inline constexpr QSTATUS IC_MP_NO_CHARSET_VALUE = 14239;
inline constexpr QSTATUS IC_MP_NO_NAME_VALUE = 14240;
inline constexpr QSTATUS IC_MP_BAD_LIST = 14241;
inline constexpr QSTATUS IC_MP_NO_BOUNDARY = 14242;
inline constexpr QSTATUS IC_MP_LAST = 14243;
inline constexpr QSTATUS IC_UUE_BEGIN = 14250;
inline constexpr QSTATUS IC_UUE_ERROR = 14251;
inline constexpr QSTATUS IC_BINHEX_ERROR = 14252;
inline constexpr QSTATUS IC_TEMP_OPEN = 14253;
inline constexpr QSTATUS IC_MIME_DECODE = 14254;
inline constexpr QSTATUS IC_DECODE_FAILED = IC_MIME_DECODE | IC_MSG_RETRY;  // 30638
inline constexpr QSTATUS IC_NO_CONTENT_HEADERS = 14256;
inline constexpr QSTATUS IC_INVALID_MIME = 14258;
inline constexpr QSTATUS IC_TEMP_CLOSE = 14220;
inline constexpr QSTATUS IC_MAC_OPEN_SINGLE = 14293;
inline constexpr QSTATUS IC_MAC_OPEN_HEADER = 14294;
inline constexpr QSTATUS IC_MAC_OPEN_DATA = 14295;
inline constexpr QSTATUS IC_MAC_OPEN_BINHEX = 14296;
inline constexpr QSTATUS IC_MAC_READ = 14297;

inline bool ICIsMimeParseError(QSTATUS s) {
  const QSTATUS c = static_cast<QSTATUS>(s & 0x3FFF);
  return c >= IC_MP_NO_TOKENS && c <= IC_MP_LAST;
}

// --- Sizes ---
inline constexpr u32 IC_BLOCK_SIZE = 64512;     // one read of the body stream, and the decode room
inline constexpr u32 IC_LINE_SIZE = 32768;      // the longest line handed out
inline constexpr u32 IC_MSG822_HDR_SIZE = 61440;
inline constexpr u32 IC_URL_SIZE = 1024;
inline constexpr u32 IC_NAME_MAX = 255;
inline constexpr u32 IC_PATH_MAX = 256;
// The attachments of one message held in memory until the note's store; the rest go through
// temporary files.
inline constexpr u64 IC_MEMORY_ATTACH_MAX = 16u * 1024 * 1024;
// Nesting beyond this many open MIME states is not followed: such a part is attached raw.
inline constexpr u32 IC_MAX_MIME_DEPTH = 24;
// A Macintosh fork larger than this is refused (the part becomes an ordinary attachment).
inline constexpr u64 IC_MAC_FORK_MAX = 256u * 1024 * 1024;

// --- What the converter around supplies ---

// Kinds of text given to the text hook.
enum : u16 {
  IC_TEXT_BODY = 0,       // a text part or plain body: into Body
  IC_TEXT_HEADERS = 1,    // the message header block ($AdditionalHeaders option 0/1: into Body)
  IC_TEXT_WARNING = 2,    // the warning lines
  IC_TEXT_EMBEDDED = 3,   // an embedded message's header block
  IC_TEXT_URL = 4,        // an external-body URL line
};
// Engine formats.
inline constexpr u16 IC_FORMAT_PLAIN = 10;
inline constexpr u16 IC_FORMAT_ENRICHED = 14;

struct ICTEXTOUT {
  u16 kind;
  u16 format;               // IC_FORMAT_PLAIN or IC_FORMAT_ENRICHED
  const char* text;         // bytes in the part's charset; not NUL-terminated
  u32 length;
  const char* charset;      // the declared charset, or null
  const char* description;  // "non-mime text body", the Content-Type text, ...
  bool append;              // continue the previous block (no new body-part header)
};
struct ICFILEOUT {
  const char* path;         // the decoded file; null when the bytes are in memory (data)
  const char* displayName;
  const char* uniqueName;   // the $FILE name
  const char* description;  // Content-Type text, "uuencoded file attachment", or null
  const char* localInfo;    // "Local Attachment Info --> ..." or null
  const char* data = nullptr;  // the decoded bytes when path is null
  u32 length = 0;
};

struct ICMIMEHOOKS {
  void* arg = nullptr;
  // Appends rich text to Body. Null: text is dropped.
  QSTATUS (*text)(void* arg, const ICTEXTOUT* out) = nullptr;
  // The presentation of an attachment in Body (the $FILE is made by the library). Null: none.
  QSTATUS (*presentFile)(void* arg, const ICFILEOUT* out) = nullptr;
  // Stores a text item (option 2 $AdditionalHeaders). Null: QDBItemSetText on the note.
  QSTATUS (*textItem)(void* arg, const char* name, const char* text, u32 length) = nullptr;
  // File identification: extension (no dot) and description of a file, at path or (path null)
  // the length bytes at data; false when unknown.
  bool (*identify)(void* arg, const char* path, const char* data, u32 length, const char* name,
                   const char* type, const char* subtype, std::string* extension,
                   std::string* description) = nullptr;
  // RFC 1522 encoded words in a Content-Type / Content-Disposition value. Null: unchanged.
  bool (*decodeHeader)(void* arg, const std::string& in, std::string* out) = nullptr;
  // A name from a Macintosh file into the platform's set. Null: unchanged.
  bool (*macName)(void* arg, const std::string& in, std::string* out) = nullptr;
  // A line to the server log (level 10..40). Null: the converters' log (CHLogText).
  void (*log)(void* arg, u16 level, const char* text) = nullptr;
};

// --- The body source: the WQBody stream, or bytes in memory (tests, fuzzing) ---
struct ICBODYSOURCE {
  void* arg = nullptr;
  // Reads up to wanted bytes at the current position; *retgot 0 at the end.
  QSTATUS (*read)(void* arg, void* buf, u32 wanted, u32* retgot) = nullptr;
  u32 (*tell)(void* arg) = nullptr;
  void (*seek)(void* arg, u32 offset) = nullptr;
};
struct WQMSG;
// The source over an open inbound queue message's WQBody stream (the record outlives it).
struct ICWQSOURCE {
  WQMSG* msg;
  u16 state;
};
ICBODYSOURCE ICWQBodySource(ICWQSOURCE* wq);
// The source over bytes that outlive it.
struct ICMEMSOURCE {
  const char* data;
  u32 length;
  u32 pos;
};
ICBODYSOURCE ICMemBodySource(ICMEMSOURCE* mem);

// --- Settings of one conversion ---
// quillon.ini keys (read by ICMimeReadSettings; inxlat reads them with its other switches for
// each list of messages, so edits apply from the next list on):
//   SMTP_ENABLE_MAC                  "0" turns Macintosh file support off (default on).
//   KESTREL_INLINE_TEXT_ATTACHMENTS  nonzero: named text parts are shown inline, not attached.
//   KESTREL_AVOID_SLASH_PROBLEM      set (any value): only "\" and ":" cut a name's path.
//   KESTREL_DECAPSULATE_PEERS        the IPv4 addresses (separated by blanks or commas) of the
//                                    peers, as inworker's Received line names them, whose
//                                    encapsulated notes (x-vantor-encap2) are taken out of
//                                    their messages; absent or empty: none, every such part is
//                                    attached as a file.
//   KESTREL_DECAPSULATE_MAXKB        largest encapsulated database opened, in KB (default
//                                    65536).
struct ICMIMECONFIG {
  std::string workDir;                 // SMTPWork
  u16 headerOption = 0;                // SMTP822HeaderOption 0..3
  bool macSupport = true;              // SMTP_ENABLE_MAC not "0"
  bool textAttachments = true;         // KESTREL_INLINE_TEXT_ATTACHMENTS zero or absent
  bool avoidSlashProblem = false;      // KESTREL_AVOID_SLASH_PROBLEM set
  std::string decapsulatePeers;        // KESTREL_DECAPSULATE_PEERS
  bool decapsulate = false;            // this message came from one of them (set when its
                                       // header section has been read)
  u64 decapMaxBytes = 64u * 1024 * 1024;
  u64 memoryAttachMax = IC_MEMORY_ATTACH_MAX;  // attachment bytes held in memory per message
  bool groupPresent[3] = {true, false, false};
  // Warnings found by the header conversion.
  bool warnSummary = false, warnOriginator = false, warnRecipients = false;
  // Originator items written over a decapsulated note.
  std::string envelopeFrom, headerFrom;
};

// Reads the quillon.ini keys above into cfg (the other fields are left as they are).
void ICMimeReadSettings(ICMIMECONFIG* cfg);
// The peer address of the first Received line (the one inworker wrote): the text between
// the first "[" and "]" of that line; empty when there is none.
std::string ICReceivedPeer(const std::string& headerText);
// True when the peer is one of the listed addresses.
bool ICPeerListed(const std::string& list, const std::string& peer);

struct ICMIMECTX;
// A context for a run of messages (the task's reader, buffers and name list); ICMimeDestroy
// ends its message and frees it.
std::unique_ptr<ICMIMECTX, void (*)(ICMIMECTX*)> ICMimeCreate(i32 logctx);
void ICMimeDestroy(ICMIMECTX* c);
// Ends the message and leaves the context as ICMimeCreate made it, its buffers kept for the
// next message.
void ICMimeReset(ICMIMECTX* c);

// Begins a message: the note (and its database) that receives the body, the settings, the
// hooks and the body source. The reader starts at the beginning of the source.
void ICMimeBeginMessage(ICMIMECTX* c, QDBDatabase db, QDBNote note, const ICMIMECONFIG& cfg,
                        const ICMIMEHOOKS& hooks, const ICBODYSOURCE& source);
// Ends a message: temporary files removed, states and names forgotten. The note may have been
// replaced by a decapsulated one: ICMimeCurrentNote says which to store.
void ICMimeEndMessage(ICMIMECTX* c);
QDBNote ICMimeCurrentNote(const ICMIMECTX* c);
// The note that receives the next group's body (the caller makes one note per group).
void ICMimeSetNote(ICMIMECTX* c, QDBNote note);
// True once an encapsulated note has been converted: it serves every group (the caller copies
// it into the other groups' notes) and ICConvertBody does nothing more for this message.
bool ICMimeBodyDone(const ICMIMECTX* c);

// Reads the message's header section (lines up to the empty line), giving each unfolded
// line to the MIME fields (Content-Type, Content-Transfer-Encoding, Content-Disposition,
// Content-ID, Content-Description, MIME-Version; everything else is left to the caller).
// The converter around, which has its own header table, can instead feed ICMimeHeaderField
// and call ICMimeEndOfHeaders.
QSTATUS ICMimeReadHeaders(ICMIMECTX* c);
// One message-level header field: name without colon, value unfolded. Non-MIME names: false.
bool ICMimeHeaderField(ICMIMECTX* c, const char* name, const char* value);
// The bytes of the header section read so far are kept for $AdditionalHeaders.
void ICMimeEndOfHeaders(ICMIMECTX* c);

// Converts the body for one storage group (0, 1, 2) into the current note: warning lines,
// the header block, the body (MIME or plain text with uuencode and BinHex blocks) and, for
// groups 1 and 2, the native message as att<n>.eml.
QSTATUS ICConvertBody(ICMIMECTX* c, u16 group);

// Names the body conversion gave to files, in order (for tests and the tracking record).
const std::vector<std::string>& ICMimeAttachedNames(const ICMIMECTX* c);
// Warnings written for parts kept raw or as text (counted for tests).
u32 ICMimeWarningCount(const ICMIMECTX* c);
