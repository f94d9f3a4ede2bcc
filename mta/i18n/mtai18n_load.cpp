// Loading languages into session slots: the built-in language, plug-in libraries and
// language information files; unloading them all.
//
// Plug-ins are loaded only by absolute path from the plug-in directory (the program's own
// directory): the code must be 1 to 15 letters and digits (lower-cased first), and the resolved
// file must lie in that directory, so neither a configured name nor a link can reach a library
// elsewhere. Language
// information files are read from the data directory, never from the current one.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mta/i18n/mtai18n_internal.h"
#include "platform/proc/instance.h"
#include "platform/proc/proc.h"

namespace {

// Fills a session's language slots from three sources and releases them again. I18nLoadLanguage
// picks the source by name: a leading "@" means an information file, a name in the built-in table
// means its init function, and anything else a shared library. The loaders write the slot at index
// languageCount, and the count is raised only after success, so a slot whose load failed is used
// again. I18nUnloadLanguages walks the counted slots, destroys their contexts and resets the
// count. The two directory settings are shared by all sessions.
struct LoaderDirs {
  std::string plugin_dir;  // empty: the program directory
  std::string lif_dir;     // empty: the data directory
};
// Built on the first call, so a setter works even during static initialisation. The directories
// are read at each load, so a change takes effect from the next one.
LoaderDirs& dirs() {
  static LoaderDirs d;
  return d;
}

// I18nLoadDefaultLanguage loads and looks for the entry at index 0, so further languages go after
// it.
const I18NBUILTIN kBuiltins[] = {{"us", MTAi18nInit_us}};

bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Accepts lower case only, so the caller folds the code first. The list parser also lets "_" and
// "@" into names; such a code is refused here before it becomes part of a library path.
bool valid_code(const char* code) {
  const std::size_t n = strnlen(code, 16);
  if (n == 0 || n > 15) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_code_char(code[i])) return false;
  }
  return true;
}

// realpath follows links and needs the file to exist, so an empty result stands for a missing file
// as well as a path that cannot be resolved.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return std::string();
  return buf;
}

// The absolute path of the plug-in library of a code, or "" when it is refused or absent.
std::string plugin_path(const char* code) {
  if (!valid_code(code)) return std::string();
  const std::string dir = real_path(dirs().plugin_dir.empty() ? OSProgramDirectory()
                                                              : dirs().plugin_dir);
  if (dir.empty()) return std::string();
  const std::string file = real_path(dir + "/libxlang" + code + ".so");
  // With the directory /opt/app the file must begin with the nine characters "/opt/app/" and hold
  // no further slash. The added slash keeps /opt/app2 from matching, and a link that resolves
  // elsewhere fails the comparison. A missing file is an empty string and fails the size test.
  if (file.size() <= dir.size() + 1 || file.compare(0, dir.size() + 1, dir + "/") != 0 ||
      file.find('/', dir.size() + 1) != std::string::npos) {
    return std::string();
  }
  return file;
}

