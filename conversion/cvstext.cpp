// Conversion of text runs into new blocks, and the word scanner of set-160 text.
#include <cstring>
#include <limits>

#include "conversion/cvsnls.h"

namespace {

// Converts text between character tables and finds words in UTF-16 text. cvsConvertRun returns the
// result in a locked memory block that the caller gives back through cvsConvertRunFree, while
// cvsConvertAppend adds it to a string. Both copy the bytes unchanged when the tables share a set;
// otherwise they guess a size, translate, and try once more if the service reports a larger need.
// cvsNextWord works independently of these and reports a word's place, length and character count.
constexpr u32 kCapacityGiven = 0x4042;
constexpr u32 kCapacityComputed = 0x4040;

// Two different tables count as the same if both belong to one set; a failed lookup counts as
// different.
bool SameTables(CVSTABLE a, CVSTABLE b) {
  if (a == b) return true;
  u16 sa = 0, sb = 0;
  return cvsNlsTableSet(a, &sa) == NLS_OK && cvsNlsTableSet(b, &sb) == NLS_OK && sa == sb;
}

// A style code "^Cxy" or "^Bxy" at text[pos].
bool StyleCodeAt(const char16_t* text, u32 length, u32 pos) {
  // All four units must lie within the text; a shorter rest is treated as plain text.
  return pos + 4 <= length && text[pos] == u'^' && (text[pos + 1] == u'C' || text[pos + 1] == u'B');
}

u32 Translate(CVSTABLE to, CVSTABLE from, const void* text, u32 length, u32 flags,
              CVSConvertedRun* run, u32 capacity, bool computed) {
  // On input the source length, on output the bytes written or, when there was no room, the bytes
  // needed. It must therefore be set again before the second try.
  u32 produced = length;
  u8 state = 0;
  u16 status = cvsNlsTranslate(from, to, run->address, capacity, text, &produced, flags, &state);
  if (status == NLS_NO_ROOM && (state & CVS_NLS_STATE_TRUNCATED) != 0) {
    // Too small: once more in the size the service asked for.
    cvsMemUnlock(run->block);
    if (u32 code = cvsMemRealloc(&run->block, produced == 0 ? 1 : produced); code != 0) return code;
    // The block may have moved when resized, so its address is fetched again.
    if (u32 code = cvsMemLock(run->block, &run->address); code != 0) return code;
    capacity = produced;
    produced = length;
    status = cvsNlsTranslate(from, to, run->address, capacity, text, &produced, flags, &state);
    // The new size came from the service, so the block is trimmed below like any other computed
    // one.
    computed = true;
  }
  if (u32 code = cvsMapNlsStatus(status); code != 0) return code;
  run->bytesRead = length;
  run->bytesWritten = produced;
  // Only computed sizes are cut to the bytes written; a capacity given by the caller is kept. An
  // empty result still keeps a block of 1 byte.
  if (computed && produced != capacity) {
    cvsMemUnlock(run->block);
    if (u32 code = cvsMemRealloc(&run->block, produced == 0 ? 1 : produced); code != 0) return code;
    if (u32 code = cvsMemLock(run->block, &run->address); code != 0) return code;
  }
  return 0;
}

}  // namespace

u32 cvsConvertRun(CVSTABLE to, CVSTABLE from, const void* text, u32 length, u32 capacity,
                  u32 flags, CVSConvertedRun* retrun) {
  if (text == nullptr || retrun == nullptr) return gnkCVSErrFailure;
  *retrun = CVSConvertedRun{};
  // Empty text succeeds without a block.
  if (length == 0) return 0;
  const bool same = SameTables(to, from);
  const bool computed = capacity == 0;
  if (computed) {
    // Five bytes are allowed per source byte, so 1000 become 5000. Above 858993459 the product
    // would overflow, and the largest u32 is used.
    capacity = same ? length
                    : (length > std::numeric_limits<u32>::max() / 5 ? std::numeric_limits<u32>::max()
                                                                     : 5 * length);
  } else if (same && capacity > length) {
    capacity = length;
  }
  // A plain copy is never cut short: a given capacity below the length is refused, while a larger
  // one was lowered to the length above.
  if (same && capacity != length) return gnkCVSErrConvNotSupported;
  if (u32 code = cvsMemAlloc(capacity, &retrun->block); code != 0) return code;
  u32 code = cvsMemLock(retrun->block, &retrun->address);
  if (code == 0 && same) {
    std::memcpy(retrun->address, text, length);
    retrun->bytesRead = retrun->bytesWritten = length;
  } else if (code == 0) {
    code = Translate(to, from, text, length, flags | (computed ? kCapacityComputed : kCapacityGiven),
                     retrun, capacity, computed);
  }
  if (code == 0) {
    cvsNlsCharCount(from, text, length, &retrun->charsRead);
    cvsNlsCharCount(to, retrun->address, retrun->bytesWritten, &retrun->charsWritten);
    return 0;
  }
  // Gives back the block and clears the result, so the caller has nothing to free after an error.
  cvsConvertRunFree(retrun);
  return code;
}

