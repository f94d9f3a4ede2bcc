// The content encoders: the edge vectors byte for byte, and random streams in the chunk sizes
// the converter uses decoded by Python's base64 and quopri, uudecode and a BinHex decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mta/och/mime/ocenc.h"
#include "tests/och_mime/och_mime_fixture.h"

namespace {

using Bytes = std::vector<u8>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

enum class Kind { Base64, QP, UU, BinHex };

// One object encodes one stream: the state of the chosen kind carries unfinished groups and lines
// from call to call, so each input needs a new Encoder. The other three states stay unused.
struct Encoder {
  Kind kind;
  OCBase64State b64{};
  OCQPState qp{};
  OCUUState uu{};
  OCBinHexState hqx{};

  // Encodes data in chunks of the given size, as the part writers do.
  std::string Run(const Bytes& data, std::size_t chunk) {
    std::string out;
    std::vector<char> buf(60416);
    // The name has to be in the state before the first data call, because the begin line is
    // written with it.
    if (kind == Kind::UU) OCEncUUStart(&uu, "abc", 3);
    std::size_t at = 0;
    bool first = true;
    // The loop body runs once even for empty input, so the encoder still gets its first-chunk flag
    // and can write its opening text.
    do {
      const std::size_t n = std::min(chunk, data.size() - at);
      // len goes in as the room in buf and comes back as the bytes written, so it is set anew for
      // each call.
      u32 len = kind == Kind::BinHex ? 60400 : kind == Kind::UU ? 60416 : 60412;
      const u8* in = data.data() + at;
      QSTATUS st = 0;
      const u32 flags = first ? OC_ENC_FIRST : OC_ENC_DATA;
      switch (kind) {
        case Kind::Base64: st = OCEncBase64(&b64, in, n, buf.data(), &len, flags); break;
        case Kind::QP: st = OCEncQP(&qp, in, n, buf.data(), &len, flags); break;
        case Kind::UU: st = OCEncUU(&uu, in, n, buf.data(), &len, first ? OC_UU_BEGIN : OC_UU_DATA); break;
        case Kind::BinHex: st = OCEncBinHex40(&hqx, in, n, buf.data(), &len, flags); break;
      }
      EXPECT_EQ(st, 0);
      out.append(buf.data(), len);
      at += n;
      first = false;
    } while (at < data.size());
    // Only the closing call tells the encoder that no more input follows. Until then it cannot
    // know that a lone "a" must be padded to "YQ==".
    u32 len = 60416;
    switch (kind) {
      case Kind::Base64: OCEncBase64(&b64, nullptr, 0, buf.data(), &len, OC_ENC_CLOSE); break;
      case Kind::QP: OCEncQP(&qp, nullptr, 0, buf.data(), &len, OC_ENC_CLOSE); break;
      case Kind::UU: OCEncUU(&uu, nullptr, 0, buf.data(), &len, OC_UU_END); break;
      case Kind::BinHex: OCEncBinHex40(&hqx, nullptr, 0, buf.data(), &len, OC_ENC_CLOSE); break;
    }
    out.append(buf.data(), len);
    return out;
  }
};

std::string Encode(Kind kind, const std::string& text, std::size_t chunk = 60000) {
  Encoder e{kind};
  return e.Run(B(text), chunk);
}

// The expected strings fix how each stream ends. Quoted-printable closes with a soft break even
// after a hard one, and base64 closes with a line break even when the last line was already full,
// which leaves an empty line.
TEST(OchEncoders, EdgeVectorsComeOutByteForByte) {
  const std::string line57(57, 'x');
  std::string b64_57;
  // Three x's code to "eHh4", so 57 bytes make 19 groups, or 76 characters: exactly one full
  // base64 line.
  for (int i = 0; i < 19; ++i) b64_57 += "eHh4";
  // A uuencoded line starts with the character 32 above its byte count: 45 gives 'M' and 20 gives
  // '4'. The 20 bytes are filled up to 21, which is 7 groups or 28 characters.
  struct Case {
    const char* name;
    Kind kind;
    std::string in;
    std::string want;
    // Small chunks cut the input at awkward places. With 2, "a \r\n" arrives as "a " and then
    // "\r\n", so the encoder must hold the blank until it knows whether a line break follows.
    std::size_t chunk;
  } cases[] = {
      {"base64 one byte", Kind::Base64, "a", "YQ==\r\n", 60000},
      {"base64 two bytes", Kind::Base64, "ab", "YWI=\r\n", 60000},
      {"base64 nothing", Kind::Base64, "", "\r\n", 60000},
      {"base64 57 bytes: a full line, then an empty one", Kind::Base64, line57,
       b64_57 + "\r\n\r\n",
       60000},
      {"base64 one byte at a time", Kind::Base64, "abcd", "YWJjZA==\r\n", 1},
      {"qp hard break", Kind::QP, "a b\r\n", "a b\r\n=\r\n", 60000},
      {"qp blank before break", Kind::QP, "a \r\n", "a=20\r\n=\r\n", 60000},
      {"qp blank before break across chunks", Kind::QP, "a \r\n", "a=20\r\n=\r\n", 2},
      {"qp tab before break", Kind::QP, "a\t\r\n", "a=09\r\n=\r\n", 60000},
      {"qp lone LF", Kind::QP, "\n", "=0A=\r\n", 60000},
      {"qp equals", Kind::QP, "=", "=3D=\r\n", 60000},
      {"qp lone CR at the end", Kind::QP, "a\r", "a=0D=\r\n", 60000},
      {"qp CR then a letter", Kind::QP, "\rx", "=0D=78=\r\n", 60000},
      {"qp 8-bit", Kind::QP, "\xE9", "=E9=\r\n", 60000},
      {"qp long line", Kind::QP, std::string(75, 'x'),
       std::string(71, 'x') + "=\r\n" + "xxxx=\r\n", 60000},
      {"uu 45 bytes named abc", Kind::UU, std::string(45, '\0'),
       "begin 644 abc\r\nM" + std::string(60, '`') + "\r\n`\r\n`\r\nend\r\n", 60000},
      {"uu chunks of 10: a staged short line", Kind::UU, std::string(20, '\0'),
       "begin 644 abc\r\n4" + std::string(28, '`') + "\r\n`\r\n`\r\nend\r\n", 10},
      {"binhex empty", Kind::BinHex, "", "(This file must be converted with BinHex 4.0)\r\n::\r\n", 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.kind, c.in, c.chunk), c.want);
  }
}

