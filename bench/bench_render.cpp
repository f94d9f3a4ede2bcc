// The renderer's rate: a corpus of generated rich-text bodies (plain paragraphs, tables, mixed
// scripts) rendered with the outbound settings by gnCVSRenderRichTextBody, in MB of rich text
// a second, beside ICU's line breaking alone over the same texts (already in UTF-16), which is
// the lower bound the layout is measured against. Prints both and their ratio; the target is
// a renderer within 3x of the line-break pass.
//
//   bench_render [--seconds S] [--bodies N] [--render-only]
#include <unicode/ubrk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "conversion/gncvs.h"
#include "platform/charset/charset.h"
#include "platform/richtext/richtext.h"

namespace {

const char* const kLatin[] = {"the",      "quick",      "message", "transfer", "agent",
                              "delivers", "mail,",      "headers", "and",      "bodies;",
                              "every",    "line",       "wraps",   "at",       "seventy-five",
                              "columns.", "Conversion", "engine"};
// Chinese, Japanese and Thai put no spaces between words, so break positions there cannot be found
// from blanks alone; ICU uses a dictionary for Thai.
const char* const kOther[] = {"日本語の文章", "中文邮件", "ภาษาไทย",         "Ελληνικά",
                              "русский",      "한국어",   "漢字かな交じり文"};

// The literals above are UTF-8, while the rich-text writer is given CS_QMCS bytes, so each
// generated sentence passes through here first.
std::string Qmcs(const std::string& utf8) {
  std::string out;
  CSTranslateString(CS_UTF8, CS_QMCS, nullptr, utf8.data(), static_cast<u32>(utf8.size()), &out,
                    nullptr);
  return out;
}

// In mixed text about one word in four comes from kOther. Without it the test short-circuits and
// draws no random number, so changing the flag for one sentence also shifts all that is generated
// after it.
std::string Sentence(std::mt19937& rng, int words, bool mixed) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (!s.empty()) s += ' ';
    if (mixed && rng() % 4 == 0) {
      s += kOther[rng() % (sizeof kOther / sizeof kOther[0])];
    } else {
      s += kLatin[rng() % (sizeof kLatin / sizeof kLatin[0])];
    }
  }
  return s;
}

// Writes a 3 by 3 table of six-word Latin cells and adds each cell's text to texts, so the
// line-break pass covers table text too.
void Table(RTWRITER* w, std::mt19937& rng, std::vector<std::string>* texts) {
  RTTABLE table;
  table.left = 1440;
  RTWriteTableBegin(w, table);
  for (u8 row = 0; row < 3; ++row) {
    for (u8 col = 0; col < 3; ++col) {
      RTCELL cell;
      cell.row = row;
      cell.column = col;
      // Neighbouring cells share an edge: column 0 runs from 1440 to 4320, column 1 from 4320 to
      // 7200, column 2 from 7200 to 10080.
      cell.left = static_cast<u16>(1440 + col * 2880);
      cell.right = static_cast<u16>(4320 + col * 2880);
      cell.borders = 0xFF;
      RTWriteCell(w, cell);
      RTWriteParagraph(w);
      const std::string text = Qmcs(Sentence(rng, 6, false));
      RTWriteText(w, RT_FONT_PLAIN, text.data(), static_cast<u32>(text.size()));
      texts->push_back(text);
    }
  }
  RTWriteRecord(w, RT_TABLE_END, nullptr, 0);
}

