// Macintosh files: AppleSingle, AppleDouble (paired by subtype), BinHex 4.0 and x-mac-type
// parts become one $FILE with the Macintosh extension; a file whose header, offsets or
// lengths do not hold against its size becomes an ordinary attachment instead.
#include "tests/ich_mime/ichm_fixture.h"

#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/note.h"

namespace {

// FirstFile reads the result back from the stored note item, so these tests check the record as it
// was encoded, not the converter's own state.
class Mac : public IchmTest {
 public:
  // The first $FILE: its record and Macintosh extension.
  bool FirstFile(QDBFileRecord* rec, QDBMacFileRecord* mac, std::string* name) {
    // False means there is no $FILE item or its record does not decode. The callers assert on the
    // result before they read rec, mac or name.
    QDBItemBlock item{}, value{};
    u16 type = 0;
    u32 length = 0;
    if (QDBItemInfo(note, "$FILE", &item, &type, &value, &length) != 0) return false;
    const char* n = nullptr;
    if (QDBFileObjectDecode(OSLockBlock(value), length, rec, &n, mac) != 0) return false;
    // The name is taken by the length in the record, so it needs no terminator.
    name->assign(n, rec->file_name_length);
    return true;
  }
};

// Appends the most significant byte first, whatever the host order: 86400 is 0x00015180 and goes
// out as 00 01 51 80.
void BE32(std::string* s, u32 v) {
  for (int i = 3; i >= 0; --i) *s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An override replaces only what the header claims; the data itself is still written in full at
// its real place. 0 means no override, so a zero offset or length cannot be forced this way.
struct ENTRY {
  u32 id;
  std::string data;
  u32 offsetOverride = 0;
  u32 lengthOverride = 0;
};

// Lays out a 26-byte fixed header (4 + 4 + 16 + 2 for the entry count), 12 bytes for each entry,
// then the entry data back to back in the order given. With two entries the first data byte is at
// 26 + 24 = 50.
std::string AppleSingle(const std::vector<ENTRY>& entries, u32 magic = 0x00051600) {
  std::string h;
  BE32(&h, magic);
  BE32(&h, 0x00020000);
  h += std::string(16, '\0');
  h += static_cast<char>(entries.size() >> 8);
  h += static_cast<char>(entries.size() & 0xFF);
  u32 offset = static_cast<u32>(26 + 12 * entries.size());
  std::string body;
  for (const ENTRY& e : entries) {
    BE32(&h, e.id);
    // The body does not hold this entry's data yet, so its size is the distance from the first
    // data byte to this entry. The append must stay after the three header fields.
    BE32(&h, e.offsetOverride != 0 ? e.offsetOverride : offset + static_cast<u32>(body.size()));
    BE32(&h, e.lengthOverride != 0 ? e.lengthOverride : static_cast<u32>(e.data.size()));
    body += e.data;
  }
  return h + body;
}

// The extra text goes straight behind the type, so it has to bring its own "; " before a
// parameter.
std::string Part(const std::string& type, const std::string& bytes, const std::string& extra = "") {
  return "MIME-Version: 1.0\r\nContent-Type: " + type + extra + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(bytes);
}

TEST_F(Mac, AppleSingleWithForksNameAndFinderInfo) {
  // 32 bytes of Finder information: type in the first four, creator in the next four, the rest
  // zero.
  const std::string finder = std::string("TEXTttxt") + std::string(24, '\0');
  std::string dates;
  BE32(&dates, 86400);  // created 2000-01-02
  BE32(&dates, 172800);
  BE32(&dates, 0);
  BE32(&dates, 0);
  // Five entries put the first data at 26 + 60 = 86. "Read Me" takes 7 bytes, so the Finder
  // information starts at 93, the dates at 125, the data fork at 141 and the resource fork at 150.
  const std::string file = AppleSingle({{3, "Read Me"}, {9, finder}, {8, dates}, {1, "data fork"}, {2, "rsrc"}});
  ASSERT_EQ(Convert(Part("application/applefile", file, "; name=part.bin")), 0);
  QDBFileRecord rec;
  QDBMacFileRecord mac;
  std::string name;
  ASSERT_TRUE(FirstFile(&rec, &mac, &name));
  EXPECT_EQ(rec.host_type, QDB_FILE_HOST_MACINTOSH);
  // The name inside the file wins over the part's name=part.bin.
  EXPECT_EQ(name, "Read Me.1");
  // Only the forks count: 9 + 4 = 13. They are stored data fork first, with no header or other
  // entry between them.
  EXPECT_EQ(rec.file_size, 13u);
  EXPECT_EQ(mac.data_fork_length, 9u);
  EXPECT_EQ(mac.resource_fork_length, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.file_type), 4), "TEXT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.creator), 4), "ttxt");
  EXPECT_EQ(NoteFiles()[0].second, "data forkrsrc");
  EXPECT_TRUE(WorkFiles().empty());
}

// With no entry 3 the name falls back to the name parameter, and a missing resource fork counts as
// length 0, not as an error.
TEST_F(Mac, AppleSingleWithADataForkOnlyTakesThePartName) {
  ASSERT_EQ(Convert(Part("application/applefile", AppleSingle({{1, "only data"}}), "; name=given.txt")), 0);
  QDBFileRecord rec;
  QDBMacFileRecord mac;
  std::string name;
  ASSERT_TRUE(FirstFile(&rec, &mac, &name));
  EXPECT_EQ(name, "given.txt.1");
  EXPECT_EQ(mac.resource_fork_length, 0u);
  EXPECT_EQ(rec.file_size, 9u);
}

TEST_F(Mac, HeadersOffsetsAndLengthsThatDoNotHoldGiveAnOrdinaryAttachment) {
  // One byte short of the 26-byte fixed header.
  const std::string shortHeader(25, 'h');
  // The offset 4000 lies far outside a file of 26 + 12 + 3 = 41 bytes.
  std::string past = AppleSingle({{1, "abc", 4000}});
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a check that adds offset and length without widening
  // would accept this entry.
  std::string wrap = AppleSingle({{1, "abcd"}, {2, "x", 0xFFFFFFF0u, 0x20}});
  std::string huge = AppleSingle({{1, "abcd", 0, 0x7FFFFFFF}});
  std::string entries = AppleSingle({});
  // 200 entries would need 26 + 2400 = 2426 bytes, and the file ends at 26.
  entries[25] = static_cast<char>(200);  // 200 entries claimed, none there
  for (const std::string* f : std::vector<const std::string*>{&shortHeader, &past, &wrap, &huge, &entries}) {
    SCOPED_TRACE(f->size());
    ASSERT_EQ(Convert(Part("application/applefile", *f, "; name=odd.as")), 0);
    QDBFileRecord rec;
    QDBMacFileRecord mac;
    std::string name;
    ASSERT_TRUE(FirstFile(&rec, &mac, &name));
    EXPECT_NE(rec.host_type, QDB_FILE_HOST_MACINTOSH);
    EXPECT_EQ(name, "odd.as");
    EXPECT_EQ(NoteFiles()[0].second, *f);
    // FirstFile returns the first item only, so each case needs a new note or it would read the
    // previous case's file.
    QDBNoteClose(note);
    ASSERT_EQ(QDBNoteCreate(db, &note), 0);
  }
}

// The data part comes first here and the header part second, so pairing by position would take the
// picture for the header. The data fork comes from one part, the name and resource fork from the
// other.
TEST_F(Mac, AppleDoublePairsItsPartsBySubtype) {
  const std::string header = AppleSingle({{3, "Pic"}, {9, std::string("PICTmacd") + std::string(24, '\0')}, {2, "RSRC"}});
  const std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/appledouble; boundary=ad\r\n\r\n"
                        "--ad\r\nContent-Type: image/pict\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64("DATA!") +
                        "--ad\r\nContent-Type: application/applefile\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(header) +
                        "--ad--\r\n";
  ASSERT_EQ(Convert(m), 0);
  QDBFileRecord rec;
  QDBMacFileRecord mac;
  std::string name;
  ASSERT_TRUE(FirstFile(&rec, &mac, &name));
  EXPECT_EQ(name.substr(0, 4), "Pic.");
  EXPECT_EQ(mac.data_fork_length, 5u);
  EXPECT_EQ(mac.resource_fork_length, 4u);
  EXPECT_EQ(NoteFiles()[0].second, "DATA!RSRC");
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(Mac, AnAppleDoubleWhoseHeaderDoesNotReadLeavesBothPiecesAsOrdinaryFiles) {
  const std::string m = "MIME-Version: 1.0\r\nContent-Type: multipart/appledouble; boundary=ad\r\n\r\n"
                        "--ad\r\nContent-Type: application/applefile\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                        Base64("short") +
                        "--ad\r\nContent-Type: image/pict\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64("DATA!") +
                        "--ad--\r\n";
  // Held in memory, and (with no budget) through temporary files: the same files either way.
  for (const u64 budget : {IC_MEMORY_ATTACH_MAX, u64{0}}) {
    SCOPED_TRACE(budget);
    cfg.memoryAttachMax = budget;
    QDBNoteClose(note);
    ASSERT_EQ(QDBNoteCreate(db, &note), 0);
    ASSERT_EQ(Convert(m), 0);
    const auto stored = NoteFiles();
    ASSERT_EQ(stored.size(), 2u);
    // The data piece is stored first although the header part came first in the message.
    EXPECT_EQ(stored[0].second, "DATA!");
    EXPECT_EQ(stored[1].second, "short");
    EXPECT_TRUE(Logged("AppleDouble file not readable"));
    EXPECT_TRUE(WorkFiles().empty());
  }
}

std::string BinHexEncode(const std::string& raw) {
  // Run-length escape of 0x90, then the alphabet, lines of 64, between colons.
  std::string rle;
  // 0x90 marks a run in BinHex, so a literal one is written as 90 00. Runs are not compressed
  // here.
  for (unsigned char b : raw) {
    rle += static_cast<char>(b);
    if (b == 0x90) rle += '\0';
  }
  static const char* a = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string chars;
  u32 bits = 0;
  int n = 0;
  // Regroups 8-bit bytes into 6-bit characters: three bytes give four. At most 4 bits are left
  // over between bytes, and the mask drops the used bits that remain above them.
  for (unsigned char b : rle) {
    bits = (bits << 8) | b;
    n += 8;
    while (n >= 6) {
      n -= 6;
      chars += a[(bits >> n) & 63];
    }
  }
  // Leftover bits are padded with zeros on the right: 2 bits shift by 4, 4 bits by 2.
  if (n > 0) chars += a[(bits << (6 - n)) & 63];
  std::string out = "(This file must be converted with BinHex 4.0)\r\n\r\n:";
  // 63 characters a line, so the first line is 64 with its opening colon. The last piece gets no
  // line end because the closing colon follows on the same line.
  for (size_t i = 0; i < chars.size(); i += 63) out += chars.substr(i, 63) + (i + 63 < chars.size() ? "\r\n" : "");
  return out + ":\r\n";
}

// The order is name length, name, a zero byte, type and creator, flags, both fork lengths, then
// the forks. The length is one byte, so a name has to stay below 256 characters. The CRC fields
// hold the fixed letters CC, not computed sums.
std::string BinHexStream(const std::string& name, const std::string& data, const std::string& rsrc) {
  std::string s;
  s += static_cast<char>(name.size());
  s += name;
  s += '\0';
  s += "TEXTR*ch";
  s += std::string(2, '\0');
  BE32(&s, static_cast<u32>(data.size()));
  BE32(&s, static_cast<u32>(rsrc.size()));
  s += "CC" + data + "CC" + rsrc + "CC";
  return s;
}

TEST_F(Mac, BinHexPartsAndBlocksInPlainText) {
  // Two 0x90 bytes in a row encode as 90 00 90 00 and have to come back as two bytes.
  const std::string data = std::string("d\x90\x90ta", 5);
  const std::string m = "MIME-Version: 1.0\r\nContent-Type: application/mac-binhex40; name=x.hqx\r\n\r\n" +
                        BinHexEncode(BinHexStream("notes.txt", data, "rs"));
  ASSERT_EQ(Convert(m), 0);
  QDBFileRecord rec;
  QDBMacFileRecord mac;
  std::string name;
  ASSERT_TRUE(FirstFile(&rec, &mac, &name));
  EXPECT_EQ(name, "notes.txt.1");
  EXPECT_EQ(NoteFiles()[0].second, data + "rs");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.creator), 4), "R*ch");

  QDBNoteClose(note);
  ASSERT_EQ(QDBNoteCreate(db, &note), 0);
  // No MIME header at all: the block is found in the text itself and cut out from its marker line
  // to the closing colon, and the text on both sides joins up.
  ASSERT_EQ(Convert("Subject: x\r\n\r\ntext before\r\n" + BinHexEncode(BinHexStream("p.txt", "plain", "")) + "text after\r\n"), 0);
  EXPECT_EQ(NoteFiles().at(0).second, "plain");
  EXPECT_EQ(BodyText(), "text before\r\ntext after\r\n");

  // A marker followed by what is not BinHex stays text.
  QDBNoteClose(note);
  ASSERT_EQ(QDBNoteCreate(db, &note), 0);
  const std::string fake = "(This file must be converted with BinHex 4.0)\r\n:not \xe9 binhex:\r\nlast\r\n";
  ASSERT_EQ(Convert("Subject: x\r\n\r\n" + fake), 0);
  EXPECT_TRUE(NoteFiles().empty());
  EXPECT_EQ(BodyText(), fake);
}

