// Loader of the engine's resource file.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsfile.h"
#include "conversion/cvsres.h"
#include "platform/proc/proc.h"

namespace {

// A type or name field that starts with this value carries a number in its next 16 bits instead of
// a text.
constexpr u16 kNumeric = 0xFFFF;
constexpr u16 kStringTable = 6;
constexpr u32 kFixedHeader = 16;  // data size, header size, type and name
constexpr u32 kStringsPerBlock = 16;

// The default is absent, which keeps a missing resource apart from one that is present with length
// 0.
struct Range {
  bool present = false;
  u32 offset = 0;  // in the image (data) or in the text block (strings), in bytes or units
  u32 length = 0;  // bytes (data) or units (strings)
};

// Both blocks stay locked from load to Clear, which is what keeps bytes, textBase and the pointers
// handed out by the getters valid.
struct ResourceState {
  bool loaded = false;
  CMHANDLE image = CMHANDLE_NONE;
  u8* bytes = nullptr;
  CMHANDLE texts = CMHANDLE_NONE;
  char16_t* textBase = nullptr;
  Range strings[CVS_RES_STRINGS];
  Range data[CVS_RES_DATA_LAST + 1];
};

std::string& StartupPathOverride() {
  static std::string path;
  return path;
}

ResourceState& Resources() {
  static ResourceState state;
  return state;
}

// Copying the bytes avoids an unaligned read, since a record may start at any offset its header
// sizes lead to.
u32 Read32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
u16 Read16(const u8* p) {
  u16 v;
  std::memcpy(&v, p, 2);
  return v;
}

// Works on a partly filled state too: a handle that is still CMHANDLE_NONE is skipped. The reset
// also turns loaded off and marks every range absent.
void Clear(ResourceState& state) {
  if (state.texts != CMHANDLE_NONE) {
    cMemHandleUnlock(state.texts);
    cMemHandleFree(state.texts);
  }
  if (state.image != CMHANDLE_NONE) {
    cMemHandleUnlock(state.image);
    cMemHandleFree(state.image);
  }
  state = ResourceState{};
}

// A block is a run of length-prefixed strings, 16 to a block, numbered from the block's name: name
// 2, position 9 is string (2 - 1) * 16 + 9 = 25. A block may end early, and the remaining
// positions then stay absent.
u32 ReadStrings(const u8* block, u32 size, u32 name, Range* strings) {
  u32 offset = 0;
  for (u32 i = 0; i < kStringsPerBlock && offset < size; ++i) {
    if (size - offset < 2) return gnkCVSErrFileReadFailure;
    const u32 units = Read16(block + offset);
    // The two length bytes are known to be there, so the subtraction cannot wrap; 2 * units is at
    // most 131070.
    if (size - offset - 2 < 2 * units) return gnkCVSErrFileReadFailure;
    const u32 id = (name - 1) * kStringsPerBlock + i;
    // Ids past the table are read over but not kept. Name 0 would make the id wrap, hence the test
    // on name.
    if (name >= 1 && id < CVS_RES_STRINGS) strings[id] = Range{true, offset + 2, units};
    offset += 2 + 2 * units;
  }
  return 0;
}

// Walks the records of the image, checking each against the end of the file. String ranges
// are left as offsets into the image.
u32 Walk(const u8* image, u32 size, Range* strings, Range* data) {
  // A 64-bit position cannot wrap when a header and data size near 4 GB are added.
  u64 pos = 0;
  while (pos < size) {
    const u32 left = static_cast<u32>(size - pos);
    const u8* record = image + pos;
    if (left < 8) return gnkCVSErrFileReadFailure;
    const u32 data_size = Read32(record);
    const u32 header_size = Read32(record + 4);
    // The header is tested first, so that left - header_size cannot wrap in the second test.
    if (header_size > left || data_size > left - header_size) return gnkCVSErrFileReadFailure;
    // A header shorter than its own fixed fields would also never move the walk on.
    if (header_size < kFixedHeader) return gnkCVSErrInvalidData;
    // Records without data are stepped over before their type and name are looked at, such as the
    // empty record that opens a Win32 .res file.
    if (data_size != 0) {
      if (Read16(record + 8) != kNumeric || Read16(record + 12) != kNumeric) {
        return gnkCVSErrInvalidData;
      }
      const u16 type = Read16(record + 10);
      const u16 name = Read16(record + 14);
      const u8* content = record + header_size;
      if (type == kStringTable) {
        // A block is collected apart so that its offsets are moved from block-relative to
        // image-relative exactly once and strings of earlier blocks stay untouched. A later record
        // with the same id replaces the earlier one.
        Range block[CVS_RES_STRINGS];
        if (u32 code = ReadStrings(content, data_size, name, block); code != 0) return code;
        for (u32 id = 0; id < CVS_RES_STRINGS; ++id) {
          if (block[id].present) {
            strings[id] = block[id];
            strings[id].offset += static_cast<u32>(pos + header_size);
          }
        }
      } else if (name >= CVS_RES_DATA_FIRST && name <= CVS_RES_DATA_LAST) {
        data[name] = Range{true, static_cast<u32>(pos + header_size), data_size};
      }
    }
    // Data is padded to a multiple of 4: a 32-byte header with 5 data bytes advances by 32 + 8 =
    // 40. Padding missing after the last record does no harm, since pos then passes size and the
    // loop ends.
    pos += header_size + ((static_cast<u64>(data_size) + 3) & ~u64{3});
  }
  return 0;
}

// Copies every string into one block, each followed by a 0 unit.
u32 CopyStrings(ResourceState& state) {
  u32 units = 0;
  for (const Range& r : state.strings) units += r.present ? r.length + 1 : 0;
  // With no strings at all one unit is still requested, so the allocation is never of size zero.
  if (u32 code = cvsMemAlloc((units == 0 ? 1 : units) * 2, &state.texts); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(state.texts, &address); code != 0) return code;
  state.textBase = static_cast<char16_t*>(address);
  u32 at = 0;
  for (Range& r : state.strings) {
    if (!r.present) continue;
    std::memcpy(state.textBase + at, state.bytes + r.offset, 2 * r.length);
    state.textBase[at + r.length] = 0;
    // From here the offset counts units in the text block, no longer bytes in the image, so the
    // copy above has to come first. Strings of 3 and 0 units land at 0 and 4.
    r.offset = at;
    at += r.length + 1;
  }
  return 0;
}

// The state counts as loaded only when both steps succeed; otherwise the image goes too, and a
// later load starts from nothing.
u32 Index(ResourceState& state, u32 size) {
  u32 code = Walk(state.bytes, size, state.strings, state.data);
  if (code == 0) code = CopyStrings(state);
  if (code == 0) {
    state.loaded = true;
  } else {
    Clear(state);
  }
  return code;
}

u32 AllocateImage(ResourceState& state, u32 size) {
  // Guards size + 2 against wrapping to a tiny block. The two extra bytes also give an empty image
  // a real allocation.
  if (size > 0xFFFFFFFFu - 2) return gnkCVSErrInsufficientMemory;
  if (u32 code = cvsMemAlloc(size + 2, &state.image); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(state.image, &address); code != 0) {
    cvsMemFree(state.image);
    state.image = CMHANDLE_NONE;
    return code;
  }
  state.bytes = static_cast<u8*>(address);
  return 0;
}

}  // namespace

