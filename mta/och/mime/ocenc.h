// Content encoders of the outbound converter: base64, quoted-printable, uuencode and BinHex
// 4.0. Each turns a byte stream handed over in chunks into lines of 7-bit text in an output
// buffer; the caller appends every output buffer to the body of the message. The state of a
// stream (an unfinished group, the column of the current line, a held CR or blank) lives in a
// state record of the caller's, so one part is one continuous stream however it is cut.
//
// Calling convention of base64, quoted-printable and BinHex: *length is the capacity of out
// on entry and the bytes written on return; flags OC_ENC_FIRST resets the state (BinHex also
// writes its leader) and then encodes the input, OC_ENC_CLOSE flushes and terminates (no
// input), 0 encodes a further chunk. A data call that cannot consume all of its input within
// the capacity consumes what fits, keeps the state consistent with that, and returns the
// encoder's status; *consumed (may be null) says how far it got. A closing call needs at most
// OC_ENC_CLOSE_ROOM bytes and never fails.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr u32 OC_ENC_DATA = 0;
inline constexpr u32 OC_ENC_FIRST = 1;
inline constexpr u32 OC_ENC_CLOSE = 2;
inline constexpr u32 OC_ENC_CLOSE_ROOM = 16;

inline constexpr QSTATUS OC_ERR_BASE64 = 14206;   // "Error while BASE64 encoding body part"
inline constexpr QSTATUS OC_ERR_QP = 14207;       // "Error while Quoted Printable encoding body part"
inline constexpr QSTATUS OC_ERR_BINHEX = 14208;   // "Error while BinHex40 encoding body part"

// Uuencode modes.
inline constexpr u32 OC_UU_DATA = 0;
inline constexpr u32 OC_UU_BEGIN = 1;
inline constexpr u32 OC_UU_END = 2;
// Longest name of a begin line, after it was made safe.
inline constexpr u32 OC_UU_NAME_MAX = 255;

struct OCBase64State {
  u32 held;       // bytes of the unfinished group, 0..2
  u8 group[3];
  u32 column;     // characters on the current line, 0..76
};

struct OCQPState {
  u32 mode;       // OC_QP_NORMAL, OC_QP_AFTER_BLANK (a blank is held), OC_QP_AFTER_CR
  u8 blank;       // the held blank or TAB
  u32 column;     // characters on the current line, a held blank counted
};
inline constexpr u32 OC_QP_NORMAL = 1;
inline constexpr u32 OC_QP_AFTER_BLANK = 2;
inline constexpr u32 OC_QP_AFTER_CR = 4;

struct OCUUState {
  u32 mode;                 // OC_UU_BEGIN until the first chunk is encoded, then OC_UU_DATA
  char name[OC_UU_NAME_MAX + 1];  // the begin line's name, already made safe
  u8 staging[45];
  u32 staged;
};

struct OCBinHexState {
  u32 held;       // coded bytes of the unfinished group, 0..2
  u8 group[3];
  u32 column;     // characters on the current line, the leading ':' counted
};

// Base64 (RFC 2045 alphabet): lines of exactly 76 characters; the closing call pads the last
// group with "=" and always ends with CR LF. 14206 when a data call did not fit.
QSTATUS OCEncBase64(OCBase64State* state, const u8* in, u32 count, char* out, u32* length,
                    u32 flags, u32* consumed = nullptr);

// Quoted-printable: 0x21-0x3C, 0x3E-0x7E, blank and TAB literal, CR LF a hard line break, a
// blank or TAB before CR LF as "=20"/"=09", every other byte "=XX" (upper case); a soft line
// break "=" CR LF once a line passes 70 characters, and before an escape that would make the
// line longer than 76 with its soft break. A blank is held until the next byte shows whether a
// line break follows, also across calls. The closing call writes a held CR as "=0D" and always
// ends with "=" CR LF. 14207 when a data call did not fit.
QSTATUS OCEncQP(OCQPState* state, const u8* in, u32 count, char* out, u32* length, u32 flags,
                u32* consumed = nullptr);

// Makes a file name safe for a uuencode begin line and keeps it in state: directory
// components are dropped, control bytes (CR, LF, NUL among them) and DEL removed; an empty
// result becomes "unnamed". Sets the mode to OC_UU_BEGIN and empties the staging buffer.
void OCEncUUStart(OCUUState* state, const char* name, u32 length);
// Uuencode by mode: OC_UU_BEGIN writes "begin 644 <name>" CR LF and encodes the input as
// OC_UU_DATA does; OC_UU_DATA writes one (possibly short) line of the staged bytes completed
// from the input, then every whole 45 bytes, and stages the rest; OC_UU_END writes the staged
// bytes (or a lone backquote line), a lone backquote line and "end" CR LF. Any other mode
// writes nothing. 0, or ERR_BAD_ARGUMENT when the output would not fit (nothing written).
QSTATUS OCEncUU(OCUUState* state, const u8* in, u32 count, char* out, u32* length, u32 mode);
// Bytes OCEncUU may write for count input bytes in a data or begin call.
u32 OCEncUUBound(u32 count);

// BinHex 4.0 run-length coding and 6-bit packing of a BinHex stream (the stream itself, with
// its header, forks and CRCs, is built by the Macintosh preparation). The first call writes
// the leader "(This file must be converted with BinHex 4.0)" CR LF ":"; 0x90 codes as 0x90
// 0x00, runs of 4..255 equal bytes as the byte, 0x90 and the count; lines hold 64 characters;
// the closing call writes the last group and ":" CR LF. The input is not changed. 14208 when
// a data call did not fit.
QSTATUS OCEncBinHex40(OCBinHexState* state, const u8* in, u32 count, char* out, u32* length,
                      u32 flags, u32* consumed = nullptr);
// Input bytes a data call of OCEncBinHex40 always encodes whole within capacity bytes (any
// input, also one made only of 0x90 bytes).
u32 OCEncBinHex40SafeInput(u32 capacity);

// The BinHex 4.0 CRC (CRC-16/XMODEM: polynomial 0x1021, initial value crc, no reflection).
u16 OCBinHexCRC(u16 crc, const u8* data, u32 count);
