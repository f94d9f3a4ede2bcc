/*
 * Exercises a growable array of fixed-size entries kept in an arena memory block: its byte layout,
 * growth, refusals, failed growth, and copies of its bytes used as arrays. The fixture gives each
 * test a fresh arena in a temporary directory. A test creates an array, then adds entries through
 * the address of its pointer, because growth may move the block and the caller must follow it. The
 * size and counts in the header are compared with what the memory calls report for the handle, so
 * the two records must stay in step.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mta/runtime/darray.h"
#include "platform/arena/arena.h"

namespace {

class DArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/darray-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(ArenaCreate(dir_.c_str(), 16), NOERROR);
  }
  void TearDown() override {
    ArenaDestroy();
    std::filesystem::remove_all(dir_);
  }
  static u32 Capacity(const DARRAY* a) { return a->count + a->free_slots; }
  std::string dir_;
};

TEST_F(DArrayTest, NewArrayHasItsLayoutInATypedBlock) {
  DARRAY* a = DACreate(0x0123, 6, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(OSLockObject(a->handle), a);  // the header names its own block
  OSUnlockObject(a->handle);
  u16 type = 0;
  u32 size = 0;
  ASSERT_EQ(OSMemTypeOf(a->handle, &type), NOERROR);
  ASSERT_EQ(OSMemGetSize(a->handle, &size), NOERROR);
  EXPECT_EQ(type, 0xC123);
  EXPECT_EQ(size, 24u + 3 * 6);

  // The stored form is fixed to the byte: six little-endian words after the handle.
  const auto* bytes = reinterpret_cast<const u8*>(a);
  // In order these are the total size 42 = 24 + 3 * 6, the entry size 6, the growth 3, the count 0
  // and the free slots 3. The handle in the first four bytes is left out because its value is not
  // fixed.
  const u8 expected[20] = {42, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes + 4, expected, sizeof expected), 0);
  EXPECT_EQ(DAGetSize(a), 42u);
  EXPECT_EQ(DAGetCount(a), 0u);
  EXPECT_EQ(DADestroy(a), 1);
}

TEST_F(DArrayTest, GrowsByItsGrowthOnceHalfFullAndKeepsEntries) {
  struct Case {
    u32 growth;
    std::vector<u32> capacity_after_add;
  };
  // The array starts with one growth step of free slots, and an add grows it first when the free
  // slots do not exceed the count. With growth 4, the second add sees 1 used and 3 free and stays
  // at 4; the third sees 2 and 2 and goes to 8; the fifth sees 4 and 4 and goes to 12.
  const Case cases[] = {
      {1, {1, 2, 3, 4, 5}},
      {2, {2, 4, 6, 8, 10}},
      {4, {4, 4, 8, 8, 12, 12, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.growth);
    DARRAY* a = DACreate(7, sizeof(u32), c.growth);
    ASSERT_NE(a, nullptr);
    const MEMID h = a->handle;
    for (u32 i = 0; i < c.capacity_after_add.size(); ++i) {
      const u32 value = 1000 + i;
      ASSERT_EQ(DAAddEntry(&a, &value), 1);
      // Growth may change the address but must keep the handle, so h stays good for the size query
      // after any add.
      EXPECT_EQ(a->handle, h);
      EXPECT_EQ(DAGetCount(a), i + 1);
      EXPECT_EQ(Capacity(a), c.capacity_after_add[i]) << "after add " << i + 1;
      EXPECT_EQ(DAGetSize(a), 24 + Capacity(a) * sizeof(u32));
      u32 size = 0;
      ASSERT_EQ(OSMemGetSize(h, &size), NOERROR);
      EXPECT_EQ(size, DAGetSize(a));
    }
    for (u16 i = 0; i < DAGetCount(a); ++i) {
      u32 value = 0;
      std::memcpy(&value, DAGetEntry(a, i), sizeof value);
      EXPECT_EQ(value, 1000u + i);
    }
    EXPECT_EQ(DADestroy(a), 1);
    u32 size = 0;
    EXPECT_EQ(OSMemGetSize(h, &size), ERR_BAD_HANDLE);
  }
}

TEST_F(DArrayTest, RefusesNullsBadShapesAndIndexesPastTheCount) {
  EXPECT_EQ(DAGetCount(nullptr), 0u);
  EXPECT_EQ(DAGetSize(nullptr), 0u);
  EXPECT_EQ(DADestroy(nullptr), 1);
  EXPECT_EQ(DAGetEntry(static_cast<DARRAY*>(nullptr), 0), nullptr);
  EXPECT_EQ(DACreate(1, 0, 2), nullptr);
  EXPECT_EQ(DACreate(1, 4, 0), nullptr);
  // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits, so an unchecked size would look like
  // that of an empty array.
  EXPECT_EQ(DACreate(1, 0x10000, 0x10000), nullptr);  // size beyond 32 bits

  const u16 v = 5;
  DARRAY* none = nullptr;
  EXPECT_EQ(DAAddEntry(nullptr, &v), 0);
  EXPECT_EQ(DAAddEntry(&none, &v), 0);

  DARRAY* a = DACreate(1, sizeof v, 4);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(DAAddEntry(&a, nullptr), 0);
  ASSERT_EQ(DAAddEntry(&a, &v), 1);
  // Three slots are still free here, yet index 1 is refused: the bound is the count of entries,
  // not the capacity.
  EXPECT_EQ(DAGetEntry(a, 1), nullptr);
  EXPECT_EQ(DASetEntry(a, 1, &v), 0);
  EXPECT_EQ(DASetEntry(a, 0, nullptr), 0);
  const u16 w = 0xBEEF;
  EXPECT_EQ(DASetEntry(a, 0, &w), 1);
  EXPECT_EQ(*static_cast<const u16*>(DAGetEntry(static_cast<const DARRAY*>(a), 0)), 0xBEEF);
  EXPECT_EQ(DAGetCount(a), 1u);
  EXPECT_EQ(DADestroy(a), 1);
}

TEST_F(DArrayTest, FailedResizeLeavesTheArrayAsItWas) {
  ArenaUsage usage{};
  ASSERT_EQ(ArenaGetUsage(&usage), NOERROR);
  // One entry fits the heap, two never do, so the second add must grow and fail.
  const u32 entry_size = static_cast<u32>(usage.heap_bytes * 3 / 5);
  DARRAY* a = DACreate(2, entry_size, 1);
  ASSERT_NE(a, nullptr);
  std::vector<u8> entry(entry_size, 0x5A);
  // This add fills the one slot made at creation and needs no growth. The next sees 1 used and 0
  // free, and would need room for two entries, 6/5 of the heap.
  ASSERT_EQ(DAAddEntry(&a, entry.data()), 1);

  DARRAY* before = a;
  std::vector<u8> header(reinterpret_cast<u8*>(a), reinterpret_cast<u8*>(a) + 24);
  EXPECT_EQ(DAAddEntry(&a, entry.data()), 0);
  EXPECT_EQ(a, before);
  EXPECT_EQ(std::memcmp(a, header.data(), header.size()), 0);
  EXPECT_EQ(std::memcmp(DAGetEntry(a, 0), entry.data(), entry_size), 0);
  u32 size = 0;
  ASSERT_EQ(OSMemGetSize(a->handle, &size), NOERROR);
  EXPECT_EQ(size, DAGetSize(a));
  EXPECT_EQ(DADestroy(a), 1);
}

TEST_F(DArrayTest, StoredImageIsReadInPlaceButNeverFreesOrGrowsTheOriginal) {
  DARRAY* a = DACreate(3, sizeof(u32), 2);
  ASSERT_NE(a, nullptr);
  // The first add leaves 1 used and 1 free, so the second grows the array to 4 slots. The image is
  // then 24 + 4 * 4 = 40 bytes with 2 used and 2 free, and a third add must grow.
  for (u32 v : {11u, 22u}) ASSERT_EQ(DAAddEntry(&a, &v), 1);
  // What a note item gives back: the image, with the handle of the block it came from.
  std::vector<u8> image(reinterpret_cast<u8*>(a), reinterpret_cast<u8*>(a) + DAGetSize(a));
  auto* copy = reinterpret_cast<DARRAY*>(image.data());
  EXPECT_EQ(DAIsValid(copy, static_cast<u32>(image.size())), 1);
  EXPECT_EQ(DAIsValid(copy, static_cast<u32>(image.size()) - 1), 0);
  ASSERT_EQ(DAGetCount(copy), 2u);
  EXPECT_EQ(*static_cast<u32*>(DAGetEntry(copy, 1)), 22u);

  // Full enough to grow: growing or freeing through the stale handle is refused.
  ASSERT_LE(copy->free_slots, copy->count);
  const u32 v = 33;
  DARRAY* moved = copy;
  EXPECT_EQ(DAAddEntry(&moved, &v), 0);
  EXPECT_EQ(moved, copy);
  EXPECT_EQ(DADestroy(copy), 0);
  u32 size = 0;
  ASSERT_EQ(OSMemGetSize(a->handle, &size), NOERROR);
  EXPECT_EQ(size, DAGetSize(a));
  EXPECT_EQ(DAGetCount(a), 2u);
  EXPECT_EQ(DADestroy(a), 1);
}

TEST_F(DArrayTest, ImageInsideAnItemBlockIsFreedWithThatBlock) {
  // An item value read into a block of its own: type word and format name, then the image,
  // whose handle word the reader set to the value's block.
  constexpr u32 kPrefix = 34;
  DARRAY* a = DACreate(4, sizeof(u16), 3);
  ASSERT_NE(a, nullptr);
  const u16 v = 9;
  ASSERT_EQ(DAAddEntry(&a, &v), 1);
  MEMID item = MEMID_NONE;
  ASSERT_EQ(OSMemAlloc(5, kPrefix + DAGetSize(a), &item), NOERROR);
  auto* value = static_cast<u8*>(OSLockObject(item));
  ASSERT_NE(value, nullptr);
  std::memcpy(value + kPrefix, a, DAGetSize(a));
  ASSERT_EQ(DADestroy(a), 1);
  auto* image = reinterpret_cast<DARRAY*>(value + kPrefix);
  // The copied handle named the array's own block, which is gone by now. Naming the enclosing
  // block lets DADestroy free the whole item, although the image starts 34 bytes into it.
  image->handle = item;

  EXPECT_EQ(*static_cast<u16*>(DAGetEntry(image, 0)), 9);
  DARRAY* moved = image;
  EXPECT_EQ(DAAddEntry(&moved, &v), 1);  // 2 free slots over 1 entry: no growth
  EXPECT_EQ(DAAddEntry(&moved, &v), 0);  // growth would move the item block under its prefix
  EXPECT_EQ(moved, image);
  EXPECT_EQ(DAGetCount(image), 2u);
  EXPECT_EQ(DADestroy(image), 1);
  u32 size = 0;
  EXPECT_EQ(OSMemGetSize(item, &size), ERR_BAD_HANDLE);
}

TEST_F(DArrayTest, DamagedImagesAreNotValid) {
  struct Case {
    const char* what;
    DARRAY header;
    u32 bytes;
    int valid;
  };
  // The header fields are handle, size, entry size, growth, count and free slots. A sound one has
  // size = 24 + (count + free) * entry size, as in 36 = 24 + (1 + 2) * 4. In the last case
  // 0xFFFFFFFF + 4 wraps to 3 in 32 bits, which would match the three entries, so the sum must not
  // be trusted to 32 bits.
  const Case cases[] = {
      {"sound", {0, 24 + 3 * 4, 4, 2, 1, 2}, 36, 1},
      {"empty capacity", {0, 24, 4, 2, 0, 0}, 24, 1},
      {"entry size 0", {0, 24 + 12, 0, 2, 1, 2}, 36, 0},
      {"size below header", {0, 20, 4, 2, 0, 0}, 36, 0},
      {"size past the bytes", {0, 24 + 3 * 4, 4, 2, 1, 2}, 35, 0},
      {"size not whole entries", {0, 24 + 13, 4, 2, 1, 2}, 37, 0},
      {"count and free disagree", {0, 24 + 3 * 4, 4, 2, 3, 2}, 36, 0},
      {"count overflows", {0, 24 + 3 * 4, 4, 2, 0xFFFFFFFF, 4}, 36, 0},
  };
  for (const Case& c : cases) {
    // No entries follow the header in Case, and bytes is only a claimed length, so the verdict has
    // to come from the header and that number alone.
    EXPECT_EQ(DAIsValid(&c.header, c.bytes), c.valid) << c.what;
  }
  EXPECT_EQ(DAIsValid(nullptr, 100), 0);
}

}  // namespace
