// Rendering a message with its form: the forms database (KESTREL_MTAFORMS_DATABASE, else
// "mtaforms.qdb" in the data directory, created when missing), the forms cache bounded by a
// byte budget, and the rendering of one note into compound text in memory.
//
// Settings (quillon.ini):
//   KESTREL_MTAFORMS_DATABASE  name of the forms database (default "mtaforms.qdb")
//   KESTREL_FORMS_CACHE_SIZE   bytes of open forms kept between notes (at least 3,145,728)
//
// A form counts against the budget while it is open: its size is added when it is opened and
// taken off when it is closed, so the count is always what is open. The default form stays
// open for the life of the cache. "$HideMailHeader" is set on the note only for the rendering
// and is removed again on every path.
#pragma once

#include <string>
#include <vector>

#include "mta/och/mime/ocmime.h"
#include "platform/common/qtypes.h"
#include "platform/db/qdb_types.h"

inline constexpr QSTATUS OC_ERR_RENDERING = 14169;     // "Unable to render message using Core Quillon Rendering routine"
inline constexpr QSTATUS OC_ERR_FORMS_DB = 14171;      // "Unable to open MTAFORMS.QDB database"
inline constexpr QSTATUS OC_WARN_NO_DEFAULT_FORM = 14184;
inline constexpr u32 OC_FORMS_BUCKETS = 523;
inline constexpr u32 OC_FORMS_MIN_BUDGET = 3145728;

struct OCFormEntry {
  QDBNoteId noteId;
  QDBNote note;   // open form note, or 0
  u32 size;       // bytes of the open note
  u32 pinned;
  char name[131];
  // Whether the layout shows the note's Body alone (the mail header hidden): 0 not looked at
  // since the form was opened, 1 it does, 2 it shows more.
  u32 bodyAlone;
  OCFormEntry* next;
};

struct OCFormsCache {
  i32 ctx;
  QDBDatabase db;
  TIMEDATE cacheTime;  // the forms database's design time when the cache was loaded
  OCFormEntry* index[OC_FORMS_BUCKETS];
  u32 budget;
  u32 counted;  // bytes of the forms open now
  OCFormEntry defaultForm;
  // Makes the forms database at path when it is missing (from the mail template); null:
  // an empty database is made, which has no default form.
  QSTATUS (*createFormsDb)(void* user, const char* path);
  void* user;
};

// Opens (or creates) the forms database in data_dir and fills the cache. 0, 14171.
QSTATUS OCInitFormsRendering(OCFormsCache* cache, i32 ctx, const char* data_dir);
QSTATUS OCTermFormsRendering(OCFormsCache* cache);
QSTATUS OCInitFormsCache(OCFormsCache* cache, int first);
// The entry of the named form with its note open, or *entry null when there is no such form.
QSTATUS OCGetFormFromCache(OCFormsCache* cache, const char* name, OCFormEntry** entry);
QSTATUS OCReturnFormToCache(OCFormsCache* cache, OCFormEntry* entry);
void OCCloseCachedForm(OCFormsCache* cache, OCFormEntry* entry);

// The note rendered into compound text: its "$Body" layout when it has one, else its form
// (the Form item, else the default form), else its "Body" item as it is (also without a
// forms cache: cache null). 0, or
// OC_ERR_RENDERING | OC_MSG_FAILURE.
QSTATUS OCCreateMsgRendering(OCFormsCache* cache, QDBNote note, std::vector<u8>* records);

// The plain road: the text part of a note whose one Body is a text item of plain lines that
// fit (cvsLayOutPlainLines) and whose rendering shows that Body alone (no "$Body" of its own,
// a form whose layout hides the mail header and shows the Body field, or no form), made
// without the compound text and the renderer, byte for byte as they make it. *taken false:
// the note needs the general road. 0, or the rendering's failure (a form that cannot be
// looked up) as OCCreateMsgRendering reports it.
QSTATUS OCPlainBodyPart(OCFormsCache* cache, QDBNote note, const CVSPlainLayout& layout,
                        std::string* part, bool* taken);

// The body conversion of a note from its start: rendered with its form into compound text,
// the compound text through the engine (host renderBody), then OCConvertBody. Without the
// full conversion only the encapsulation is written. This is the body entry of outxlat.
QSTATUS OCConvertNoteBody(OCMimeMsg* msg, OCFormsCache* forms);
