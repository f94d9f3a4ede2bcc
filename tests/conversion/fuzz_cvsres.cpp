// Fuzz target of the engine's resource loader. LLVMFuzzerTestOneInput can be linked into
// libFuzzer (-DKESTREL_LIBFUZZER); without it, main runs mutated resource files for a bounded
// time: fuzz_cvsres [--seconds S] [--runs N] [--seed X] [SEED.res].
//
// Checked besides memory safety: a load gives one of the loader's codes, a refused file
// leaves nothing loaded, and every string of a loaded file is terminated where its length says.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "conversion/cvsres.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_cvsres: %s\n", what);
  std::abort();
}

void Check(u32 code) {
  if (code != 0 && code != gnkCVSErrFileReadFailure && code != gnkCVSErrInvalidData &&
      code != gnkCVSErrInsufficientMemory) {
    Fail("undocumented code");
  }
  if ((code == 0) != cvsResIsLoaded()) Fail("loaded state does not match the code");
  if (code != 0) return;
  for (u32 id = 0; id < CVS_RES_STRINGS; ++id) {
    const char16_t* text = nullptr;
    u32 units = 0;
    if (cvsResGetString(id, &text, &units) == 0 && text[units] != 0) Fail("unterminated string");
  }
  for (u32 id = CVS_RES_DATA_FIRST; id <= CVS_RES_DATA_LAST; ++id) {
    const u8* data = nullptr;
    u32 size = 0;
    if (cvsResGetData(id, &data, &size) == 0 && size > 0) {
      volatile u8 last = data[size - 1];  // inside the image, or ASan says so
      (void)last;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool initialized = (cMemInit(), true);
  (void)initialized;
  if (size > 1 << 20) return 0;
  Check(cvsResLoadImage(data, static_cast<u32>(size)));
  cvsResUnload();
  return 0;
}

#ifndef KESTREL_LIBFUZZER
int main(int argc, char** argv) {
  double seconds = 10;
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::string seed_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atol(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    else seed_file = arg;
  }
  std::vector<std::uint8_t> base;
  if (!seed_file.empty()) {
    std::ifstream in(seed_file, std::ios::binary);
    base.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::printf("fuzz_cvsres: seed %u, %zu seed bytes\n", seed, base.size());
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0;
  while ((runs < 0 || n < runs) && std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> input = base;
    const int mode = static_cast<int>(rng() % 4);
    if (input.empty() || mode == 0) {
      input.resize(rng() % 512);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    } else {
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const std::size_t at = rng() % input.size();
        switch (rng() % 4) {
          case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: input.resize(at); break;
          case 2: input[at] = static_cast<std::uint8_t>(0xFF); break;
          default: input.insert(input.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng())); break;
        }
      }
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++n;
  }
  std::printf("fuzz_cvsres: %ld runs\n", n);
  return 0;
}
#endif