void lower_ascii(char* text) {
  for (; *text != 0; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

// --- Language information files ---

bool is_lif_blank(char c) { return c == ' ' || c == '\t'; }
bool is_lif_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Knows fewer words than the language list does: "qp" or "none" gives 0 here, and lif_line then
// refuses the line.
i32 lif_encoding(const std::string& v) {
  if (MTAi18nStrCmpi(v.c_str(), "thru") == 0) return 1;
  if (MTAi18nStrCmpi(v.c_str(), "base64") == 0) return 2;
  if (MTAi18nStrCmpi(v.c_str(), "qprint") == 0) return 3;
  if (MTAi18nStrCmpi(v.c_str(), "uuencode") == 0) return 4;
  return 0;
}

// One "key = value" line into the slot; sets the key's bit in *seen. 9 for a bad line.
int lif_line(const char* line, MTAI18NLIFLANG* lang, int* seen) {
  const char* p = line;
  while (is_lif_blank(*p)) ++p;
  if (*p == ';') return MTAi18nE_Success;
  const char* key = p;
  while (is_lif_key_char(*p)) ++p;
  const std::string k(key, static_cast<std::size_t>(p - key));
  while (is_lif_blank(*p)) ++p;
  // Blank lines end here too and are ignored; only a line with "=" must carry a known key.
  if (*p != '=') return MTAi18nE_Success;
  ++p;
  while (is_lif_blank(*p)) ++p;
  std::string v(p);
  // Removes just the newline that fgets keeps. Trailing blanks stay in the value, so "qprint " is
  // not accepted as an encoding.
  if (!v.empty() && v.back() == '\n') v.pop_back();
  auto is = [&](const char* name) { return MTAi18nStrCmpi(k.c_str(), name) == 0; };
  MTAI18NCHARSET& cs = lang->charset;
  if (is("langName")) {
    // A longer name is refused rather than cut short by I18nCopy.
    if (v.empty() || v.size() > 15) return MTAi18nE_InvLIF;
    I18nCopy(lang->code, sizeof lang->code, v.c_str());
    *seen |= 1;
  } else if (is("charsetName")) {
    if (v.empty() || v.size() > 31) return MTAi18nE_InvLIF;
    I18nCopy(cs.name, sizeof cs.name, v.c_str());
    *seen |= 2;
  } else if (is("IANAregistered")) {
    cs.ianaRegistered = MTAi18nStrCmpi(v.c_str(), "yes") == 0 ? 1 : 0;
    *seen |= 4;
  } else if (is("bodyEncoding") || is("headerEncoding")) {
    const i32 enc = lif_encoding(v);
    if (enc == 0) return MTAi18nE_InvLIF;
    if (is("bodyEncoding")) {
      cs.bodyEncoding = enc;
      *seen |= 8;
    } else {
      cs.headerEncoding = enc;
      *seen |= 16;
    }
  } else if (is("gnStrId")) {
    i32 id = 0;
    for (const char* d = v.c_str(); *d >= '0' && *d <= '9'; ++d) {
      // Stops adding at nine digits to stay within i32. A value without digits gives 0 and still
      // counts as seen.
      if (id < 100000000) id = id * 10 + (*d - '0');
    }
    cs.platformCharsetId = id;
    *seen |= 32;
  } else {
    return MTAi18nE_InvLIF;
  }
  return MTAi18nE_Success;
}

}  // namespace

void I18nSetPluginDirectory(const char* dir) { dirs().plugin_dir = dir != nullptr ? dir : ""; }
void I18nSetLanguageInfoDirectory(const char* dir) { dirs().lif_dir = dir != nullptr ? dir : ""; }

int I18nBuiltinIndex(const char* code) {
  for (std::size_t i = 0; i < sizeof kBuiltins / sizeof kBuiltins[0]; ++i) {
    if (MTAi18nStrCmpi(kBuiltins[i].code, code) == 0) return static_cast<int>(i);
  }
  return -1;
}
// There is no range check: pass 0 or a result of I18nBuiltinIndex that is not -1.
const I18NBUILTIN& I18nBuiltin(int index) { return kBuiltins[index]; }

// The comparison is case-sensitive, which is why I18nLoadList lower-cases a code before asking.
// The answer is in *loaded; the return value is always success.
int I18nIsLanguageLoaded(MTAI18NSESSION* session, const char* name, QBOOL* loaded) {
  *loaded = FALSE;
  for (int i = 0; i < session->languageCount; ++i) {
    if (std::strncmp(I18nSlot(session, i).code, name, 16) == 0) *loaded = TRUE;
  }
  return MTAi18nE_Success;
}

int I18nLoadLanguage(MTAI18NSESSION* session, const MTAI18NLANGENTRY* entry) {
  // Listed languages stop at MTAI18N_MAX_LISTED, while I18nLoadDefaultLanguage checks against
  // MTAI18N_MAX_LANGUAGES.
  if (session->languageCount >= MTAI18N_MAX_LISTED) return MTAi18nE_TooManyLangs;
  const i32 slot = session->languageCount;
  char name[16];
  I18nCopy(name, sizeof name, entry->name);
  int rc;
  if (name[0] == '@') {
    rc = I18nReadLanguageInfo(session, slot, name + 1);
  } else {
    lower_ascii(name);
    const int builtin = I18nBuiltinIndex(name);
    rc = builtin >= 0 ? I18nLoadBuiltinLanguage(session, slot, builtin)
                      : I18nLoadLanguageModule(session, slot, name);
  }
  if (rc != MTAi18nE_Success) return rc;
  // Counted before the parameters are applied. If one of them fails, its error is returned but the
  // language stays loaded, and I18nUnloadLanguages releases it later.
  ++session->languageCount;

  // The entry's parameters, in a fixed order; each is tried, the first failure counts.
  int first = MTAi18nE_Success;
  auto apply = [&](const char* param, const void* value) {
    const int r = I18nConfigLang(session, name, param, value);
    if (r != MTAi18nE_Success && first == MTAi18nE_Success) first = r;
  };
  // Zero or an empty string means the list gave no such parameter, so nothing is configured for
  // it.
  if (entry->defaultCharset[0] != 0) apply("defaultCharset", entry->defaultCharset);
  if (entry->headerCharset[0] != 0) apply("defaultHeaderCharset", entry->headerCharset);
  if (entry->bodyEncoding != 0) apply("bodyEncoding", &entry->bodyEncoding);
  if (entry->headerEncoding != 0) apply("headerEncoding", &entry->headerEncoding);
  if (entry->countryCode != 0) apply("countryCode", &entry->countryCode);
  if (entry->countryID[0] != 0) apply("countryID", entry->countryID);
  if (entry->languageID[0] != 0) apply("languageID", entry->languageID);
  if (entry->gnSTRID != 0) apply("gnSTRID", &entry->gnSTRID);
  if (entry->macCharset != 0) apply("MacCharset", &entry->macCharset);
  return first;
}

// Loads the built-in language once: a session that already holds it keeps its one copy.
int I18nLoadDefaultLanguage(MTAI18NSESSION* session) {
  for (int i = 0; i < session->languageCount; ++i) {
    const MTAI18NLANGDESC& d = I18nSlot(session, i);
    // The kind is tested first, so the handle and code are looked at only in resident slots.
    if (d.kind == MTAI18N_KIND_RESIDENT && d.libraryHandle == nullptr &&
        I18nBuiltinIndex(d.code) == 0) {
      return MTAi18nE_Success;
    }
  }
  if (session->languageCount >= MTAI18N_MAX_LANGUAGES) return MTAi18nE_TooManyLangs;
  const int rc = I18nLoadBuiltinLanguage(session, session->languageCount, 0);
  if (rc == MTAi18nE_Success) ++session->languageCount;
  return rc;
}

int I18nLoadBuiltinLanguage(MTAI18NSESSION* session, i32 slot_index, int builtin_index) {
  MTAI18NLANGDESC& d = I18nSlot(session, slot_index);
  // Clears what a failed load may have left in the slot. A destroyLanguage that init does not set
  // then stays null, which I18nUnloadLanguages tests for.
  std::memset(static_cast<void*>(&session->languages[slot_index]), 0, sizeof(MTAI18NLANGSLOT));
  d.kind = MTAI18N_KIND_RESIDENT;
  d.libraryHandle = nullptr;
  return I18nBuiltin(builtin_index).init(session, slot_index, &d, &session->services,
                                         MTAI18N_VERSION);
}

int I18nLoadLanguageModule(MTAI18NSESSION* session, i32 slot_index, const char* code) {
  char lower[16];
  I18nCopy(lower, sizeof lower, code);
  lower_ascii(lower);
  // For "JP" the message names xlangjp, the file is libxlangjp.so and the entry point is
  // MTAi18nInit_jp.
  const std::string library = std::string("xlang") + lower;
  const std::string path = plugin_path(lower);
  // RTLD_NOW makes a library with unresolved symbols fail here instead of in a later call, and
  // RTLD_LOCAL keeps its symbols from being used to resolve those of other libraries.
  void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    I18nPrintName("DLL '%s' not found or cannot be loaded\n", library);
    return MTAi18nE_DLLOpen;
  }
  const std::string entry = std::string("MTAi18nInit_") + lower;
  auto init = reinterpret_cast<MTAI18NINITFN>(dlsym(handle, entry.c_str()));
  if (init == nullptr) {
    dlclose(handle);
    I18N_TRACE(session, MTAi18nE_DLLNoInit, entry.c_str());
    return MTAi18nE_DLLNoInit;
  }
  MTAI18NLANGDESC& d = I18nSlot(session, slot_index);
  std::memset(static_cast<void*>(&session->languages[slot_index]), 0, sizeof(MTAI18NLANGSLOT));
  d.kind = MTAI18N_KIND_LIBRARY;
  const int rc = init(session, slot_index, &d, &session->services, MTAI18N_VERSION);
  if (rc != MTAi18nE_Success) {
    dlclose(handle);
    // The slot may hold function pointers into the library just closed, so it is wiped.
    std::memset(static_cast<void*>(&session->languages[slot_index]), 0, sizeof(MTAI18NLANGSLOT));
    return rc;
  }
  // Stored only after init succeeds, so the handle has one owner at a time: this function closes
  // it on failure, I18nUnloadLanguages after success.
  d.libraryHandle = handle;
  return MTAi18nE_Success;
}

