// The corpus (corpus/*.eml, written by make_corpus.py): each message's body text and every
// attachment's bytes against Python's email package decoding the same file
// (reference.py), and the block-edge sweep: padded so that each of its line ends falls
// around byte 64,512 of the stored message, a message converts to the same text and files.
#include "tests/ich_mime/ichm_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/db/note.h"

namespace {

class Corpus : public IchmTest {
 public:
  static std::vector<std::string> Messages() {
    std::vector<std::string> out;
    if (DIR* d = opendir(ICHM_TEST_DIR "/corpus")) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".eml") == 0) out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void FreshNote() {
    QDBNoteClose(note);
    ASSERT_EQ(QDBNoteCreate(db, &note), 0);
  }

  // Text and files (as stored) of one conversion.
  std::pair<std::string, std::vector<std::pair<std::string, std::string>>> Result(const std::string& m) {
    FreshNote();
    EXPECT_EQ(Convert(m), 0);
    return {BodyText(), NoteFiles()};
  }
  // Text and files (as handed out) of one conversion, without storing the note.
  std::pair<std::string, std::vector<std::pair<std::string, std::string>>> Quick(const std::string& m) {
    FreshNote();
    EXPECT_EQ(Convert(m), 0);
    std::vector<std::pair<std::string, std::string>> out;
    for (const ICHMFILE& f : files) out.emplace_back(f.unique, f.bytes);
    return {BodyText(), out};
  }
};

std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST_F(Corpus, EveryMessageMatchesPythonsDecoding) {
  if (RunCommand("/usr/bin/python3 -c 'import email; print(1)'") != "1\n") GTEST_SKIP() << "no /usr/bin/python3";
  const auto messages = Messages();
  ASSERT_GE(messages.size(), 20u);
  for (const std::string& name : messages) {
    SCOPED_TRACE(name);
    const std::string eml = std::string(ICHM_TEST_DIR "/corpus/") + name;
    const auto [text, stored] = Result(ReadFileBytes(eml));
    const std::string out = Path("out-" + name);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((out + "/files").c_str(), 0700), 0);
    WriteFileBytes(out + "/text.bin", text);
    for (size_t i = 0; i < stored.size(); ++i)
      WriteFileBytes(out + "/files/" + std::to_string(100 + i), stored[i].second);
    EXPECT_EQ(RunCommand("/usr/bin/python3 " ICHM_TEST_DIR "/reference.py " + eml + " " + out), "ok\n");
    EXPECT_TRUE(WorkFiles().empty());
  }
}

TEST_F(Corpus, LineEndsAroundTheBlockEdgeChangeNothing) {
  for (const char* name : {"01_mixed.eml", "03_nested.eml", "07_qp.eml", "14_prefix_boundaries.eml",
                           "08_uuencode.eml", "15_trailing_blanks.eml"}) {
    SCOPED_TRACE(name);
    const std::string original = ReadFileBytes(std::string(ICHM_TEST_DIR "/corpus/") + name);
    const size_t afterFirst = original.find("\r\n") + 2;
    // Header lines of padding after the first line, n bytes in all (n >= 9).
    auto padded = [&](size_t n) {
      std::string pad;
      while (n > 0) {
        const size_t take = n >= 1009 + 9 ? 1000 : n - 9;
        pad += "X-Pad: " + std::string(take, 'p') + "\r\n";
        n -= take + 9;
      }
      return original.substr(0, afterFirst) + pad + original.substr(afterFirst);
    };
    const auto baseline = Quick(padded(2000));
    ASSERT_FALSE(baseline.first.empty() && baseline.second.empty());
    for (size_t cr = original.find("\r\n", afterFirst); cr != std::string::npos; cr = original.find("\r\n", cr + 2)) {
      for (size_t target : {IC_BLOCK_SIZE - 2, IC_BLOCK_SIZE - 1, IC_BLOCK_SIZE, IC_BLOCK_SIZE + 1}) {
        if (target < cr + 9) continue;
        SCOPED_TRACE(std::to_string(cr) + " at " + std::to_string(target));
        const std::string m = padded(target - cr);
        ASSERT_EQ(m.compare(target, 2, "\r\n"), 0);
        const auto got = Quick(m);
        ASSERT_EQ(got.first, baseline.first);
        ASSERT_EQ(got.second, baseline.second);
      }
    }
  }
}

}  // namespace
