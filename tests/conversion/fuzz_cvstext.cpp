// Fuzz target of the inbound text converters: plain text (fuzz_cvsplain) or enriched text
// (fuzz_cvsenriched, built with CVS_FUZZ_ENRICHED). LLVMFuzzerTestOneInput can be linked into
// libFuzzer (-DKESTREL_LIBFUZZER); without it, main converts generated texts for a bounded
// time: fuzz_cvsplain [--seconds S] [--runs N] [--seed X].
//
// Checked besides memory safety: every text converts (only a lack of memory may fail it), and
// what it produces is a record stream the rich-text reader takes whole. The first input bytes
// choose the settings (line mode, grouping rules, style-code mode) and the flags; one of their
// bits makes the text printable ASCII with CR LF line ends under the inbound converter's settings,
// and then plain text converts alike with and without the road for plain ASCII.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

#include "conversion/cvsinbound.h"
#include "conversion/cvsplainascii.h"

namespace {

#ifdef CVS_FUZZ_ENRICHED
constexpr u32 kFormat = gnkCVSPartEnriched;
constexpr const char* kName = "fuzz_cvsenriched";
#else
constexpr u32 kFormat = gnkCVSPartText;
constexpr const char* kName = "fuzz_cvsplain";
#endif

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", kName, what);
  std::abort();
}

struct Engine {
  CVSHANDLE session = CVSHANDLE_NONE;
  std::string work;
};

Engine& TheEngine() {
  static Engine engine;
  if (engine.session != CVSHANDLE_NONE) return engine;
  char pattern[] = "/tmp/cvsfuzz.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Fail("no scratch directory");
  engine.work = pattern;
  if (gnCVSStartup() != 0) Fail("the engine does not start (cvs201.res beside the program?)");
  if (gnCVSOpenSession(&engine.session) != 0) Fail("no session");
  if (gnCVSSetConfig(engine.session, gnkCVSSELWorkPath, static_cast<u32>(engine.work.size() + 1),
                     engine.work.c_str()) != 0) {
    Fail("no work path");
  }
  std::atexit([] {
    gnCVSCloseSession(TheEngine().session);
    gnCVSShutdown();
    std::error_code ignored;
    std::filesystem::remove_all(TheEngine().work, ignored);
  });
  return engine;
}

std::vector<u8> CheckResult(CVSHANDLE result) {
  void* content = nullptr;
  if (gnCVSObjectLock(result, &content) != 0) Fail("the result does not lock");
  const auto* d = static_cast<const CVSTextDescriptor*>(content);
  std::vector<u8> bytes;
  const auto* p = reinterpret_cast<const u8*>(d->data);
  if (d->kind == CVS_DATA_FILE) {
    std::FILE* f = std::fopen(reinterpret_cast<const char*>(p), "rb");
    if (f == nullptr) Fail("the result file is missing");
    u8 chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
  } else if (p != nullptr) {
    bytes.assign(p, p + d->length);
  }
  RTREADER reader;
  if (RTReaderInit(&reader, bytes.data(), static_cast<u32>(bytes.size()), 0) != RT_OK) {
    Fail("the result is no record stream");
  }
  for (bool end = false; !end;) {
    RTRECORD r{};
    if (RTReadRecord(&reader, &r, &end) != RT_OK) Fail("the result holds a refused record");
  }
  gnCVSObjectUnlock(result);
  if (gnCVSObjectFree(result) != 0) Fail("the result does not free");
  return bytes;
}

