/*
 * Checks a service that maps a module handle and a numeric id to a text. A test registers a table
 * of id/text pairs, gets a nonzero handle for it, and loads single texts or whole error messages
 * through that handle. Registrations outlive a single call, so the fixture drops them before and
 * after each test, and a test has to register its table before it uses the handle. A plain load
 * looks in one table only, while an error message may come from the program's table or the
 * platform's.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/strings/strings.h"
#include "resources/kestrel_strings.h"

namespace {

class StringsTest : public ::testing::Test {
 protected:
  void SetUp() override { OSResetStrings(); }
  void TearDown() override { OSResetStrings(); }

  // The buffer starts full of 'x', so strlen can only stop at a terminator that OSLoadString
  // wrote, and the returned length must agree with it. An id without a text comes back as the
  // empty string.
  static std::string Load(STRMODULE module, QSTATUS id) {
    char buf[1024];
    std::memset(buf, 'x', sizeof buf);
    u16 n = OSLoadString(module, id, buf, sizeof buf);
    EXPECT_EQ(n, std::strlen(buf)) << id;
    return buf;
  }
  static std::string ErrorText(QSTATUS status, STRMODULE module) {
    char buf[256];
    u16 n = OSErrorText(status, module, buf, sizeof buf);
    EXPECT_EQ(n, std::strlen(buf)) << status;
    return buf;
  }
};

TEST_F(StringsTest, TableIsCompleteAndSorted) {
  const QStringTable& t = kKestrelStrings;
  ASSERT_EQ(t.count, 457u);
  EXPECT_EQ(t.entries[0].id, 13056);
  EXPECT_EQ(t.entries[t.count - 1].id, 14334);
  // Strictly ascending ids also rule out duplicates. With 457 entries between 13056 and 14334, a
  // span of 1279 ids, gaps are normal.
  for (std::size_t i = 0; i < t.count; ++i) {
    SCOPED_TRACE(t.entries[i].id);
    if (i > 0) {
      EXPECT_LT(t.entries[i - 1].id, t.entries[i].id);
    }
    ASSERT_NE(t.entries[i].text, nullptr);
    EXPECT_GT(std::strlen(t.entries[i].text), 0u);
    // A backslash left in a text means an escape was not turned into its character.
    EXPECT_EQ(std::strchr(t.entries[i].text, '\\'), nullptr);
  }
}

TEST_F(StringsTest, RegisteredTableGivesTheSameTextsEveryTime) {
  const struct {
    QSTATUS id;
    const char* text;
  } cases[] = {
      {13056, "KESTREL"},
      {13058, "Reinitializing Address Services"},
      {13059,
       "\nTELL KESTREL action option\n\tSTART or STOP\n\t\tINBOUND OUTBOUND TRANSPORT CONVERSION "
       "HKTASK\n\tREFRESH\n\t\tALL CONFIG\n\tSHOW\n\t\tALL VERSION CONFIG\n\tCOMPACT\n\t\tALL "
       "MAILBOX INBOUND OUTBOUND\n\tQUIT/EXIT\n\tHELP"},
      {13064, "KESTREL: <%s> %s<%s><%s> %s <%s><%d>"},
      {13074, "\"%s\" already running on this server"},
      {13095, "The %s Task has been unresponsive for more than %d minutes "},
      {13284, "smtpibwq.qdb"},
      {14088, "%s: %08lX routed to '%s' as %s"},
      {14144, "smtp.box"},
      {14334, "CVS: CharTableNotFound"},
  };
  STRMODULE first = OSRegisterStrings(&kKestrelStrings);
  ASSERT_NE(first, 0u);
  // Registering the same table twice gives the existing handle, not a second one.
  EXPECT_EQ(OSRegisterStrings(&kKestrelStrings), first);
  OSResetStrings();
  STRMODULE second = OSRegisterStrings(&kKestrelStrings);
  ASSERT_NE(second, 0u);
  for (const auto& c : cases) {
    EXPECT_EQ(Load(first, c.id), c.text) << c.id;
    // The handle from before the reset has to work again once the table is registered anew.
    EXPECT_EQ(Load(second, c.id), c.text) << c.id;
  }
  EXPECT_NE(Load(second, 13057).find("Kestrel"), std::string::npos);
}

TEST_F(StringsTest, IdsOutsideTheTableHaveNoText) {
  STRMODULE module = OSRegisterStrings(&kKestrelStrings);
  ASSERT_NE(module, 0u);
  // 13079, 13080, 13302 and 14079 are gaps inside the table; 13055 and 14335 lie just beyond its
  // ends. 0xB314 is 13076 with the top bit set: OSLoadString takes the id as it is, while
  // OSErrorText strips that bit.
  for (QSTATUS id : {13079, 13080, 13055, 13302, 14079, 14335, 0, 0xB314, 0xFFFF}) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(OSLoadString(module, static_cast<QSTATUS>(id), buf, sizeof buf), 0) << id;
    EXPECT_EQ(buf[0], 0) << id;
  }
}

TEST_F(StringsTest, TruncatesToTheBufferAndKeepsTheTerminator) {
  STRMODULE module = OSRegisterStrings(&kKestrelStrings);
  ASSERT_NE(module, 0u);
  const struct {
    // The size counts the terminator: 4 gives "KES" plus a zero in buf[3], and buf[4] has to stay
    // 'x'.
    u16 bufsize;
    u16 length;
    const char* text;
  } cases[] = {{1, 0, ""}, {2, 1, "K"}, {4, 3, "KES"}, {7, 6, "KESTRE"}, {8, 7, "KESTREL"}};
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(OSLoadString(module, 13056, buf, c.bufsize), c.length) << c.bufsize;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.bufsize], 'x') << "wrote past the buffer of " << c.bufsize;
  }
  char untouched = 'x';
  EXPECT_EQ(OSLoadString(module, 13056, &untouched, 0), 0);
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(OSLoadString(module, 13056, nullptr, 16), 0);

  char small[6];
  EXPECT_EQ(OSErrorText(0x0FFF, 0, small, sizeof small), 5);
  EXPECT_STREQ(small, "Unkno");
}

TEST_F(StringsTest, ModuleZeroAndUnknownModulesGivePlatformTexts) {
  STRMODULE module = OSRegisterStrings(&kKestrelStrings);
  ASSERT_NE(module, 0u);
  // Only one table is registered, so module + 1 is a handle that was not given out; it acts like
  // PLATFORM_MODULE.
  for (STRMODULE platform : {PLATFORM_MODULE, module + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(Load(platform, ERR_MQ_NOTHING), "No message arrived in time");
    EXPECT_EQ(Load(platform, ERR_MQ_QUITTING), "The server is shutting down");
    EXPECT_EQ(Load(platform, ERR_SEGMENTS_FULL), "The shared-memory block table is full");
    EXPECT_EQ(Load(platform, 13056), "");
  }
  // A program's module holds its own table only.
  EXPECT_EQ(Load(module, ERR_MQ_NOTHING), "");
  // A reset forgets the instance: it falls back to the platform.
  OSResetStrings();
  EXPECT_EQ(Load(module, 13056), "");
  EXPECT_EQ(Load(module, ERR_FILE_MISSING), "File does not exist");
}

TEST_F(StringsTest, EveryPlatformCodeHasAText) {
  // The list is kept by hand: a new platform code is covered only once it is added here. Success
  // needs a text too.
  for (QSTATUS code : {NOERROR,           ERR_FILE_MISSING,       ERR_ARENA_FULL,         ERR_MEMORY_LIMIT,
                      ERR_NULL_QUEUE,    ERR_SEGMENTS_FULL, ERR_MQ_NOTHING,     ERR_MQ_EXISTS,
                      ERR_MQ_EMPTY_DATA, ERR_MQ_QUITTING,   ERR_BAD_HANDLE,     ERR_NOT_ATTACHED,
                      ERR_ARENA_CREATE,  ERR_ARENA_ATTACH,  ERR_ARENA_CORRUPT,  ERR_MQ_FULL,
                      ERR_MQ_NOT_FOUND,  ERR_MQ_BAD_NAME,   ERR_MQ_TOO_BIG,     ERR_MQ_TABLE_FULL,
                      ERR_MQ_BAD_QUOTA,  ERR_ENV_BAD_NAME,  ERR_ENV_FULL,       ERR_INI_MISSING,
                      ERR_INI_MALFORMED, ERR_PROC_SPAWN,    ERR_PROC_NOT_FOUND, ERR_PROC_BAD_NAME,
                      ERR_TIME_CONVERT,  ERR_BAD_ARGUMENT,  ERR_DIR_MISSING,    ERR_DIR_ACCESS}) {
    EXPECT_NE(Load(PLATFORM_MODULE, code), "") << code;
  }
}

TEST_F(StringsTest, ErrorTextOfAStatus) {
  STRMODULE module = OSRegisterStrings(&kKestrelStrings);
  ASSERT_NE(module, 0u);
  // The top two bits are dropped before the search: 0xB314 & 0x3FFF is 0x3314, which is 13076. The
  // fallback message prints the reduced number as well, so 0x3FFF | STS_REPORTED gives 16383.
  const struct {
    QSTATUS status;
    STRMODULE module;
    const char* text;
  } cases[] = {
      {0xB314, module, "Invalid Argument(s)"},
      {13076, module, "Invalid Argument(s)"},
      {ERR_MQ_QUITTING | STS_REPORTED, module, "The server is shutting down"},
      {ERR_MQ_NOTHING, PLATFORM_MODULE, "No message arrived in time"},
      {0x4000 | ERR_FILE_MISSING, module, "File does not exist"},
      {13079, module, "Unknown error 13079"},
      {0x0FFF, module, "Unknown error 4095"},
      {0x3FFF | STS_REPORTED, module, "Unknown error 16383"},
      // Without its program's module a string id has no text, but still a message.
      {13076, PLATFORM_MODULE, "Unknown error 13076"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.status, c.module), c.text) << c.status;
}

TEST_F(StringsTest, RegistrationRefusesTablesItCannotSearch) {
  const QStringEntry unsorted[] = {{13060, "b"}, {13059, "a"}};
  const QStringEntry duplicate[] = {{13059, "a"}, {13059, "b"}};
  const QStringEntry null_text[] = {{13059, "a"}, {13060, nullptr}};
  // The last table claims one entry but has no array. Refusal is reported as 0, which is why the
  // tests compare handles with 0.
  const QStringTable bad[] = {{unsorted, 2}, {duplicate, 2}, {null_text, 2}, {nullptr, 1}};
  EXPECT_EQ(OSRegisterStrings(nullptr), 0u);
  for (const QStringTable& table : bad) EXPECT_EQ(OSRegisterStrings(&table), 0u);
}

TEST_F(StringsTest, EachModuleLoadsFromItsOwnTable) {
  std::array<std::string, MAX_STRING_MODULES> texts;
  std::array<QStringEntry, MAX_STRING_MODULES> entries;
  std::array<QStringTable, MAX_STRING_MODULES + 1> tables;
  std::array<STRMODULE, MAX_STRING_MODULES> modules;
  for (std::size_t i = 0; i < MAX_STRING_MODULES; ++i) {
    // The entries point at the characters held in texts, and the tables point at the entries, so
    // no element may move or change while the tables are in use; fixed-size arrays see to that.
    texts[i] = "table " + std::to_string(i);
    // Each table uses the same id, so the text alone shows which table answered.
    entries[i] = {13100, texts[i].c_str()};
    tables[i] = {&entries[i], 1};
    modules[i] = OSRegisterStrings(&tables[i]);
    ASSERT_NE(modules[i], 0u) << i;
  }
  // This has to be a new table object, since registering one of the earlier ones again would just
  // return its handle.
  tables[MAX_STRING_MODULES] = {&entries[0], 1};
  EXPECT_EQ(OSRegisterStrings(&tables[MAX_STRING_MODULES]), 0u) << "registry should be full";
  for (std::size_t i = 0; i < MAX_STRING_MODULES; ++i) EXPECT_EQ(Load(modules[i], 13100), texts[i]);
}

}  // namespace