TEST_F(Mac, AnXMacTypePartKeepsItsTypeAndCreator) {
  // Both parameters are hexadecimal: 47 49 46 66 is "GIFf" and 6F 67 6C 65 is "ogle". The part
  // body is the data fork as it is.
  ASSERT_EQ(Convert(Part("image/gif", "GIF89a", "; name=p.gif; x-mac-type=47494666; x-mac-creator=6F676C65")), 0);
  QDBFileRecord rec;
  QDBMacFileRecord mac;
  std::string name;
  ASSERT_TRUE(FirstFile(&rec, &mac, &name));
  EXPECT_EQ(rec.host_type, QDB_FILE_HOST_MACINTOSH);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.file_type), 4), "GIFf");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mac.creator), 4), "ogle");
  EXPECT_EQ(NoteFiles()[0].second, "GIF89a");
  // Macintosh support off: an ordinary attachment.
  QDBNoteClose(note);
  ASSERT_EQ(QDBNoteCreate(db, &note), 0);
  cfg.macSupport = false;
  ASSERT_EQ(Convert(Part("application/applefile", AppleSingle({{1, "d"}}), "; name=n")), 0);
  ASSERT_TRUE(FirstFile(&rec, &mac, &name));
  EXPECT_NE(rec.host_type, QDB_FILE_HOST_MACINTOSH);
}

}  // namespace
