// Pictures of a note's body through the whole converter: a bitmap in the Body leaves as an
// image part that `file` names PCX (JPEG when SMTP_EXPORT_JPEG is 1), and a stored image file
// leaves as the very bytes stored. Python's email package reads each message without a defect.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/richtext/richtext.h"
#include "tests/helpers/peer.h"
#include "tests/och/och_fixture.h"

namespace {

namespace fs = std::filesystem;
using ochtest::NoteSpec;
using ochtest::OCTest;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A GIF of one pixel, as a picture stored in rich text carries it.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                       "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// A line of text, a 12 x 2 bitmap of two colours (or the GIF above), and a line of text.
std::vector<u8> BodyWithPicture(bool bitmap) {
  RTWRITER w;
  RTWriteParagraph(&w);
  RTWriteText(&w, RT_FONT_PLAIN, "Look:", 5);
  RTWriteParagraph(&w);
  if (bitmap) {
    RTBITMAP b;
    b.width = 12;
    b.height = 2;
    b.bits_per_pixel = 8;
    b.segments = 1;
    b.colours = 2;
    RTWriteBitmap(&w, b);
    const u8 row[12] = {0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};
    std::vector<u8> rows;
    RTCompressRow(row, 12, 1, &rows);
    RTCompressRow(row, 12, 1, &rows);
    RTWriteSegment(&w, 2, rows.data(), static_cast<u32>(rows.size()));
    const u8 rgb[6] = {0, 0, 0, 255, 128, 0};
    RTWriteColours(&w, rgb, 2);
  } else {
    RTWritePicture(&w, RT_PICTURE_SMALL, kGif.data(), static_cast<u32>(kGif.size()));
  }
  RTWriteParagraph(&w);
  RTWriteText(&w, RT_FONT_PLAIN, "Done.", 5);
  return w.bytes;
}

struct Leaf {
  std::string type, payload, named;  // named: what `file` says of the payload
};

// Python's email package over "Subject" + body (tests/och_mime/mime_check.py), and `file`
// over each leaf.
std::vector<Leaf> Leaves(const std::string& body) {
  const std::string dir = MakeTempDir("och-pictures");
  std::ofstream(dir + "/message.eml", std::ios::binary) << "Subject: t\r\n" << body;
  const std::string check = (fs::path(__FILE__).parent_path().parent_path() / "och_mime" / "mime_check.py").string();
  std::string out;
  EXPECT_EQ(RunPeer("/usr/bin/python3", {check, dir + "/message.eml", dir}, &out, true), 0) << out << body;
  std::vector<Leaf> leaves;
  std::istringstream manifest(ReadAll(dir + "/manifest"));
  std::string line;
  for (int i = -1; std::getline(manifest, line); ++i) {
    Leaf l;
    l.type = line.substr(0, line.find('\t'));
    if (i >= 0) {
      const std::string part = dir + "/part" + std::to_string(i);
      l.payload = ReadAll(part);
      RunPeer("/usr/bin/file", {"-b", part}, &l.named, true);
    }
    leaves.push_back(l);
  }
  RemoveTree(dir);
  return leaves;
}

class OCPictures : public OCTest {
 protected:
  void TearDown() override {
    EnvSetString("SMTP_EXPORT_JPEG", "");
    OCTest::TearDown();
  }
};

TEST_F(OCPictures, PicturesOfTheBodyLeaveAsImagePartsOfTheirKind) {
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/file"}) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  struct Case {
    const char* name;
    bool bitmap;
    const char* exportJpeg;
    const char* named;  // the start of what `file` says
  } cases[] = {
      {"a bitmap, exported as PCX", true, "", "PCX"},
      {"a bitmap, exported as JPEG", true, "1", "JPEG"},
      {"a stored image file", false, "", "GIF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvSetString("SMTP_EXPORT_JPEG", c.exportJpeg);
    if (ts_ != nullptr) {
      QDBDbClose(box_);
      box_ = 0;
      OCShutdown(ts_);
      ts_ = nullptr;
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    NoteSpec spec;
    spec.sendTo = {"pat@example.test"};
    spec.subject = {c.name};
    spec.form = "Memo";
    spec.richBody = BodyWithPicture(c.bitmap);
    Deposit(spec);
    ASSERT_EQ(Pass(), 0);
    const std::vector<ochtest::QueueMsg> queue = Queue();
    ASSERT_FALSE(queue.empty());
    const std::vector<Leaf> leaves = Leaves(queue.back().body);
    // The text keeps its place holder for the picture; the picture follows it.
    ASSERT_EQ(leaves.size(), 3u) << queue.back().body;
    EXPECT_EQ(leaves[0].type, "multipart/mixed");
    EXPECT_NE(leaves[1].payload.find("Look:"), std::string::npos);
    EXPECT_NE(leaves[1].payload.find("Done."), std::string::npos);
    EXPECT_EQ(leaves[2].named.rfind(c.named, 0), 0u) << leaves[2].named;
    EXPECT_EQ(leaves[2].type.rfind("image/", 0), 0u) << leaves[2].type;
    // Neither the engine's picture file nor a copy of it outlives the message.
    for (const auto& e : fs::recursive_directory_iterator(Config().SMTPWork)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && (name.rfind("och", 0) == 0 || name.rfind("cvs", 0) == 0))
        ADD_FAILURE() << "left behind: " << e.path();
    }
    if (!c.bitmap) {
      EXPECT_EQ(leaves[2].payload, kGif);
    }
  }
}

}  // namespace
