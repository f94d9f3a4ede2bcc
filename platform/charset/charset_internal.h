// Declarations shared by the source files of the character-set services.
#pragma once

#include <string>

#include "platform/charset/charset.h"

namespace charset {

// A locale is null, empty, or 4 ASCII letters (country then language).
bool ValidLocale(const char* locale);

// Translates the whole text; *pivot keeps the UTF-16 text in between (empty on the direct
// QMCS <-> UTF-8 path). The source set's own script, if any, wins over `script`.
STATUS TranslateAll(const CSSETINFO& from, const CSSETINFO& to, QMCSScript script,
                    const void* in, DWORD in_len, std::string* out, DWORD* losses,
                    std::u16string* pivot);
// Checks the ids and the locale and gives the sets and the locale's script.
STATUS ResolveSets(WORD from_set, WORD to_set, const char* locale, const CSSETINFO** from,
                   const CSSETINFO** to, QMCSScript* script);
// CSTranslate on resolved sets.
STATUS TranslateInto(const CSSETINFO& from, const CSSETINFO& to, QMCSScript script,
                     const void* in, DWORD in_len, void* out, DWORD out_size,
                     CSTRANSLATION* retinfo);

}  // namespace charset
