// Input and output streams and the item conversion.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/cvsstream.h"
#include "platform/charset/charset.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

// Checks input streams, output streams and item conversion on data held in memory and in files. A
// result is a descriptor whose data is a memory handle, holding either the bytes or the path of a
// file with them. Take reads both kinds, then frees the handle and deletes the file, so a result
// can be taken only once. Streams are created, used and then destroyed, and an output stream hands
// over its result only when it is destroyed.
class CvsStreamsTest : public CvsSessionTest {
 protected:
  // The bytes of a result descriptor (a file's contents for kind 1); frees the result.
  std::vector<unsigned char> Take(CVSTextDescriptor d, std::string* path = nullptr) {
    std::vector<unsigned char> bytes;
    // No data means no result: there is nothing to lock or free, and path is left as it was.
    if (d.data == 0) return bytes;
    void* address = nullptr;
    EXPECT_EQ(cvsMemLock(static_cast<CMHANDLE>(d.data), &address), 0u);
    const unsigned char* p = static_cast<const unsigned char*>(address);
    if (d.kind == CVS_DATA_FILE) {
      // The locked memory holds the NUL-terminated path here, not the contents.
      const std::string name(reinterpret_cast<const char*>(p));
      if (path != nullptr) *path = name;
      bytes = CvsReadFile(name);
      std::filesystem::remove(name);
    } else {
      bytes.assign(p, p + d.length);
    }
    cvsMemUnlock(static_cast<CMHANDLE>(d.data));
    cvsMemFree(static_cast<CMHANDLE>(d.data));
    return bytes;
  }
};

TEST_F(CvsStreamsTest, ALeadingTypeWordIsSkippedOnlyWhenAsked) {
  const std::string file = scratch_ + "/input.bin";
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    QBOOL skip;
    // How many bytes the new stream should already have passed; 4 - start are then left.
    u32 start;
  };
  // The word is read low byte first: 00 05 is 0x0500, or 1280, while 05 81 is 0x8105 and so counts
  // as data.
  const Case cases[] = {
      {"word 1 skipped", {0x01, 0x00, 0x81, 0x02}, TRUE, 2},
      {"word 1280 skipped", {0x00, 0x05, 0x81, 0x02}, TRUE, 2},
      {"other word kept", {0x05, 0x81, 0x00, 0x00}, TRUE, 0},
      {"not asked", {0x01, 0x00, 0x81, 0x02}, FALSE, 0},
  };
  for (const Case& c : cases) {
    for (u16 kind : {CVS_DATA_MEMORY, CVS_DATA_FILE}) {
      SCOPED_TRACE(std::string(c.name) + (kind == CVS_DATA_FILE ? " (file)" : " (memory)"));
      CvsWriteFile(file, c.bytes);
      // For a file the length covers the path and its NUL, not the file's size.
      const CVSTextDescriptor d =
          kind == CVS_DATA_FILE
              ? CVSTextDescriptor{kind, static_cast<u32>(file.size() + 1),
                                  reinterpret_cast<std::uintptr_t>(file.c_str())}
              : CVSTextDescriptor{kind, 4, reinterpret_cast<std::uintptr_t>(c.bytes.data())};
      CVSHANDLE handle = CVSHANDLE_NONE;
      ASSERT_EQ(cvsInStreamCreate(session_, &d, c.skip, &handle), 0u);
      CVSInStream* s = nullptr;
      ASSERT_EQ(cvsInStreamLock(handle, &s), 0u);
      EXPECT_EQ(cvsInStreamRemaining(s), 4 - c.start);
      const u8* at = nullptr;
      // Asks for one byte more than is left: with start 2 that is 3 of the remaining 2.
      EXPECT_EQ(cvsInStreamTake(s, 5 - c.start, &at), gnkCVSErrFileReadFailure);
      EXPECT_EQ(cvsInStreamRemaining(s), 4 - c.start) << "a refused take moves nothing";
      ASSERT_EQ(cvsInStreamTake(s, 1, &at), 0u);
      EXPECT_EQ(*at, c.bytes[c.start]);
      // The same huge request succeeds on memory input and is refused for the four-byte file.
      EXPECT_EQ(cvsInStreamResize(s, 1u << 30), kind == CVS_DATA_FILE ? gnkCVSErrFileReadFailure : 0u)
          << "a buffer is never larger than the file";
      EXPECT_EQ(cvsInStreamUnlock(handle, s), 0u);
      EXPECT_EQ(cvsInStreamDestroy(handle), 0u);
    }
  }
  CVSInStream* s = nullptr;
  EXPECT_EQ(cvsInStreamLock(CVSHANDLE_NONE, &s), gnkCVSErrInvalidHandle);
}

