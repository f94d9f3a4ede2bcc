/*
 * Points the language library at the test program's own directory, opens one session when it is
 * first needed and loads plug-ins into it. Beside that stand two independent converters, over
 * iconv and ICU, which stop at the first error instead of substituting, so a false result means
 * the text does not fit the set.
 */
#include "tests/xlang/xlang_fixture.h"

#include <iconv.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstring>
#include <vector>

void XlangTest::SetUp() {
  I18nTest::SetUp();
  I18nSetPluginDirectory(TEST_BIN_DIR);
}

MTAI18NSESSION* XlangTest::session() {
  if (session_ == nullptr) Open();
  return session_;
}

MTAI18NLANGDESC* XlangTest::Load(const char* code, bool after_builtin) {
  MTAI18NSESSION* s = session();
  // Loads the built-in language only while the session has none, so a later call adds no second
  // copy.
  if (after_builtin && s->languageCount == 0) {
    EXPECT_EQ(I18nLoadDefaultLanguage(s), MTAi18nE_Success);
  }
  MTAI18NLANGENTRY e{};
  std::snprintf(e.name, sizeof e.name, "%s", code);
  const int rc = I18nLoadLanguage(s, &e);
  EXPECT_EQ(rc, MTAi18nE_Success) << code;
  if (rc != MTAi18nE_Success) return nullptr;
  // The language just loaded is the last one counted; the pointer leads into the session's own
  // array.
  return &s->languages[s->languageCount - 1].desc;
}

bool Iconv(const char* from, const char* to, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Eight output bytes per input byte plus 64 for short texts: one byte gets a buffer of 72.
  std::vector<char> buffer(in.size() * 8 + 64);
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = buffer.data();
  std::size_t dst_left = buffer.size();
  bool ok = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1);
  // A call without input writes the closing shift sequence that stateful sets such as ISO-2022-JP
  // need.
  ok = ok && iconv(cd, nullptr, nullptr, &dst, &dst_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  out->assign(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
  return ok;
}

bool Icu(const char* from, const char* to, const std::string& in, std::string* out) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* src = ucnv_open(from, &err);
  UConverter* dst = ucnv_open(to, &err);
  bool ok = U_SUCCESS(err);
  if (ok) {
    // ICU substitutes by default; the stop callbacks turn an unmappable character into an error.
    ucnv_setToUCallBack(src, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    ucnv_setFromUCallBack(dst, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    std::vector<char> buffer(in.size() * 8 + 64);
    char* target = buffer.data();
    const char* source = in.data();
    ucnv_convertEx(dst, src, &target, buffer.data() + buffer.size(), &source, in.data() + in.size(),
                   nullptr, nullptr, nullptr, nullptr, true, true, &err);
    ok = U_SUCCESS(err);
    out->assign(buffer.data(), static_cast<std::size_t>(target - buffer.data()));
  }
  if (src != nullptr) ucnv_close(src);
  if (dst != nullptr) ucnv_close(dst);
  return ok;
}

MTAI18NDATADESC Memory(const std::string& text) {
  MTAI18NDATADESC d{};
  d.kind = MTAI18N_DATA_MEMORY;
  d.length = static_cast<u32>(text.size());
  d.data = const_cast<char*>(text.data());
  return d;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Hex(const std::string& bytes) {
  std::string s;
  char buf[4];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", s.empty() ? "" : " ", b);
    s += buf;
  }
  return s;
}
