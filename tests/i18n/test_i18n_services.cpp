// The services handed to languages (memory, data pipes, detection) and the built-in US-ASCII
// language's frame functions and scanners.
#include <cstring>
#include <fstream>
#include <string>

#include "tests/i18n/test_i18n_fixture.h"

namespace {

// Starts from what I18nUnknownCharset fills in and changes only headerEncoding, so the
// encoded-length cases that use these sets differ in nothing but how the header is encoded.
MTAI18NCHARSET Encoding(i32 header) {
  MTAI18NCHARSET cs{};
  I18nUnknownCharset(&cs);
  cs.headerEncoding = header;
  return cs;
}

// Puts a "|" after each piece read, so a test sees where the reads ended as well as which bytes
// came back. The delimiter stays in its piece: "one\r\ntwo" gives "one\r\n|two|". The cap of 100
// reads keeps a pipe that never reports its end from hanging the test.
std::string ReadAll(MTAI18NPIPE* p, const char* delim) {
  std::string joined;
  int reads = 0;
  while (!MTAi18nDPEof(p) && reads < 100) {
    char* line = nullptr;
    const i32 n = MTAi18nDPReadUntil(p, &line, delim, static_cast<i32>(std::strlen(delim)));
    if (n > 0) joined += std::string(line, static_cast<std::size_t>(n)) + "|";
    // The caller owns the buffer of each read. It is released even when the read gave no bytes,
    // and line starts as null on each turn so no old pointer is freed twice.
    MTAi18nFree(0, line);
    ++reads;
  }
  return joined;
}

TEST_F(I18nTest, MemoryIsRetriedThenRefused) {
  MTAi18nSetAllocFailures(99);  // the hundredth try succeeds
  void* p = MTAi18nMalloc(7, 100);
  ASSERT_NE(p, nullptr);
  // Callers may store data of any basic type in the block, so the address must be a multiple of
  // 16.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
  MTAi18nFree(7, p);
  MTAi18nFree(7, nullptr);
  // One failure more than above uses up every try, so the call gives up and returns null.
  MTAi18nSetAllocFailures(100);
  EXPECT_EQ(MTAi18nMalloc(7, 100), nullptr);
  // Armed again, because the refused request above has used up its hundred failures.
  MTAi18nSetAllocFailures(100);
  // A start value other than null, so the last check proves that a failed open clears the caller's
  // handle.
  MTAI18NSESSION* s = reinterpret_cast<MTAI18NSESSION*>(1);
  EXPECT_EQ(MTAi18nOpen(&s, MTA_FIRST_CTX, 0), MTAi18nE_NoMemory);
  EXPECT_EQ(s, nullptr);
}

TEST_F(I18nTest, MemoryPipesReadEveryByte) {
  const struct {
    std::string data;
    const char* delim;
    std::string lines;
  } cases[] = {
      {"one\r\ntwo\r\nthree", "\r\n", "one\r\n|two\r\n|three|"},
      {"one\r\ntwo\r\n", "\r\n", "one\r\n|two\r\n|"},
      {"x", "\r\n", "x|"},  // the last byte is not lost
      {std::string(1500, 'a') + "\n" + "b", "\n", std::string(1500, 'a') + "\n|b|"},
  };
  for (const auto& c : cases) {
    // The descriptor only points at the bytes of the case, which must stay alive until the pipe is
    // closed.
    MTAI18NDATADESC d{MTAI18N_DATA_MEMORY, static_cast<u32>(c.data.size()),
                      const_cast<char*>(c.data.data())};
    MTAI18NPIPE* p = nullptr;
    ASSERT_EQ(MTAi18nDPOpen(&d, &p), MTAi18nE_Success);
    EXPECT_EQ(ReadAll(p, c.delim), c.lines);
    EXPECT_EQ(MTAi18nDPClose(p), MTAi18nE_Success);
  }
  // The length is given because the text holds a NUL, which would otherwise end the string after
  // "ab".
  std::string two("ab\0cd", 5);
  MTAI18NDATADESC d{MTAI18N_DATA_MEMORY, 5, two.data()};
  MTAI18NPIPE* p = nullptr;
  ASSERT_EQ(MTAi18nDPOpen(&d, &p), MTAi18nE_Success);
  char* s = nullptr;
  // The result counts the text without its NUL, but the position moves past it: two bytes are
  // returned and the pipe then stands at 3.
  EXPECT_EQ(MTAi18nDPReadString(p, &s), 2);
  EXPECT_STREQ(s, "ab");
  MTAi18nFree(0, s);
  EXPECT_EQ(MTAi18nDPTell(p), 3);
  char buf[8];
  EXPECT_EQ(MTAi18nDPRead(buf, 2, p), 1);  // at most size - 1
  EXPECT_EQ(MTAi18nDPSeek(p, 100, 0), MTAi18nE_Success);
  EXPECT_EQ(MTAi18nDPTell(p), 5);  // clipped to the data
  EXPECT_NE(MTAi18nDPEof(p), 0);
  MTAi18nDPClose(p);
}

TEST_F(I18nTest, OutputPipesGrowAndFilesAreRemovedOnRequest) {
  MTAI18NDATADESC out{};
  MTAI18NPIPE* w = nullptr;
  ASSERT_EQ(MTAi18nDPWOpen(&out, &w), MTAi18nE_Success);
  std::string expect;
  // The lines are 8, 9 or 10 bytes long and come to 2890 bytes, written in small pieces so that
  // the output has to grow while earlier data is kept.
  for (int i = 0; i < 300; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(MTAi18nDPWrite(w, line.data(), static_cast<i32>(line.size())), MTAi18nE_Success);
    expect += line;
  }
  // The descriptor is up to date after each write, so it can be read before the pipe is closed.
  ASSERT_EQ(out.length, expect.size());
  EXPECT_EQ(std::string(static_cast<char*>(out.data), out.length), expect);
  // A NUL follows the data and is not counted in length.
  EXPECT_EQ(static_cast<char*>(out.data)[out.length], 0);
  // Closing with 0 keeps the result, and the memory then belongs to the caller, who frees it
  // through the descriptor.
  EXPECT_EQ(MTAi18nDPWClose(w, 0), MTAi18nE_Success);
  MTAi18nFree(0, out.data);

  const std::string path = g_.dir + "/pipe.txt";
  // For a file, data holds the path and not the contents, and length stays 0.
  MTAI18NDATADESC f{MTAI18N_DATA_FILE, 0, const_cast<char*>(path.c_str())};
  ASSERT_EQ(MTAi18nDPWOpen(&f, &w), MTAi18nE_Success);
  ASSERT_EQ(MTAi18nDPWriteBytes(w, expect.data(), static_cast<i32>(expect.size())), 0);
  ASSERT_EQ(MTAi18nDPWClose(w, 0), MTAi18nE_Success);
  MTAI18NPIPE* r = nullptr;
  ASSERT_EQ(MTAi18nDPOpen(&f, &r), MTAi18nE_Success);
  std::string joined;
  while (!MTAi18nDPEof(r)) {
    char* text = nullptr;
    const i32 n = MTAi18nDPReadUntil(r, &text, "\r\n", 2);
    if (n > 0) joined.append(text, static_cast<std::size_t>(n));
    MTAi18nFree(0, text);
    // An empty read ends the loop, so it cannot spin if the end is never reported.
    if (n == 0) break;
  }
  MTAi18nDPClose(r);
  EXPECT_EQ(joined, expect);
  // Opened again only to be closed with 1, which removes the file.
  ASSERT_EQ(MTAi18nDPWOpen(&f, &w), MTAi18nE_Success);
  ASSERT_EQ(MTAi18nDPWClose(w, 1), MTAi18nE_Success);
  EXPECT_FALSE(std::ifstream(path).good());
  MTAI18NDATADESC missing{MTAI18N_DATA_FILE, 0, const_cast<char*>("/nonexistent/dir/x")};
  EXPECT_EQ(MTAi18nDPOpen(&missing, &r), MTAi18nE_FileOpen);
}

TEST_F(I18nTest, PlatformCharsetDetection) {
  i32 id = 0;
  // The ten bytes include a tab, which still counts as plain text.
  EXPECT_EQ(MTAi18nDetectPlatformCS("plain\ttext", 10, 0, nullptr, &id), MTAi18nE_Success);
  EXPECT_EQ(id, 31);
  const std::string sjis = "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67";
  ASSERT_EQ(MTAi18nDetectPlatformCS(sjis.data(), static_cast<i32>(sjis.size()), 81, "ja", &id),
            MTAi18nE_Success);
  EXPECT_EQ(id, CS_SHIFT_JIS);
}

TEST_F(I18nTest, BuiltinAliasesFromTheEnvironment) {
  const struct {
    const char* value;
    std::vector<const char*> added;
    std::vector<const char*> absent;
  } cases[] = {
      {"ascii, us , ansi-x3", {"ascii", "us", "ansi-x3"}, {}},
      {"ascii us", {"ascii"}, {"us"}},
      {"US-ascii, ASCII;x", {"ASCII"}, {"x"}},  // known already; the list ends at ';'
  };
  for (const auto& c : cases) {
    // Each case starts afresh with its own setting, so aliases from the case before cannot be
    // counted.
    Start(std::string("SMTP_US_US-ASCII=") + c.value + "\n");
    MTAI18NSESSION* s = OpenWith(nullptr);
    auto* ctx = static_cast<MTAI18NLANGCTX*>(s->languages[0].desc.context);
    // The base entry is counted first, so three new aliases give 4. In the last case "US-ascii"
    // matches the base entry whatever its letter case and only "ASCII" is added, giving 2.
    EXPECT_EQ(ctx->charsetCount, 1 + static_cast<i32>(c.added.size())) << c.value;
    for (const char* name : c.added) {
      char n[32];
      std::strcpy(n, name);
      MTAI18NCHARSET cs{};
      ASSERT_EQ(I18nFindCharset(s, n, &cs), MTAi18nE_Success) << name;
      EXPECT_EQ(cs.platformCharsetId, 31);
      EXPECT_EQ(cs.index, 0);  // a copy of the base entry
    }
    for (const char* name : c.absent) {
      char n[32];
      std::strcpy(n, name);
      MTAI18NCHARSET cs{};
      EXPECT_EQ(I18nFindCharset(s, n, &cs), MTAi18nE_UnsupportedCharset) << name;
    }
  }
}

TEST_F(I18nTest, BuiltinDefaultsAndProperties) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  MTAI18NLANGDESC& d = s->languages[0].desc;
  auto* ctx = static_cast<MTAI18NLANGCTX*>(d.context);
  MTAI18NCHARSETPROP prop{"my-ascii", 31};
  ASSERT_EQ(d.setProperty(ctx, "DEFAULTCHARSET", &prop), MTAi18nE_Success);
  EXPECT_EQ(ctx->charsetCount, 2);
  // The new name was added at index 1, and "defaultCharset" moves both the body and the header
  // default to it.
  EXPECT_EQ(ctx->bodyDefault, 1);
  EXPECT_EQ(ctx->headerDefault, 1);
  prop = {"US-ASCII", 0};
  ASSERT_EQ(d.setProperty(ctx, "defaultHeaderCharset", &prop), MTAi18nE_Success);
  EXPECT_EQ(ctx->charsetCount, 2);  // found by name: nothing added
  EXPECT_EQ(ctx->headerDefault, 0);
  EXPECT_EQ(ctx->bodyDefault, 1);
  // These 34 characters are too long for a charset name, so the property is refused.
  prop = {"0123456789012345678901234567890123", 31};
  EXPECT_EQ(d.setProperty(ctx, "defaultCharset", &prop), MTAi18nE_InvArgument);
  const i32 mac = 77;
  ASSERT_EQ(d.setProperty(ctx, "MacCharset", &mac), MTAi18nE_Success);
  // The value is written to all entries, not just to the current default.
  EXPECT_EQ(ctx->charsets[0].macCharset, 77);
  EXPECT_EQ(ctx->charsets[1].macCharset, 77);
  i32 out = 0;
  EXPECT_EQ(d.getProperty(ctx, "forceFoldLines", &out), MTAi18nE_UnsupportedItem);
  EXPECT_EQ(d.setProperty(ctx, "other", &out), MTAi18nE_UnsupportedItem);
  EXPECT_EQ(MTAi18nInit_us(s, 1, &d, &s->services, "mtai18n0.0 08/17/96"), MTAi18nE_DLLVersion);
}

