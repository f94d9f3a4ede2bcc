// A session's configuration object: the current and default settings blocks, and the
// readers the engine itself uses (the value as stored, without the caller's numbering).
#pragma once

#include "conversion/cvsnls.h"

inline constexpr u32 CVS_LINE_END_BYTES = 9;
inline constexpr u32 CVS_ATTRIBUTE_TEXT_BYTES = 100;
inline constexpr u32 CVS_ATTRIBUTE_TEXTS = 22;
inline constexpr u32 CVS_WORK_PATH_BYTES = 257;

#pragma pack(push, 1)
struct CVSSettings {
  u16 inputSet;                  // 17
  u16 appSet;                    // 18
  char country[3];               // 19
  char language[3];              // 20
  u32 inbound32;                 // 32
  u32 inbound33;                 // 33
  u8 lineEnd[CVS_LINE_END_BYTES];  // 34, set 160
  u32 textLenMax;                // 35
  u16 renderOption36;            // 36
  u16 unreached;                 // no selector reaches it (8)
  u32 markup;                    // 48
  u16 margins[6];                // 49
  u32 alignment;                 // 50, internal numbering
  u32 bitmapExport;              // 51
  u32 inbound52;                 // 52
  u32 styleCodes;                // 64
  u32 format65[2];               // 65
  CVSFormat66 format66;          // 66, internal numbering
  u32 colours67[8];              // 67
  u8 attributeTexts[CVS_ATTRIBUTE_TEXTS * CVS_ATTRIBUTE_TEXT_BYTES];  // 68, set 160
  u32 colours69[8];              // 69
  u16 renderOption70;            // 70
  u16 typeWord;                  // 80
  u8 workPath[CVS_WORK_PATH_BYTES];  // 81, set 160
};
#pragma pack(pop)
static_assert(sizeof(CVSSettings) == 2613);

inline constexpr u32 CVS_DERIVED_BYTES = 96;

struct CVSConfig {
  CVSObjectHeader header;
  CVSHANDLE session;
  CVSTABLE table160;
  CVSTABLE tableApp;
  CVSTABLE table31;
  CVSSettings current;
  CVSSettings defaults;
  // What the locale's tables were last taken for: a converter restores and sets the same
  // settings for every message, and retaking the tables each time is most of that cost.
  bool localeTaken;
  char takenCountry[3];
  char takenLanguage[3];
  u16 takenAppSet;
  u32 generation;  // moves with every setting stored or restored through the session
  // What one converter worked out from the settings, kept while they stay as they were
  // (cvsConfigDerivedGet): the same for every call of a session that sets them once.
  u32 derivedKind;  // 0: nothing kept
  u32 derivedGeneration;
  u32 derivedLength;
  u8 derived[CVS_DERIVED_BYTES];
};

u32 cvsConfigCreate(CVSHANDLE session, CVSHANDLE* rethandle);
u32 cvsConfigDestroy(CVSHANDLE config);

// Reads the stored (internal) value of a selector into buffer (size at least the selector's).
u32 cvsConfigGet(CVSHANDLE session, u32 selector, void* buffer, u32 size);
u16 cvsConfigGetU16(CVSHANDLE session, u32 selector, u32* retcode);
u32 cvsConfigGetU32(CVSHANDLE session, u32 selector, u32* retcode);
// The stored work path (set 160, 257 bytes).
u32 cvsConfigGetWorkPath(CVSHANDLE session, u8* buffer);
// Every stored (internal) value at once, under one lock: for a caller that reads many.
u32 cvsConfigSnapshot(CVSHANDLE session, CVSSettings* retsettings);
// A number that changes whenever a setting of the session is stored or restored (failed
// attempts included): a caller that set the settings and finds the same number again knows
// that they are still as it left them.
u32 cvsConfigGeneration(CVSHANDLE session, u32* retgeneration);
// The bytes kept for `kind` (nonzero, one per converter) when they were worked out from the
// settings as they are now: *retfound says so, and *retgeneration is the settings' present
// number, to be handed to cvsConfigDerivedPut with what was worked out from them.
u32 cvsConfigDerivedGet(CVSHANDLE session, u32 kind, void* buffer, u32 size, bool* retfound,
                        u32* retgeneration);
// Keeps `size` bytes (at most CVS_DERIVED_BYTES) for `kind`, unless the settings changed since
// `generation` was read: then nothing is kept and the next call works them out again.
u32 cvsConfigDerivedPut(CVSHANDLE session, u32 kind, u32 generation, const void* value, u32 size);

// Selector 50's table, and selector 66's colour table (caller -> internal) and back.
u32 cvsAlignmentToInternal(u32 caller);
u32 cvsAlignmentToCaller(u32 internal);
u32 cvsColourToInternal(u32 caller);
u32 cvsColourToCaller(u32 internal);