TEST_F(CvsStreamsTest, OutputStaysInMemoryMovesToAFileOrStartsInOne) {
  std::vector<unsigned char> big(200000);
  // The pattern repeats every 256 bytes and a 50000-byte write is no multiple of that (80 are left
  // over), so writes that were lost or swapped would change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  struct Case {
    const char* name;
    u32 mode;
    u32 limit;  // allocation limit of the memory layer, 0 none
    u32 code;
    u16 kind;
  };
  const Case cases[] = {
      {"memory", CVS_OUT_MEMORY, 0, 0, CVS_DATA_MEMORY},
      {"memory without room", CVS_OUT_MEMORY, 100000, gnkCVSErrInsufficientMemory, 0},
      {"memory then file, without room", CVS_OUT_MEMORY_THEN_FILE, 100000, 0, CVS_DATA_FILE},
      {"file", CVS_OUT_FILE, 0, 0, CVS_DATA_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CVSHANDLE out = CVSHANDLE_NONE;
    ASSERT_EQ(cvsOutStreamCreate(session_, c.mode, 2, FALSE, &out), 0u);
    // Set after the stream exists, so the limit bears on the writes and not on the creation.
    cMemSetSizeLimit(c.limit);
    u32 code = 0;
    // Four writes, ending at the first failure. Under a limit of 100000 the 200000 bytes do not
    // fit, so memory mode has to fail and memory-then-file has to move to a file.
    for (std::size_t at = 0; at < big.size() && code == 0; at += 50000) {
      code = cvsOutStreamWrite(out, big.data() + at, 50000);
    }
    // The limit belongs to the memory layer and not to the stream, so it is lifted before the
    // destroy and the next case.
    cMemSetSizeLimit(0);
    EXPECT_EQ(code, c.code);
    CVSTextDescriptor result{};
    const u32 destroyed = cvsOutStreamDestroy(out, &result);
    if (c.code != 0) {
      EXPECT_NE(destroyed, 0u) << "a failed stream gives no result";
      EXPECT_EQ(result.data, 0u);
      continue;
    }
    ASSERT_EQ(destroyed, 0u);
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(Take(result), big);
  }
  // A file stream that received nothing still names its (empty) file.
  CVSHANDLE out = CVSHANDLE_NONE;
  ASSERT_EQ(cvsOutStreamCreate(session_, CVS_OUT_FILE, 2, FALSE, &out), 0u);
  CVSTextDescriptor result{};
  ASSERT_EQ(cvsOutStreamDestroy(out, &result), 0u);
  EXPECT_EQ(result.kind, CVS_DATA_FILE);
  std::string path;
  EXPECT_TRUE(Take(result, &path).empty());
  // An empty result alone would not show that a file was named; the path does.
  EXPECT_NE(path, "");
  EXPECT_EQ(cvsOutStreamCreate(session_, 4, 2, FALSE, &out), gnkCVSErrFailure);
}

TEST_F(CvsStreamsTest, TheTypeWordAndPaddingAreWrittenWhenAsked) {
  const u16 one = 1;
  ASSERT_EQ(gnCVSSetConfig(session_, gnkCVSSELTypeWord, 2, &one), 0u);
  CVSHANDLE out = CVSHANDLE_NONE;
  ASSERT_EQ(cvsOutStreamCreate(session_, CVS_OUT_MEMORY, 4, TRUE, &out), 0u);
  CVSOutStream* s = nullptr;
  void* address = nullptr;
  // cvsOutStreamAppend takes the stream itself and not its handle, so the handle is locked to
  // reach it and unlocked again before the destroy.
  ASSERT_EQ(cvsMemLock(out, &address), 0u);
  s = static_cast<CVSOutStream*>(address);
  ASSERT_EQ(cvsOutStreamAppend(s, "abc", 3, TRUE), 0u);
  ASSERT_EQ(cvsOutStreamAppend(s, "de", 2, TRUE), 0u);
  cvsMemUnlock(out);
  CVSTextDescriptor result{};
  ASSERT_EQ(cvsOutStreamDestroy(out, &result), 0u);
  // The type word 1 comes first, low byte first. The three bytes of abc get one zero to make their
  // number even; de is even already and gets none.
  const std::vector<unsigned char> expected = {1, 0, 'a', 'b', 'c', 0, 'd', 'e'};
  EXPECT_EQ(Take(result), expected);
}

