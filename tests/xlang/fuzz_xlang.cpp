// Fuzz target of the language plug-ins: random and mutated bytes through every slot that meets
// outside text (inbound bodies and raw header runs, converter pieces) and through the outbound
// scanners and header lengths. The six plug-ins are linked in whole (no library loading), with
// services of their own here. LLVMFuzzerTestOneInput can be linked into libFuzzer
// (-DKESTREL_LIBFUZZER); without it, main runs for a bounded time:
// fuzz_xlang [--seconds S] [--runs N] [--seed X].
//
// Checked besides memory safety (every input is an exact-size heap copy, unterminated where
// the slot takes a length): slots answer documented codes, fragments and cursors stay inside
// their text and move on, converter output fits and is terminated.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mta/i18n/mtai18n.h"

// A separate suffix for each plug-in lets all six be linked into one program without their init
// symbols clashing.
extern "C" int MTAi18nInit_jp(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);
extern "C" int MTAi18nInit_lt(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);
extern "C" int MTAi18nInit_cn(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);
extern "C" int MTAi18nInit_tw(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);
extern "C" int MTAi18nInit_th(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);
extern "C" int MTAi18nInit_un(MTAI18NSESSION*, i32, MTAI18NLANGDESC*, MTAI18NSERVICES*,
                              const char*);

// A memory pipe of this target's own: the plug-ins only hand it back to the services.
struct MTAI18NPIPE {
  // Borrowed from the descriptor given to DpOpen, so the text must outlive the pipe; DpClose frees
  // only the pipe.
  const char* data;
  i32 length;
  // Next byte to read; DpRead keeps it between 0 and length.
  i32 pos;
};

namespace {

// Aborting, rather than returning an error, makes a broken rule end the run like a crash, so the
// fuzzer keeps the input and main leaves its seed on the screen.
void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_xlang: %s\n", what);
  std::abort();
}

// Folds only ASCII A-Z, so the locale has no influence and bytes above 0x7F compare as they are. A
// shorter string ends the loop at its terminator, because 0 differs from the other side's
// character.
int StrCmpi(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : *a;
    const int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : *b;
    if (x != y || x == 0) return x - y;
  }
}
// No variable is ever found, so the plug-ins run without aliases or settings from outside and an
// input behaves the same on every machine.
int GetEnv(const char*, char** value) {
  *value = nullptr;
  return MTAi18nE_InvVarName;
}
int DpOpen(MTAI18NDATADESC* desc, MTAI18NPIPE** pipe) {
  if (desc == nullptr || desc->kind != MTAI18N_DATA_MEMORY) return MTAi18nE_FileOpen;
  *pipe = new MTAI18NPIPE{static_cast<const char*>(desc->data), static_cast<i32>(desc->length), 0};
  return MTAi18nE_Success;
}
int DpClose(MTAI18NPIPE* pipe) {
  delete pipe;
  return MTAi18nE_Success;
}
// Hands out at most size - 1 bytes a call and adds no terminator. With size 16 and 40 bytes of
// data the calls return 15, 15, 10 and then 0 for the end.
i32 DpRead(char* buffer, i32 size, MTAI18NPIPE* p) {
  const i32 n = std::min(size - 1, p->length - p->pos);
  if (n <= 0) return 0;
  std::memcpy(buffer, p->data + p->pos, static_cast<std::size_t>(n));
  p->pos += n;
  return n;
}
// Answers Big5, EUC-TW, US-ASCII, an unknown id or a failure, by the first byte.
int Detect(const char* text, i32 length, i32, const char*, i32* id) {
  // Must come before text[0] is read: an empty text has no first byte.
  if (length <= 0) return MTAi18nE_Undetermined;
  static const i32 kAnswers[] = {26, 3302, 31, 4711};
  // The remainder by 5 chooses the answer: 0 to 3 index the table, 4 is the failure. For example
  // 0x88 is 136, remainder 1, which answers 3302. Depending only on the text keeps a run
  // repeatable.
  const auto b = static_cast<unsigned char>(text[0]);
  if (b % 5 == 4) return MTAi18nE_Undetermined;
  *id = kAnswers[b % 5 % 4];
  (void)text[length - 1];
  return MTAi18nE_Success;
}

// Slots not set here stay null, so a plug-in that starts calling another service needs it added
// here first.
MTAI18NSERVICES Services() {
  MTAI18NSERVICES s{};
  s.strCmpi = StrCmpi;
  s.getEnv = GetEnv;
  s.dpOpen = DpOpen;
  s.dpClose = DpClose;
  s.dpRead = DpRead;
  s.detectPlatformCS = Detect;
  return s;
}

