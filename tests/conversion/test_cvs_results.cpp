// Result objects: data blocks, style records and the body-part list.
#include <cstring>
#include <filesystem>
#include <string>

#include "conversion/cvsfile.h"
#include "conversion/cvsresult.h"
#include "tests/conversion/cvs_fixture.h"

namespace {

// Checks how part lists, style records and their memory blocks behave through create, append,
// merge, lock and free. The helpers build text blocks, records and whole lists on the fixture's
// session, and the tests then read the results back through gnCVSObjectLock. Ownership is the
// common thread: a list or capsule takes over the texts of a record given to it, so freeing that
// object must release them. Several tests prove this by comparing cMemBlocksInUse before and
// after.
class CvsResultsTest : public CvsSessionTest {
 protected:
  // The size includes the terminator, since strcpy writes it. The caller owns the returned block
  // until a record holding it is appended, put in a capsule or freed. EXPECT is used because
  // ASSERT cannot return from a function with a result.
  CMHANDLE Text(const char* text) {
    CMHANDLE handle = CMHANDLE_NONE;
    EXPECT_EQ(cvsMemAlloc(static_cast<u32>(std::strlen(text) + 1), &handle), 0u);
    void* address = nullptr;
    EXPECT_EQ(cvsMemLock(handle, &address), 0u);
    std::strcpy(static_cast<char*>(address), text);
    cvsMemUnlock(handle);
    return handle;
  }
  // The text lands at index 2, the third of four; a zero handle means no text.
  CVSStyleRecord Style(u32 type, const char* text3 = nullptr) {
    CVSStyleRecord r{type, 0, 0, 0, {0, 0, 0, 0}};
    if (text3 != nullptr) r.text[2] = Text(text3);
    return r;
  }
  // Entries get consecutive types from the given one, so a test can tell each entry and its order
  // apart. With a count of 0 the flags are not read and may be null.
  CVSHANDLE List(const int* flags, int count, u32 type) {
    CVSHANDLE list = CVSHANDLE_NONE;
    EXPECT_EQ(cvsPartListCreate(session_, &list), 0u);
    for (int i = 0; i < count; ++i) {
      CVSStyleRecord r = Style(type + static_cast<u32>(i));
      EXPECT_EQ(cvsPartListAppend(list, &r, nullptr, flags[i]), 0u);
    }
    return list;
  }
  // The typed lock exposes the internal CVSPartList, whose capacity the view from gnCVSObjectLock
  // is not used for here. The value is copied out before the unlock.
  u16 Allocated(CVSHANDLE list) {
    void* address = nullptr;
    EXPECT_EQ(cvsObjLockTyped(CVS_TAG_PARTLIST, list, CVS_LOCK_SHARED, &address), 0u);
    const u16 allocated = static_cast<CVSPartList*>(address)->allocated;
    cvsObjUnlock(list, address);
    return allocated;
  }
};

TEST_F(CvsResultsTest, PartsAreNumberedByTheNewPartFlag) {
  const u32 baseline = cMemBlocksInUse();
  CVSHANDLE empty = List(nullptr, 0, 0);
  void* content = nullptr;
  ASSERT_EQ(gnCVSObjectLock(empty, &content), 0u);
  const auto* view = static_cast<const CVSPartListView*>(content);
  EXPECT_EQ(view->parts, 0);
  EXPECT_EQ(view->entries, 0);
  EXPECT_EQ(view->array, nullptr);
  EXPECT_EQ(gnCVSObjectUnlock(empty), 0u);
  EXPECT_EQ(gnCVSObjectFree(empty), 0u);

  // A flag of 1 starts a new part and 0 continues the current one, so 1, 0, 1 gives parts 0, 0, 1:
  // two parts in three entries.
  const int flags[] = {1, 0, 1};
  CVSHANDLE list = List(flags, 3, 10);
  ASSERT_EQ(gnCVSObjectLock(list, &content), 0u);
  view = static_cast<const CVSPartListView*>(content);
  EXPECT_EQ(view->parts, 2);
  ASSERT_EQ(view->entries, 3);
  const u16 parts[] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view->array[i].part, parts[i]);
    EXPECT_EQ(view->array[i].style->partType, 10u + i);
    EXPECT_EQ(view->array[i].data, nullptr);
  }
  CVSStyleRecord late = Style(1);
  EXPECT_EQ(cvsPartListAppend(list, &late, nullptr, 1), gnkCVSErrFailure)
      << "the view of a locked list is sized already";
  // This second lock nests on the first, so two unlocks are needed before the list can be freed,
  // and a third is refused.
  ASSERT_EQ(gnCVSObjectLock(list, &content), 0u);
  EXPECT_EQ(gnCVSObjectUnlock(list), 0u);
  EXPECT_EQ(static_cast<const CVSPartListView*>(content)->entries, 3) << "still locked once";
  EXPECT_EQ(gnCVSObjectFree(list), gnkCVSErrObjectLocked);
  EXPECT_EQ(gnCVSObjectUnlock(list), 0u);
  EXPECT_EQ(gnCVSObjectUnlock(list), gnkCVSErrObjectNotLocked);
  EXPECT_EQ(gnCVSObjectFree(list), 0u);
  EXPECT_EQ(cMemBlocksInUse(), baseline) << "the late record's text and every capsule are freed";
}

