// The console interpreter: one text of the public queue per main-loop pass, split into a
// command word and argument words and carried out. The controller's own schedules post their
// actions to the same queue, so everything runs through here.
#pragma once

#include "mta/runtime/mtaglob.h"
#include "platform/common/status.h"

// The main loop turns between the console and the tasks' queue: a long wait on either holds up
// the other, and the tasks' notices (mail for inxlat and outdispatch) pass through here, so
// both waits are short and an idle console costs no sleep of its own.
inline constexpr u32 ADDIN_CONSOLE_WAIT_MS = 200;
inline constexpr u16 ADDIN_CONSOLE_MAX_TEXT = 255;
inline constexpr QSTATUS ADDIN_MSG_UNKNOWN_REQUEST = 13096;
inline constexpr QSTATUS ADDIN_MSG_STARTUP_COMPLETED = 13102;
inline constexpr QSTATUS ADDIN_MSG_IDLE = 13089;
inline constexpr QSTATUS ADDIN_MSG_DAILY_HK = 13090;
inline constexpr QSTATUS ADDIN_MSG_VERSION = 13057;

// Reads and carries out at most one console text. 0; 13108 when the controller quits and no
// task is left; 13111 after Exit, Quit or a platform quit; a failing start or halt status;
// any other receive failure.
QSTATUS MTARunConCmnds(MTAGLOBCTX* global);

// 13096 with the whole received text.
void MTALogUnknownRequest(i32 ctx, const char* text, u32 flags);

// Exit and Quit (and, with `platform_quit`, the server's quit, which also sets the
// controller's own quit_now): QCMD_QUIT and quit_now to every child, then `ismta_quiting`.
// Returns 13111.
QSTATUS MTATellAllTasksToQuit(MTAGLOBCTX* global, i32 ctx, QBOOL platform_quit);

// Start and Stop with their argument indexes (the second is MTA_ARG_NONE when absent).
QSTATUS MTAConStart(i32 ctx, const char* text, int arg1, int arg2);
QSTATUS MTAConStop(i32 ctx, const char* text, int arg1, int arg2);

// Refresh with its argument index.
QSTATUS MTAConRefresh(MTAGLOBCTX* global, i32 ctx, const char* text, int arg);
// Refresh Config: both reloads into a private copy, the copy into the global context whole,
// the trace mask read again, then QCMD_REFRESH_CONFIG to every child.
QSTATUS MTARefreshConfig(MTAGLOBCTX* global, i32 ctx);

// Transfer: asks outdispatch to serve the connection named by the word (dial-up only).
QSTATUS MTAConTransfer(MTAGLOBCTX* global, i32 ctx, const char* text, const char* connection);
// The fields after "Transfer " for the first connection record of that Destination whose
// ConnectionMode is "1": "Destination OptionalNetworkAddress DialViaName LingerSeconds", one
// blank between fields, an empty value kept as an empty field (outdispatch reads them by
// position), cut to room - 1. 1 with the text; 0 with an empty text when there is no such
// record; -1 (logged) with an empty text when a value holds a blank, which would shift the
// fields, or the Destination is empty.
int MTAGetTransferArgs(const MTAGLOBCTX* global, const char* destination, char* text, u16 room);
// "Transfer " followed by MTAGetTransferArgs, within room bytes; the same results.
int MTABuildTransferRequest(const MTAGLOBCTX* global, const char* destination, char* request,
                            u16 room);