u32 cvsConvertAppend(CVSTABLE to, CVSTABLE from, const void* text, u32 length, std::string* out) {
  if (text == nullptr || out == nullptr) return gnkCVSErrFailure;
  if (length == 0) return 0;
  if (SameTables(to, from)) {
    out->append(static_cast<const char*>(text), length);
    return 0;
  }
  if (cvsNlsAppendAscii(to, from, text, length, false, out)) return 0;
  // Where the new text starts; a failed translation cuts the string back to this point.
  const std::size_t at = out->size();
  u32 capacity = length > std::numeric_limits<u32>::max() / 5 ? std::numeric_limits<u32>::max()
                                                              : 5 * length;
  out->resize(at + capacity);
  u32 produced = length;
  u8 state = 0;
  u16 status = cvsNlsTranslate(from, to, out->data() + at, capacity, text, &produced,
                               kCapacityComputed, &state);
  if (status == NLS_NO_ROOM && (state & CVS_NLS_STATE_TRUNCATED) != 0) {
    // Too small: once more in the size the service asked for.
    capacity = produced;
    out->resize(at + capacity);
    produced = length;
    status = cvsNlsTranslate(from, to, out->data() + at, capacity, text, &produced,
                             kCapacityComputed, &state);
  }
  if (u32 code = cvsMapNlsStatus(status); code != 0) {
    out->resize(at);
    return code;
  }
  out->resize(at + produced);
  return 0;
}

void cvsConvertRunFree(CVSConvertedRun* run) {
  if (run == nullptr || run->block == CMHANDLE_NONE) return;
  // Without an address the block was never locked, so there is nothing to unlock.
  if (run->address != nullptr) cvsMemUnlock(run->block);
  cvsMemFree(run->block);
  *run = CVSConvertedRun{};
}

u32 cvsNextWord(CVSTABLE table, const char16_t* text, u32 length, QBOOL style_codes, u32* pos,
                u32* retlength, u32* retchars) {
  if (text == nullptr || pos == nullptr || retlength == nullptr || retchars == nullptr) {
    return gnkCVSErrFailure;
  }
  // Positions here count UTF-16 units, but the table services take byte offsets, hence the
  // doubling.
  const u32 bytes = length * 2;
  u32 at = *pos;
  while (at < length && text[at] != 0) {
    if (style_codes && StyleCodeAt(text, length, at)) {
      at += 4;
    } else if (cvsNlsIsBlank(table, text, bytes, at * 2) == NLS_YES) {
      ++at;
    } else {
      break;
    }
  }
  *pos = at;
  // Codes inside a word count towards its length but not its characters. For "  ab^C10 c" from
  // position 0 the word starts at 2, with length 6 and 2 characters. At the end of the text both
  // are 0.
  u32 end = at;
  u32 chars = 0;
  while (end < length && text[end] != 0 && cvsNlsIsBlank(table, text, bytes, end * 2) != NLS_YES) {
    if (style_codes && StyleCodeAt(text, length, end)) {
      end += 4;
      continue;
    }
    const u32 step = cvsNlsCharBytes(table, text, bytes, end * 2) / 2;
    // A step of 0 is taken as 1, so the loop always moves on.
    end += step == 0 ? 1 : step;
    ++chars;
  }
  *retlength = end - at;
  *retchars = chars;
  return 0;
}
