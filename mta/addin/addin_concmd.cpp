/*
 * Carries out one text from the public queue per call. MTARunConCmnds waits briefly for it, splits
 * a copy into words, looks up the first as a command and the next two as arguments, and passes the
 * indexes or the raw word to a handler. Texts the housekeeping posts arrive the same way as typed
 * ones. MTATellAllTasksToQuit sets ismta_quiting; from then on the queue is no longer read and a
 * call just reports whether another task is left.
 */
#include <cstring>
#include <string>
#include <vector>

#include "mta/runtime/mtacf.h"
#include "mta/addin/addin_cmdtab.h"
#include "mta/addin/addin_compact.h"
#include "mta/addin/addin_console.h"
#include "mta/addin/addin_loop.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/mtaipc.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_concmd.cpp";

// The received text stays whole for 13096; the words come from a copy.
std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text; *p != 0; ++p) {
    // A run of separators ends one word and adds no empty ones: "  Stop \tAll\r\n" gives "Stop"
    // and "All".
    if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += *p;
    }
  }
  // The last word usually has no separator behind it, so it is stored here.
  if (!word.empty()) words.push_back(word);
  return words;
}

void log_text(i32 ctx, QSTATUS id) { SMLSQuickLog(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, id); }

// Any task in the table besides the controller, also a handler of a session controller.
bool other_task_left(i32 ctx) {
  for (i32 id = MTANextCTX(ctx); id != NULLTASKCONTEXT; id = MTANextCTX(id)) {
    if (!MTAIsValidCTX(id)) continue;
    SMLSTraceText(ADDIN_TRACE, ctx, "MTAFindChildCTX() found Task: %s", MTAGetTaskName(id));
    return true;
  }
  return false;
}

void con_loglevel(i32 ctx, const char* text, int arg) {
  // The level in force is the configuration's `SMTPLogLevel`; the keywords are accepted only.
  switch (arg) {
    case MTA_ARG_NONE:
    case MTA_ARG_MINIMAL:
    case MTA_ARG_NORMAL:
    case MTA_ARG_INFORMATIONAL:
    case MTA_ARG_VERBOSE:
    // MTA_ARG_COUNT passes silently here, while con_compact reports it as an unknown request.
    case MTA_ARG_COUNT:
      return;
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
  }
}

void con_show(MTAGLOBCTX* g, i32 ctx, const char* text, int arg) {
  switch (arg) {
    case MTA_ARG_NONE:
    case MTA_ARG_ALL:
      MTACFLogConfigData(&g->cfdata);
      log_text(ctx, ADDIN_MSG_VERSION);
      return;
    case MTA_ARG_CONFIG:
      MTACFLogConfigData(&g->cfdata);
      return;
    case MTA_ARG_VERSION:
      log_text(ctx, ADDIN_MSG_VERSION);
      return;
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
  }
}

void con_help(i32 ctx, const char* text, const char* word) {
  // The word after Help is itself a command name, so it is looked up in the command table and not
  // among the arguments.
  switch (MTALookupCommand(word, MTA_COMMAND_TABLE, MTA_CMD_COUNT)) {
    case MTA_CMD_NONE:
      log_text(ctx, 13059);
      return;
    case MTA_CMD_START:
    case MTA_CMD_STOP:
      log_text(ctx, 13060);
      return;
    case MTA_CMD_REFRESH:
      log_text(ctx, 13061);
      return;
    case MTA_CMD_SHOW:
    case MTA_CMD_EXIT:
    case MTA_CMD_QUIT:
    case MTA_CMD_COMPACT:
    case MTA_CMD_HELP:
      log_text(ctx, 13063);
      return;
    case MTA_CMD_LOGLEVEL:
      return;
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_FAILURE);
  }
}

void con_compact(i32 ctx, const char* text, int arg) {
  SMLSSetStatus(ctx, "", ADDIN_MSG_DAILY_HK);
  log_text(ctx, ADDIN_MSG_DAILY_HK);
  if (arg == MTA_ARG_COUNT) {
    MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
    return;
  }
  // This is the mask the housekeeping retries from. A success clears its bit, and once all are
  // clear tick() asks for no further retry, so a Compact typed by hand counts as well.
  QSTATUS s = MTACompactDbs(ctx, arg, &MTAAddinState().hk.pending_mask);
  // A failure ends here in the log; it does not become the result of MTARunConCmnds.
  MTALogFailure(ctx, s, "MTACompactDbs()", __LINE__, kSource);
}

}  // namespace

void MTALogUnknownRequest(i32 ctx, const char* text, u32 flags) {
  SMLSQuickLog(flags, SMLS_LEVEL_MINIMAL, ctx, 0, ADDIN_MSG_UNKNOWN_REQUEST, text != nullptr ? text : "");
}