int I18nReadLanguageInfo(MTAI18NSESSION* session, i32 slot_index, const char* name) {
  const std::size_t n = strnlen(name, 16);
  bool ok = n > 0 && n < 16;
  for (std::size_t i = 0; ok && i < n; ++i) {
    // Neither a slash nor a dot passes, so the name cannot lead out of the directory. "@lt2"
    // arrives as "lt2" and reads xlanglt2.lif; its case is kept.
    ok = is_lif_key_char(name[i]) || name[i] == '_' || name[i] == '@';
  }
  const std::string dir = dirs().lif_dir.empty() ? QuillonDataDirectory() : dirs().lif_dir;
  if (!ok || dir.empty()) return MTAi18nE_FileOpen;
  const std::string path = dir + "/xlang" + name + ".lif";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return MTAi18nE_FileOpen;
  // Parsed into a local value, so the slot stays untouched until the whole file is accepted.
  MTAI18NLIFLANG lang{};
  lang.kind = MTAI18N_KIND_LIF;
  int seen = 0;
  int rc = MTAi18nE_Success;
  char line[512];
  while (rc == MTAi18nE_Success && std::fgets(line, sizeof line, f) != nullptr) {
    rc = lif_line(line, &lang, &seen);
  }
  // fgets returns null at the end of the file and on a read error alike, so ferror tells them
  // apart, and it must be asked before fclose.
  if (rc == MTAi18nE_Success && std::ferror(f) != 0) rc = MTAi18nE_FileRead;
  std::fclose(f);
  // The six keys set the bits 1, 2, 4, 8, 16 and 32, which add up to 63, so all are required. A
  // file without gnStrId ends with 31 and is refused.
  if (rc == MTAi18nE_Success && seen != 63) rc = MTAi18nE_InvLIF;
  if (rc != MTAi18nE_Success) {
    I18N_TRACE(session, rc, path.c_str());
    return rc;
  }
  std::memset(static_cast<void*>(&session->languages[slot_index]), 0, sizeof(MTAI18NLANGSLOT));
  session->languages[slot_index].lif = lang;
  return MTAi18nE_Success;
}

int I18nUnloadLanguages(MTAI18NSESSION* session) {
  int rc = MTAi18nE_Success;
  for (int i = 0; i < session->languageCount && rc == MTAi18nE_Success; ++i) {
    MTAI18NLANGDESC& d = I18nSlot(session, i);
    switch (d.kind) {
      case MTAI18N_KIND_RESIDENT:
        if (d.destroyLanguage != nullptr) d.destroyLanguage(d.context);
        break;
      case MTAI18N_KIND_LIF:
        break;
      case MTAI18N_KIND_LIBRARY:
        // The language's destroy function may lie in the library itself, so it runs before dlclose
        // can unmap that code.
        if (d.destroyLanguage != nullptr) d.destroyLanguage(d.context);
        if (d.libraryHandle != nullptr) dlclose(d.libraryHandle);
        d.libraryHandle = nullptr;
        break;
      default:
        rc = MTAi18nE_Internal;
        break;
    }
  }
  // Reset even after a failure, so that no later loop over the slots reaches a destroyed context.
  session->languageCount = 0;
  return rc;
}