// The BinHex run-length layer, read back from the characters.
Bytes HqxCoded(const std::string& encoded) {
  // A character's position in this string is its 6-bit value.
  static const std::string alphabet =
      "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  // The data lies between the first two colons; the text line before it holds none.
  const std::size_t from = encoded.find(':') + 1;
  const std::size_t to = encoded.find(':', from);
  Bytes out;
  u32 bits = 0, n = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (encoded[i] == '\r' || encoded[i] == '\n') continue;
    bits = (bits << 6) | static_cast<u32>(alphabet.find(encoded[i]));
    n += 6;
    // One test per character is enough, since at most 6 bits are left over. Two characters give 12
    // bits, so one byte goes out and 4 remain; a third makes 10, so another goes out and 2 remain.
    // Older bits above the byte are cut off by the cast.
    if (n >= 8) {
      n -= 8;
      out.push_back(static_cast<u8>(bits >> n));
    }
  }
  return out;
}

// A run is coded as the byte, the marker 0x90 and a count that includes the byte itself, so ten
// A's become 41 90 0A. The count stops at 255, which splits 300 into 255 and 45. A marker in the
// data is written as 90 00. Three equal bytes stay as they are, because the coded run would take
// three bytes as well.
TEST(OchEncoders, BinHexRunsAndMarkersCodeAsTheFormatSays) {
  struct Case {
    const char* name;
    std::string in;
    Bytes coded;
  } cases[] = {
      {"ten equal bytes", std::string(10, 'A'), {0x41, 0x90, 0x0A}},
      {"the marker", "\x90", {0x90, 0x00}},
      {"three equal bytes stay", "AAA", {0x41, 0x41, 0x41}},
      {"a run of 300 continues as a new run", std::string(300, 'B'),
       {0x42, 0x90, 0xFF, 0x42, 0x90, 45}},
      {"markers are not compressed", "\x90\x90\x90\x90", {0x90, 0, 0x90, 0, 0x90, 0, 0x90, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string enc = Encode(Kind::BinHex, c.in);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(enc.rfind("(This file must be converted with BinHex 4.0)\r\n:", 0), 0u);
    EXPECT_EQ(enc.substr(enc.size() - 3), ":\r\n");
    Bytes coded = HqxCoded(enc);
    coded.resize(c.coded.size());  // the zero bits that complete the last character
    EXPECT_EQ(coded, c.coded);
  }
  // Every full line holds 64 characters, the first one with its ':'.
  std::string varied;
  // Neighbouring values differ and all stay below 0x90, so there are no runs or markers and the
  // 1000 bytes are coded one for one. They need 1334 characters, enough for many full lines.
  for (int i = 0; i < 1000; ++i) varied.push_back(static_cast<char>(i * 7 % 128));
  const std::string enc = Encode(Kind::BinHex, varied);
  // Counting starts after the line of introductory text.
  const std::size_t first = enc.find("\r\n") + 2;
  std::size_t at = first, full = 0;
  for (std::size_t next; (next = enc.find("\r\n", at)) != std::string::npos; at = next + 2)
    if (next - at == 64) ++full;
  EXPECT_GT(full, 0u);
}

TEST(OchEncoders, OutputThatDoesNotFitIsReportedAndTheStreamGoesOn) {
  Bytes data(1000);
  // Steps of 13 leave no equal neighbours, and 0x90 is replaced by 1, so BinHex can neither
  // shorten a run nor lengthen a marker. The 1000 bytes need far more than the 100 bytes of room
  // in all three encodings.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13 % 256 == 0x90 ? 1 : i * 13 % 256);
  std::vector<char> buf(200);
  OCBase64State b64{};
  u32 len = 100, used = 0;
  EXPECT_EQ(OCEncBase64(&b64, data.data(), 1000, buf.data(), &len, OC_ENC_FIRST, &used), OC_ERR_BASE64);
  EXPECT_LT(used, 1000u);
  EXPECT_LE(len, 100u);
  OCQPState qp{};
  // The call before has overwritten len with its output size, so the room must be set again.
  len = 100;
  EXPECT_EQ(OCEncQP(&qp, data.data(), 1000, buf.data(), &len, OC_ENC_FIRST, &used), OC_ERR_QP);
  OCBinHexState hqx{};
  len = 100;
  EXPECT_EQ(OCEncBinHex40(&hqx, data.data(), 1000, buf.data(), &len, OC_ENC_FIRST, &used),
            OC_ERR_BINHEX);
  // Input that codes to twice its size still fits when cut at the safe input size.
  EXPECT_GT(OCEncBinHex40SafeInput(60400), 20480u);
}

// The name ends up on the "begin 644" line, where a line break inside it would start a new line.
// Line breaks and NULs are therefore dropped, directories are cut off at either kind of slash, and
// a name that is empty or ".." afterwards becomes "unnamed".
TEST(OchEncoders, UuencodeNamesCannotSplitTheBeginLine) {
  struct Case {
    const char* name;
    std::string given;
    const char* want;
  } cases[] = {
      {"plain", "r.pdf", "r.pdf"},
      {"line breaks and NUL", std::string("a\r\nb\0c", 6), "abc"},
      {"directories", "../../etc/passwd", "passwd"},
      {"windows path", "C:\\tmp\\x.doc", "x.doc"},
      {"nothing left", "\r\n", "unnamed"},
      {"dot dot", "..", "unnamed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OCUUState st{};
    // The length is passed along so that the NUL in the middle of a name reaches the encoder
    // instead of ending the string early.
    OCEncUUStart(&st, c.given.data(), static_cast<u32>(c.given.size()));
    EXPECT_STREQ(st.name, c.want);
  }
}

TEST(OchEncoders, RandomStreamsInTheConverterChunkSizesDecodeWithPython) {
  if (!OchToolPresent("/usr/bin/python3") || !OchToolPresent("/usr/bin/uudecode"))
    GTEST_SKIP() << "python3 or uudecode (sharutils) is not installed";
  OchTempDir dir;
  // The fixed seed gives the same inputs on every run of a build, so a failure can be repeated.
  std::mt19937 rng(22);
  struct Case {
    const char* name;
    Kind kind;
    const char* check;
    // The odd sizes do not fit the encoders' groups: 1000 leaves one byte over from base64's
    // groups of 3, and 100 leaves 10 over from uuencode's lines of 45. These leftovers must carry
    // over into the next call.
    std::size_t chunk;
  } cases[] = {
      {"base64", Kind::Base64, "base64", 32768},
      {"base64 odd chunks", Kind::Base64, "base64", 1000},
      {"quoted-printable", Kind::QP, "qp", 14336},
      {"quoted-printable small chunks", Kind::QP, "qp", 7},
      {"uuencode", Kind::UU, "uu", 20480},
      {"uuencode odd chunks", Kind::UU, "uu", 100},
      {"binhex", Kind::BinHex, "binhex-rle", 20480},
  };
  // Random bytes, text with blanks before line ends, and runs of 0x90 and of one byte.
  std::vector<Bytes> inputs;
  Bytes random(1 << 20);
  for (u8& b : random) b = static_cast<u8>(rng());
  inputs.push_back(random);
  Bytes text;
  const char* pieces[] = {"word", " ", "\t", "\r\n", "=", "\r", "\n", "\xE9t\xE9", "  \r\n"};
  for (int i = 0; i < 20000; ++i) {
    // The 9 must match the number of pieces. Chance also joins them, so a lone "\r" followed by
    // "\n" becomes a real line break.
    const char* p = pieces[rng() % 9];
    text.insert(text.end(), p, p + std::char_traits<char>::length(p));
  }
  inputs.push_back(text);
  Bytes runs;
  // Lengths run from 0 to 299, so some runs pass the 255 limit of a single BinHex count and some
  // are empty.
  for (int i = 0; i < 2000; ++i) runs.insert(runs.end(), rng() % 300, static_cast<u8>(rng() % 2 ? 0x90 : rng()));
  inputs.push_back(runs);
  for (const Case& c : cases) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE(std::string(c.name) + " input " + std::to_string(k));
      Encoder e{c.kind};
      const std::string enc = e.Run(inputs[k], c.chunk);
      const std::string orig = dir.Write("orig", std::string(inputs[k].begin(), inputs[k].end()));
      const std::string coded = dir.Write("coded", enc);
      // The script gets the decoder's name, the encoded file and the original, and exit status 0
      // counts as a match. Both files are rewritten for every input.
      EXPECT_EQ(OchRun({"/usr/bin/python3", OCH_MIME_TEST_DIR "/decode_check.py", c.check, coded, orig}), 0);
    }
  }
}

}  // namespace
