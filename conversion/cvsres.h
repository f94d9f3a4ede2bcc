// The engine's resource file cvs201.res (the compiled Win32 resource format): string
// resources 0-73 as terminated UTF-16 texts, data resources 1-3 as byte ranges.
//
// The loader checks every record against the file: a header that does not fit, a data size
// that runs past the end, a string whose length runs past its block gives 17; a named type
// or name 8. Strings are copied into terminated storage, so no text runs into the next
// record. The image stays loaded (process-wide) until unloaded.
#pragma once

#include <string>

#include "conversion/cvsnls.h"

inline constexpr u32 CVS_RES_STRINGS = 74;
inline constexpr u32 CVS_RES_DATA_FIRST = 1;
inline constexpr u32 CVS_RES_DATA_LAST = 3;

// String ids by role.
inline constexpr u32 CVS_RES_LINE_END = 0;
inline constexpr u32 CVS_RES_ATTRIBUTE_BOLD = 8;    // defaults of selector 68's pairs 8-10
inline constexpr u32 CVS_RES_ATTRIBUTE_END = 11;
inline constexpr u32 CVS_RES_TAG_FIRST = 25;        // tags 1-19
inline constexpr u32 CVS_RES_TAG_UNKNOWN = 44;      // tag 4095
inline constexpr u32 CVS_RES_COLOUR_FIRST = 45;     // colours 0-15
inline constexpr u32 CVS_RES_DELIMITER_FIRST = 61;  // "<", ">", "/"

// Loads path; 30 when loaded already, 1 without a name, 16 when missing, 17 unreadable or
// truncated, 8 for a record with a named type or name.
u32 cvsResLoad(const char* path);
// The same from bytes in memory (copied).
u32 cvsResLoadImage(const u8* data, u32 size);
// 29 when nothing is loaded.
u32 cvsResUnload();
bool cvsResIsLoaded();
// The file start-up loads: cvs201.res in the program directory, or (for tests) path; null
// restores the program directory.
void cvsResSetStartupPath(const char* path);
std::string cvsResStartupPath();
// Terminated UTF-16 text of a string and its length in units (retunits may be null).
u32 cvsResGetString(u32 id, const char16_t** rettext, u32* retunits = nullptr);
u32 cvsResGetData(u32 id, const u8** retdata, u32* retsize);

// Name table of enriched-text output.
struct CVSNameEntry {
  u32 code;
  const char16_t* name;
};
struct CVSNameTable {
  CVSHANDLE session;
  CVSTABLE table160;
  CVSNameEntry tags[20];     // codes 1-19, then 4095
  CVSNameEntry colours[16];  // colours 0-15
  const char16_t* delimiters[3];
  u16 styleCodeMode3;        // 1 when selector 64 is 3
};
u32 cvsNameTableCreate(CVSHANDLE session, CMHANDLE* retblock);
u32 cvsNameTableDestroy(CMHANDLE block);
