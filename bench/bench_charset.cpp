// Character-set throughput: QMCS -> UTF-8 and QMCS -> ISO-2022-JP through the platform's
// translation, side by side with glibc iconv doing UTF-8 -> ISO-2022-JP on the same text.
// Prints figures (best of three runs); never fails.
//
//   bench_charset [MEGABYTES]     (default 10)
#include <iconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/charset/charset.h"

namespace {

// Mail-like mixed text: English, Japanese, Latin accents (not all in JIS), Greek and Cyrillic
// (in JIS X 0208), CR LF line ends.
std::string MixedText(std::size_t bytes) {
  const char* lines[] = {
      "Dear colleagues, the quarterly report is attached; please review it by Friday.\r\n",
      "会議の議事録を添付します。ご確認のほど、よろしくお願いいたします。\r\n",
      "Grüße aus Zürich, à bientôt à Genève, ¡hasta mañana!\r\n",
      "Σημείωση: το σύστημα θα είναι εκτός λειτουργίας. Примечание: система недоступна.\r\n",
      "カタカナ、ひらがな、漢字が混在するテキストの変換速度を測定します。\r\n",
      "Order #12345 shipped on 2024-03-01 via express; tracking: ZX-998-1204.\r\n",
  };
  std::string text;
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % std::size(lines)];
  return text;
}

double BestSeconds(const std::function<void()>& run) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

void Report(const char* what, std::size_t in_bytes, std::size_t out_bytes, double seconds,
            u32 losses) {
  std::printf("%-34s %8.1f MB/s   in %6.2f MB  out %6.2f MB  substitutes %u\n", what,
              in_bytes / 1e6 / seconds, in_bytes / 1e6, out_bytes / 1e6, losses);
}

// iconv with //TRANSLIT writes a replacement for what ISO-2022-JP cannot carry ('?' in the C
// locale) and counts it in its result, as the platform does, without stopping at each one.
std::size_t IconvToJis(const std::string& utf8, std::string* out, u32* substitutes) {
  iconv_t cd = iconv_open("ISO-2022-JP//TRANSLIT", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  out->assign(utf8.size() * 2 + 64, '\0');
  char* src = const_cast<char*>(utf8.data());
  std::size_t src_left = utf8.size();
  char* dst = out->data();
  std::size_t dst_left = out->size();
  const std::size_t irreversible = iconv(cd, &src, &src_left, &dst, &dst_left);
  const bool failed = irreversible == static_cast<std::size_t>(-1);
  *substitutes = failed ? 0 : static_cast<u32>(irreversible);
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  iconv_close(cd);
  out->resize(out->size() - dst_left);
  return out->size();
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 10;
  const std::string utf8 = MixedText(static_cast<std::size_t>(megabytes * 1e6));

  std::string qmcs, out;
  u32 losses = 0;
  double seconds = BestSeconds([&] {
    CSTranslateString(CS_UTF8, CS_QMCS, nullptr, utf8.data(), static_cast<u32>(utf8.size()),
                      &qmcs, &losses);
  });
  std::printf("mixed text: %.2f MB of UTF-8, %.2f MB of QMCS\n\n", utf8.size() / 1e6,
              qmcs.size() / 1e6);
  Report("UTF-8 -> QMCS (platform)", utf8.size(), qmcs.size(), seconds, losses);

  seconds = BestSeconds([&] {
    CSTranslateString(CS_QMCS, CS_UTF8, nullptr, qmcs.data(), static_cast<u32>(qmcs.size()),
                      &out, &losses);
  });
  Report("QMCS -> UTF-8 (platform)", qmcs.size(), out.size(), seconds, losses);
  if (out != utf8) std::printf("  warning: QMCS -> UTF-8 did not give the original text back\n");

  seconds = BestSeconds([&] {
    CSTranslateString(CS_QMCS, CS_ISO_2022_JP, nullptr, qmcs.data(),
                      static_cast<u32>(qmcs.size()), &out, &losses);
  });
  Report("QMCS -> ISO-2022-JP (platform)", qmcs.size(), out.size(), seconds, losses);

  seconds = BestSeconds([&] {
    CSTranslateString(CS_UTF8, CS_ISO_2022_JP, nullptr, utf8.data(),
                      static_cast<u32>(utf8.size()), &out, &losses);
  });
  Report("UTF-8 -> ISO-2022-JP (platform)", utf8.size(), out.size(), seconds, losses);

  std::string jis;
  u32 substitutes = 0;
  seconds = BestSeconds([&] { IconvToJis(utf8, &jis, &substitutes); });
  Report("UTF-8 -> ISO-2022-JP (glibc iconv)", utf8.size(), jis.size(), seconds, substitutes);
  if (jis != out) std::printf("  note: the bytes differ: //TRANSLIT spells some letters out\n");
  return 0;
}
