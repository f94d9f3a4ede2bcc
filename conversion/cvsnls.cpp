// The engine's character services over platform/charset, with its status words.
#include <atomic>
#include <cstring>
#include <string>

#include "conversion/csfil/csfil.h"
#include "conversion/cvsnls.h"
#include "platform/charset/charset.h"
#include "platform/charset/qmcs.h"

namespace {

// Several causes fold into one engine status, so callers can't tell an unknown set from a missing
// table. A platform code without a case here comes out as NLS_FAILED.
u16 FromPlatform(QSTATUS status) {
  switch (status) {
    case NOERROR: return NLS_OK;
    case ERR_CHARSET_UNKNOWN: case ERR_CHARSET_NO_TABLE: case ERR_CHARSET_CONVERTER:
    case ERR_CHARSET_BAD_LOCALE:
      return NLS_UNSUPPORTED;
    case ERR_CHARSET_TABLE_FULL: case ERR_NO_MEMORY: return NLS_NO_ROOM;
    case ERR_BAD_ARGUMENT: case ERR_BAD_HANDLE: return NLS_BAD_ARGUMENT;
    default: return NLS_FAILED;
  }
}

// The platform's locale of a cache key: the key when it is four letters, else none ("**"
// stands for any language).
void PlatformLocale(const char* key, char* out) {
  // Emptied first, so every early return leaves a terminated string. The caller provides five
  // bytes.
  out[0] = '\0';
  if (key == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    // A shorter key stops at its own NUL, which is no letter, so nothing behind its end is read.
    // What follows the fourth letter of a longer key is ignored.
    const char c = key[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return;
  }
  std::memcpy(out, key, 4);
  out[4] = '\0';
}

// The second parameter exists only to fit CVSNLSLOADER; cvsNlsLoad fills it, and this loader
// ignores it.
u16 PlatformLoad(CVSTABLE* rettable, i32, const char* key, u16 set) {
  char locale[5];
  PlatformLocale(key, locale);
  return FromPlatform(CSLoadTable(set, locale, rettable));
}

// Never null: cvsNlsSetLoader replaces null by PlatformLoad, so cvsNlsLoad calls through it
// unchecked.
CVSNLSLOADER g_loader = PlatformLoad;

u16 SetOf(CVSTABLE table) {
  u16 set = 0;
  CSGetTableInfo(table, &set, nullptr);
  return set;
}

// Takes the length from the lead byte, then confirms the continuation bytes. A malformed or
// cut-off sequence counts as one byte, so a walk always advances: E2 82 AC gives 3, but E2 82 at
// the end of the text gives 1.
u32 Utf8Step(const u8* s, u32 n, u32 pos) {
  const u8 b = s[pos];
  u32 step = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (pos + step > n) step = 1;
  for (u32 i = 1; i < step; ++i) {
    if ((s[pos + i] & 0xC0) != 0x80) return 1;
  }
  return step;
}

// Translates a whole buffer into a string.
u16 TranslateToString(CVSTABLE from, CVSTABLE to, const void* in, u32 in_len, std::string* out,
                      bool* substituted) {
  // in_len may also be CS_NUL_TERMINATED, as cvsNlsTranslateText passes it. *substituted is set
  // only on success, so callers initialise it themselves.
  u32 losses = 0;
  if (QSTATUS s = CSTranslateTablesString(from, to, in, in_len, out, &losses); s != NOERROR) {
    return FromPlatform(s);
  }
  *substituted = losses != 0;
  return NLS_OK;
}

// The size is taken before the file is opened; if fewer bytes can be read by then, the result is
// NLS_FAILED rather than a partly filled string.
u16 ReadWholeFile(const char* path, std::string* out) {
  u32 size = 0;
  if (csfilSize(path, &size) != 0) return NLS_FAILED;
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  if (csfilOpen(path, CSFIL_OPEN_READ, &fd) != 0) return NLS_FAILED;
  u16 status = NLS_OK;
  // The allocation may throw. Catching it here lets control reach csfilClose, so the handle is not
  // leaked, and keeps exceptions away from callers that expect a status.
  try {
    out->assign(size, '\0');
    u32 got = 0;
    if (csfilRead(fd, out->data(), size, &got) != 0 || got != size) status = NLS_FAILED;
  } catch (...) {
    status = NLS_NO_ROOM;
  }
  csfilClose(fd);
  return status;
}

// While false, AsciiUnits refuses every pair: cvsNlsTranslate then uses the converter for all
// texts and cvsNlsAppendAscii returns false.
std::atomic<bool> g_shortcuts{true};

// The unit sizes of a shortcut between two tables: 2 for set 160, 1 for a set that keeps
// ASCII; false when either is neither, or both are set 160.
bool AsciiUnits(CVSTABLE from, CVSTABLE to, u32* retfrom, u32* retto) {
  // The unit sizes count only when the result is true; on false one of them may already have been
  // written.
  if (!g_shortcuts) return false;
  u16 sets[2] = {};
  if (CSGetTableInfo(from, &sets[0], nullptr) != NOERROR ||
      CSGetTableInfo(to, &sets[1], nullptr) != NOERROR) {
    return false;
  }
  u32* units[2] = {retfrom, retto};
  for (int i = 0; i < 2; ++i) {
    if (sets[i] == CVS_SET_UNICODE) {
      *units[i] = 2;
    } else if (CSKeepsAscii(sets[i])) {
      *units[i] = 1;
    } else {
      return false;
    }
  }
  // With the pair 2 and 2 excluded, equal unit sizes in AsciiCopy mean one byte on both sides.
  return !(*retfrom == 2 && *retto == 2);
}

// Plain ASCII checks and copies go in blocks of a fixed number of units, without a branch
// per unit: loops the compiler turns into vector code.
constexpr u32 kAsciiBlock = 64;

template <typename Unit>
Unit LoadUnit(const u8* s) {
  // Copied rather than read through a cast pointer, because the byte buffer need not be aligned
  // for a two-byte unit.
  Unit unit;
  std::memcpy(&unit, s, sizeof unit);
  return unit;
}

// 1 for a unit that is not plain ASCII (and no NUL, when nul is 0), without a branch: a
// unit above 0x7E or below 0x20 falls outside, and only TAB, CR, LF (and NUL) are let in.
template <typename Unit>
Unit NotPlain(Unit c, Unit nul) {
  // One comparison covers both ends of the range, because values below 0x20 wrap to large ones:
  // for bytes 0x1F becomes 0xFF, 0x7E becomes 0x5E and 0x7F becomes 0x5F. The inner cast is
  // essential: without it the subtraction is done in int and gives -1 for 0x1F, which would pass
  // as printable.
  const Unit outside = static_cast<Unit>(static_cast<Unit>(c - 0x20) >= 0x5F);
  const Unit allowed =
      static_cast<Unit>((c == '\t') | (c == '\r') | (c == '\n') | (c == nul));
  return static_cast<Unit>(outside & (allowed ^ 1));
}

// Whether text of Unit units is plain ASCII (and NUL, with nul_ok) only.
template <typename Unit>
bool AsciiUnitsOnly(const u8* s, u32 units, bool nul_ok) {
  const Unit nul = nul_ok ? 0 : '\t';  // TAB is let in anyway: no NUL is
  u32 i = 0;
  // The result is tested once per block, so foreign text is given up after the block that shows
  // it. 150 units make two blocks and a tail of 22; an empty text passes.
  for (; i + kAsciiBlock <= units; i += kAsciiBlock) {
    Unit block[kAsciiBlock];
    std::memcpy(block, s + i * sizeof(Unit), sizeof block);
    Unit bad = 0;
    for (u32 k = 0; k < kAsciiBlock; ++k) bad |= NotPlain<Unit>(block[k], nul);
    if (bad != 0) return false;
  }
  Unit bad = 0;
  for (; i < units; ++i) bad |= NotPlain<Unit>(LoadUnit<Unit>(s + i * sizeof(Unit)), nul);
  return bad == 0;
}

bool AsciiOnly(const u8* s, u32 length, u32 unit, bool nul_ok) {
  // A two-byte text with an odd byte count is refused and left to the general conversion.
  if (length % unit != 0) return false;
  return unit == 2 ? AsciiUnitsOnly<u16>(s, length / 2, nul_ok)
                   : AsciiUnitsOnly<u8>(s, length, nul_ok);
}

// Writes the units of an ASCII-only text in the target's unit size.
void AsciiCopy(const u8* s, u32 length, u32 from_unit, u32 to_unit, u8* out) {
  // Nothing is checked in this function: the text must have passed AsciiOnly, and out must hold
  // length / from_unit * to_unit bytes.
  if (from_unit == to_unit) {
    std::memcpy(out, s, length);
  } else if (to_unit == 2) {
    u32 i = 0;
    for (; i + kAsciiBlock <= length; i += kAsciiBlock) {
      u8 narrow[kAsciiBlock];
      u16 wide[kAsciiBlock];
      std::memcpy(narrow, s + i, sizeof narrow);
      for (u32 k = 0; k < kAsciiBlock; ++k) wide[k] = narrow[k];
      std::memcpy(out + 2 * i, wide, sizeof wide);
    }
    for (; i < length; ++i) {
      // Low byte first, the same layout the block copy above produces on a little-endian machine:
      // 0x41 becomes 41 00.
      out[2 * i] = s[i];
      out[2 * i + 1] = 0;
    }
  } else {
    const u32 units = length / 2;
    u32 i = 0;
    for (; i + kAsciiBlock <= units; i += kAsciiBlock) {
      // Through local blocks, which alias nothing: the loop needs no overlap check.
      u16 wide[kAsciiBlock];
      u8 narrow[kAsciiBlock];
      std::memcpy(wide, s + 2 * i, sizeof wide);
      // Dropping the high byte loses nothing, since AsciiOnly has let through only values below
      // 0x7F.
      for (u32 k = 0; k < kAsciiBlock; ++k) narrow[k] = static_cast<u8>(wide[k]);
      std::memcpy(out + i, narrow, sizeof narrow);
    }
    for (; i < units; ++i) out[i] = s[2 * i];
  }
}

u16 WriteWholeFile(const char* path, const std::string& data) {
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  if (csfilCreate(path, CSFIL_WRITE, &fd) != 0) return NLS_FAILED;
  u32 written = 0;
  const CSFILSTATUS status = csfilWrite(fd, data.data(), static_cast<u32>(data.size()), &written);
  // Closed even after a failed write, and its status counts too, because a write error may surface
  // only at the close.
  const CSFILSTATUS closed = csfilClose(fd);
  return status == 0 && closed == 0 ? NLS_OK : NLS_FAILED;
}

}  // namespace

// Substituted characters count as success, so a caller that cares about losses must look at the
// NLS status itself.
u32 cvsMapNlsStatus(u16 status) {
  switch (status) {
    case NLS_OK: case NLS_SUBSTITUTED: return gnkCVSErrSuccess;
    case NLS_NO_ROOM: return gnkCVSErrInsufficientMemory;
    case NLS_UNSUPPORTED: return gnkCVSErrUnsupportedCharSet;
    default: return gnkCVSErrFailure;
  }
}

u32 cvsMapNlsStatusFlag(u16 status, QBOOL* retyes) {
  // The yes answer is dealt with before cvsMapNlsStatus, which has no case for NLS_YES. retyes may
  // be null when only the error code matters.
  if (retyes != nullptr) *retyes = status == NLS_YES ? TRUE : FALSE;
  return status == NLS_YES ? gnkCVSErrSuccess : cvsMapNlsStatus(status);
}

void cvsNlsSetLoader(CVSNLSLOADER loader) { g_loader = loader != nullptr ? loader : PlatformLoad; }

u16 cvsNlsLoad(CVSTABLE* rettable, const char* key, u16 set) {
  // Past this check the handle is set to CVSTABLE_NONE before the loader runs, so the caller's old
  // value does not survive a failed load.
  if (rettable == nullptr) return NLS_BAD_ARGUMENT;
  *rettable = CVSTABLE_NONE;
  return g_loader(rettable, -2, key, set);
}

u16 cvsNlsUnload(CVSTABLE table) { return FromPlatform(CSUnloadTable(table)); }

u16 cvsNlsTableSet(CVSTABLE table, u16* retset) {
  return FromPlatform(CSGetTableInfo(table, retset, nullptr));
}

u32 cvsNlsTerminatorSize(CVSTABLE table) { return CSTerminatorSize(SetOf(table)); }

// With CS_NUL_TERMINATED the count is taken to include the terminator: cvsNlsCompare subtracts it
// from the result.
u16 cvsNlsStringBytes(CVSTABLE table, const void* text, u32 max_bytes, u32* retbytes) {
  if (text == nullptr || retbytes == nullptr) return NLS_BAD_ARGUMENT;
  return FromPlatform(CSStringLength(SetOf(table), text, max_bytes, retbytes));
}

namespace {

// The bytes of the character at pos of a text of the set.
u32 CharBytesOf(u16 set, const u8* s, u32 bytes, u32 pos) {
  // Requires pos < bytes. The result is then at least 1 and never passes the end, which the loop
  // in cvsNlsCharCount needs to finish.
  switch (set) {
    case CVS_SET_UNICODE: {
      if (pos + 2 > bytes) return bytes - pos;
      char16_t unit;
      std::memcpy(&unit, s + pos, 2);
      // The low half must lie wholly inside the text and be in range. D83D DE00 gives 4 bytes;
      // D83D alone, or followed by 0041, gives 2.
      if (unit >= 0xD800 && unit <= 0xDBFF && pos + 4 <= bytes) {
        char16_t low;
        std::memcpy(&low, s + pos + 2, 2);
        if (low >= 0xDC00 && low <= 0xDFFF) return 4;
      }
      return 2;
    }
    case CVS_SET_QMCS: {
      const u32 step = QMCSNextChar(reinterpret_cast<const char*>(s), bytes, pos);
      // A step of zero would leave a caller's loop standing still, so it is raised to one byte.
      return step == 0 ? 1 : step;
    }
    case CVS_SET_FILES: return Utf8Step(s, bytes, pos);
    default: return 1;  // the engine's other sets are single-byte
  }
}

// The characters of a set-160 text, as CharBytesOf steps through it: a surrogate pair is
// one, a lone surrogate or an odd last byte one each.
u32 UnicodeCharCount(const u8* s, u32 bytes) {
  u32 count = 0;
  u32 pos = 0;
  // Has to stay in agreement with CharBytesOf. Seven bytes holding 0041, the pair D83D DE00 and
  // one odd byte count 1, then 2, and the return adds the last for 3.
  while (pos + 2 <= bytes) {
    char16_t unit;
    std::memcpy(&unit, s + pos, 2);
    pos += 2;
    ++count;
    if (unit >= 0xD800 && unit <= 0xDBFF && pos + 2 <= bytes) {
      char16_t low;
      std::memcpy(&low, s + pos, 2);
      if (low >= 0xDC00 && low <= 0xDFFF) pos += 2;
    }
  }
  return pos < bytes ? count + 1 : count;
}

// Whether a QMCS text has bytes that start a character of several bytes (0x01-0x1F but TAB,
// LF and CR).
bool HasLeadBytes(const u8* s, u32 bytes) {
  // Stops at the first such byte. When there is none, bytes and characters are equal in number and
  // cvsNlsCharCount needs no walk.
  for (u32 i = 0; i < bytes; ++i) {
    if (s[i] >= 0x01 && s[i] < 0x20 && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return true;
  }
  return false;
}

}  // namespace

u32 cvsNlsCharBytes(CVSTABLE table, const void* text, u32 bytes, u32 pos) {
  // Zero marks the end of the text, and cvsNlsCompare relies on it to notice that a string has run
  // out.
  if (text == nullptr || pos >= bytes) return 0;
  return CharBytesOf(SetOf(table), static_cast<const u8*>(text), bytes, pos);
}

u16 cvsNlsCharCount(CVSTABLE table, const void* text, u32 bytes, u32* retcount) {
  if (retcount == nullptr || (text == nullptr && bytes != 0)) return NLS_BAD_ARGUMENT;
  const u16 set = SetOf(table);  // once per text, not per character
  const u8* s = static_cast<const u8*>(text);
  // The text is scanned for lead bytes only when the set is QMCS. A null text gets here only with
  // zero bytes, so no branch dereferences it.
  if (set != CVS_SET_UNICODE && set != CVS_SET_FILES && (set != CVS_SET_QMCS || !HasLeadBytes(s, bytes))) {
    *retcount = bytes;  // one byte per character
    return NLS_OK;
  }
  if (set == CVS_SET_UNICODE) {
    *retcount = UnicodeCharCount(s, bytes);
    return NLS_OK;
  }
  u32 count = 0;
  for (u32 pos = 0; pos < bytes; pos += CharBytesOf(set, s, bytes, pos)) ++count;
  *retcount = count;
  return NLS_OK;
}

u16 cvsNlsIsBlank(CVSTABLE table, const void* text, u32 bytes, u32 pos) {
  if (text == nullptr || pos >= bytes) return NLS_OK;
  u16 classes = 0;
  switch (SetOf(table)) {
    case CVS_SET_UNICODE:
      // Positions arrive in bytes and this call counts units: byte 6 is unit 3.
      CSUnicodeCharClass(static_cast<const char16_t*>(text), bytes / 2, pos / 2, &classes,
                         nullptr);
      break;
    case CVS_SET_QMCS:
      CSCharClass(static_cast<const char*>(text), bytes, pos, &classes, nullptr);
      break;
    default: {
      const u8 c = static_cast<const u8*>(text)[pos];
      classes = (c == ' ' || c == '\t' || c == '\r' || c == '\n') ? CS_CLASS_SPACE : 0;
    }
  }
  return (classes & CS_CLASS_SPACE) != 0 ? NLS_YES : NLS_OK;
}

// Compares at most n characters, not bytes, of two terminated strings. "ab" against "abc" is equal
// for n = 2 and -1 for n = 3, where the first string has step 0 and the second step 1.
u16 cvsNlsCompare(CVSTABLE table, const void* a, const void* b, u32 n, int* retresult) {
  if (a == nullptr || b == nullptr || retresult == nullptr) return NLS_BAD_ARGUMENT;
  const u32 term = cvsNlsTerminatorSize(table);
  u32 alen = 0, blen = 0;
  cvsNlsStringBytes(table, a, CS_NUL_TERMINATED, &alen);
  cvsNlsStringBytes(table, b, CS_NUL_TERMINATED, &blen);
  alen -= term;
  blen -= term;
  u32 apos = 0, bpos = 0;
  for (u32 i = 0; i < n; ++i) {
    const u32 astep = cvsNlsCharBytes(table, a, alen, apos);
    const u32 bstep = cvsNlsCharBytes(table, b, blen, bpos);
    // Characters of different byte lengths are ordered by length alone, before their contents are
    // looked at; two strings ending together are equal.
    if (astep == 0 || bstep == 0 || astep != bstep) {
      *retresult = astep == bstep ? 0 : (astep < bstep ? -1 : 1);
      return NLS_OK;
    }
    // Raw byte order, not code order: in little-endian set 160, 0100 (bytes 00 01) sorts before
    // 0041 (bytes 41 00).
    const int order = std::memcmp(static_cast<const u8*>(a) + apos,
                                  static_cast<const u8*>(b) + bpos, astep);
    if (order != 0) {
      *retresult = order < 0 ? -1 : 1;
      return NLS_OK;
    }
    apos += astep;
    bpos += bstep;
  }
  *retresult = 0;
  return NLS_OK;
}

// The target table comes first here, the reverse of cvsNlsTranslate; swapped arguments would still
// compile.
u16 cvsNlsTranslateText(CVSTABLE to, CVSTABLE from, void* target, u32 target_size,
                        const void* source) {
  if (target == nullptr || source == nullptr || target_size == 0) return NLS_BAD_ARGUMENT;
  std::string out;
  bool substituted = false;
  if (u16 s = TranslateToString(from, to, source, CS_NUL_TERMINATED, &out, &substituted); s != 0) {
    return s;
  }
  const u32 term = cvsNlsTerminatorSize(to);
  // The terminator must fit as well, and is as wide as the target set needs: 10 bytes of text with
  // a two-byte terminator take 12. On NLS_NO_ROOM the target is untouched.
  if (out.size() + term > target_size) return NLS_NO_ROOM;
  std::memcpy(target, out.data(), out.size());
  std::memset(static_cast<u8*>(target) + out.size(), 0, term);
  return substituted ? NLS_SUBSTITUTED : NLS_OK;
}

// With the file flags, source or target is a path instead of a buffer, and for a source file the
// incoming length is ignored. On success *inout_length holds the bytes produced, whether they went
// to memory or to a file.
u16 cvsNlsTranslate(CVSTABLE from, CVSTABLE to, void* target, u32 target_size,
                    const void* source, u32* inout_length, u32 flags, u8* retstate) {
  if (retstate != nullptr) *retstate = 0;
  if (source == nullptr || inout_length == nullptr) return NLS_BAD_ARGUMENT;
  u32 from_unit = 0, to_unit = 0;
  // The shortcut is for memory to memory with a known, nonzero length. Text containing NUL fails
  // AsciiOnly here and takes the converter.
  if ((flags & (CVS_NLS_SOURCE_FILE | CVS_NLS_TARGET_FILE)) == 0 && target != nullptr &&
      *inout_length != 0 && *inout_length != CS_NUL_TERMINATED &&
      AsciiUnits(from, to, &from_unit, &to_unit) &&
      AsciiOnly(static_cast<const u8*>(source), *inout_length, from_unit, false)) {
    // Computed in 64 bits because widening doubles the length and could overflow 32. If the result
    // does not fit, control falls through to the general path, which reports the size needed.
    const u64 bytes = u64{*inout_length} / from_unit * to_unit;
    if (bytes <= target_size) {
      AsciiCopy(static_cast<const u8*>(source), *inout_length, from_unit, to_unit,
                static_cast<u8*>(target));
      *inout_length = static_cast<u32>(bytes);
      return NLS_OK;
    }
  }
  std::string file_input;
  const void* in = source;
  u32 in_len = *inout_length;
  if ((flags & CVS_NLS_SOURCE_FILE) != 0) {
    if (u16 s = ReadWholeFile(static_cast<const char*>(source), &file_input); s != NLS_OK) {
      if (retstate != nullptr) *retstate |= CVS_NLS_STATE_READ_ERROR;
      return s;
    }
    in = file_input.data();
    in_len = static_cast<u32>(file_input.size());
  }
  std::string out;
  bool substituted = false;
  // Empty input skips the converter but not the output step, so a target file is still created,
  // empty.
  if (in_len > 0) {
    if (u16 s = TranslateToString(from, to, in, in_len, &out, &substituted); s != NLS_OK) return s;
  }
  if ((flags & CVS_NLS_TARGET_FILE) != 0) {
    if (target == nullptr) return NLS_BAD_ARGUMENT;
    if (WriteWholeFile(static_cast<const char*>(target), out) != NLS_OK) {
      if (retstate != nullptr) *retstate |= CVS_NLS_STATE_WRITE_ERROR;
      return NLS_FAILED;
    }
  } else {
    // Nothing is copied in part: the needed size goes back in *inout_length, so a null target can
    // serve to ask for it before a second call.
    if (out.size() > target_size || (target == nullptr && !out.empty())) {
      *inout_length = static_cast<u32>(out.size());
      if (retstate != nullptr) *retstate |= CVS_NLS_STATE_TRUNCATED;
      return NLS_NO_ROOM;
    }
    if (!out.empty()) std::memcpy(target, out.data(), out.size());
  }
  *inout_length = static_cast<u32>(out.size());
  return substituted ? NLS_SUBSTITUTED : NLS_OK;
}

void cvsSetShortcuts(bool on) { g_shortcuts = on; }

bool cvsShortcuts() { return g_shortcuts; }

// On false *out is unchanged and the caller has to translate by another way. length is a real byte
// count, and zero succeeds without adding anything. With nul_breaks NULs are copied through as
// units; the line layout treats them as line breaks.
bool cvsNlsAppendAscii(CVSTABLE to, CVSTABLE from, const void* text, u32 length, bool nul_breaks,
                       std::string* out) {
  u32 from_unit = 0, to_unit = 0;
  if (text == nullptr || out == nullptr || !AsciiUnits(from, to, &from_unit, &to_unit) ||
      !AsciiOnly(static_cast<const u8*>(text), length, from_unit, nul_breaks)) {
    return false;
  }
  // Kept as an offset because resize may move the buffer; for the same reason text must not point
  // into *out.
  const std::size_t at = out->size();
  out->resize(at + std::size_t{length} / from_unit * to_unit);
  AsciiCopy(static_cast<const u8*>(text), length, from_unit, to_unit,
            reinterpret_cast<u8*>(out->data() + at));
  return true;
}
