// Stores of new notes by several processes, committed together.
//
// Every write transaction of a database holds its writers' gate, and under many writers the
// gate, not the disk, sets the pace: each store pays for its own BEGIN, its own commit and
// the pages it shares with the next one (the meta row, index leaves, the header page). A
// writer that finds the gate taken therefore leaves its note in a slot of the lock file and
// sleeps on it; the next writer to take the gate stores every waiting note with its own, each
// in a savepoint of one transaction, and hands each writer its result. Each writer then syncs
// the WAL as any writer does (one sync serves them all) before it reports the store done.
//
// Only plain stores of new notes take part: a note whose items name objects other than its
// own new ones, or whose objects live in another file, or that does not fit in a slot, is
// stored by its own writer as before.
#pragma once

#include "platform/db/db_internal.h"

namespace qdb {

// True when the store of note (not yet stored, objects in db) may be shared.
bool CombineEligible(const Database& db, const Note& note);

// Stores note as WriteTxn(WriteNote(...)) does, alone or with the notes of other writers;
// fills stored as WriteNote does. Falls back to a store of its own when the gate or a slot
// is not to be had.
QSTATUS CombinedStore(Database& db, const Note& note, StoredNote* stored);

}  // namespace qdb
