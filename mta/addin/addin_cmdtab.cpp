/*
 * Turns a typed word into the index of a keyword by walking a table and taking the first entry the
 * word abbreviates. The commands and the arguments share one template, which needs only a keyword
 * and a minimum length in the entry type.
 */
#include "mta/addin/addin_cmdtab.h"

#include <cstring>

#include "mta/runtime/mtautil.h"

// The position is the result, so the order must stay that of the MTA_CMD_ values.
const MTACMDENTRY MTA_COMMAND_TABLE[MTA_CMD_COUNT] = {
    {"", 1},         {"Start", 3}, {"Stop", 3}, {"Refresh", 3}, {"Loglevel", 1}, {"Show", 2},
    {"Transfer", 2}, {"Exit", 1},  {"Quit", 1}, {"Compact", 1}, {"Help", 1},
};

// Minimums keep similar words apart: "Conv" and "Conf" each match one entry, "Con" none.
const MTAARGENTRY MTA_ARGUMENT_TABLE[MTA_ARG_COUNT] = {
    {"", 1},        {"Inbound", 3}, {"Outbound", 1},      {"Transport", 1}, {"Conversion", 4},
    {"HKTask", 1},  {"All", 1},     {"Config", 4},        {"MTAInfo", 2},   {"Routing", 1},
    {"Minimal", 2}, {"Normal", 1},  {"Informational", 3}, {"Verbose", 4},   {"Version", 4},
    {"Queues", 1},  {"Mailbox", 2}, {"Memory", 2},
};

namespace {

// Compared over the minimum (so shorter words miss) and over the word (so a word that runs
// past the keyword misses).
bool means(const char* word, const char* keyword, i32 min_length) {
  const std::size_t n = std::strlen(word);
  return MTAStrnicmp(word, keyword, static_cast<std::size_t>(min_length)) == 0 &&
         MTAStrnicmp(word, keyword, n) == 0;
}

template <typename Entry>
int lookup(const char* word, const Entry* table, int count) {
  // Answered here because the empty keyword in entry 0 cannot match a typed word.
  if (word == nullptr || *word == 0) return 0;
  for (int i = 0; i < count; ++i) {
    if (means(word, table[i].keyword, table[i].min_length)) return i;
  }
  return count;
}

}  // namespace

int MTALookupCommand(const char* word, const MTACMDENTRY* table, int count) {
  return lookup(word, table, count);
}

int MTALookupArgument(const char* word, const MTAARGENTRY* table, int count) {
  return lookup(word, table, count);
}