u32 cvsResLoad(const char* path) {
  ResourceState& state = Resources();
  if (state.loaded) return gnkCVSErrAlreadyStarted;
  if (path == nullptr || path[0] == '\0') return gnkCVSErrFailure;
  QBOOL exists = FALSE;
  if (csfilExists(path, &exists) != 0 || !exists) return gnkCVSErrFileOpenFailure;
  u32 size = 0;
  if (csfilSize(path, &size) != 0) return gnkCVSErrFileReadFailure;
  if (u32 code = AllocateImage(state, size); code != 0) return code;
  CSFILHANDLE fd = CSFIL_NO_HANDLE;
  if (csfilOpen(path, CSFIL_OPEN_READ, &fd) != 0) {
    // The image block was allocated before the open, so each failure from here on must release it.
    Clear(state);
    return gnkCVSErrFileOpenFailure;
  }
  u32 got = 0;
  const CSFILSTATUS read = csfilRead(fd, state.bytes, size, &got);
  csfilClose(fd);
  // A short read counts as a failure, as the walk would otherwise run over bytes that were not
  // read.
  if (read != 0 || got != size) {
    Clear(state);
    return gnkCVSErrFileReadFailure;
  }
  return Index(state, size);
}

u32 cvsResLoadImage(const u8* data, u32 size) {
  ResourceState& state = Resources();
  if (state.loaded) return gnkCVSErrAlreadyStarted;
  if (data == nullptr && size != 0) return gnkCVSErrFailure;
  if (u32 code = AllocateImage(state, size); code != 0) return code;
  // An empty image may come with a null pointer, which memcpy must not be given.
  if (size != 0) std::memcpy(state.bytes, data, size);
  return Index(state, size);
}