QSTATUS MTATellAllTasksToQuit(MTAGLOBCTX* g, i32 ctx, QBOOL platform_quit) {
  SMLSSetStatus(ctx, "", ADDIN_STS_QUIT_ALL);
  char name[32];
  // The search starts from NULLTASKCONTEXT, and the call moves child on to the next one until none
  // is left. Nothing here waits for a child to end; later calls of MTARunConCmnds watch for that.
  for (i32 child = NULLTASKCONTEXT; MTAGetNextChildCTX(ctx, name, &child);) {
    SMLSSetStatus(ctx, "", 13109, name);
    SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, 13109, name);
    // A failed put is traced by MTAPutMsg; the quit flag still stops the child.
    MTAPutMsg(ctx, MTAGetChildQueue(child), QCMD_QUIT, 0, nullptr);
    MTASetQuitNow(child, 1);
  }
  if (platform_quit) MTASetQuitNow(ctx, 1);
  // From here on MTARunConCmnds returns before it reads the queue, so a Start still waiting there
  // cannot bring up a task during the shutdown.
  g->ismta_quiting = 1;
  MTANoteQuitBegun();
  return ADDIN_STS_QUIT_ALL;
}

QSTATUS MTARunConCmnds(MTAGLOBCTX* g) {
  const i32 ctx = g->controller_ctx;
  SMLSTraceText(ADDIN_TRACE, ctx, "Entering MTARunConCmnds()");
  if (g->ismta_quiting != 0) {
    SMLSTraceText(ADDIN_TRACE, ctx, "MTARunConCmnds() reports ismta_quiting == TRUE");
    return other_task_left(ctx) ? NOERROR : ADDIN_STS_ALL_TASKS_DOWN;
  }

  char text[ADDIN_CONSOLE_MAX_TEXT + 1];
  u16 len = 0;
  // A pending quit is tested before the read, so texts still queued are not carried out after it.
  // It then takes the same path as a quit reported by MQGet.
  QSTATUS s = MQIsQuitPending(g->public_mq) ? ERR_MQ_QUITTING
                                           : MQGet(g->public_mq, text, ADDIN_CONSOLE_MAX_TEXT,
                                                   MQ_WAIT, ADDIN_CONSOLE_WAIT_MS, &len);
  if (s == ERR_MQ_NOTHING || s == ERR_MQ_EMPTY_DATA) {
    SMLSSetStatus(ctx, "", ADDIN_MSG_IDLE);
    return NOERROR;
  }
  // A missing queue counts as a quit, because without it no command could reach the controller any
  // more, not even Exit.
  if (s == ERR_MQ_QUITTING || s == ERR_NULL_QUEUE) {
    SMLSSetStatus(ctx, "", ADDIN_STS_QUIT_ALL);
    SMLSTraceText(ADDIN_TRACE, ctx,
                  "MTARunConCmnds() detected console quit or exit performing asynch shutdown");
    return MTATellAllTasksToQuit(g, ctx, TRUE);
  }
  if (s != NOERROR) return s;
  // The buffer has one byte more than the longest text. A length of 255 puts the terminator in the
  // last byte, index 255, and the bound keeps any larger length from writing past it.
  text[len < ADDIN_CONSOLE_MAX_TEXT ? len : ADDIN_CONSOLE_MAX_TEXT] = 0;

  const std::vector<std::string> words = split_words(text);
  // Gives null for a word that is absent, as for every word of a blank text. The pointers lead
  // into words, which must stay unchanged while they are in use.
  auto word = [&](std::size_t i) { return i < words.size() ? words[i].c_str() : nullptr; };
  const int command = MTALookupCommand(word(0), MTA_COMMAND_TABLE, MTA_CMD_COUNT);
  const int arg1 = MTALookupArgument(word(1), MTA_ARGUMENT_TABLE, MTA_ARG_COUNT);
  const int arg2 = MTALookupArgument(word(2), MTA_ARGUMENT_TABLE, MTA_ARG_COUNT);

  QSTATUS result = NOERROR;
  switch (command) {
    case MTA_CMD_NONE:
      break;
    case MTA_CMD_START:
      result = MTAConStart(ctx, text, arg1, arg2);
      break;
    case MTA_CMD_STOP:
      result = MTAConStop(ctx, text, arg1, arg2);
      break;
    case MTA_CMD_REFRESH:
      result = MTAConRefresh(g, ctx, text, arg1);
      break;
    case MTA_CMD_LOGLEVEL:
      con_loglevel(ctx, text, arg1);
      break;
    case MTA_CMD_SHOW:
      con_show(g, ctx, text, arg1);
      break;
    case MTA_CMD_TRANSFER:
      // The raw word is passed because it names a connection, not a keyword of the argument table;
      // arg1 is not used.
      result = MTAConTransfer(g, ctx, text, word(1));
      break;
    case MTA_CMD_EXIT:
    case MTA_CMD_QUIT:
      // FALSE leaves the controller's own quit flag alone, unlike the platform quit above.
      result = MTATellAllTasksToQuit(g, ctx, FALSE);
      break;
    case MTA_CMD_COMPACT:
      con_compact(ctx, text, arg1);
      break;
    case MTA_CMD_HELP:
      con_help(ctx, text, word(1));
      break;
    default:
      MTALogUnknownRequest(ctx, text, ADDIN_NORMAL);
      break;
  }
  MTAIdleDelay(1);
  return result;
}
