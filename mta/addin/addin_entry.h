// The controller's process entry and its whole life: start-up, the main loop, shut-down.
//
// Settings (quillon.ini; nothing after '=': off or unset when absent). + marks a key made of the
// controller's name (KESTREL) and a suffix; * one read again on "refresh config", which the
// controller also runs itself when quillon.ini or names.qdb changed (tested every 119 s). Read
// at start unless said otherwise:
//    ServerName=                     required: this server's canonical name (CN=.../O=...)
//    Directory=                      required: the data directory (SMTPWork when that is unset)
//    Domain=                         required: the platform domain, cut to 32 characters
//    ServerTasks=                    kept in the global context (qserver starts these tasks)
// +  KESTREL_MAX_TASKS=0             task slots: 0 gives 22, anything else is bounded to 8 .. 500
// +* KESTREL_TRACE_LEVEL=0           the trace mask (mta/runtime/mtaglob.h)
// +* KESTREL_HELO_DOMAIN_VERIFY=     "1": inworker refuses a HELO/EHLO name that does not resolve
//                                    to the client's address, and VRFY/EXPN before it
// +* KESTREL_SPACE_REPL_CHAR=_       '.' as first character gives '.', anything else '_': stands
//                                    for a blank in addresses built from names
// +* KESTREL_ENABLE_DIALUP=          "1": reads the connection and foreign SMTP domain documents of
//                                    names.qdb and checks the connection schedules every tick
// +  KESTREL_MIME_ITEM_CHECK=        "1": kept in the record; nothing uses it yet
// +  KESTREL_MESSAGETRACKING_OFF=    first character 1, T, t, Y or y: no message-tracking records
// +  KESTREL_DAILYHOUSEKEEPING_OFF=  as above; kept in the global context, nothing reads it yet
// +  KESTREL_ENABLE_STARTUPCHECK=    "1": the task check (every 29 minutes) restarts the default
//                                    tasks when one is missing (read at each check)
// +  KESTREL_ENABLE_OLDRESTART=      "1": a compaction restarts the tasks that ran before it, not
//                                    all default tasks (read at each compaction)
//    ADMIN_ACCESS= (else ADMIN=)     managers (',' or ';' between names) of a queue database the
//                                    controller creates (smtpibwq.qdb, smtpobwq.qdb)
// MAIL_LOG_TO_MISCEVENTS, KESTREL_DEBUG_TASKS and KESTREL_DEBUG_TOOL: as every task (mtaglob.h).
// SMTPMaxInbTasks and the other SMTP... fields come from the server document of names.qdb.
#pragma once

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr QSTATUS ADDIN_MSG_STARTING = 13071;       // "KESTREL: Starting"
inline constexpr QSTATUS ADDIN_MSG_SHUTDOWN_DONE = 13113;  // "Shutdown complete"

// The seven MTA statistics published as 0 at every start, in this order.
inline constexpr const char* ADDIN_STATISTICS[] = {
    "Smtp.Dead",
    "Smtp.TotalKBTransferred",
    "Smtp.TotalRouted",
    "Smtp.TransferFailures",
    "Smtp.Transferred",
    "Smtp.Waiting",
    "Smtp.WaitingRecipients",
};

// Joins the instance named by $QUILLON_DATA, runs AddInMain and leaves the instance; the
// process exit code (0, or 1 when start-up or shut-down failed). AddInMain is not called
// when the instance cannot be joined.
int KESTRELTaskEntry(int argc, char** argv);
// 0, or a failing status with 0x8000 set.
QSTATUS AddInMain(u32 module, int argc, char** argv);
void MTAResetStatistics();
