// Fuzz target of the address parser. LLVMFuzzerTestOneInput can be linked into libFuzzer
// (-fsanitize=fuzzer -DKESTREL_LIBFUZZER); without it, main runs random and mutated
// addresses for a bounded time: fuzz_asparse [--seconds S] [--runs N] [--seed X].
//
// Checked besides memory safety: the status is one the parser documents, no text outgrows
// its buffer, a failure leaves the out buffer empty, and with the default hooks the rebuilt
// address parses again to the same results and the same text; a bare address that skips the
// grammar gets what the grammar gives.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "address/asparse.h"
#include "address/asparse_internal.h"
#include "platform/common/status.h"

namespace {

long g_parsed = 0;  // inputs that parsed, so a run shows it reached the semantic actions

std::uint8_t g_control = 0;  // of the input being run, for the report

void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_asparse: %s for control byte %02X and the address text:", what,
               g_control);
  for (unsigned char c : text) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Grows every converted text to the largest size the hook is offered.
int Grow(MTAI18NSESSION*, const char* text, char* out, std::size_t outsize) {
  std::size_t i = 0;
  while (i + 1 < outsize) {
    out[i] = text[0] == '\0' ? 'g' : text[i % std::strlen(text)];
    ++i;
  }
  out[i] = '\0';
  return 0;
}

std::size_t Qmcs(const char* text, std::size_t available) {
  const unsigned char b = static_cast<unsigned char>(text[0]);
  if (b >= 0x10 && b <= 0x1F) return 3;
  if (b >= 0x01 && b <= 0x0F && b != 0x09 && b != 0x0A && b != 0x0D) return 2;
  return available > 0 ? 1 : 0;
}

bool Documented(QSTATUS s) {
  return s == AS_PARSE_OK || s == AS_PARSE_SYNTAX_ERROR || s == ERR_AS_TOO_MANY_ITEMS ||
         s == ERR_AS_TEXT_TOO_LONG || s == ERR_AS_OUT_TOO_SMALL || s == ERR_AS_LINE_BREAK;
}

