// Every fixture rtc compiles reads back through the reader, and its exact dump compiles to
// the same bytes; rtc names the line of bad input.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/richtext/richtext_bytes.h"
#include "tools/rtc/rtc.h"

using namespace rttest;

namespace {

const std::string kDir = RICHTEXT_FIXTURE_DIR;

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// which the caller's minimum count turns into a failure.
std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(kDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      // The length test keeps size() - 4 from wrapping below zero, and also leaves out a file
      // named just ".txt".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, without an error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A compile error is recorded without stopping the test, so callers still check the bytes they get
// before indexing into them.
Bytes Compile(const std::string& source, const std::string& name) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(RtcCompile(source, name, kDir, &bytes, &error)) << error;
  return bytes;
}

TEST(RichTextFixtures, EveryFixtureReadsBackToTheSameRecords) {
  const std::vector<std::string> names = Fixtures();
  ASSERT_GE(names.size(), 8u) << "fixtures in " << kDir;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes bytes = Compile(ReadFile(kDir + "/" + name), name);
    ASSERT_FALSE(bytes.empty());
    // The records point into bytes, which therefore has to outlive the walk.
    const Walk walk = ReadAll(bytes);
    ASSERT_EQ(walk.status, RT_OK) << walk.error;
    EXPECT_EQ(bytes.size() % 2, 0u);  // every record padded to an even offset
    // The dump shows one line a record and compiles back to the very bytes.
    std::string dump;
    ASSERT_EQ(RTDump(bytes.data(), static_cast<u32>(bytes.size()), 0, nullptr, &dump), RT_OK);
    // Counting line feeds works only if a line feed inside a text is dumped as an escape.
    EXPECT_EQ(static_cast<std::size_t>(std::count(dump.begin(), dump.end(), '\n')),
              walk.records.size());
    const Bytes again = Compile(dump, name + " (dump)");
    EXPECT_EQ(again, bytes) << dump;
    const Walk rewalk = ReadAll(again);
    ASSERT_EQ(rewalk.records.size(), walk.records.size());
    for (std::size_t i = 0; i < walk.records.size(); ++i) {
      EXPECT_EQ(rewalk.records[i].signature, walk.records[i].signature);
      EXPECT_EQ(rewalk.records[i].length, walk.records[i].length);
      EXPECT_EQ(rewalk.records[i].offset, walk.records[i].offset);
    }
  }
}

TEST(RichTextFixtures, TheOpeningParagraphHasTheInboundWritersBytes) {
  const Bytes bytes = Compile(ReadFile(kDir + "/hello.txt"), "hello.txt");
  // The second word is the record's length: ten words make 20 bytes, and 50 zeros bring it to 70.
  Bytes def = Cat({U16s({0xFF82, 70, 4, 0, 0, 0, 0, 1440, 0, 1440}), Zeros(50)});
  // The text record's length is 0x0D: 8 bytes before the text and 5 of "Hello". As 13 is odd, a
  // zero byte follows that the length does not count. The first and third records are short forms
  // with their length in the second byte, 2 and 4.
  const Bytes want = Cat({{0x81, 0x02},
                          def,
                          {0x83, 0x04, 0x04, 0x00},
                          {0x85, 0xFF, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x0A},
                          Str("Hello"),
                          {0x00}});
  EXPECT_EQ(bytes, want);
}

TEST(RichTextFixtures, TheBodyPartHeaderRegionHasItsLengthsAndTexts) {
  const Bytes bytes = Compile(ReadFile(kDir + "/description.txt"), "description.txt");
  // The length 0x54 is 84: these 12 bytes and the 0x48, or 72, bytes of texts that follow.
  const Bytes head{0xA9, 0xFF, 0x54, 0x00, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x48, 0x00};
  ASSERT_GE(bytes.size(), 84u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), head);
  const Walk walk = ReadAll(bytes);
  ASSERT_EQ(walk.status, RT_OK) << walk.error;
  RTREGION g;
  ASSERT_EQ(RTGetRegion(walk.records[0], &g), RT_OK);
  const u8* t = nullptr;
  u32 n = 0;
  ASSERT_TRUE(RTRegionText(g, 1, &t, &n));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), "|BPDesc|");
  // Texts are numbered from 0, so this is the sixth. The value expected of it, 0x80000001, is
  // -2147483647 when taken as a signed 32-bit number.
  ASSERT_TRUE(RTRegionText(g, 5, &t, &n));
  u32 flags = 0;
  ASSERT_EQ(RTParseNumber(reinterpret_cast<const char*>(t), n, &flags), RT_OK);
  EXPECT_EQ(flags, 0x80000001u);
}

