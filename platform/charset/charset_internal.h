// Declarations shared by the source files of the character-set services.
#pragma once

#include <string>

#include "platform/charset/charset.h"

namespace charset {

// A locale is null, empty, or 4 ASCII letters (country then language).
bool ValidLocale(const char* locale);

// Translates the whole text; *pivot keeps the UTF-16 text in between (empty on the direct
// QMCS <-> UTF-8 path). The source set's own script, if any, wins over `script`.
QSTATUS TranslateAll(const CSSETINFO& from, const CSSETINFO& to, QMCSScript script,
                    const void* in, u32 in_len, std::string* out, u32* losses,
                    std::u16string* pivot);
// Checks the ids and the locale and gives the sets and the locale's script.
QSTATUS ResolveSets(u16 from_set, u16 to_set, const char* locale, const CSSETINFO** from,
                   const CSSETINFO** to, QMCSScript* script);
// CSTranslate on resolved sets.
QSTATUS TranslateInto(const CSSETINFO& from, const CSSETINFO& to, QMCSScript script,
                     const void* in, u32 in_len, void* out, u32 out_size,
                     CSTRANSLATION* retinfo);

}  // namespace charset
