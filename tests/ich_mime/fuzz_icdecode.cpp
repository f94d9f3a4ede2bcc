// Fuzz target of the byte decoders: quoted-printable and base64 over the input cut into
// spans, uuencoded lines and begin lines, BinHex characters into a small output. Checked
// besides memory safety: no decoder writes more than its room, and BinHex gives the same
// bytes whatever the output room.
#include <string>

#include "mta/ich/mime/ic_internal.h"
#include "tests/ich_mime/fuzz_driver.h"

namespace {

// Puts each input through all the decoders: quoted-printable and base64 in spans, then uudecode
// and ICParseBeginLine line by line, then BinHex twice. Spans takes its span length, 1 to 97, from
// the first input byte and keeps one decoder state across spans, so sequences cut in the middle
// are exercised. BinHex collects the whole output for a given room, which lets the entry point
// compare two rooms.
void Spans(const std::uint8_t* data, std::size_t size, bool qp) {
  ICQPSTATE q;
  ICB64STATE b;
  std::string out(IC_BLOCK_SIZE + 16, '\0');
  const std::size_t cut = size > 0 ? 1 + data[0] % 97 : 1;
  int flags = IC_DEC_FIRST;
  // The <= gives an empty input, or one whose size is a multiple of cut, its final call too: size
  // 10 with cut 5 ends with an empty span at 10.
  for (std::size_t at = 0; at <= size; at += cut) {
    const std::size_t n = std::min(cut, size - std::min(size, at));
    const bool final = at + cut > size;
    u32 room = static_cast<u32>(n + 80);
    int err = 0;
    const char* in = reinterpret_cast<const char*>(data) + std::min(at, size);
    const u32 used = qp ? ICDecodeQP(&q, in, static_cast<u32>(n), out.data(), &room, flags | (final ? IC_DEC_FINAL : 0), &err)
                        : ICDecodeBase64(&b, in, static_cast<u32>(n), out.data(), &room, flags | (final ? IC_DEC_FINAL : 0), &err);
    if (room > n + 80 || used > n) fuzzdriver::Fail("fuzz_icdecode", "span decoder past its room");
    if (err != 0) break;
    flags = 0;
  }
}

std::string BinHex(const std::uint8_t* data, std::size_t size, u32 room) {
  ICBINHEXSTATE st;
  std::string out, buf(room, '\0');
  const char* in = reinterpret_cast<const char*>(data);
  std::size_t at = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    u32 used = 0, produced = 0;
    const QSTATUS s = ICBinHexDecodeChars(&st, in + at, static_cast<u32>(size - at), &used, buf.data(), room, &produced);
    if (produced > room) fuzzdriver::Fail("fuzz_icdecode", "BinHex past its room");
    out.append(buf.data(), produced);
    at += used;
    // The marker makes the error part of the result, so both rooms must fail after the same bytes.
    if (s != 0) return out + "<error>";
    // With a small room, a repeat can still be pending after the last input character is used.
    if (at >= size && st.repeat == 0) return out;
    if (used == 0 && produced == 0) fuzzdriver::Fail("fuzz_icdecode", "BinHex made no progress");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  Spans(data, size, true);
  Spans(data, size, false);
  const char* text = reinterpret_cast<const char*>(data);
  char line[64];
  u32 n = 0;
  bool shortLine = false;
  for (std::size_t at = 0; at < size;) {
    std::size_t end = at;
    while (end < size && data[end] != '\n') ++end;
    // A full uuencoded line carries 45 bytes; n is judged only when the decode succeeded.
    if (uudecode(text + at, static_cast<u32>(end - at), line, &n, &shortLine) == 0 && n > 45)
      fuzzdriver::Fail("fuzz_icdecode", "uudecode past 45 bytes");
    u32 mode = 0;
    std::string name;
    const char* err = nullptr;
    ICParseBeginLine(text + at, static_cast<u32>(end - at), &mode, &name, &err);
    at = end + 1;
  }
  // A room of 3 makes the decoder stop and resume often, so state lost between calls shows up as a
  // difference.
  if (BinHex(data, size, 3) != BinHex(data, size, 4096)) fuzzdriver::Fail("fuzz_icdecode", "BinHex depends on its room");
  return 0;
}

ICHM_FUZZ_MAIN("fuzz_icdecode")
