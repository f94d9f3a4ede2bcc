// Stores of new notes by several processes, committed together.
//
// Every write transaction of a database holds its writers' gate, and under many writers the
// gate, not the disk, sets the pace: each store pays for its own BEGIN, its own commit and
// the pages it shares with the next one (the meta row, index leaves, the header page). A
// writer that finds the gate taken therefore leaves its note in a slot of the lock file and
// sleeps on it; the next writer to take the gate stores every waiting note with its own, each
// in a savepoint of one transaction, and hands each writer its result; the notes left
// meanwhile it stores in further transactions before it leaves the gate. Each writer then
// syncs the WAL as any writer does (one sync serves them all) before it reports the store done.
// A writer killed between taking a request and handing its result back may have committed it:
// each request leaves a record in its transaction, and the next to store it looks there
// first, so that it is stored once.
//
// Only plain stores of new notes take part: a note whose items name objects other than its
// own new ones, or whose objects live in another file, or that does not fit in a slot, is
// stored by its own writer as before.
#pragma once

#include "platform/db/db_internal.h"

namespace qdb {

// True when the store of note (not yet stored, objects in db) may be shared.
bool CombineEligible(const Database& db, const Note& note);

// The points between taking a request and handing its result back, for tests that kill the
// writer at each one (CombineSetStepHook); without a hook each costs one atomic load.
enum class CombineStep {
  InGate,         // in the gate, before the requests are taken
  Taken,          // a request taken (once per request)
  Stored,         // every note written, before the COMMIT
  Committed,      // committed (the gate still held), no result handed out yet
  ResultWritten,  // a request's result in its slot, the slot not yet done
  HandedOut,      // a request's slot done and its writer woken
};
using CombineStepHook = void (*)(CombineStep step);
// nullptr (the default) for none.
void CombineSetStepHook(CombineStepHook hook);

// Stores note as WriteTxn(WriteNote(...)) does, alone or with the notes of other writers;
// fills stored as WriteNote does. Falls back to a store of its own when the gate or a slot
// is not to be had.
QSTATUS CombinedStore(Database& db, const Note& note, StoredNote* stored);

}  // namespace qdb