// The first input byte indexes this table, so reordering it sends saved inputs to other plug-ins,
// and a changed length must be matched by the % 6 in LLVMFuzzerTestOneInput.
const MTAI18NINITFN kInits[] = {MTAi18nInit_jp, MTAi18nInit_lt, MTAi18nInit_cn,
                                MTAi18nInit_tw, MTAi18nInit_th, MTAi18nInit_un};

// MTAi18nE_InvVarName, the answer of GetEnv, is not accepted: a plug-in has to handle it and not
// pass it on as its own result.
void CheckCode(int rc) {
  switch (rc) {
    case MTAi18nE_Success:
    case MTAi18nE_FileOpen:
    case MTAi18nE_Internal:
    case MTAi18nE_UnderConstruction:
    case MTAi18nE_UnsupportedCharset:
    case MTAi18nE_Undetermined:
    case MTAi18nE_InvArgument:
    case MTAi18nE_BufferTooSmall:
    case MTAi18nE_NoMemory: return;
    default: Fail("undocumented code");
  }
}

// Walks NUL-terminated text with a header scanner the way the library does.
void Scan(MTAI18NLANGDESC& d, int (*scan)(void*, const char**, MTAI18NFRAGMENT*),
          const std::string& text) {
  // The scanners get no length, so this copy needs a terminator. Text after an embedded NUL is not
  // scanned, since the end is found with strlen.
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = 0;
  const char* end = copy.get() + std::strlen(copy.get());
  const char* cursor = copy.get();
  while (cursor < end) {
    const char* before = cursor;
    MTAI18NFRAGMENT f{};
    const int rc = scan(d.context, &cursor, &f);
    CheckCode(rc);
    if (rc != MTAi18nE_Success) {
      // A refusal must leave the cursor alone; the loop then steps over one byte itself, so it
      // ends even when every position is refused.
      if (cursor != before) Fail("a refused run moved the cursor");
      ++cursor;
      continue;
    }
    if (cursor <= before || cursor > end) Fail("cursor out of the text or not moved");
    if (f.length < 0 || f.length > end - before) Fail("run length out of the text");
    // Starts at -1 so that a call which leaves the count unset still passes the range check below.
    i32 count = -1;
    const auto* b = reinterpret_cast<const unsigned char*>(before);
    // The first byte of the run varies two of the arguments, so different texts reach different
    // cases without using more control bytes.
    CheckCode(d.encodedLength(d.context, 0, &f.charset, b[0] % 80, 75, before, &count, b[0] & 1));
    if (count < -1 || count > end - before) Fail("header length beyond the text");
  }
}

void Body(MTAI18NLANGDESC& d, const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.data(), text.size());
  MTAI18NDATADESC desc{};
  desc.kind = MTAI18N_DATA_MEMORY;
  desc.length = static_cast<u32>(text.size());
  desc.data = copy.get();
  MTAI18NCHARSET cs{};
  CheckCode(d.detectBodyCharset(d.context, &desc, &cs));
  // Outbound division, on an unterminated copy.
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  desc.data = exact.get();
  // Each accepted fragment must start exactly at pos and have a positive length, so the pieces
  // follow one another without overlap and the loop always advances. A refused position costs one
  // byte.
  for (i32 pos = 0; pos < static_cast<i32>(text.size());) {
    MTAI18NFRAGMENT f{};
    const int rc = d.detectTextCharset(d.context, &desc, pos, &f);
    CheckCode(rc);
    if (rc != MTAi18nE_Success) {
      ++pos;
      continue;
    }
    if (f.offset != pos || f.length <= 0 || f.length > static_cast<i32>(text.size()) - pos)
      Fail("fragment out of the text");
    pos += f.length;
  }
}

// These converters are called with a null context, unlike those in Extra, so they must work
// without the language's state.
void Convert(MTAI18NCONVERTER cvt, const std::string& text, i32 out_size) {
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(out_size)]);
  i32 n = -1;
  const int rc = cvt(nullptr, exact.get(), static_cast<i32>(text.size()), out.get(), out_size, &n);
  CheckCode(rc);
  // Success must leave one byte spare beyond the terminator: with out_size 5, n may be at most 3.
  // With out_size 1 no n passes, so the converter has to refuse even an empty text.
  if (rc == MTAi18nE_Success && (n < 0 || n >= out_size - 1 || out[n] != 0))
    Fail("converter output does not fit");
}

