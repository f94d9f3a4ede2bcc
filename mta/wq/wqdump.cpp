// The items of a note written to the server log, when storing a queue message failed.
#include "mta/runtime/mtaglob.h"
#include "mta/runtime/smls.h"
#include "mta/wq/wq_internal.h"

// Writes one server log entry for each item it reaches in the note: name, flags, type, value
// length and the pool and block of both the item and its value. An item whose query fails is
// logged as bad and the walk goes on. The walk ends at the first status other than NOERROR, and as
// nothing is returned, a broken walk looks the same as a finished one.
void MTADumpNoteItems(QDBNote note) {
  QDBItemBlock item{};
  QSTATUS st = QDBItemFirst(note, &item);
  for (; st == NOERROR; st = QDBItemNext(note, item, &item)) {
    // Declared inside the loop so that they start cleared for each item; a bad item's entry cannot
    // show values left from the one before.
    char name[QDB_MAX_ITEM_NAME + 1] = {};
    u16 flags = 0;
    u16 type = 0;
    QDBItemBlock value{};
    u32 length = 0;
    if (QDBItemQuery(note, item, name, sizeof name, &flags, &type, &value, &length) == NOERROR) {
      SMLSQuickLogText(wq::kLogFailure, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                       "Item Name = '%s\n\tFlags = %X\n\tData Type = %X\n\tItem pool = '%X Item "
                       "block = '%X\n\tValue pool = '%X Value block = '%X Value Length = '%X",
                       name, flags, type, item.pool, item.block, value.pool, value.block, length);
    } else {
      SMLSQuickLogText(wq::kLogFailure, SMLS_LEVEL_MINIMAL, NULLTASKCONTEXT, 0,
                       "***BAD ITEM***: Item Name = '%s\n\tFlags = '%X\n\tData Type = '%X\n\tItem "
                       "pool = '%X Item block = '%X\n\tValue pool = '%X Value block = '%X Value "
                       "Length = '%X",
                       name, flags, type, item.pool, item.block, value.pool, value.block, length);
    }
  }
}
