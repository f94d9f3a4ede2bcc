// The byte decoders with their vectors: quoted-printable escapes, soft breaks and padding,
// base64 with pads counted per group and characters outside the alphabet skipped, uuencoded
// lines and begin lines, BinHex characters with run-length expansion.
#include "tests/ich_mime/ichm_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

std::string QP(const std::string& in, int* err, bool final = true) {
  ICQPSTATE st;
  std::string out(in.size() + 100, 0);
  u32 room = static_cast<u32>(out.size());
  ICDecodeQP(&st, in.data(), static_cast<u32>(in.size()), out.data(), &room,
             IC_DEC_FIRST | (final ? IC_DEC_FINAL : 0), err);
  return out.substr(0, room);
}

std::string B64(const std::vector<std::string>& spans, int* err, u32* skipped = nullptr) {
  ICB64STATE st;
  std::string out;
  int flags = IC_DEC_FIRST;
  *err = 0;
  for (const std::string& in : spans) {
    std::string buf(in.size() + 8, 0);
    u32 room = static_cast<u32>(buf.size());
    ICDecodeBase64(&st, in.data(), static_cast<u32>(in.size()), buf.data(), &room, flags, err);
    out += buf.substr(0, room);
    flags = 0;
    if (*err != 0) return out;
  }
  std::string buf(8, 0);
  u32 room = 8;
  ICDecodeBase64(&st, "", 0, buf.data(), &room, IC_DEC_FINAL, err);
  if (skipped != nullptr) *skipped = st.skipped;
  return out + buf.substr(0, room);
}