// One body of about 20 KB, and the run texts in it.
std::vector<u8> Body(std::mt19937& rng, std::vector<std::string>* texts) {
  RTWRITER w;
  for (int p = 0; p < 40; ++p) {
    RTWriteParagraph(&w);
    // Paragraphs 9, 19, 29 and 39 hold tables, which leaves 36 runs of plain text. With 9 cells a
    // table, a body adds 72 entries to texts.
    if (p % 10 == 9) {
      Table(&w, rng, texts);
      continue;
    }
    // Runs have 40 to 79 words, and every third paragraph that is not a table is mixed: 2, 5, 8,
    // 11 and so on.
    const std::string text = Qmcs(Sentence(rng, 40 + static_cast<int>(rng() % 40), p % 3 == 2));
    RTWriteText(&w, RT_FONT_PLAIN, text.data(), static_cast<u32>(text.size()));
    texts->push_back(text);
  }
  return w.bytes;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int bodies = 50;
  bool render_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--render-only") render_only = true;
    // An option given last without its value is ignored and the default stays.
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (arg == "--bodies" && i + 1 < argc) bodies = std::atoi(argv[++i]);
  }
  // The fixed seed gives the same corpus on every run with the same --bodies, so figures can be
  // compared. One generator serves all bodies, so they differ from each other.
  std::mt19937 rng(7);
  std::vector<std::vector<u8>> corpus;
  std::vector<std::u16string> units;
  size_t bytes = 0;
  for (int b = 0; b < bodies; ++b) {
    std::vector<std::string> texts;
    corpus.push_back(Body(rng, &texts));
    // Counts the encoded rich text, records included, not just the characters. Both rates divide
    // this same total.
    bytes += corpus.back().size();
    for (const std::string& t : texts) {
      std::string utf16;
      CSTranslateString(CS_QMCS, CS_UNICODE, nullptr, t.data(), static_cast<u32>(t.size()), &utf16,
                        nullptr);
      // The translation returns bytes and ICU counts 16-bit units, hence the halving: 10 bytes
      // make 5 units.
      units.emplace_back(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size() / 2);
    }
  }
  char work[] = "/tmp/benchrender.XXXXXX";
  if (::mkdtemp(work) == nullptr || gnCVSStartup() != 0) {
    std::fprintf(stderr, "bench_render: the engine does not start (cvs201.res beside it?)\n");
    return 1;
  }
  CVSHANDLE session = CVSHANDLE_NONE;
  gnCVSOpenSession(&session);
  const u16 app_set = 256;
  const u16 margins[6] = {0, 0, 75, 75, 1440, 1440};
  gnCVSSetConfig(session, gnkCVSSELCharSetApp, sizeof app_set, &app_set);
  gnCVSSetConfig(session, gnkCVSSELPghDefMargins, sizeof margins, margins);
  // The length includes the terminating null.
  gnCVSSetConfig(session, gnkCVSSELWorkPath, static_cast<u32>(std::strlen(work) + 1), work);

  // The renderer and ICU's line breaking alone over the same texts, in turns so that both
  // see the same load; each rate from the fastest pass over the corpus.
  UErrorCode error = U_ZERO_ERROR;
  // Opened once without text and pointed at each text later, so the cost of opening it stays out
  // of the timed passes.
  UBreakIterator* breaker = ubrk_open(UBRK_LINE, "", nullptr, 0, &error);
  // Larger than any real pass takes, so the first pass always replaces it.
  double best_render = 1e9, best_break = 1e9;
  long boundaries = 0;
  int passes = 0;
  const auto start = std::chrono::steady_clock::now();
  // At least three passes run whatever --seconds says. The time is checked only between passes, so
  // the last one may run past it.
  while (passes < 3 || (Seconds(start) < seconds && !render_only) ||
         (render_only && Seconds(start) < seconds)) {
    auto pass = std::chrono::steady_clock::now();
    for (const std::vector<u8>& body : corpus) {
      // The descriptor carries the address of the body's bytes, so corpus must not be changed
      // while a render uses it.
      const CVSTextDescriptor in{CVS_DATA_MEMORY, static_cast<u32>(body.size()),
                                 reinterpret_cast<std::uintptr_t>(body.data())};
      CVSHANDLE list = CVSHANDLE_NONE;
      if (gnCVSRenderRichTextBody(session, &in, 256, 0, &list) != 0) {
        std::fprintf(stderr, "bench_render: a body failed to render\n");
        return 1;
      }
      // Freeing the result is inside the timed pass and counts towards the renderer's time.
      gnCVSObjectFree(list);
    }
    best_render = std::min(best_render, Seconds(pass));
    ++passes;
    // best_break keeps its starting value in this mode; main returns before using it.
    if (render_only) continue;
    pass = std::chrono::steady_clock::now();
    // Reset for each pass, so the printed count is for one trip over the corpus.
    boundaries = 0;
    for (const std::u16string& text : units) {
      error = U_ZERO_ERROR;
      ubrk_setText(breaker, reinterpret_cast<const UChar*>(text.data()),
                   static_cast<int32_t>(text.size()), &error);
      // ubrk_first returns the start of the text, which is counted too: "the quick" gives 0, 4 and
      // 9, three boundaries.
      for (int32_t b = ubrk_first(breaker); b != UBRK_DONE; b = ubrk_next(breaker))
        ++boundaries;
    }
    best_break = std::min(best_break, Seconds(pass));
  }
  ubrk_close(breaker);
  // 1,000,000 bytes in a best pass of 0.05 s print as 20 MB/s.
  const double render_rate = bytes / best_render / 1e6;
  if (render_only) {
    std::printf("renderer: %.2f MB/s\n", render_rate);
    return 0;
  }
  const double break_rate = bytes / best_break / 1e6;

  std::printf("corpus: %d bodies, %.1f KB of rich text\n", bodies, bytes / 1e3);
  std::printf("renderer:          %8.2f MB/s\n", render_rate);
  std::printf("ICU line breaking: %8.2f MB/s (%ld boundaries)\n", break_rate, boundaries);
  // With the same byte total in both rates, their quotient is the ratio of the times: 60 MB/s for
  // line breaking against 20 MB/s for the renderer means 3x.
  std::printf("ratio: the renderer takes %.2fx the time of the line-break pass (target: 3x)\n",
              break_rate / render_rate);
  gnCVSCloseSession(session);
  gnCVSShutdown();
  std::error_code fs_error;
  // The error_code overload reports a failed removal there instead of throwing, so cleanup cannot
  // change the exit status.
  std::filesystem::remove_all(work, fs_error);
  return 0;
}
