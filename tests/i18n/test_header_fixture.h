// Header-conversion tests: a session with the built-in language in slot 0 and, after it, a
// small test language that claims runs of the 8-bit repertoire as ISO-8859-1 (Q words) and
// runs of Japanese as ISO-2022-JP (B words), as the plug-in languages do for their groups.
#pragma once

#include <string>

#include "mta/i18n/mtai18n_header.h"
#include "tests/i18n/test_i18n_fixture.h"

class HeaderTest : public I18nTest {
 protected:
  void SetUp() override;
  // MTAi18nProcOutboundHeader of the QMCS form of utf8 (column 0); "" after
  // a failure, whose code goes to *rc.
  std::string Out(const std::string& utf8, i32 whole, i32 encode = 1, int* rc = nullptr);
  // MTAi18nProcInboundHeader of network text, as UTF-8 ("<null>" for a null result).
  std::string In(const std::string& text, int* rc = nullptr);
  // The same in QMCS, unconverted.
  std::string InRaw(const std::string& text);
  void Configure(const char* name, const char* value);

  MTAI18NSESSION* s_ = nullptr;
};