// Ends the life of each pointer the getters returned, including the names held in a CVSNameTable.
u32 cvsResUnload() {
  ResourceState& state = Resources();
  if (!state.loaded) return gnkCVSErrNotStarted;
  Clear(state);
  return 0;
}

bool cvsResIsLoaded() { return Resources().loaded; }

// The text belongs to the loader and lasts until unload. On failure rettext is null, but retunits
// keeps its old value.
u32 cvsResGetString(u32 id, const char16_t** rettext, u32* retunits) {
  if (rettext == nullptr) return gnkCVSErrFailure;
  *rettext = nullptr;
  const ResourceState& state = Resources();
  if (!state.loaded || id >= CVS_RES_STRINGS || !state.strings[id].present) {
    return gnkCVSErrFailure;
  }
  *rettext = state.textBase + state.strings[id].offset;
  if (retunits != nullptr) *retunits = state.strings[id].length;
  return 0;
}

// Unlike the string getter, this one needs both outputs, because data has no terminator to show
// its end.
u32 cvsResGetData(u32 id, const u8** retdata, u32* retsize) {
  if (retdata == nullptr || retsize == nullptr) return gnkCVSErrFailure;
  *retdata = nullptr;
  *retsize = 0;
  const ResourceState& state = Resources();
  if (!state.loaded || id < CVS_RES_DATA_FIRST || id > CVS_RES_DATA_LAST ||
      !state.data[id].present) {
    return gnkCVSErrFailure;
  }
  *retdata = state.bytes + state.data[id].offset;
  *retsize = state.data[id].length;
  return 0;
}

// Builds the table in a block of its own, which is returned unlocked. The names point into the
// loaded resource texts and are not copied, so the resource file must stay loaded while the table
// is in use.
u32 cvsNameTableCreate(CVSHANDLE session, CMHANDLE* retblock) {
  if (retblock == nullptr) return gnkCVSErrFailure;
  *retblock = CMHANDLE_NONE;
  CMHANDLE block = CMHANDLE_NONE;
  if (u32 code = cvsMemAlloc(sizeof(CVSNameTable), &block); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(block, &address); code != 0) {
    cvsMemFree(block);
    return code;
  }
  auto* table = static_cast<CVSNameTable*>(address);
  table->session = session;
  u32 mode = 0;
  u32 code = cvsConfigGet(session, gnkCVSSELStyleCodes, &mode, sizeof mode);
  table->styleCodeMode3 = mode == 3 ? 1 : 0;
  for (u32 i = 0; i < 20 && code == 0; ++i) {
    // Entries 0-18 carry codes 1-19 with strings 25-43; entry 19 carries 4095 with string 44.
    table->tags[i].code = i < 19 ? i + 1 : 4095;
    code = cvsResGetString(i < 19 ? CVS_RES_TAG_FIRST + i : CVS_RES_TAG_UNKNOWN,
                           &table->tags[i].name);
  }
  for (u32 i = 0; i < 16 && code == 0; ++i) {
    table->colours[i].code = i;
    code = cvsResGetString(CVS_RES_COLOUR_FIRST + i, &table->colours[i].name);
  }
  for (u32 i = 0; i < 3 && code == 0; ++i) {
    code = cvsResGetString(CVS_RES_DELIMITER_FIRST + i, &table->delimiters[i]);
  }
  // The character table is fetched last, so no earlier failure has one to give back before the
  // block is freed.
  if (code == 0) code = cvsCharTableGet(session, CVS_SET_UNICODE, &table->table160);
  cvsMemUnlock(block);
  if (code != 0) {
    cvsMemFree(block);
    return code;
  }
  *retblock = block;
  return 0;
}

u32 cvsNameTableDestroy(CMHANDLE block) {
  void* address = nullptr;
  if (u32 code = cvsMemLock(block, &address); code != 0) return code;
  auto* table = static_cast<CVSNameTable*>(address);
  u32 first = 0;
  // The session and the table reference live inside the block, so they must be used before it is
  // unlocked and freed.
  cvsCharTableDrop(table->session, &table->table160, &first);
  cvsMemUnlock(block);
  cvsKeepFirst(&first, cvsMemFree(block));
  return first;
}

// Null is stored as an empty override, which cvsResStartupPath takes as none.
void cvsResSetStartupPath(const char* path) { StartupPathOverride() = path != nullptr ? path : ""; }

std::string cvsResStartupPath() {
  if (!StartupPathOverride().empty()) return StartupPathOverride();
  return OSProgramDirectory() + "/" + CVS_RESOURCE_FILE;
}