TEST(IchmDecode, QuotedPrintableVectors) {
  struct Case {
    std::string in, out;
    int err;
  };
  const Case cases[] = {
      {"=41", "A", 0},
      {"=4a=4A", "JJ", 0},
      {"a=\r\nb", "ab", 0},
      {"=G1", "G1", 0},
      {"=4G", "G", 0},
      {"x  \r\ny", "x\r\ny", 0},
      {"a \tb", "a \tb", 0},
      {"=\rX", "", -205},
      {"end=4", "end", -204},
      {"end=", "end", -204},
      {"= \r\n", " \r\n", 0},  // "= " before a line end is no soft break
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    int err = 0;
    EXPECT_EQ(QP(c.in, &err), c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(IchmDecode, QuotedPrintableBlanksPendingAcrossSpansAreKeptAndNeverOverflow) {
  ICQPSTATE st;
  char out[8];
  u32 room = sizeof out;
  int err = 0;
  ICDecodeQP(&st, "ab   ", 5, out, &room, IC_DEC_FIRST, &err);
  EXPECT_EQ(std::string(out, room), "ab");
  room = 2;
  const u32 used = ICDecodeQP(&st, "c", 1, out, &room, 0, &err);
  EXPECT_EQ(err, -203);  // three blanks and "c" do not fit in two bytes: stopped, nothing past
  EXPECT_EQ(used, 0u);
}

TEST(IchmDecode, Base64PadsPerGroupAndJunkSkipped) {
  struct Case {
    std::vector<std::string> spans;
    std::string out;
    int err;
    u32 skipped;
  };
  const Case cases[] = {
      {{"QQ=="}, "A", 0, 0},
      {{"QQ="}, "A", 0, 0},
      {{"QUJD"}, "ABC", 0, 0},
      {{"QUI="}, "AB", 0, 0},
      {{"QQ==QUJD"}, "AABC", 0, 0},        // concatenated: the pad ends its own group only
      {{"QU", "JD"}, "ABC", 0, 0},         // a group across spans
      {{"Q*U!J\r\nD"}, "ABC", 0, 2},       // characters outside the alphabet are skipped
      {{"QQ"}, "A", -206, 0},              // missing pads: the bytes are kept, with a warning
      {{"QUJDQ"}, "ABC", -206, 0},         // a single value left over is dropped
      {{"==QUJD"}, "ABC", 0, 0},           // excess pads are skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spans[0]);
    int err = 0;
    u32 skipped = 0;
    EXPECT_EQ(B64(c.spans, &err, &skipped), c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(skipped, c.skipped);
  }
}

// Encoded bytes of every length up to a few groups, wrapped at several widths and cut into
// spans of several sizes (so that groups and line ends fall everywhere), decode to themselves.
TEST(IchmDecode, Base64OfEveryLengthWrapAndSpanCutDecodesToItsBytes) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto encode = [&](const std::string& bytes, std::size_t width) {
    std::string text, line;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      u32 v = 0;
      for (std::size_t k = 0; k < 3; ++k)
        v = (v << 8) | (k < n ? static_cast<u8>(bytes[i + k]) : 0u);
      for (std::size_t k = 0; k < 4; ++k) {
        line += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
        if (line.size() == width) {
          text += line + "\r\n";
          line.clear();
        }
      }
    }
    return text + line;
  };
  std::string bytes;
  u32 seed = 7;
  for (std::size_t length = 0; length <= 50; ++length) {
    for (std::size_t width : {4u, 6u, 8u, 10u, 76u}) {
      for (std::size_t cut : {1u, 7u, 8u, 9u, 1000u}) {
        SCOPED_TRACE("length " + std::to_string(length) + " width " + std::to_string(width) +
                     " cut " + std::to_string(cut));
        const std::string text = encode(bytes, width);
        std::vector<std::string> spans;
        for (std::size_t at = 0; at < text.size(); at += cut) spans.push_back(text.substr(at, cut));
        if (spans.empty()) spans.push_back("");
        int err = 0;
        EXPECT_EQ(B64(spans, &err), bytes);
        EXPECT_EQ(err, 0);
      }
    }
    seed = seed * 1103515245u + 12345u;
    bytes += static_cast<char>(seed >> 16);
  }
}

// Whole groups decoded into a room of exactly their bytes, or one byte short of it: the bytes
// that fit, "buffer full" when they do not, and nothing written past the room.
TEST(IchmDecode, Base64NeverWritesPastItsRoom) {
  const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";  // "ABC...XYZ" with a pad
  const std::string bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (u32 groups = 1; groups <= 8; ++groups) {
    for (u32 shortBy : {0u, 1u}) {
      SCOPED_TRACE("groups " + std::to_string(groups) + " short by " + std::to_string(shortBy));
      const std::string in = line.substr(0, 4 * groups);
      const u32 want = 3 * groups - shortBy;
      std::string buf(want + 8, '#');
      ICB64STATE st;
      u32 room = want;
      int err = 0;
      ICDecodeBase64(&st, in.data(), static_cast<u32>(in.size()), buf.data(), &room, IC_DEC_FIRST, &err);
      EXPECT_EQ(err, shortBy == 0 ? 0 : -203);
      EXPECT_EQ(buf.substr(0, room), bytes.substr(0, shortBy == 0 ? want : want + 1 - 3));
      EXPECT_EQ(buf.substr(want), std::string(8, '#'));
    }
  }
}

TEST(IchmDecode, UuencodedLinesAndBeginLines) {
  char out[64];
  u32 n = 0;
  bool shortLine = false;
  EXPECT_EQ(uudecode("#86)C", 5, out, &n, &shortLine), 0);
  EXPECT_EQ(std::string(out, n), "abc");
  EXPECT_EQ(uudecode("`", 1, out, &n, &shortLine), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(uudecode("#86", 3, out, &n, &shortLine), 0);  // short: missing characters are 0
  EXPECT_TRUE(shortLine);
  EXPECT_EQ(uudecode("\x1f" "abc", 4, out, &n, &shortLine), IC_UUE_ERROR);
  EXPECT_EQ(uudecode("zabc", 4, out, &n, &shortLine), IC_UUE_ERROR);

  struct Case {
    const char* line;
    bool ok;
    u32 mode;
    const char* name;
  };
  const Case cases[] = {
      {"begin 644 file.txt", true, 0644, "file.txt"},
      {"begin 0644 file.txt", false, 0, ""},
      {"begin 648 file.txt", false, 0, ""},
      {"begin 644", false, 0, ""},
      {"begin 644 my file.bin", true, 0644, "my file.bin"},
      {"begin 644 a.txt Mon Jun 10 14:03:12 1998", true, 0644, "a.txt"},
      {"begin 644 bad\x01name", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    u32 mode = 0;
    std::string name;
    const char* err = nullptr;
    EXPECT_EQ(ICParseBeginLine(c.line, static_cast<u32>(std::strlen(c.line)), &mode, &name, &err), c.ok);
    if (c.ok) {
      EXPECT_EQ(mode, c.mode);
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST(IchmDecode, BinHexCharactersAndRuns) {
  // Encodes bytes with the BinHex alphabet (no run-length coding of its own).
  auto encode = [](const std::string& bytes) {
    static const char* a = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string out;
    u32 bits = 0;
    int n = 0;
    for (unsigned char b : bytes) {
      bits = (bits << 8) | b;
      n += 8;
      while (n >= 6) {
        n -= 6;
        out += a[(bits >> n) & 63];
      }
    }
    if (n > 0) out += a[(bits << (6 - n)) & 63];
    return out;
  };
  struct Case {
    std::string bytes, out;
  };
  const Case cases[] = {
      {"\x41\x90\x05", std::string(5, 'A')},
      {std::string("\x90\x00", 2) + "B", "\x90" "B"},
      {"xyz", "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string in = encode(c.bytes);
    ICBINHEXSTATE st;
    char out[32];
    u32 used = 0, produced = 0;
    EXPECT_EQ(ICBinHexDecodeChars(&st, in.data(), static_cast<u32>(in.size()), &used, out, sizeof out, &produced), 0);
    EXPECT_EQ(std::string(out, produced), c.out);
  }
  // A run that does not fit continues at the next call; a high-bit byte is invalid.
  ICBINHEXSTATE st;
  const std::string in = encode("\x41\x90\x0a");
  char out[4];
  u32 used = 0, produced = 0;
  ICBinHexDecodeChars(&st, in.data(), static_cast<u32>(in.size()), &used, out, sizeof out, &produced);
  std::string got(out, produced);
  while (st.repeat > 0 || used < in.size()) {
    u32 more = 0;
    ICBinHexDecodeChars(&st, in.data() + used, static_cast<u32>(in.size() - used), &more, out, sizeof out, &produced);
    used += more;
    got += std::string(out, produced);
  }
  EXPECT_EQ(got, std::string(10, 'A'));
  ICBINHEXSTATE bad;
  EXPECT_EQ(ICBinHexDecodeChars(&bad, "\xe9", 1, &used, out, sizeof out, &produced), IC_BINHEX_ERROR);
}

}  // namespace
