// Fuzz target of the Macintosh readers: each input is an AppleSingle/AppleDouble header file
// and a BinHex stream. Checked besides memory safety: every entry and fork the readers accept
// lies inside the file and under the cap.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mta/ich/mime/ic_internal.h"
#include "tests/ich_mime/fuzz_driver.h"

namespace {

void Inside(u64 off, u64 len, u64 size) {
  if (off > size || len > size - off) fuzzdriver::Fail("fuzz_icmac", "range outside the file");
  if (len > IC_MAC_FORK_MAX) fuzzdriver::Fail("fuzz_icmac", "range above the cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return 0;
  if (size > 0 && std::fwrite(data, 1, size, f) != size) {
    std::fclose(f);
    return 0;
  }
  std::fflush(f);
  ICMACENTRIES e;
  if (ICMacReadHeader(f, size, &e) == 0) {
    if (e.data) Inside(e.dataOff, e.dataLen, size);
    if (e.rsrc) Inside(e.rsrcOff, e.rsrcLen, size);
    if (e.name) Inside(e.nameOff, e.nameLen, size);
    if (e.dates) Inside(e.datesOff, e.datesLen, size);
    if (e.finder) Inside(e.finderOff, e.finderLen, size);
  }
  ICBINHEXHEADER h;
  if (ICMacReadBinHexHeader(f, size, &h) == 0) {
    Inside(h.dataOff, h.dataLen, size);
    if (h.rsrcLen > 0) Inside(h.rsrcOff, h.rsrcLen, size);
  }
  std::fclose(f);
  return 0;
}

ICHM_FUZZ_MAIN("fuzz_icmac")