TEST_F(I18nTest, BuiltinScanners) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  MTAI18NLANGDESC& d = s->languages[0].desc;
  // Bodies in a network set.
  const struct {
    std::string body;
    int rc;
  } bodies[] = {{"plain text\r\n", 0},
                {"esc \x1b$B", MTAi18nE_Undetermined},
                {std::string(600, 'a') + "\xe9", MTAi18nE_Undetermined},
                {"", 0}};
  for (const auto& b : bodies) {
    MTAI18NDATADESC desc{MTAI18N_DATA_MEMORY, static_cast<u32>(b.body.size()),
                         const_cast<char*>(b.body.data())};
    MTAI18NCHARSET cs{};
    // The 600-byte case has its only foreign byte at the very end, so the scanner must read the
    // whole body. An empty body passes as plain. Failures print the size, as the bodies may hold
    // control bytes.
    EXPECT_EQ(d.detectBodyCharset(d.context, &desc, &cs), b.rc) << b.body.size();
  }
  // Outbound header runs: never a CR, LF or BS.
  const struct {
    const char* text;
    // The expected run length, where -1 means that no run is found. "Hi\r\nBcc: x@y" gives 2,
    // because the run stops before the CR.
    i32 length;
    std::size_t advance;
  } headers[] = {{"Subject text", 0, 12},
                 {"Hi\r\nBcc: x@y", 2, 2},
                 {"tab\tok\x08", 6, 6},
                 {"\r\n", -1, 0}};
  for (const auto& h : headers) {
    // The scanner moves this cursor past the run it claims, so its distance from the start is
    // checked as well as the length.
    const char* cursor = h.text;
    MTAI18NFRAGMENT f{};
    const int rc = d.scanFragment(d.context, &cursor, &f);
    if (h.length < 0) {
      EXPECT_EQ(rc, MTAi18nE_Undetermined) << h.text;
      continue;
    }
    ASSERT_EQ(rc, MTAi18nE_Success) << h.text;
    EXPECT_EQ(f.length, h.length) << h.text;
    EXPECT_EQ(static_cast<std::size_t>(cursor - h.text), h.advance) << h.text;
  }
}

