// The bounded-time driver of the inbound MIME fuzz targets: without libFuzzer
// (-DKESTREL_LIBFUZZER), main mutates seed files (or random bytes) and feeds each input to
// LLVMFuzzerTestOneInput until the time is up:
//   <target> [--seconds S] [--runs N] [--seed X] [SEED-FILE-OR-DIRECTORY...]
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Runs a fuzz target for a limited time from an ordinary executable. Main gathers the seed inputs,
// feeds each one unchanged to the target, then loops: it picks a seed or random bytes, has Mutate
// edit them and calls the target again. A target reports a broken check through Fail, which ends
// the process, so Main returns only if no check fired. A target defines LLVMFuzzerTestOneInput and
// uses ICHM_FUZZ_MAIN, which supplies main only when libFuzzer does not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzdriver {

// Aborts instead of returning an error, because libFuzzer recognises a failure by the crash and
// Main ignores the target's result.
inline void Fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// A path that cannot be opened gives an empty vector, which then serves as an empty seed.
inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void AddSeeds(const std::string& path, std::vector<std::vector<std::uint8_t>>* seeds) {
  // Whether opendir succeeds decides if the path is a directory; its entries are read as files,
  // without descending further, and dot names are skipped.
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') seeds->push_back(ReadAll(path + "/" + e->d_name));
    closedir(d);
  } else {
    seeds->push_back(ReadAll(path));
  }
}

// Tokens that steer a mutation into the parsers' interesting states.
inline const char* const kTokens[] = {"\r\n", "--", "\r\n--", "=", "==", "=\r\n", ";", "\"", "\\",
                                      "(", ")", ":", "begin 644 x\r\n", "end\r\n",
                                      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n",
                                      "Content-Transfer-Encoding: base64\r\n",
                                      "Content-Transfer-Encoding: quoted-printable\r\n",
                                      "(This file must be converted with BinHex 4.0)\r\n:",
                                      "MIME-Version: 1.0\r\n", "\x90", "\x01", "\x1f"};

inline void Mutate(std::mt19937& rng, std::vector<std::uint8_t>* input) {
  const int edits = 1 + static_cast<int>(rng() % 12);
  for (int e = 0; e < edits; ++e) {
    // Ranges from 0 to size inclusive so that inserts can also append; the cases that touch an
    // existing byte check at < size first.
    const std::size_t at = input->empty() ? 0 : rng() % (input->size() + 1);
    switch (rng() % 6) {
      case 0:
        if (at < input->size()) (*input)[at] = static_cast<std::uint8_t>(rng());
        break;
      case 1: input->resize(at); break;
      case 2: {
        const char* t = kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])];
        input->insert(input->begin() + static_cast<long>(at), t, t + std::strlen(t));
        break;
      }
      case 3:
        if (at < input->size()) input->erase(input->begin() + static_cast<long>(at),
                                              input->begin() + static_cast<long>(std::min(input->size(), at + rng() % 64)));
        break;
      case 4: {  // repeat a slice: long lines, deep nesting
        if (input->empty() || at >= input->size()) break;
        const std::size_t len = std::min<std::size_t>(input->size() - at, 1 + rng() % 256);
        // The copy is needed because a vector must not be given its own range to insert. With a
        // slice of 256 bytes and 39 repeats, one edit adds up to 9984 bytes.
        std::vector<std::uint8_t> slice(input->begin() + static_cast<long>(at), input->begin() + static_cast<long>(at + len));
        for (unsigned k = rng() % 40; k > 0; --k) input->insert(input->begin() + static_cast<long>(at), slice.begin(), slice.end());
        break;
      }
      default:
        input->insert(input->begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng()));
        break;
    }
  }
  // Keeps repeated slices from growing an input beyond 1 MiB.
  if (input->size() > (1u << 20)) input->resize(1u << 20);
}

inline int Main(const char* target, int argc, char** argv) {
  double seconds = 10;
  // A negative value sets no limit on runs, so time alone ends the loop.
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::vector<std::vector<std::uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atol(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    else AddSeeds(arg, &seeds);
  }
  std::printf("%s: seed %u, %zu seed inputs\n", target, seed, seeds.size());
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  // The seeds run before the clock starts and are not counted in n.
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0;
  // Time is checked only between inputs, so a target that hangs is not interrupted.
  while ((runs < 0 || n < runs) && std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> input;
    // About one input in eight starts from random bytes even when there are seeds.
    if (seeds.empty() || rng() % 8 == 0) {
      input.resize(rng() % 2048);
      for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    } else {
      input = seeds[rng() % seeds.size()];
    }
    Mutate(rng, &input);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++n;
  }
  std::printf("%s: %ld runs\n", target, n);
  return 0;
}

}  // namespace fuzzdriver

#ifndef KESTREL_LIBFUZZER
// Without libFuzzer the target needs a main of its own; otherwise libFuzzer brings one and the
// macro expands to nothing.
#define ICHM_FUZZ_MAIN(name) \
  int main(int argc, char** argv) { return fuzzdriver::Main(name, argc, argv); }
#else
#define ICHM_FUZZ_MAIN(name)
#endif
