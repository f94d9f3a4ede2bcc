// Fuzz target of the line reader with the MIME state machine and the type handlers: each
// input is a whole message converted for groups 0 and 1 (native copy included), without a
// note. Checked besides memory safety: the conversion ends, leaves no temporary file, gives
// only safe attachment names, and its states never pass the nesting cap.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "mta/ich/mime/ic_internal.h"
#include "platform/charset/qmcs.h"
#include "tests/ich_mime/fuzz_driver.h"

namespace {

// A directory of this run, kept in static storage that outlives the exit handlers.
std::string WorkDir() {
  static char dir[] = "/tmp/fuzz_icbody.XXXXXX";
  static const bool made = mkdtemp(dir) != nullptr;
  return made ? std::string(dir) : std::string("/tmp");
}

bool WorkDirEmpty() {
  bool empty = true;
  if (DIR* d = opendir(WorkDir().c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') empty = false;
    closedir(d);
  }
  return empty;
}

QSTATUS Present(void*, const ICFILEOUT* out) {
  // Checked as characters: the name is QMCS, whose multi-byte characters hold bytes below 0x20
  // and separators.
  std::string utf8;
  if (QMCSToUTF8(out->displayName, QMCS_NUL_TERMINATED, &utf8, nullptr) != NOERROR)
    fuzzdriver::Fail("fuzz_icbody", "a name that is no text");
  for (char ch : utf8)
    if (ch == '/' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) fuzzdriver::Fail("fuzz_icbody", "unsafe name");
  return 0;
}

QSTATUS Text(void*, const ICTEXTOUT* out) {
  if (out->length > IC_BLOCK_SIZE + 2) fuzzdriver::Fail("fuzz_icbody", "text piece past a block");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto ctx = ICMimeCreate(-1);
  static const bool removeAtExit = (std::atexit([] { rmdir(WorkDir().c_str()); }), true);
  (void)removeAtExit;
  ICMIMECONFIG cfg;
  cfg.workDir = WorkDir();
  cfg.groupPresent[0] = cfg.groupPresent[1] = true;
  cfg.headerOption = static_cast<u16>(size % 4);
  ICMIMEHOOKS hooks;
  hooks.text = Text;
  hooks.presentFile = Present;
  hooks.textItem = [](void*, const char*, const char*, u32) -> QSTATUS { return 0; };
  hooks.log = [](void*, u16, const char*) {};
  ICMEMSOURCE mem{reinterpret_cast<const char*>(data), static_cast<u32>(size), 0};
  ICMimeBeginMessage(ctx.get(), 0, 0, cfg, hooks, ICMemBodySource(&mem));
  QSTATUS s = ICMimeReadHeaders(ctx.get());
  for (u16 g = 0; s == 0 && g < 2; ++g) s = ICConvertBody(ctx.get(), g);
  if (ctx->stack.size() > IC_MAX_MIME_DEPTH + 1) fuzzdriver::Fail("fuzz_icbody", "nesting past the cap");
  ICMimeEndMessage(ctx.get());
  if (!WorkDirEmpty()) {
    std::string keep = WorkDir() + ".input";
    if (std::FILE* f = std::fopen(keep.c_str(), "wb")) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
    fuzzdriver::Fail("fuzz_icbody", "temporary file left behind (input kept beside the work directory)");
  }
  return 0;
}

ICHM_FUZZ_MAIN("fuzz_icbody")
