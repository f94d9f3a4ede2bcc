// Helpers shared by the library's own units (languages never see them).
#pragma once

#include <string>

#include "mta/i18n/mtai18n.h"

// Memory tags of the library's blocks.
inline constexpr u16 I18N_TAG_SESSION = 2;
inline constexpr u16 I18N_TAG_FRAGMENT = 3;
inline constexpr u16 I18N_TAG_TEXT = 4;
inline constexpr u16 I18N_TAG_LANGUAGE = 5;

// A failure traced once, naming the step and the source line.
#define I18N_TRACE(session, code, what) I18nTraceError((session), (code), (what), __LINE__)

// A message of the language list or the loader: trace text, flags 3, no task context.
void I18nPrint(const char* text);
void I18nPrintName(const char* format, const std::string& name);

// The slot's descriptor view and info-file view.
inline MTAI18NLANGDESC& I18nSlot(MTAI18NSESSION* s, int i) { return s->languages[i].desc; }
inline bool I18nIsCodeLanguage(i32 kind) {
  return kind == MTAI18N_KIND_RESIDENT || kind == MTAI18N_KIND_LIBRARY;
}

// Copies at most size - 1 bytes of text and terminates.
void I18nCopy(char* dst, std::size_t size, const char* src);
// The language loaded under code (compared without ASCII case), or -1.
int I18nFindLoaded(MTAI18NSESSION* session, const char* code);

// Registry of open sessions, so that a closed handle is refused without reading freed memory.
void I18nRegisterSession(const MTAI18NSESSION* session);
void I18nForgetSession(const MTAI18NSESSION* session);
bool I18nIsRegistered(const MTAI18NSESSION* session);

// Loads the entries of a list. With skip_missing (the built-in default list) a plug-in
// library that is not there is skipped; otherwise the first failing entry ends the list.
// What was loaded before a failure stays loaded.
int I18nLoadList(MTAI18NSESSION* session, const char* list, bool skip_missing);

// The built-in language table.
struct I18NBUILTIN {
  const char* code;
  MTAI18NINITFN init;
};
int I18nBuiltinIndex(const char* code);
const I18NBUILTIN& I18nBuiltin(int index);
