// Fuzz target of the MIME field parsers: each input is one field value given to every parser
// (and to the name rules). Checked besides memory safety: every parameter reference names a
// parameter, a status is 0 or one of the parsers' own, and safe names are safe.
#include <string>

#include "mta/ich/mime/ic_internal.h"
#include "platform/charset/qmcs.h"
#include "tests/ich_mime/fuzz_driver.h"

namespace {

void CheckRefs(const MIMEINFO& mi) {
  for (i32 ref : {mi.pBoundary, mi.pCharset, mi.pName, mi.pAccessType})
    if (ref >= static_cast<i32>(mi.pMParam.size())) fuzzdriver::Fail("fuzz_icfield", "dangling parameter reference");
}

void CheckStatus(QSTATUS s) {
  if (s != 0 && !ICIsMimeParseError(s) && s != IC_PARAM_MISSING) fuzzdriver::Fail("fuzz_icfield", "unknown status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto ctx = ICMimeCreate(-1);
  static bool ready = [] {
    ICMIMEHOOKS h;
    h.log = [](void*, u16, const char*) {};
    ctx->hooks = h;
    return true;
  }();
  (void)ready;
  const std::string value(reinterpret_cast<const char*>(data), size);  // NUL inside ends it
  MIMEINFO mi;
  CheckStatus(ICParseContentType(ctx.get(), value.c_str(), &mi));
  CheckRefs(mi);
  CheckStatus(ICParseContentDisp(ctx.get(), value.c_str(), &mi));
  CheckRefs(mi);
  CheckStatus(ICParseContentTE(ctx.get(), value.c_str(), &mi));
  CheckStatus(ICParseMimeVersion(ctx.get(), value.c_str(), &mi));
  ctx->cfg.avoidSlashProblem = !ctx->cfg.avoidSlashProblem;
  auto copy = ICCloneMimeInfo(&mi);
  CheckRefs(*copy);
  const std::string safe = ICSafeName(value);
  // Checked as characters: QMCS group sequences hold bytes below 0x20 and separators.
  std::string utf8;
  u32 losses = 0;
  if (QMCSToUTF8(safe.data(), static_cast<u32>(safe.size()), &utf8, &losses) != NOERROR || losses != 0)
    fuzzdriver::Fail("fuzz_icfield", "a name that is no text");
  for (char ch : utf8)
    if (ch == '/' || ch == '\\' || ch == ':' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      fuzzdriver::Fail("fuzz_icfield", "unsafe name");
  if (safe.size() > IC_NAME_MAX) fuzzdriver::Fail("fuzz_icfield", "name too long");
  KeywordLookup(value.c_str(), static_cast<int>(size % 7));
  return 0;
}

ICHM_FUZZ_MAIN("fuzz_icfield")