// Twenty entries fill the first allocation exactly; the twenty-first raises the capacity to 40.
TEST_F(CvsResultsTest, TheEntryArrayGrowsByTwenty) {
  int flags[21];
  for (int& f : flags) f = 1;
  CVSHANDLE list = List(flags, 20, 0);
  EXPECT_EQ(Allocated(list), 20);
  CVSStyleRecord r = Style(0);
  ASSERT_EQ(cvsPartListAppend(list, &r, nullptr, 1), 0u);
  EXPECT_EQ(Allocated(list), 40);
  EXPECT_EQ(gnCVSObjectFree(list), 0u);
}

// The second list's parts 0, 0, 1 move up by the first list's 3 parts and become 3, 3, 4, while
// the types stay as they were. The merge consumes the second list and clears its handle, so only
// the first is freed.
TEST_F(CvsResultsTest, AMergedListIsRenumberedAfterTheFirst) {
  const int three[] = {1, 1, 1};
  const int two[] = {1, 0, 1};
  CVSHANDLE first = List(three, 3, 0);
  CVSHANDLE second = List(two, 3, 100);
  ASSERT_EQ(cvsPartListMerge(first, &second), 0u);
  EXPECT_EQ(second, CVSHANDLE_NONE);
  EXPECT_EQ(Allocated(first), 6) << "shrunk to its entries";
  void* content = nullptr;
  ASSERT_EQ(gnCVSObjectLock(first, &content), 0u);
  const auto* view = static_cast<const CVSPartListView*>(content);
  EXPECT_EQ(view->parts, 5);
  ASSERT_EQ(view->entries, 6);
  const u16 parts[] = {0, 1, 2, 3, 3, 4};
  const u32 types[] = {0, 1, 2, 100, 101, 102};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view->array[i].part, parts[i]);
    EXPECT_EQ(view->array[i].style->partType, types[i]);
  }
  EXPECT_EQ(gnCVSObjectUnlock(first), 0u);
  EXPECT_EQ(gnCVSObjectFree(first), 0u);
}

