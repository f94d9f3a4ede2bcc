// Character-set throughput of the language library: QMCS -> UTF-8 and QMCS -> ISO-2022-JP of
// a mixed text (ASCII, Latin-1, Japanese) through a language session's translation, side by
// side with glibc iconv doing UTF-8 -> ISO-2022-JP on the same text. Prints figures (best of
// three runs); never fails.
//
//   bench_i18n [MEGABYTES]     (default 10)
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "mta/i18n/mtai18n.h"
#include "platform/charset/qmcs.h"

namespace {

// Whole lines are appended until the size reaches bytes, so no multi-byte character is cut and the
// result may run past bytes by less than one line; the 256 spare bytes reserved cover that. A size
// of 0 gives an empty string.
std::string MixedText(std::size_t bytes) {
  const char* lines[] = {
      "Dear colleagues, the quarterly report is attached; please review it by Friday.\r\n",
      "会議の議事録を添付します。ご確認のほど、よろしくお願いいたします。\r\n",
      "Grüße aus Zürich, à bientôt à Genève, ¡hasta mañana! Øre, façade, naïve.\r\n",
      "カタカナ、ひらがな、漢字が混在するテキストの変換速度を測定します。\r\n",
      "Order #12345 shipped on 2024-03-01 via express; tracking: ZX-998-1204.\r\n",
  };
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % std::size(lines)];
  return text;
}

// Keeps the shortest of three runs, so a run slowed by other load or by first-time allocation does
// not set the figure. One failed run ends the measurement with -1, even after good ones, and
// Report prints that as failed.
double BestSeconds(const std::function<bool()>& run) {
  double best = -1;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return -1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (best < 0 || took.count() < best) best = took.count();
  }
  return best;
}

void Report(const char* what, std::size_t in_bytes, std::size_t out_bytes, double seconds) {
  if (seconds < 0) {
    std::printf("%-40s failed\n", what);
    return;
  }
  std::printf("%-40s %8.1f MB/s   in %6.2f MB  out %6.2f MB\n", what,
              in_bytes / 1e6 / seconds, in_bytes / 1e6, out_bytes / 1e6);
}

MTAI18NCHARSET Charset(const char* name, i32 platform_id) {
  MTAI18NCHARSET c{};
  // Copying at most size - 1 bytes into the zeroed struct keeps the name terminated; a longer name
  // is cut.
  std::strncpy(c.name, name, sizeof c.name - 1);
  c.defined = 1;
  c.bodyEncoding = MTAI18N_BODY_NONE;
  c.headerEncoding = MTAI18N_HEADER_NONE;
  c.platformCharsetId = platform_id;
  return c;
}

// One translation through the session; the result's length in *out_bytes.
bool Translate(MTAI18NSESSION* session, const MTAI18NCHARSET& target, const std::string& qmcs,
               std::size_t* out_bytes) {
  char* result = nullptr;
  i32 length = 0;
  const int rc = I18nConvertQMCSToNet(session, &target, qmcs.c_str(),
                                      static_cast<i32>(qmcs.size()), &result, &length);
  // Released on each call, before the status is looked at, so repeated runs do not pile up
  // results; the release is part of the measured time.
  MTAi18nFree(0, result);
  *out_bytes = static_cast<std::size_t>(length);
  return rc == MTAi18nE_Success;
}

// iconv with //TRANSLIT writes a replacement for what ISO-2022-JP cannot carry, as the
// platform writes its substitute, without stopping at each one.
bool IconvToJis(const std::string& utf8, std::string* out) {
  iconv_t cd = iconv_open("ISO-2022-JP//TRANSLIT", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Room for twice the input plus 64 bytes. If that were too little, iconv would return -1 and the
  // run would count as failed.
  out->assign(utf8.size() * 2 + 64, '\0');
  char* src = const_cast<char*>(utf8.data());
  std::size_t src_left = utf8.size();
  char* dst = out->data();
  std::size_t dst_left = out->size();
  // A successful call may return a positive count of characters converted irreversibly, so only -1
  // means failure.
  const bool ok = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1);
  // With no input, iconv writes whatever escape sequence returns the output to its initial state;
  // this must come before the resize, which uses dst_left to cut the unused tail.
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  iconv_close(cd);
  out->resize(out->size() - dst_left);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 10;
  // atof gives 0 for text that is not a number, so such an argument, like 0 or a negative one,
  // falls back to 10 MB; 0.5 asks for 500,000 bytes.
  const std::string utf8 =
      MixedText(static_cast<std::size_t>(megabytes > 0 ? megabytes * 1e6 : 1e7));
  std::string qmcs;
  QMCSFromUTF8(utf8.data(), static_cast<u32>(utf8.size()), QMCSScript::Default, &qmcs, nullptr);
  std::printf("mixed text: %.2f MB of UTF-8, %.2f MB of QMCS\n\n", utf8.size() / 1e6,
              qmcs.size() / 1e6);

  MTAI18NSESSION* session = nullptr;
  if (MTAi18nOpen(&session, -1, 0) != MTAi18nE_Success) {
    std::printf("no language session: nothing measured\n");
    return 0;
  }
  const int rc = MTAi18nConfig(session, "languages", "us");
  // A failed configuration is only noted, and the measurements go on with the session as it is.
  if (rc != MTAi18nE_Success) std::printf("note: configuring the languages gave %d\n", rc);

  std::size_t out_bytes = 0;
  const MTAI18NCHARSET utf8Set = Charset("UTF-8", CS_UTF8);
  double seconds = BestSeconds([&] { return Translate(session, utf8Set, qmcs, &out_bytes); });
  Report("QMCS -> UTF-8 (language session)", qmcs.size(), out_bytes, seconds);

  const MTAI18NCHARSET jis = Charset("ISO-2022-JP", CS_ISO_2022_JP);
  seconds = BestSeconds([&] { return Translate(session, jis, qmcs, &out_bytes); });
  Report("QMCS -> ISO-2022-JP (language session)", qmcs.size(), out_bytes, seconds);

  std::string iconvOut;
  // iconvOut keeps its capacity between runs, so later runs can reuse the first one's buffer;
  // opening and closing the iconv descriptor is timed in each run.
  seconds = BestSeconds([&] { return IconvToJis(utf8, &iconvOut); });
  Report("UTF-8 -> ISO-2022-JP (glibc iconv)", utf8.size(), iconvOut.size(), seconds);

  MTAi18nClose(session);
  return 0;
}
