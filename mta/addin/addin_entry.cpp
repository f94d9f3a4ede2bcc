/*
 * Takes the controller from process start to exit. KESTRELTaskEntry joins the instance and calls
 * AddInMain, which creates the global context, opens the trace log and the queue databases, posts
 * a first command to its own public queue and enters the main loop. That command is then read like
 * any console text. A start-up failure is reported by stop_line and, once the global context
 * exists, undone by tear_down. After the loop the databases, the trace log, the configuration data
 * and the context are released in that order.
 */
#include "mta/addin/addin_entry.h"

#include <cstdlib>
#include <string>

#include "mta/runtime/mtacf.h"
#include "mta/addin/addin_loop.h"
#include "mta/addin/addin_state.h"
#include "mta/addin/addin_util.h"
#include "mta/addin/addin_wq.h"
#include "mta/runtime/mtachild.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtactx_parent.h"
#include "mta/runtime/smls.h"
#include "platform/console/console.h"
#include "platform/log/log.h"
#include "platform/mq/mq.h"
#include "platform/proc/instance.h"

namespace {

constexpr const char* kSource = "mta/addin/addin_entry.cpp";
constexpr const char* kTask = "KESTREL";
constexpr u16 kLineType = 2;

// The line that says why the controller stops; it does not repeat the text of a status that
// was reported where it arose.
void stop_line(const char* why, QSTATUS s, bool on_console) {
  const int shown = static_cast<int>(ERR(s));
  const LogArg args[] = {kTask, why, shown};
  if (on_console) {
    ConsoleWrite(LogFormat("%s: '%s' I:%d ", args, 3).c_str());
    return;
  }
  // With STS_REPORTED set, NOERROR goes in place of the status so its text is not added again; the
  // number still stands in the line.
  const QSTATUS text = (s & STS_REPORTED) != 0 ? NOERROR : ERR(s);
  LogAddText(kLineType, text, "%s: '%s' I:%d ", args, 3);
}

// Marks a status as already reported, so that code testing the bit, as stop_line does, leaves out
// its text.
QSTATUS reported(QSTATUS s) { return static_cast<QSTATUS>(s | STS_REPORTED); }

// The controller's line on the server console goes with it.
void drop_status_line() {
  const MEMID line = StatusLineGetDefault();
  if (line != MEMID_NONE) StatusLineDelete(line);
}

void tear_down(MTAGLOBCTX* g) {
  // The configuration data is part of *g, so it is cleaned up before the context goes. The result
  // of MTADestroyGlobal is dropped because the callers return the start-up failure that led here.
  MTACFCleanup(&g->cfdata);
  MTADestroyGlobal(g);
  drop_status_line();
}

// "Start", or the load arguments joined by single blanks.
QSTATUS post_first_command(MTAGLOBCTX* g, i32 ctx, int argc, char** argv) {
  if (argc < 2) return MQPut(g->public_mq, 0, "Start", 5, 0);
  char line[257];
  const int n = MTAAssembleCmdLine(argc - 1, argv + 1, sizeof line, line);
  // 255 is the longest text MTARunConCmnds reads. The buffer has room for 256 characters and the
  // terminator, so a line one too long can be told from one that just fits.
  if (n <= 0 || n > 255) {
    // The controller runs on without a child until a console command arrives.
    SMLSTraceError(ADDIN_TRACE, ctx, ERR_MTA_BAD_ARGUMENTS, "MTAAssembleCmdLine()", __LINE__,
                   kSource);
    return NOERROR;
  }
  return MQPut(g->public_mq, 0, line, static_cast<u16>(n), 0);
}

}  // namespace

void MTAResetStatistics() {
  const i32 zero = 0;
  for (const char* name : ADDIN_STATISTICS) StatSet("MTA", name, 1, STAT_NUMBER, &zero);
}

QSTATUS AddInMain(u32 module, int argc, char** argv) {
  // The housekeeping schedules and the name of the trace variable live in this state, so it is
  // reset before anything below fills or reads it.
  MTAAddinResetState();
  MTAGLOBCTX* g = nullptr;
  QSTATUS s = MTACreateGlobal(module, &g);
  if (s != NOERROR) {
    stop_line("MTA Startup failed during setup due to: ", s, false);
    return reported(s);
  }
  const i32 ctx = g->controller_ctx;
  SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, ADDIN_MSG_STARTING);
  MTACopyField(MTAAddinState().trace_variable, sizeof MTAAddinState().trace_variable,
               MTAControllerIniName(g, "_TRACE_LEVEL").c_str());
  // Reads the trace mask through that variable.
  SMLSOpenTraceLog(ctx);
  MTAResetStatistics();

  s = WQInitDatabases();
  if (s != NOERROR) {
    stop_line("MTA Startup failed during database initialization: ", s, false);
    tear_down(g);
    return reported(s);
  }
  // Posted before the loop starts, so the command is already waiting at the first read of the
  // queue.
  s = post_first_command(g, ctx, argc, argv);
  if (s != NOERROR) {
    stop_line("MTA Startup failed due to Public Message Queue error: ", s, false);
    tear_down(g);
    return reported(s);
  }

  s = MTAMainLoop(g);
  // A failure of the loop is logged and the shutdown goes on. s is overwritten below, so it does
  // not reach the exit code.
  MTALogFailure(ctx, s, "MTAMainLoop ()", __LINE__, kSource);
  if (WQTermDatabases() != NOERROR) {
    SMLSQuickLog(ADDIN_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, 13291);
  } else {
    SMLSQuickLog(ADDIN_NORMAL, SMLS_LEVEL_MINIMAL, ctx, 0, ADDIN_MSG_SHUTDOWN_DONE);
  }
  // Must come before MTADestroyGlobal, since ctx belongs to the global context.
  MTALogFailure(ctx, SMLSCloseTraceLog(ctx), "SMLSCloseTraceLog ()", __LINE__, kSource);
  MTACFCleanup(&g->cfdata);
  s = MTADestroyGlobal(g);
  drop_status_line();
  if (s != NOERROR) {
    // The context has been given up by now, so this goes to the console and not through a log call
    // that needs ctx.
    stop_line("MTA Shutdown failed during cleanup: ", s, true);
    return reported(s);
  }
  return NOERROR;
}

int KESTRELTaskEntry(int argc, char** argv) {
  MTAEndWithParent();
  const char* data = std::getenv(QUILLON_DATA_VAR);
  QSTATUS s = QuillonInitProcess(data != nullptr && *data != 0 ? data : nullptr);
  if (s != NOERROR) {
    char text[256];
    OSErrorText(s, PLATFORM_MODULE, text, sizeof text);
    MTAShowInitError(text);
    return 1;
  }
  const QSTATUS result = AddInMain(MTAProgramModule(), argc, argv);
  // Runs whether AddInMain succeeded or not, to match the successful QuillonInitProcess.
  QuillonTermProcess();
  return result == NOERROR ? 0 : 1;
}