// Bytes outside printable ASCII, CR LF and TAB become letters; a CR or LF alone the pair.
std::string PrintableAscii(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
    } else {
      out += (c >= 0x20 && c < 0x7F) || c == '\t' ? static_cast<char>(c) : static_cast<char>('a' + c % 26);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1 << 18)) return 0;
  Engine& engine = TheEngine();
  const bool plain_ascii = kFormat == gnkCVSPartText && (data[3] & 0x20) != 0;
  const u32 line_mode = plain_ascii ? 0 : data[0] % 3;
  const u32 grouping = plain_ascii ? 0 : data[1] % 4;
  const u32 style_codes = plain_ascii ? 0 : data[2] % 4;
  gnCVSSetConfig(engine.session, gnkCVSSELInbound32, 4, &line_mode);
  gnCVSSetConfig(engine.session, gnkCVSSELInbound33, 4, &grouping);
  gnCVSSetConfig(engine.session, gnkCVSSELStyleCodes, 4, &style_codes);
  u32 flags = (data[3] & 1) ? gnkCVSConvNoPartHeader : 0;
  if (data[3] & 2) flags |= gnkCVSConvToFile;
  if (data[3] & 4) flags |= gnkCVSConvRelativeIndent;
  if (data[3] & 8) flags |= gnkCVSConvMaySpill;
  const char* description = "fuzzed body";
  CVSStyleRecord style{};
  style.partType = kFormat;
  style.valueB = (data[3] & 0x10) ? 256 : 31;
  style.valueC = gnkCVSStyleOpeningParagraph;
  style.text[0] = reinterpret_cast<std::uintptr_t>(description);
  const std::string ascii = plain_ascii ? PrintableAscii(data + 4, size - 4) : std::string();
  const CVSTextDescriptor input =
      plain_ascii ? CVSTextDescriptor{CVS_DATA_MEMORY, static_cast<u32>(ascii.size()),
                                      reinterpret_cast<std::uintptr_t>(ascii.data())}
                  : CVSTextDescriptor{CVS_DATA_MEMORY, static_cast<u32>(size - 4),
                                      reinterpret_cast<std::uintptr_t>(data + 4)};
  CVSHANDLE result = CVSHANDLE_NONE;
  const u32 code = gnCVSConvertTextToRichText(engine.session, &input, nullptr, &style, flags,
                                              &result);
  if (code == 0) {
    const std::vector<u8> bytes = CheckResult(result);
    if (kFormat == gnkCVSPartText) {
      cvsSetAsciiTextRoad(false);
      CVSHANDLE general = CVSHANDLE_NONE;
      const u32 general_code = gnCVSConvertTextToRichText(engine.session, &input, nullptr, &style,
                                                          flags, &general);
      cvsSetAsciiTextRoad(true);
      if (general_code != 0) Fail("the general road does not convert what the ASCII road did");
      if (CheckResult(general) != bytes) Fail("the roads give different records");
    }
  } else if (code != gnkCVSErrInsufficientMemory) {
    // Any text converts: an open tag, a closing "<<", a long line or many runs are no failure
    // (a failed body would lose the message's text).
    std::fprintf(stderr, "%s: code %u\n", kName, code);
    Fail("a text that does not convert");
  }
  return 0;
}

#ifndef KESTREL_LIBFUZZER
namespace {

// Pieces the converters treat specially, mixed with random bytes.
const char* const kPieces[] = {
    "a", "word ", "Word. ", "\r\n", "\r\n\r\n", "\r", "\n", "   ", "\t", "-------", "<bold>",
    "</bold>", "<italic>", "</italic>", "<center>", "</center>", "<flushright>", "<excerpt>",
    "</excerpt>", "<indent>", "</indent>", "<param>", "</param>", "<color>", "</color>",
    "<smaller>", "<bigger>", "</bigger>", "<fixed>", "<<", "</lt>", "<", ">", "</", "<x-y>",
    "<unknown", "^C7C", "^c12", "^B70", "^^", "^", "red", "\xE9", "\x10\x88\x9F",
};

std::vector<std::uint8_t> Generate(std::mt19937& rng) {
  std::vector<std::uint8_t> input(4);
  for (auto& b : input) b = static_cast<std::uint8_t>(rng());
  const u32 pieces = rng() % 8 == 0 ? 4000 + rng() % 8000 : rng() % 200;
  for (u32 i = 0; i < pieces; ++i) {
    if (rng() % 10 == 0) {
      input.push_back(static_cast<std::uint8_t>(rng()));
      continue;
    }
    const char* piece = kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    const std::size_t n = std::strlen(piece);
    const u32 repeat = rng() % 16 == 0 ? 1 + rng() % 600 : 1;
    for (u32 r = 0; r < repeat; ++r) input.insert(input.end(), piece, piece + n);
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atol(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
  }
  std::printf("%s: seed %u\n", kName, seed);
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0;
  while ((runs < 0 || n < runs) && std::chrono::steady_clock::now() < end) {
    const std::vector<std::uint8_t> input = Generate(rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++n;
  }
  std::printf("%s: %ld runs\n", kName, n);
  return 0;
}
#endif