void CheckResults(const std::string& text) {
  const ASPARSERESULT& r = ASParseResult();
  for (const char* t : {r.localPart, r.domain, r.phrase})
    if (::strnlen(t, AS_PARSE_TEXT_SIZE) >= AS_PARSE_TEXT_SIZE) Fail("unterminated result", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses mode, hooks and out buffer size; the rest is the address text.
  const std::uint8_t control = data[0];
  g_control = control;
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         ::strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  const i32 mode = (control & 1) != 0 ? AS_MODE_OUTBOUND : 0;
  const bool grow = (control & 2) != 0;
  const bool qmcs = (control & 4) != 0;
  static const std::size_t kSizes[] = {1, 2, 16, 64, 1025, 2048, 8192, 0};
  const std::size_t outsize = kSizes[(control >> 3) & 7];
  ASResetParseHooks();
  if (grow) {
    ASSetEncodeTextHook(Grow);
    ASSetDecodeTextHook(Grow);
  }
  if (qmcs) ASSetNextCharHook(Qmcs);

  // Exactly outsize bytes on the heap, so that the sanitizer sees any write past the end.
  std::vector<char> out(outsize == 0 ? 1 : outsize, '#');
  char* buffer = outsize == 0 ? nullptr : out.data();
  const QSTATUS status = ParseRFC822Address(nullptr, mode, text.c_str(), buffer, outsize);
  if (!Documented(status)) Fail("undocumented status", text);
  if (status == AS_PARSE_OK) ++g_parsed;
  CheckResults(text);
  {
    // A bare address that skipped the grammar has the grammar's results, text and status.
    const ASPARSERESULT fast = ASParseResult();
    const std::string fast_text = buffer == nullptr ? std::string() : std::string(buffer);
    std::vector<char> general_out(out.size(), '#');
    char* general = outsize == 0 ? nullptr : general_out.data();
    if (ASParseGeneral(nullptr, mode, text.c_str(), general, outsize) != status)
      Fail("the bare road's status differs", text);
    const ASPARSERESULT& r = ASParseResult();
    if (std::strcmp(r.localPart, fast.localPart) != 0 || std::strcmp(r.domain, fast.domain) != 0 ||
        std::strcmp(r.phrase, fast.phrase) != 0 ||
        (general != nullptr && fast_text != general))
      Fail("the bare road's results differ", text);
  }
  if (buffer == nullptr) {
    ASResetParseHooks();
    return 0;
  }
  if (::strnlen(buffer, outsize) >= outsize) Fail("unterminated out buffer", text);
  if (status != AS_PARSE_OK && buffer[0] != '\0') Fail("failure left text in out", text);

  // A rebuilt address is stable: parsing it again gives the same results and text.
  const std::string rebuilt(buffer);
  if (status == AS_PARSE_OK && !grow && !qmcs && rebuilt.size() <= AS_PARSE_INPUT_MAX) {
    const std::string local = ASParseResult().localPart;
    const std::string domain = ASParseResult().domain;
    if (local.empty() || domain.empty()) Fail("empty local part or domain", text);
    std::vector<char> again(rebuilt.size() + 1);
    if (ParseRFC822Address(nullptr, mode, rebuilt.c_str(), again.data(), again.size()) != 0)
      Fail("rebuilt address does not parse", text);
    if (local != ASParseResult().localPart || domain != ASParseResult().domain ||
        rebuilt != again.data())
      Fail("rebuilt address parses differently", text);
  }
  ASResetParseHooks();
  return 0;
}

#ifndef KESTREL_LIBFUZZER

namespace {

const char* const kSeeds[] = {
    "a@b", "a.b@c", "\"a b\"@b", "a@[1.2.3.4]", "a@b.[l]", "Joe Q <a@b>", "<@r1@r2:a@b>",
    "a@b (home)", "a(x)@b", "(c1) Joe (c2) <a(c3)@b (c4)> (c5)", "\"a/b\"@c", "A/B <c@d>",
    "a\\@b@c", "\"a\\\"b\"@c", "a@b@c", "<a@b>@c", "Joe <@r(x)1:a@b>", "a((b)c)@d",
    "\"J/Q,x\" <a@b>", "\x10\x82\xA0 <a@b>", "\"\x10\x82\\\"@b", "a@b (x\r\ny)",
};

const char* const kFragments[] = {"@", "<", ">", ":", ".",  "(", ")", "\"", "\\", "[",  "]",
                                  " ", ",", "\r", "\n", "\t", "\x10", "/", "=",  "()", "(x)", "a"};

std::string Mutate(std::mt19937& rng, std::string s) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int steps = 1 + static_cast<int>(pick(8));
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(6)) {
      case 0: s.insert(at, kFragments[pick(std::size(kFragments))]); break;
      case 1: if (at < s.size()) s[at] = static_cast<char>(1 + pick(255)); break;
      case 2: if (at < s.size()) s.erase(at, 1 + pick(4)); break;
      case 3: s.insert(at, s.substr(at < s.size() ? pick(s.size()) : 0, pick(64))); break;
      case 4: s.insert(at, kSeeds[pick(std::size(kSeeds))]); break;
      default: {
        const char c = kFragments[pick(std::size(kFragments))][0];
        s.insert(at, std::string(pick(400), c));
        break;
      }
    }
  }
  if (s.size() > 1300) s.resize(1300);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--seed") == 0)
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  std::printf("fuzz_asparse: seed %u\n", seed);
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long done = 0;
  std::string input;
  while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
    for (int k = 0; k < 64 && (runs < 0 || done < runs); ++k, ++done) {
      const unsigned control = rng() & 0xFF;
      std::string text;
      if (rng() % 8 == 0) {
        text.resize(rng() % 1200);
        for (char& c : text) c = static_cast<char>(1 + rng() % 255);
      } else {
        text = Mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
      }
      input.assign(1, static_cast<char>(control));
      input += text;
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
  }
  std::printf("fuzz_asparse: %ld inputs, %ld parsed, no fault\n", done, g_parsed);
  return 0;
}

#endif
