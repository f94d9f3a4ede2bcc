// The address-list scanner: how lists split, what each address's text and route-address form
// are, and that escapes and non-ASCII bytes never read past the text or change it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mta/ich/ich_scan.h"

namespace {

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ICPoolStart(&pool_, POOL_SCRATCH)); }
  void TearDown() override { ICPoolDestroy(&pool_); }

  struct Entry {
    std::string text;
    std::string route;  // "-" when the address did not parse
  };
  std::vector<Entry> Split(const std::string& text) {
    std::vector<Entry> out;
    for (ADRLIST* e = ICSplitAddrList(&pool_, text.c_str()); e != nullptr; e = e->next) {
      char route[1200];
      if (e->chain != nullptr)
        ICStripAddress(e, route, sizeof route, false);
      else
        std::snprintf(route, sizeof route, "-");
      out.push_back({e->text, route});
    }
    return out;
  }
  ICPOOL pool_;
};

TEST_F(ScanTest, ListsSplitIntoTheirAddressesWithTextAndRouteForm) {
  struct Case {
    const char* input;
    std::vector<Entry> want;
  } const cases[] = {
      {"a@b.example, c@d.example", {{"a@b.example", "a@b.example"}, {" c@d.example", "c@d.example"}}},
      {"Ann Lee <ann@EXAMPLE.Org>", {{"Ann Lee <ann@EXAMPLE.Org>", "ann@example.org"}}},
      // Several at signs are a source route: the local part at the first domain.
      {"a@b@c", {{"a@b@c", "a@b"}}},
      {"a@b@c@d", {{"a@b@c@d", "a@b"}}},
      {"<@r1.example,@r2.example:u@h.example>", {{"<@r1.example,@r2.example:u@h.example>", "u@h.example"}}},
      // A nested comment parses; an empty element is skipped.
      {"u@h (outer (inner) comment)", {{"u@h (outer (inner) comment)", "u@h"}}},
      {"a@b,,c@d", {{"a@b", "a@b"}, {"c@d", "c@d"}}},
      // A group of two: the first carries the group name, the second the group end.
      {"team: x@y, z@w;", {{"team: x@y", "x@y"}, {" z@w;", "z@w"}}},
      {"\"quoted name\"@q.example", {{"\"quoted name\"@q.example", "\"quoted name\"@q.example"}}},
      {"[1.2.3.4]", {{"[1.2.3.4]", "-"}}},
      {"bare", {{"bare", "bare"}}},
      {"a@b, <<list", {{"a@b", "a@b"}, {" <<list", "list"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<Entry> got = Split(c.input);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].text) << i;
      EXPECT_EQ(got[i].route, c.want[i].route) << i;
    }
    ICPoolReset(&pool_);
  }
}

TEST_F(ScanTest, MalformedInputEndsInsideTheTextAndFailsOnlyItsAddress) {
  // Escapes and open quotes, comments and literals at the very end, and stray closers.
  for (const char* input : {"\"abc\\", "(comment \\", "[1.2\\", "a@b>", "x;", "<a@b",
                            "g: a@b", "a@b, (unclosed", "\x7f@x", "@", "a@", ",,,"}) {
    SCOPED_TRACE(input);
    const std::vector<Entry> got = Split(input);
    for (const Entry& e : got) EXPECT_LE(e.text.size(), std::string(input).size());
    EXPECT_EQ(full_parse(&pool_, input), nullptr);
    ICPoolReset(&pool_);
  }
  // A good address after a bad one still parses.
  const std::vector<Entry> got = Split("a@b>, c@d");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().route, "c@d");
}

TEST_F(ScanTest, BytesAboveAsciiStayAsTheyAre) {
  const std::string input = "j\xc3\xbcrgen@x.example";
  const std::vector<Entry> got = Split(input);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, input);
  EXPECT_EQ(got[0].route, input);
  // Different non-ASCII local parts are different addresses.
  EXPECT_FALSE(ICSameAddress(&pool_, "j\xc3\xbcrgen@x.example", "j\xc3\xa4rgen@x.example"));
}

TEST_F(ScanTest, FullParseTakesExactlyOneAddressAndSameAddressComparesRouteForms) {
  EXPECT_NE(full_parse(&pool_, "One <one@x.example>"), nullptr);
  EXPECT_EQ(full_parse(&pool_, "a@x, b@x"), nullptr);
  EXPECT_EQ(full_parse(&pool_, "a@b>"), nullptr);
  EXPECT_TRUE(ICSameAddress(&pool_, "Ann <ann@X.Example>", "ann@x.example"));
  EXPECT_FALSE(ICSameAddress(&pool_, "ann@x.example", "bob@x.example"));
  EXPECT_FALSE(ICSameAddress(&pool_, "ann@x.example", "a@b, c@d"));
  // With the quote flag a local part holding a slash comes back in quotes.
  ADRLIST* e = full_parse(&pool_, "a/b@x.example");
  ASSERT_NE(e, nullptr);
  char out[64];
  ICStripAddress(e, out, sizeof out, true);
  EXPECT_STREQ(out, "\"a/b\"@x.example");
}

TEST_F(ScanTest, PoolsRefuseWhatABlockCannotHoldAndTakeAWholeBlock) {
  EXPECT_EQ(ICPoolAlloc(&pool_, IC_POOL_BLOCK + 1), nullptr);
  const u32 before = pool_.count;
  EXPECT_NE(ICPoolAlloc(&pool_, 1), nullptr);
  EXPECT_NE(ICPoolAlloc(&pool_, IC_POOL_BLOCK), nullptr);
  EXPECT_EQ(pool_.count, before + 2);  // the whole block did not fit: one more block
  EXPECT_EQ(pool_.free_bytes, 0u);
  ICPoolReset(&pool_);
  EXPECT_EQ(pool_.count, 2u);
  EXPECT_EQ(pool_.free_bytes, IC_POOL_BLOCK);
}

}  // namespace