TEST_F(CvsStreamsTest, ItemsConvertBetweenSetsInMemoryAndThroughFiles) {
  CVSTABLE qmcs = CVSTABLE_NONE, unicode = CVSTABLE_NONE;
  ASSERT_EQ(cvsCharTableGet(session_, CS_QMCS, &qmcs), 0u);
  ASSERT_EQ(cvsCharTableGet(session_, CS_UNICODE, &unicode), 0u);
  std::string text;
  // The literal is split because the b would otherwise be read as another hex digit of \xA5.
  ASSERT_EQ(QMCSFromUTF8("a\xE6\x97\xA5" "b", QMCS_NUL_TERMINATED, QMCSScript::Default, &text,
                         nullptr), 0);
  // The same three characters as 16-bit units, low byte first: the middle one is U+65E5, so E5 65.
  const std::vector<unsigned char> units = {'a', 0, 0xE5, 0x65, 'b', 0};
  const CVSTextDescriptor memory{CVS_DATA_MEMORY, static_cast<u32>(text.size()),
                                 reinterpret_cast<std::uintptr_t>(text.data())};
  CVSTextDescriptor result{};

  ASSERT_EQ(cvsConvertItem(session_, &memory, qmcs, unicode, CVS_ITEM_MARKER, &result), 0u);
  EXPECT_EQ(result.kind, CVS_DATA_MEMORY);
  EXPECT_EQ(Take(result), units);

  ASSERT_EQ(cvsConvertItem(session_, &memory, qmcs, unicode, CVS_ITEM_MARKER | CVS_ITEM_TO_FILE,
                           &result), 0u);
  EXPECT_EQ(result.kind, CVS_DATA_FILE);
  EXPECT_EQ(Take(result), units);

  const std::string file = scratch_ + "/item.txt";
  CvsWriteFile(file, std::vector<unsigned char>(text.begin(), text.end()));
  const CVSTextDescriptor from_file{CVS_DATA_FILE, static_cast<u32>(file.size() + 1),
                                    reinterpret_cast<std::uintptr_t>(file.c_str())};
  // File input gives a file result even without CVS_ITEM_TO_FILE.
  ASSERT_EQ(cvsConvertItem(session_, &from_file, qmcs, unicode, CVS_ITEM_MARKER, &result), 0u);
  EXPECT_EQ(result.kind, CVS_DATA_FILE);
  EXPECT_EQ(Take(result), units);
  ASSERT_EQ(cvsConvertItem(session_, &from_file, qmcs, qmcs, CVS_ITEM_MARKER, &result), 0u);
  EXPECT_EQ(Take(result), std::vector<unsigned char>(text.begin(), text.end())) << "a same-set copy";

  const CVSTextDescriptor empty{CVS_DATA_MEMORY, 0, reinterpret_cast<std::uintptr_t>("")};
  // Counted before the call, since CVS_ITEM_TO_FILE would otherwise be expected to add a file.
  const std::size_t before = CvsListDirectory(scratch_).size();
  ASSERT_EQ(cvsConvertItem(session_, &empty, qmcs, unicode, CVS_ITEM_MARKER | CVS_ITEM_TO_FILE,
                           &result), 0u);
  // result still holds the values of the conversion before, so the zeros show that the call
  // cleared it.
  EXPECT_EQ(result.data, 0u);
  EXPECT_EQ(result.length, 0u);
  EXPECT_EQ(CvsListDirectory(scratch_).size(), before) << "an empty item makes no file";
  EXPECT_EQ(cvsConvertItem(session_, &memory, qmcs, unicode, CVS_ITEM_MARKER | CVS_ITEM_UNSUPPORTED,
                           &result), gnkCVSErrNotImplemented);
  EXPECT_EQ(cvsConvertItem(session_, nullptr, qmcs, unicode, CVS_ITEM_MARKER, &result),
            gnkCVSErrFailure);
  // The tables are used by every conversion above, so they are released last, once for each get.
  EXPECT_EQ(cvsCharTableRelease(session_, qmcs), 0u);
  EXPECT_EQ(cvsCharTableRelease(session_, unicode), 0u);
}

}  // namespace
