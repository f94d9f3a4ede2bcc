// The keyword tables of the console interpreter and their lookup: a word means an entry when
// it is a case-insensitive prefix of the keyword at least as long as the entry's minimum;
// entries are tried in table order and the first match wins.
#pragma once

#include "platform/common/qtypes.h"

struct MTACMDENTRY {
  char keyword[20];
  i32 min_length;
};

struct MTAARGENTRY {
  char keyword[30];
  i32 min_length;
};

// Command indexes; MTA_CMD_COUNT is also the result for a word that matches nothing.
enum : int {
  MTA_CMD_NONE = 0,
  MTA_CMD_START,
  MTA_CMD_STOP,
  MTA_CMD_REFRESH,
  MTA_CMD_LOGLEVEL,
  MTA_CMD_SHOW,
  MTA_CMD_TRANSFER,
  MTA_CMD_EXIT,
  MTA_CMD_QUIT,
  MTA_CMD_COMPACT,
  MTA_CMD_HELP,
  MTA_CMD_COUNT
};

// Argument indexes; MTA_ARG_COUNT is also the result for a word that matches nothing.
enum : int {
  MTA_ARG_NONE = 0,
  MTA_ARG_INBOUND,
  MTA_ARG_OUTBOUND,
  MTA_ARG_TRANSPORT,
  MTA_ARG_CONVERSION,
  MTA_ARG_HKTASK,
  MTA_ARG_ALL,
  MTA_ARG_CONFIG,
  MTA_ARG_MTAINFO,
  MTA_ARG_ROUTING,
  MTA_ARG_MINIMAL,
  MTA_ARG_NORMAL,
  MTA_ARG_INFORMATIONAL,
  MTA_ARG_VERBOSE,
  MTA_ARG_VERSION,
  MTA_ARG_QUEUES,
  MTA_ARG_MAILBOX,
  MTA_ARG_MEMORY,
  MTA_ARG_COUNT
};

extern const MTACMDENTRY MTA_COMMAND_TABLE[MTA_CMD_COUNT];
extern const MTAARGENTRY MTA_ARGUMENT_TABLE[MTA_ARG_COUNT];

// The index of the first entry the word means, `count` when none; a missing word gives 0.
int MTALookupCommand(const char* word, const MTACMDENTRY* table, int count);
int MTALookupArgument(const char* word, const MTAARGENTRY* table, int count);
