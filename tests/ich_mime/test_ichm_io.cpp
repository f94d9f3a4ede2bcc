// The line reader: lines end at CR LF only, also when the CR ends one 64,512-byte block and
// the LF starts the next; long lines are split, folded header lines joined; the native copy
// holds every byte once; a saved position returns to the first byte of its line.
#include "tests/ich_mime/ichm_fixture.h"

namespace {

class LineReader : public IchmTest {
 public:
  // Reads every line of text with the given reader flags.
  std::vector<std::string> Lines(const std::string& text, u32 flags) {
    messageCopy = text;
    mem = ICMEMSOURCE{messageCopy.data(), static_cast<u32>(messageCopy.size()), 0};
    ICMimeBeginMessage(ctx.get(), db, note, cfg, ICMIMEHOOKS{}, ICMemBodySource(&mem));
    ctx->flags = flags;
    std::vector<std::string> out;
    for (;;) {
      u32 len = 0;
      const QSTATUS s = ICReadLine(ctx.get(), &len);
      if (s != 0) {
        EXPECT_EQ(s, IC_END_OF_DATA);
        break;
      }
      out.emplace_back(ctx->io.line.data(), len);
    }
    return out;
  }
};

TEST_F(LineReader, SplitsAtCRLFOnlyAndKeepsOrDropsLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    u32 flags;
    std::vector<std::string> lines;
  };
  const std::string longLF = std::string(40000, 'a') + "\n" + "b\r\n";
  const Case cases[] = {
      {"crlf", "one\r\ntwo\r\n", 0, {"one", "two"}},
      {"kept", "one\r\ntwo\r\n", IC_RD_KEEP_EOL, {"one\r\n", "two\r\n"}},
      {"no final line end", "one\r\ntwo", IC_RD_KEEP_EOL, {"one\r\n", "two"}},
      {"bare LF and CR are characters", "a\nb\rc\r\n", 0, {"a\nb\rc"}},
      {"long bare-LF line split", longLF, 0, {std::string(32768, 'a'), std::string(40000 - 32768, 'a') + "\nb"}},
      {"folded with TAB", "Subject: a\r\n\tb\r\nX: y\r\n", IC_RD_UNFOLD, {"Subject: a\tb", "X: y"}},
      {"empty lines", "\r\n\r\nx\r\n", 0, {"", "", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.text, c.flags), c.lines);
  }
}

TEST_F(LineReader, ALineEndSplitAcrossBlocksIsOneLineEnd) {
  // Every place of the CR LF around the block edge gives the same lines.
  for (u32 at : {IC_BLOCK_SIZE - 3, IC_BLOCK_SIZE - 2, IC_BLOCK_SIZE - 1, IC_BLOCK_SIZE, IC_BLOCK_SIZE + 1}) {
    SCOPED_TRACE(at);
    std::string text;
    while (text.size() + 1000 < at) text += std::string(998, 'x') + "\r\n";
    text += std::string(at - text.size(), 'y');
    text += "\r\nlast\r\n";
    const std::vector<std::string> lines = Lines(text, IC_RD_KEEP_EOL);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].back(), '\n');
    EXPECT_EQ(lines.back(), "last\r\n");
    std::string joined;
    for (const std::string& l : lines) joined += l;
    EXPECT_EQ(joined, text);
  }
}

TEST_F(LineReader, AContinuationInTheNextBlockIsJoinedAndAnOverlongFoldStillAdvances) {
  std::string text;
  for (int i = 0; text.size() + 2000 < IC_BLOCK_SIZE; ++i) text += "X-" + std::to_string(i) + ": " + std::string(990, 'p') + "\r\n";
  const std::string edge = "X-Edge: " + std::string(IC_BLOCK_SIZE - text.size() - 10, 'e');
  text += edge + "\r\n";  // ends at the block edge
  ASSERT_EQ(text.size(), IC_BLOCK_SIZE);
  text += " continued\r\nNext: 1\r\n";
  const auto folded = Lines(text, IC_RD_UNFOLD);
  ASSERT_GE(folded.size(), 2u);
  EXPECT_TRUE(folded[folded.size() - 2] == edge + " continued");
  EXPECT_EQ(folded.back(), "Next: 1");
  // A fold that would pass the line buffer ends the header line; nothing loops or is lost.
  const std::string big = "A: 1\r\n " + std::string(40000, 'c') + "\r\nB: 2\r\n";
  const auto lines = Lines(big, IC_RD_UNFOLD);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "B: 2");
  std::string joined;
  for (const auto& l : lines) joined += l;
  EXPECT_EQ(joined.size(), 4 + 1 + 40000 + 4u);
}

TEST_F(LineReader, AMessageOfExactlyOneBlockEndsCleanlyAndItsNativeCopyIsComplete) {
  std::string text;
  while (text.size() < IC_BLOCK_SIZE - 100) text += std::string(98, 'm') + "\r\n";
  text += std::string(IC_BLOCK_SIZE - text.size() - 2, 'z') + "\r\n";
  ASSERT_EQ(text.size(), IC_BLOCK_SIZE);
  cfg.groupPresent[2] = true;
  const auto lines = Lines(text, IC_RD_KEEP_EOL);
  std::string joined;
  for (const auto& l : lines) joined += l;
  EXPECT_EQ(joined, text);
  EXPECT_TRUE(ctx->io.nativeComplete);
  EXPECT_EQ(ReadFileBytes(Path("work/msgstore.tmp")), text);
}

TEST_F(LineReader, RestoreReturnsToTheLineThatCrossedTheBlockEdgeAndTheCopyHasNoDuplicates) {
  std::string text;
  while (text.size() < IC_BLOCK_SIZE - 50) text += std::string(48, 'q') + "\r\n";
  const std::string crossing = std::string(120, 'C') + "\r\n";
  text += crossing + "after\r\n";
  cfg.groupPresent[1] = true;
  Lines("", 0);  // a fresh message
  messageCopy = text;
  mem = ICMEMSOURCE{messageCopy.data(), static_cast<u32>(messageCopy.size()), 0};
  ICMimeBeginMessage(ctx.get(), db, note, cfg, ICMIMEHOOKS{}, ICMemBodySource(&mem));
  ctx->flags = IC_RD_KEEP_EOL;
  u32 len = 0;
  std::string line;
  do {
    ASSERT_EQ(ICReadLine(ctx.get(), &len), 0);
    line.assign(ctx->io.line.data(), len);
  } while (line != crossing);
  ASSERT_EQ(ICWQSavePos(ctx.get(), len), 0);
  ASSERT_EQ(ICReadLine(ctx.get(), &len), 0);
  ASSERT_EQ(ICWQRestorePos(ctx.get()), 0);
  ASSERT_EQ(ICReadLine(ctx.get(), &len), 0);
  EXPECT_EQ(std::string(ctx->io.line.data(), len), crossing);
  while (ICReadLine(ctx.get(), &len) == 0) {
  }
  EXPECT_EQ(ReadFileBytes(Path("work/msgstore.tmp")), text);
}

}  // namespace
