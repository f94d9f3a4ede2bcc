// Plain text into rich text as inxlat converts a body (hard lines into QMCS, the body-part
// header on the first chunk), in microseconds of CPU per conversion, with the engine's
// shortcuts for plain ASCII and hard lines and through its general path, for texts like
// mail bodies: 4 KB of ASCII lines, a full 15 KB chunk, long lines, and Latin-1 lines (which
// take the general translation either way). Figures only.
//
//   bench_cvstext [--rounds N] [--shortcut-only] [--text K]   (N conversions per text and path,
//   default 2000; --shortcut-only leaves the general path out and --text K converts the K-th
//   text alone, for a profile)
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conversion/gncvs.h"
#include "conversion/cvsnls.h"
#include "platform/charset/charset.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool Configure(CVSHANDLE session) {
  const u32 zero = 0;
  const u16 app = CS_QMCS;
  const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
  CVSFormat66 font{};
  font.mode = 1;
  font.last = 10;
  return gnCVSSetConfig(session, gnkCVSSELCharSetApp, sizeof app, &app) == 0 &&
         gnCVSSetConfig(session, gnkCVSSELMarkup, sizeof zero, &zero) == 0 &&
         gnCVSSetConfig(session, gnkCVSSELFormat66, sizeof font, &font) == 0 &&
         gnCVSSetConfig(session, gnkCVSSELPghDefMargins, sizeof margins, margins) == 0 &&
         gnCVSSetConfig(session, gnkCVSSELInbound32, sizeof zero, &zero) == 0 &&
         gnCVSSetConfig(session, gnkCVSSELInbound33, sizeof zero, &zero) == 0;
}

// One conversion as inxlat makes it; false when the engine refused it.
bool ConvertOnce(CVSHANDLE session, const std::string& text, u16 set, std::size_t* retbytes) {
  CVSStyleRecord style{};
  style.partType = gnkCVSPartText;
  style.valueB = set;
  style.valueC = gnkCVSStyleOpeningParagraph;
  style.text[0] = reinterpret_cast<std::uintptr_t>("non-mime text body");
  const CVSTextDescriptor input{CVS_DATA_MEMORY, static_cast<u32>(text.size()),
                                reinterpret_cast<std::uintptr_t>(text.data())};
  CVSHANDLE result = CVSHANDLE_NONE;
  if (gnCVSConvertTextToRichText(session, &input, nullptr, &style, 0, &result) != 0) return false;
  void* content = nullptr;
  if (gnCVSObjectLock(result, &content) == 0) {
    *retbytes = static_cast<const CVSTextDescriptor*>(content)->length;
    gnCVSObjectUnlock(result);
  }
  gnCVSObjectFree(result);
  return true;
}

struct Text {
  const char* name;
  std::string text;
  u16 set;
};

std::vector<Text> Texts() {
  std::string body, chunk, long_lines, latin;
  for (int n = 0; body.size() + 72 < 4096; ++n)
    body += "A line of plain text in the body of a benchmark message, number " +
            std::to_string(n % 10) + ".\r\n";
  while (chunk.size() + 72 < 15000) chunk += body;
  std::string words;
  while (words.size() < 1000) words += "word" + std::to_string(words.size() % 89) + " ";
  for (int i = 0; i < 4; ++i) long_lines += words + "\r\n";
  for (int n = 0; latin.size() + 40 < 4096; ++n) latin += "Caf\xE9 cr\xE8me, na\xEFve line.\r\n";
  return {{"4 KB ASCII lines", body, CS_US_ASCII},
          {"15 KB ASCII chunk", chunk, CS_US_ASCII},
          {"4 KB in 1000-char lines", long_lines, CS_US_ASCII},
          {"4 KB Latin-1 lines", latin, CS_ISO_8859_1}};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  bool shortcut_only = false;
  int only = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--shortcut-only") == 0) shortcut_only = true;
    if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc) only = std::atoi(argv[++i]);
  }
  char scratch[] = "/tmp/bench_cvstext.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  CVSHANDLE session = CVSHANDLE_NONE;
  if (gnCVSStartup() != 0 || gnCVSOpenSession(&session) != 0) {
    std::fprintf(stderr, "bench_cvstext: the engine did not start\n");
    return 1;
  }
  const std::string work = scratch;
  gnCVSSetConfig(session, gnkCVSSELWorkPath, static_cast<u32>(work.size() + 1), work.c_str());
  if (!Configure(session)) {
    std::fprintf(stderr, "bench_cvstext: the settings were refused\n");
    return 1;
  }
  std::printf("%-26s %8s %12s %12s %8s\n", "text", "bytes", "shortcut us", "general us",
              "ratio");
  const std::vector<Text> texts = Texts();
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (only >= 0 && static_cast<std::size_t>(only) != k + 1) continue;
    const Text& t = texts[k];
    double us[2] = {0, 0};
    std::size_t produced = 0;
    for (int general = 0; general < (shortcut_only ? 1 : 2); ++general) {
      cvsSetShortcuts(general == 0);
      ConvertOnce(session, t.text, t.set, &produced);  // warm
      const double start = CpuSeconds();
      for (int r = 0; r < rounds; ++r) ConvertOnce(session, t.text, t.set, &produced);
      us[general] = (CpuSeconds() - start) * 1e6 / rounds;
    }
    cvsSetShortcuts(true);
    std::printf("%-26s %8zu %12.1f %12.1f %8.2f\n", t.name, t.text.size(), us[0], us[1],
                us[1] > 0 ? us[0] / us[1] : 0);
  }
  gnCVSCloseSession(session);
  gnCVSShutdown();
  rmdir(scratch);
  return 0;
}
