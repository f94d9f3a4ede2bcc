// The routing helpers that need no directory: the ASCII-only compare and table lookup, and
// the relay rule's client networks.
#include <gtest/gtest.h>

#include "mta/ich/ich_route.h"

namespace {

// Two tables drive the routing helpers, with no state passed between rows. The first covers
// MTAStrICmp, which also orders null pointers, followed by a name lookup that has to fold case the
// same way. The second asks ASAddressInNetworks whether a client falls within a list of addresses
// and prefixes.
TEST(IchRoute, CompareFoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } const cases[] = {
      {"abc", "ABD", -1}, {"abc", "ABC", 0}, {"b", "A", 1}, {nullptr, nullptr, 0},
      {nullptr, "a", -1}, {"a", nullptr, 1},
      // Bytes that differ only in the high bit are different letters.
      {"\xe9", "\xc9", 1}, {"\xc9", "I", 1}, {"\xe9", "\xe9", 0},
  };
  for (const Case& c : cases) {
    // A std::string cannot be built from a null pointer, so null operands get a printable label.
    SCOPED_TRACE(std::string(c.a != nullptr ? c.a : "(null)") + " / " + (c.b != nullptr ? c.b : "(null)"));
    EXPECT_EQ(MTAStrICmp(c.a, c.b), c.want);
  }
  const MTANAMEVALUE table[] = {{"text", 1}, {"image", 5}, {nullptr, 8}};
  EXPECT_EQ(MTALookupNameTable("IMAGE", table), 5u);
  // 0xc9 without its high bit is 'I', so a compare that dropped the bit would return 5; an
  // unmatched name gets the null entry's value, 8.
  EXPECT_EQ(MTALookupNameTable("\xc9MAGE", table), 8u);
}

TEST(IchRoute, RelayNetworksMatchAddressesAndPrefixes) {
  struct Case {
    const char* client;
    const char* networks;
    bool allowed;
  } const cases[] = {
      {"127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"10.1.2.3", "127.0.0.0/8, 10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.4", "10.1.2.4", true},
      {"192.168.1.7", "192.168.1.0/25", true},
      {"192.168.1.200", "192.168.1.0/25", false},
      {"1.2.3.4", "0.0.0.0/0", true},
      {"1.2.3.4", "1.2.3.4/33 garbage 1.2.3.0/x", false},
      {"", "127.0.0.0/8", false},
      {"not an address", "0.0.0.0/0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " in " + c.networks);
    EXPECT_EQ(ASAddressInNetworks(c.client, c.networks), c.allowed);
  }
}

}  // namespace
