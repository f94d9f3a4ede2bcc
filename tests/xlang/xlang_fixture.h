// Language plug-in tests: sessions of the language library with the delivered plug-ins of the
// program directory, and the outside converters (glibc iconv, ICU) they are checked against.
#pragma once

#include <string>

#include "tests/i18n/test_i18n_fixture.h"

class XlangTest : public I18nTest {
 protected:
  void SetUp() override;
  // Opens a session (once) and loads the plug-in of code into the next slot; with
  // after_builtin the built-in language takes slot 0 first, so the plug-in is not first.
  MTAI18NLANGDESC* Load(const char* code, bool after_builtin = false);
  // The test's session, opened on first use.
  MTAI18NSESSION* session();
};

// glibc iconv of the whole text; false when iconv refuses a byte or cannot open the pair.
bool Iconv(const char* from, const char* to, const std::string& in, std::string* out);
// The same through ICU (converter names as ICU knows them, callbacks stopping on any error).
bool Icu(const char* from, const char* to, const std::string& in, std::string* out);

// A memory descriptor over text (the text must outlive it).
MTAI18NDATADESC Memory(const std::string& text);
// Bytes as a string: Bytes({0x1B, 0x24, 0x42}).
std::string Bytes(std::initializer_list<int> bytes);
std::string Hex(const std::string& bytes);
