// The console keywords: a word means the first entry of which it is a case-insensitive
// prefix at least as long as the entry's minimum.
#include <gtest/gtest.h>

#include "mta/addin/addin_cmdtab.h"

namespace {

// Null and empty words give MTA_CMD_NONE, while a word that matches no entry gives MTA_CMD_COUNT,
// the same number that is passed as the table's length. STOP and START part only at the third
// letter, so "st" is too short for either and "sto" and "sta" are the shortest accepted forms.
// "starts" and "stopped" fail because a word longer than the entry cannot be its prefix.
TEST(ConsoleKeywordTest, CommandWords) {
  const struct {
    const char* word;
    int command;
  } cases[] = {
      {nullptr, MTA_CMD_NONE},
      {"", MTA_CMD_NONE},
      {"STO", MTA_CMD_STOP},
      {"sto", MTA_CMD_STOP},
      {"stop", MTA_CMD_STOP},
      {"STA", MTA_CMD_START},
      {"START", MTA_CMD_START},
      {"sTaRt", MTA_CMD_START},
      {"S", MTA_CMD_COUNT},
      {"St", MTA_CMD_COUNT},
      {"starts", MTA_CMD_COUNT},
      {"stopped", MTA_CMD_COUNT},
      {"ref", MTA_CMD_REFRESH},
      {"re", MTA_CMD_COUNT},
      {"refresh", MTA_CMD_REFRESH},
      {"l", MTA_CMD_LOGLEVEL},
      {"LOGLEVEL", MTA_CMD_LOGLEVEL},
      {"sh", MTA_CMD_SHOW},
      {"show", MTA_CMD_SHOW},
      {"tr", MTA_CMD_TRANSFER},
      {"t", MTA_CMD_COUNT},
      {"transfer", MTA_CMD_TRANSFER},
      {"e", MTA_CMD_EXIT},
      {"exit", MTA_CMD_EXIT},
      {"q", MTA_CMD_QUIT},
      {"quit", MTA_CMD_QUIT},
      {"c", MTA_CMD_COMPACT},
      {"compact", MTA_CMD_COMPACT},
      {"h", MTA_CMD_HELP},
      {"HELP", MTA_CMD_HELP},
      {"helpme", MTA_CMD_COUNT},
      {"x", MTA_CMD_COUNT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MTALookupCommand(c.word, MTA_COMMAND_TABLE, MTA_CMD_COUNT), c.command)
        << (c.word != nullptr ? c.word : "(null)");
  }
}

// The shortest accepted form reaches to where similar entries part: "inb" and "inf" at the third
// letter, "conv" and "conf" or "verb" and "vers" at the fourth, and "ma", "me", "mi" and "mt" at
// the second. Anything shorter gives MTA_ARG_COUNT instead of the first candidate, so adding an
// entry that shares a beginning with another may call for longer minimums and new rows here.
TEST(ConsoleKeywordTest, ArgumentWords) {
  const struct {
    const char* word;
    int argument;
  } cases[] = {
      {nullptr, MTA_ARG_NONE},      {"", MTA_ARG_NONE},           {"h", MTA_ARG_HKTASK},
      {"hktask", MTA_ARG_HKTASK},   {"i", MTA_ARG_COUNT},         {"in", MTA_ARG_COUNT},
      {"inb", MTA_ARG_INBOUND},     {"INBOUND", MTA_ARG_INBOUND}, {"inf", MTA_ARG_INFORMATIONAL},
      {"o", MTA_ARG_OUTBOUND},      {"t", MTA_ARG_TRANSPORT},     {"c", MTA_ARG_COUNT},
      {"con", MTA_ARG_COUNT},       {"conv", MTA_ARG_CONVERSION}, {"conf", MTA_ARG_CONFIG},
      {"config", MTA_ARG_CONFIG},   {"a", MTA_ARG_ALL},           {"all", MTA_ARG_ALL},
      {"m", MTA_ARG_COUNT},         {"mt", MTA_ARG_MTAINFO},      {"mi", MTA_ARG_MINIMAL},
      {"ma", MTA_ARG_MAILBOX},      {"me", MTA_ARG_MEMORY},       {"r", MTA_ARG_ROUTING},
      {"n", MTA_ARG_NORMAL},        {"v", MTA_ARG_COUNT},         {"ver", MTA_ARG_COUNT},
      {"verb", MTA_ARG_VERBOSE},    {"vers", MTA_ARG_VERSION},    {"q", MTA_ARG_QUEUES},
      {"outbounds", MTA_ARG_COUNT}, {"bogus", MTA_ARG_COUNT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MTALookupArgument(c.word, MTA_ARGUMENT_TABLE, MTA_ARG_COUNT), c.argument)
        << (c.word != nullptr ? c.word : "(null)");
  }
}

}  // namespace
