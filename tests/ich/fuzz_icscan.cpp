// Fuzz target of the address-list scanner: random and mutated address lists through the split,
// the route-address form and the comparison, under ASan and UBSan.
//   fuzz_icscan --seconds N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mta/ich/ich_scan.h"

namespace {

// The last three end in a lone backslash, so an escape has no character after it.
const char* const kSeeds[] = {
    "a@b.example, c@d.example", "Ann Lee <ann@EXAMPLE.Org>", "a@b@c@d",
    "<@r1,@r2:u@h>", "u@h (outer (inner) comment)", "a@b,,c@d", "team: x@y, z@w;",
    "\"quoted \\\" name\"@q", "[1.2.3.4]", "<<include", ":inc: x@y", "j\xc3\xbcrgen@x",
    "a\\", "(\\", "\"\\"};

// The strlen reads each entry's text up to its terminator, so ASan can catch an overrun. The pool
// is reset last, after the list has been walked.
void Exercise(ICPOOL* pool, const std::string& text) {
  for (ADRLIST* e = ICSplitAddrList(pool, text.c_str()); e != nullptr; e = e->next) {
    char route[256];
    ICStripAddress(e, route, sizeof route, true);
    (void)std::strlen(e->text);
  }
  ICSameAddress(pool, text.c_str(), "a@b");
  full_parse(pool, text.c_str());
  ICPoolReset(pool);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  // A trailing --seconds without a value is ignored; a value that is no number gives 0, and no
  // input runs.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  ICPOOL pool;
  if (!ICPoolStart(&pool, POOL_SCRATCH)) return 1;
  // The fixed seed repeats the same sequence of inputs; the time limit only decides how far it
  // gets.
  std::mt19937 rng(20261228);
  const char alphabet[] = "ab@.,:;<>()\\\"[] \t\x7f\x80\xff%_";
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string text = kSeeds[rng() % (sizeof kSeeds / sizeof kSeeds[0])];
    const int edits = static_cast<int>(rng() % 8);
    for (int k = 0; k < edits; ++k) {
      // One past the end is allowed: a text of 4 bytes gives 0 to 4, where 4 appends on insert and
      // changes nothing otherwise.
      const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
      // The - 1 leaves out the literal's closing NUL, which would cut the text short at c_str().
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text[at] = c; break;
        default: if (at < text.size()) text.erase(at, 1); break;
      }
    }
    if (rng() % 50 == 0) text.append(600, 'x');  // a token past the lexer's buffer
    Exercise(&pool, text);
    ++runs;
  }
  ICPoolDestroy(&pool);
  std::printf("fuzz_icscan: %lu inputs, no fault\n", runs);
  return 0;
}
