// The engine's file operations with engine codes, the file-name object (work path and the
// conversion of names for the file system) and temporary files.
//
// Temporary files are made in a private directory of the session (mode 0700, made beneath the
// work path on first use, removed when empty at session close or when the work path changes)
// and created with O_EXCL, mode 0600 and O_CLOEXEC; their names are prefix, random digits and
// extension from the resource file. Names that come from mail never reach these calls as paths.
#pragma once

#include "conversion/csfil/csfil.h"
#include "conversion/cvsnls.h"

inline constexpr u32 CVS_PATH_UNITS = 258;  // a full name in set 160, terminator included
inline constexpr u32 CVS_PATH_BYTES = 260;  // a full name in the application set
inline constexpr u32 CVS_TEMP_ATTEMPTS = 5000;
inline constexpr u32 CVS_TEMP_NAME_CHARS = 8;  // prefix and digits

struct CVSFileNames {
  CVSObjectHeader header;
  CVSHANDLE session;
  CVSTABLE tableFiles;
  CVSTABLE tableApp;
  CVSTABLE table160;
  char16_t workPath[CVS_PATH_UNITS];  // always ends in '/'
  u16 workPathLength;                 // units
  char privateDir[24];                // "cvswork.XXXXXX" beneath the work path, "" until made
};

// Engine operation kinds for the csfil status map.
enum class CVSFileOp { Create, Open, Read, Write, Delete };
u32 cvsMapFileStatus(CSFILSTATUS status, CVSFileOp op);

u32 cvsFileNamesCreate(CVSHANDLE session, CVSHANDLE* rethandle);
u32 cvsFileNamesDestroy(CVSHANDLE names);

// Names are terminated texts in the application set.
u32 cvsFileCreate(CVSHANDLE session, const char* name, CSFILHANDLE* rethandle);
u32 cvsFileOpen(CVSHANDLE session, const char* name, CSFILHANDLE* rethandle);
u32 cvsFileDelete(CVSHANDLE session, const char* name);
u32 cvsFileClose(CSFILHANDLE handle);
u32 cvsFileRead(CSFILHANDLE handle, void* buffer, u32 count);  // short read: 17
u32 cvsFileWrite(CSFILHANDLE handle, const void* buffer, u32 count);
u32 cvsFileSeek(CSFILHANDLE handle, u32 position);
u32 cvsFileGetSize(CSFILHANDLE handle, u32* retsize);
// A name in the application set as the file system takes it (UTF-8), into out (size bytes).
u32 cvsFileNameForSystem(CVSHANDLE session, const char* name, char* out, u32 size);

// Kinds: 1-7 and 9. name receives the full path in the application set (CVS_PATH_BYTES).
u32 cvsTempFileCreate(CVSHANDLE session, u32 kind, char* name, CSFILHANDLE* rethandle);
// Replaces name in place by the part after its last '/', '\\' or ':'.
u32 cvsFileNameStrip(CVSHANDLE session, char* name);
u32 cvsFileNamesRetakeTable(CVSHANDLE session, u16 set);
u32 cvsWorkPathSet(CVSHANDLE session, const char16_t* path);

// The random digits: seeded once per process from the clock; tests set a seed.
void cvsTempNameSeed(u32 seed);
u32 cvsTempNameRandom();  // 0..32767