TEST(RichTextFixtures, TextOutsideAsciiIsWrittenAsQmcsAndShownAsUtf8) {
  const Bytes bytes = Compile("text \"café 亜\"\n", "t");
  // The length 0x10 is 8 bytes before the text, 3 for "caf", 1 for the accented letter, 1 for the
  // blank and 3 for the last character. It is even, so no padding follows.
  const Bytes want = Cat({{0x85, 0xFF, 0x10, 0x00, 0x01, 0x00, 0x00, 0x0A},
                          Str("caf"),
                          {0x82, ' ', 0x10, 0x88, 0x9F}});
  EXPECT_EQ(bytes, want);
  std::string exact;
  ASSERT_EQ(RTDump(bytes.data(), static_cast<u32>(bytes.size()), 0, nullptr, &exact), RT_OK);
  EXPECT_EQ(exact, "text \"caf\\x82 \\x10\\x88\\x9F\"\n");
}

TEST(RichTextFixtures, BadInputIsNamedByItsLine) {
  struct Case {
    const char* source;
    // Looked for anywhere in the error, so a case may give only its beginning. An empty message
    // marks a source that must compile.
    const char* message;
  } cases[] = {
      {"para\nbogus\n", "in.txt:2: unknown word \"bogus\""},
      {"text \"abc\n", "in.txt:1: string without its closing quote"},
      {"def id=4 zz=3\n", "in.txt:1: def takes no zz="},
      {"def left=3\n", "in.txt:1: def needs id="},
      {"ref id=70000\n", "in.txt:1: id=70000 is larger than 65535"},
      {"ref id=-1\n", "in.txt:1: id=-1 is not a number"},
      {"text \"\\q\"\n", "in.txt:1: unknown escape \\q"},
      {"text \"\\x4\"\n", "in.txt:1: \\x needs two hexadecimal digits"},
      {"para\n\n# c\ntext abc\n", "in.txt:4: \"abc\" should be a quoted text"},
      {"choice states=\"10\" \"a\"\n", "in.txt:1: choice needs one label per state"},
      {"bitmap 10x2 bpp=1 rows=FFC0\n", "in.txt:1: bitmap has 1 rows for its height 2"},
      {"bitmap 10x2 bpp=1 rows=FF,00\n", "in.txt:1: row 1 has 1 bytes, a row of this bitmap 2"},
      {"bitmap 10 bpp=1 rows=FF\n", "in.txt:1: bitmap needs its size as WIDTHxHEIGHT"},
      {"picture file=missing.gif\n", "in.txt:1: cannot read"},
      {"record sig=0x81 hex=\"0\"\n", "in.txt:1: hex: an odd number of hexadecimal digits"},
      {"record sig=0x0100 hex=\"\"\n", "in.txt:1: the record cannot be written (status 1)"},
      {"item id=1 \"12345678901234567890123456789012345\"\n", ""},
      {"region kind=1 \"a\" options=1 x\n", "in.txt:1: \"x\" should be a quoted text"},
      {"text font=1 \"a\"\"b\"\n", "in.txt:1: a blank must separate"},
      {"para x=1 x=2\n", "in.txt:1: x= given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Holds a byte beforehand so that the later check shows a failed compile empties the output.
    Bytes bytes{1};
    std::string error;
    const bool ok = RtcCompile(c.source, "in.txt", kDir, &bytes, &error);
    if (c.message[0] == 0) {
      EXPECT_TRUE(ok) << error;
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace

namespace {

// The failing runs come before the good one, since only then does a missing output file show that
// they wrote nothing. The exit status is 2 without an output name, 1 for input that is bad or
// missing, and 0 on success.
TEST(RichTextFixtures, TheProgramWritesItsOutputOnlyWhenTheInputCompiles) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/rtc_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string good = dir + "/good.txt", bad = dir + "/bad.txt", out = dir + "/out.rt";
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the program reads it.
  std::ofstream(good) << "para\ntext \"Hi\"\n";
  std::ofstream(bad) << "para\nparagraph\n";
  // Takes its own copy of the arguments, which gives RtcMain writable strings that last for the
  // whole call.
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return RtcMain(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(run({"rtc", good}), 2);
  EXPECT_EQ(run({"rtc", bad, out}), 1);
  EXPECT_FALSE(std::ifstream(out).good());
  EXPECT_EQ(run({"rtc", dir + "/missing.txt", out}), 1);
  EXPECT_EQ(run({"rtc", good, out}), 0);
  const std::string written = ReadFile(out);
  // The explicit length is needed because the bytes contain zeros, where a plain literal would
  // end. It is 2 for the paragraph and 10 for the text record, 8 bytes and "Hi".
  EXPECT_EQ(written, std::string("\x81\x02\x85\xFF\x0A\x00\x01\x00\x00\x0AHi", 12));
  // The files go first because rmdir removes only an empty directory.
  for (const std::string& f : {good, bad, out}) std::remove(f.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
