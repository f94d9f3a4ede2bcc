// The console interpreter: one text of the public queue per main-loop pass, split into a
// command word and argument words and carried out. The controller's own schedules post their
// actions to the same queue, so everything runs through here.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

inline constexpr DWORD ADDIN_CONSOLE_WAIT_MS = 5000;
inline constexpr WORD ADDIN_CONSOLE_MAX_TEXT = 255;
inline constexpr DWORD ADDIN_IDLE_SLEEP_SECS = 5;
inline constexpr STATUS ADDIN_MSG_UNKNOWN_REQUEST = 13096;
inline constexpr STATUS ADDIN_MSG_STARTUP_COMPLETED = 13102;
inline constexpr STATUS ADDIN_MSG_IDLE = 13089;
inline constexpr STATUS ADDIN_MSG_DAILY_HK = 13090;
inline constexpr STATUS ADDIN_MSG_VERSION = 13057;

// Reads and carries out at most one console text. 0; 13108 when the controller quits and no
// task is left; 13111 after Exit, Quit or a platform quit; a failing start or halt status;
// any other receive failure.
STATUS MTARunConCmnds(MTAGLOBCTX* global);

// 13096 with the whole received text.
void MTALogUnknownRequest(LONG ctx, const char* text, DWORD flags);

// Exit and Quit (and, with `platform_quit`, the server's quit, which also sets the
// controller's own quit_now): QCMD_QUIT and quit_now to every child, then `ismta_quiting`.
// Returns 13111.
STATUS MTATellAllTasksToQuit(MTAGLOBCTX* global, LONG ctx, BOOL platform_quit);

// Start and Stop with their argument indexes (the second is MTA_ARG_NONE when absent).
STATUS MTAConStart(LONG ctx, const char* text, int arg1, int arg2);
STATUS MTAConStop(LONG ctx, const char* text, int arg1, int arg2);

// Refresh with its argument index.
STATUS MTAConRefresh(MTAGLOBCTX* global, LONG ctx, const char* text, int arg);
// Refresh Config: both reloads into a private copy, the copy into the global context whole,
// the trace mask read again, then QCMD_REFRESH_CONFIG to every child.
STATUS MTARefreshConfig(MTAGLOBCTX* global, LONG ctx);

// Transfer: asks outdispatch to serve the connection named by the word (dial-up only).
STATUS MTAConTransfer(MTAGLOBCTX* global, LONG ctx, const char* text, const char* connection);
// The words after "Transfer " for the first connection record of that Destination whose
// ConnectionMode is "1": "Destination OptionalNetworkAddress DialViaName LingerSeconds",
// cut to room - 1. 1 with the text; 0 with an empty text when there is no such record; -1
// (logged) with an empty text when a value is empty or holds a blank, which would shift the
// words outdispatch reads.
int MTAGetTransferArgs(const MTAGLOBCTX* global, const char* destination, char* text, WORD room);
// "Transfer " followed by MTAGetTransferArgs, within room bytes; the same results.
int MTABuildTransferRequest(const MTAGLOBCTX* global, const char* destination, char* request,
                            WORD room);
