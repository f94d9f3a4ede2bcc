// The work-queue databases smtpibwq.qdb and smtpobwq.qdb: opening, and creating them from the
// template smtpwq.qdt (the controller does that once, before it starts any task).
#pragma once

#include "mta/wq/wqtypes.h"

// Names and title of a queue database.
struct WQDBDESC {
  char szFileName[256];
  char szTemplateName[256];
  char szTitle[33];
};

// The description of the inbound or the outbound queue, from the program's string table.
QSTATUS WQLoadQueueDesc(QBOOL fOutbound, WQDBDESC* retdesc);

// Opens the queue database; when it does not exist and fCreate is 1, creates it from the
// template first. Absent and fCreate not 1: WQ_ERR_NO_QUEUE, nothing is created.
QSTATUS WQOpenQueueDb(const WQDBDESC* desc, u16 fCreate, WQQUEUE* retqueue);
// Closes the database and clears the handle.
QSTATUS WQCloseQueueDb(WQQUEUE* queue);
// Creates the database from its template, looked up in the data directory, then beside the
// programs. A failing step deletes the new file again; WQ_ERR_TEMPLATE without a template.
QSTATUS WQCreateQueueDb(const WQDBDESC* desc);

// The queues as the tasks open them: never created here. Any failure gives
// WQ_ERR_OPEN_OUTBOUND or WQ_ERR_OPEN_INBOUND.
QSTATUS WQOutbOpenMessageQueue(WQQUEUE* retqueue);
QSTATUS WQOutbCloseMessageQueue(WQQUEUE* queue);  // closes either queue
QSTATUS WQInbOpenMessageQueue(WQQUEUE* retqueue);