TEST_F(CvsResultsTest, FreeingAFileBlockDeletesItsFile) {
  char name[CVS_PATH_BYTES];
  ASSERT_EQ(cvsTempFileCreate(session_, 5, name, nullptr), 0u);
  const std::string path = name;
  ASSERT_TRUE(std::filesystem::exists(path));
  // The descriptor's data is the file's path, not its content, and the size counts the terminator.
  CVSTextDescriptor d{CVS_DATA_FILE, static_cast<u32>(path.size() + 1), Text(name)};
  CVSStyleRecord r = Style(30, "cvs.pcx");
  r.text[3] = r.text[2];  // texts 3 and 4 share one block
  CVSHANDLE list = CVSHANDLE_NONE;
  ASSERT_EQ(cvsPartListCreate(session_, &list), 0u);
  // Taken once the path text, the shared text and the list exist, so freeing the list must end 3
  // blocks below this count: the two texts and one for the list itself.
  const u32 baseline = cMemBlocksInUse();
  ASSERT_EQ(cvsPartListAppend(list, &r, &d, 1), 0u);
  EXPECT_EQ(r.text[2], 0u) << "the list took the texts over";
  void* content = nullptr;
  ASSERT_EQ(gnCVSObjectLock(list, &content), 0u);
  const auto* view = static_cast<const CVSPartListView*>(content);
  ASSERT_NE(view->array[0].data, nullptr);
  EXPECT_EQ(view->array[0].data->kind, CVS_DATA_FILE);
  EXPECT_STREQ(reinterpret_cast<const char*>(view->array[0].data->data), path.c_str());
  // While the list is locked, the text fields hold addresses; before the append the same fields
  // held memory handles.
  EXPECT_STREQ(reinterpret_cast<const char*>(view->array[0].style->text[3]), "cvs.pcx");
  EXPECT_EQ(gnCVSObjectUnlock(list), 0u);
  EXPECT_EQ(gnCVSObjectFree(list), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The list's own blocks, the data and the one shared text are all gone.
  EXPECT_EQ(cMemBlocksInUse(), baseline - 2 - 1);
}

// Each path starts from a record whose texts 3 and 4 name the same block. The block count must
// return to its baseline, and every free must succeed although two fields refer to one block.
TEST_F(CvsResultsTest, ASharedTextBlockIsFreedOnceOnEveryPath) {
  struct Case {
    const char* name;
    bool appended;  // through a list, else a capsule freed by hand, else the texts alone
    bool capsule;
  };
  const Case cases[] = {{"list", true, false}, {"capsule", false, true}, {"texts", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 baseline = cMemBlocksInUse();
    CVSStyleRecord r = Style(1, "Report.doc");
    r.text[3] = r.text[2];
    if (c.appended) {
      CVSHANDLE list = CVSHANDLE_NONE;
      ASSERT_EQ(cvsPartListCreate(session_, &list), 0u);
      ASSERT_EQ(cvsPartListAppend(list, &r, nullptr, 1), 0u);
      EXPECT_EQ(gnCVSObjectFree(list), 0u);
    } else if (c.capsule) {
      CVSHANDLE capsule = CVSHANDLE_NONE;
      ASSERT_EQ(cvsStyleCapsuleCreate(session_, &r, &capsule), 0u);
      void* content = nullptr;
      ASSERT_EQ(gnCVSObjectLock(capsule, &content), 0u);
      EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<CVSStyleRecord*>(content)->text[2]),
                   "Report.doc");
      EXPECT_EQ(gnCVSObjectUnlock(capsule), 0u);
      EXPECT_EQ(gnCVSObjectFree(capsule), 0u);
    } else {
      EXPECT_EQ(cvsStyleFreeTexts(&r), 0u);
      // The second reference is cleared too, so no stale handle stays in the record.
      EXPECT_EQ(r.text[3], 0u);
    }
    EXPECT_EQ(cMemBlocksInUse(), baseline);
  }
  CVSStyleRecord r = Style(1, "a");
  r.text[0] = Text("first");
  CVSStyleRecord copy{};
  // A copy gets text blocks of its own, hence the different handle, and an absent text stays 0.
  // Both records must therefore be freed separately.
  ASSERT_EQ(cvsStyleCopy(session_, &r, &copy), 0u);
  EXPECT_NE(copy.text[0], r.text[0]);
  EXPECT_EQ(copy.text[1], 0u);
  EXPECT_EQ(cvsStyleFreeTexts(&copy), 0u);
  EXPECT_EQ(cvsStyleFreeTexts(&r), 0u);
}

// A session is a live object but not a result, so lock and free refuse it and the fixture's
// session survives.
TEST_F(CvsResultsTest, OnlyResultObjectsAreLockedAsResults) {
  void* content = nullptr;
  EXPECT_EQ(gnCVSObjectLock(session_, &content), gnkCVSErrInvalidHandle);
  EXPECT_EQ(gnCVSObjectFree(session_), gnkCVSErrInvalidHandle);
  EXPECT_EQ(gnCVSObjectUnlock(CVSHANDLE_NONE), gnkCVSErrFailure);
  // The missing output pointer is reported ahead of the wrong object kind, as the same session
  // with a valid pointer gives gnkCVSErrInvalidHandle.
  EXPECT_EQ(gnCVSObjectLock(session_, nullptr), gnkCVSErrInvalidParameter);
}

}  // namespace
