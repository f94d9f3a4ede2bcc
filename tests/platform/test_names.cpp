/*
 * Checks the name calls mostly by table: a row holds an input and the text expected from it, and
 * the loop traces the input so that a failure names its row. Results go into buffers of the
 * caller, whose size must include the terminator, and some calls get the same buffer as input and
 * output. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/common/status.h"
#include "platform/names/names.h"
#include "platform/strings/strings.h"

namespace {

TEST(NamesTest, HierarchicalNames) {
  struct Case {
    const char* name;
    QBOOL canonical;
    const char* common;
    const char* abbreviated;
  };
  // A row counts as canonical when it starts with a CN= part in either letter case.
  // "OU=Sales/O=Acme" does not, so its labels stay and its common name is the whole first part.
  // Blanks are trimmed from the common name but kept by the abbreviation.
  const Case cases[] = {
      {"CN=Ann Lee/OU=Sales/O=Acme/C=US", TRUE, "Ann Lee", "Ann Lee/Sales/Acme/US"},
      {"cn=a/o=b", TRUE, "a", "a/b"},
      {"CN=Admin", TRUE, "Admin", "Admin"},
      {"Ann Lee/Sales/Acme", FALSE, "Ann Lee", "Ann Lee/Sales/Acme"},
      {"OU=Sales/O=Acme", FALSE, "OU=Sales", "OU=Sales/O=Acme"},
      {" Joe ", FALSE, "Joe", " Joe "},
      {"CN", FALSE, "CN", "CN"},
      {"", FALSE, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NAMEIsCanonical(c.name), c.canonical);
    char buf[64];
    ASSERT_EQ(NAMECommonName(c.name, buf, sizeof buf), NOERROR);
    EXPECT_STREQ(buf, c.common);
    ASSERT_EQ(NAMEAbbreviate(c.name, buf, sizeof buf), NOERROR);
    EXPECT_STREQ(buf, c.abbreviated);
  }
  EXPECT_EQ(NAMEIsCanonical(nullptr), FALSE);
}

TEST(NamesTest, AbbreviateInPlaceAndBounds) {
  char buf[32];
  std::strcpy(buf, "CN=a/O=b");
  ASSERT_EQ(NAMEAbbreviate(buf, buf, sizeof buf), NOERROR);
  EXPECT_STREQ(buf, "a/b");
  // "a/b" needs 4 bytes with its terminator.
  char small[4];
  EXPECT_EQ(NAMEAbbreviate("CN=a/O=b", small, sizeof small), NOERROR);
  EXPECT_EQ(NAMEAbbreviate("CN=a/O=bc", small, sizeof small), ERR_NAMES_TOO_SMALL);
  // The buffer held "a/b" from the call before, so the empty string shows that the failed call
  // cleared it.
  EXPECT_STREQ(small, "");
  EXPECT_EQ(NAMECommonName("CN=abcd/O=x", small, sizeof small), ERR_NAMES_TOO_SMALL);
  EXPECT_EQ(NAMEAbbreviate(nullptr, buf, sizeof buf), ERR_BAD_ARGUMENT);
  EXPECT_EQ(NAMECommonName("x", buf, 0), ERR_BAD_ARGUMENT);
}

TEST(NamesTest, Canonicalize) {
  struct Case {
    const char* templ;
    const char* name;
    const char* canonical;
  };
  const char* srv = "CN=Srv/OU=Sales/O=Acme/C=US";
  // The first part becomes CN and those in the middle OU. The last becomes C, and the one before
  // it O, only if the template has a country; otherwise the last is O. A single part, or a name
  // that already has a label, is copied unchanged.
  const Case cases[] = {
      {srv, "Ann Lee/Sales/Acme/US", "CN=Ann Lee/OU=Sales/O=Acme/C=US"},
      {srv, "Ann Lee/Acme/US", "CN=Ann Lee/O=Acme/C=US"},
      {srv, "Ann/East/Sales/Acme/US", "CN=Ann/OU=East/OU=Sales/O=Acme/C=US"},
      {nullptr, "Ann Lee/Sales/Acme", "CN=Ann Lee/OU=Sales/O=Acme"},
      {"Srv/Acme", "a/b", "CN=a/O=b"},
      {srv, "Ann Lee", "Ann Lee"},
      {srv, "CN=x/O=y", "CN=x/O=y"},
      {srv, "x/O=y", "x/O=y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[64];
    ASSERT_EQ(NAMECanonicalize(c.templ, c.name, buf, sizeof buf), NOERROR);
    EXPECT_STREQ(buf, c.canonical);
    // Abbreviating gives the name back.
    ASSERT_EQ(NAMEAbbreviate(buf, buf, sizeof buf), NOERROR);
    // A canonical input such as "CN=x/O=y" comes back as "x/y", so only the others can be compared
    // with the input.
    if (!NAMEIsCanonical(c.name)) {
      EXPECT_STREQ(buf, c.name);
    }
  }
  char small[8];
  // "CN=a/O=b" needs 9 bytes with its terminator, one more than there is.
  EXPECT_EQ(NAMECanonicalize(nullptr, "a/b", small, sizeof small), ERR_NAMES_TOO_SMALL);
  EXPECT_EQ(NAMECanonicalize(nullptr, nullptr, small, sizeof small), ERR_BAD_ARGUMENT);
}

TEST(NamesTest, SplitAddress) {
  struct Case {
    const char* address;
    const char* local;
    const char* domain;
  };
  // The split is at the last @ outside quotes, and an escaped quote does not end the quoted text.
  // Blanks around both halves are dropped.
  const Case cases[] = {
      {"joe @ OrgMail @ ThisDomain", "joe @ OrgMail", "ThisDomain"},
      {"joe @ OrgMail", "joe", "OrgMail"},
      {"  Ann Lee/Sales  ", "Ann Lee/Sales", ""},
      {"\"a@b\"@Org", "\"a@b\"", "Org"},
      {"\"a\\\"@b\" @ Org", "\"a\\\"@b\"", "Org"},
      {"joe@", "joe", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    char local[64];
    char domain[64];
    ASSERT_EQ(NAMESplitAddress(c.address, local, sizeof local, domain, sizeof domain), NOERROR);
    EXPECT_STREQ(local, c.local);
    EXPECT_STREQ(domain, c.domain);
  }
  // Split again the way a router drops served domains; the input may be the local buffer.
  char local[64] = "joe @ OrgMail @ ThisDomain";
  char domain[64];
  // The first split leaves "joe @ OrgMail" in local, and the second takes OrgMail off that.
  ASSERT_EQ(NAMESplitAddress(local, local, sizeof local, domain, sizeof domain), NOERROR);
  ASSERT_EQ(NAMESplitAddress(local, local, sizeof local, domain, sizeof domain), NOERROR);
  EXPECT_STREQ(local, "joe");
  EXPECT_STREQ(domain, "OrgMail");

  char tiny[4];
  EXPECT_EQ(NAMESplitAddress("joe @ OrgMail", local, sizeof local, tiny, sizeof tiny),
            ERR_NAMES_TOO_SMALL);
  // Only the domain lacked room, yet the local part is emptied too, so no half result remains.
  EXPECT_STREQ(local, "");
  EXPECT_EQ(NAMESplitAddress(nullptr, local, sizeof local, domain, sizeof domain),
            ERR_BAD_ARGUMENT);
}

TEST(NamesTest, UpperKey) {
  char buf[16];
  // The byte above the ASCII range must pass unchanged.
  std::strcpy(buf, "OrgMail.ex-1\xE4");
  ASSERT_EQ(NAMEUpperKey(buf, buf, sizeof buf), NOERROR);
  EXPECT_STREQ(buf, "ORGMAIL.EX-1\xE4");
  char small[4];
  EXPECT_EQ(NAMEUpperKey("abc", small, sizeof small), NOERROR);
  EXPECT_STREQ(small, "ABC");
  EXPECT_EQ(NAMEUpperKey("abcd", small, sizeof small), ERR_NAMES_TOO_SMALL);
  EXPECT_EQ(NAMEUpperKey(nullptr, small, sizeof small), ERR_BAD_ARGUMENT);
}

TEST(NamesTest, TooSmallHasAText) {
  char text[128] = "";
  EXPECT_GT(OSLoadString(PLATFORM_MODULE, ERR_NAMES_TOO_SMALL, text, sizeof text), 0);
  EXPECT_NE(std::string(text).find("Name services"), std::string::npos);
}

}  // namespace