void Extra(MTAI18NLANGDESC& d, bool to_net, const std::string& text, i32 out_size) {
  std::unique_ptr<char[]> exact(new char[text.size() ? text.size() : 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(out_size)]);
  MTAI18NCHARSET cs{};
  // The converter is given the charset the plug-in itself reports as its default, not one made up
  // from the input.
  d.getDefaultCharset(d.context, &cs);
  i32 n = -1;
  const auto cvt = to_net ? d.extraConverter1 : d.extraConverter2;
  const int rc =
      cvt(d.context, &cs, exact.get(), static_cast<i32>(text.size()), out.get(), out_size, &n);
  CheckCode(rc);
  if (rc == MTAi18nE_Success && (n < 0 || n >= out_size - 1 || out[n] != 0))
    Fail("converter output does not fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two control bytes come first, so shorter inputs have nothing to choose a plug-in with; the
  // upper limit of 65536 bytes keeps a single run short.
  if (size < 2 || size > 1 << 16) return 0;
  // One byte carries both choices: 7 gives plug-in 1 (lt) and slot 1, while 1 gives the same
  // plug-in with slot 0.
  const int plugin = data[0] % 6;
  const i32 slot = (data[0] / 6) % 2;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  MTAI18NSERVICES services = Services();
  MTAI18NLANGDESC d{};
  if (kInits[plugin](nullptr, slot, &d, &services, MTAI18N_VERSION) != MTAi18nE_Success)
    Fail("init failed");
  // Ranges from 1 to 1021 in steps of 4, so many runs have too little room and exercise the
  // converters' refusals.
  const i32 out_size = 1 + data[1] * 4;
  Body(d, text);
  Scan(d, d.scanFragment, text);
  Scan(d, d.scanRun, text);
  // The converter slots are optional, but a plug-in that fills this one must know both names
  // below.
  if (d.getConverter != nullptr) {
    for (const char* name : {"iso-2022-jp", "x-eucjp"}) {
      MTAI18NCONVERTER cvt = nullptr;
      i32 flags = 0, target = 0;
      if (d.getConverter(d.context, &cvt, &flags, name, &target) != MTAi18nE_Success)
        Fail("no converter");
      Convert(cvt, text, out_size);
    }
  }
  if (d.extraConverter1 != nullptr) Extra(d, true, text, out_size);
  if (d.extraConverter2 != nullptr) Extra(d, false, text, out_size);
  // Each input gets a fresh language and releases it here, so no state passes from one input to
  // the next and long runs do not pile up contexts. The services are still alive at this point.
  d.destroyLanguage(d.context);
  return 0;
}

#ifndef KESTREL_LIBFUZZER
int main(int argc, char** argv) {
  double seconds = 10;
  // Negative means no limit on the count; the time limit applies as well, and whichever is reached
  // first ends the loop.
  long runs = -1;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atol(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      // Base 0 also accepts hexadecimal with 0x. The same seed repeats the same sequence of
      // inputs, though the clock may stop it earlier or later.
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
    }
  }
  std::printf("fuzz_xlang: seed %u\n", seed);
  std::fflush(stdout);  // the seed must survive an abort
  std::mt19937 rng(seed);
  // Seeds of the scripts the plug-ins look for; mutated and mixed with random bytes.
  const std::vector<std::string> seeds = {"\x1B$B\x30\x21\x1B(B a \x1B(I\x31",
                                          "\x88\x9F\xB1\xB0\xA1\x8E\xB1\x8F\xB0\xA1",
                                          "\x10\x88\x9F\x10\x10\xB1 ab\r\n",
                                          "\x13\xC4\xE3\xC4\xE3\x81\xFF",
                                          "\x12\xA4\x40\x8E\xA2",
                                          "\x0B\xA1 abc\x0B",
                                          "\x82\x05\xC6\x01\x21\x02\xD6\x08\xF0\r\n\x14\x40\x41"};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long n = 0;
  while ((runs < 0 || n < runs) && std::chrono::steady_clock::now() < end) {
    std::string input(2, '\0');
    // These two bytes are the control bytes, plug-in with slot and then output size; the text
    // begins after them.
    input[0] = static_cast<char>(rng());
    input[1] = static_cast<char>(rng());
    const int pieces = 1 + static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) {
      // About a third of the pieces are 0 to 23 random bytes; the others are seeds, which get past
      // the first checks for a script more often than noise does.
      if (rng() % 3 == 0) {
        for (int k = static_cast<int>(rng() % 24); k > 0; --k)
          input.push_back(static_cast<char>(rng()));
      } else {
        std::string s = seeds[rng() % seeds.size()];
        if (!s.empty() && rng() % 2) s[rng() % s.size()] = static_cast<char>(rng());
        // Cutting a seed short, possibly to nothing, leaves escape sequences and multibyte
        // characters unfinished, at the end of the text or right before the next piece.
        if (!s.empty() && rng() % 3 == 0) s.resize(rng() % s.size());
        input += s;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++n;
  }
  std::printf("fuzz_xlang: %ld runs\n", n);
  return 0;
}
#endif