TEST_F(I18nTest, BuiltinEncodedLength) {
  MTAI18NSESSION* s = OpenWith(nullptr);
  MTAI18NLANGDESC& d = s->languages[0].desc;
  const MTAI18NCHARSET none = Encoding(MTAI18N_HEADER_NONE);
  const MTAI18NCHARSET b = Encoding(MTAI18N_HEADER_B);
  const MTAI18NCHARSET q = Encoding(MTAI18N_HEADER_Q);
  const std::string hundred(100, 'a');
  // Each case asks how many bytes of text fit on a line of 75 from the given column. From 65 there
  // is room for 10, "break befo", and the last blank is at 5, so 5 bytes go out. From 62 there is
  // room for 13, which reaches the comma at 12, so the break comes there.
  const struct {
    const MTAI18NCHARSET* cs;
    i32 column;
    const char* text;
    i32 force;
    i32 count;
  } cases[] = {
      {&none, 60, "fits easily", 0, 11},
      {&none, 65, "break before, the comma", 0, 5},   // before the last blank that fits
      {&none, 62, "break before, the comma", 0, 12},  // or the last punctuation
      {&none, 70, "unbreakable", 0, 0},
      {&none, 70, "unbreakable", 1, 4},               // room - 1
      {&none, 75, "x", 1, 1},                         // never less than one with force
      {&b, 0, hundred.c_str(), 0, 41},  // 3*75/4 - 8 - 7
      {&q, 0, hundred.c_str(), 0, 60},  // 75 - 8 - 7
      {&q, 0, "short", 0, 5},
      {&q, 70, "short", 0, 1},                        // no room: one byte
  };
  for (const auto& c : cases) {
    // Starts at -1, which no case expects, so a call that leaves the count unset fails.
    i32 count = -1;
    ASSERT_EQ(d.encodedLength(d.context, 0, c.cs, c.column, 75, c.text, &count, c.force), 0);
    EXPECT_EQ(count, c.count) << c.text << " at " << c.column;
  }
}

}  // namespace
