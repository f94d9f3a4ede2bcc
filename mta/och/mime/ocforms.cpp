// The forms database, the forms cache and the rendering of a note into compound text.
#include "mta/och/mime/ocforms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mta/ch/ch.h"
#include "platform/compound/compound.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/env/env.h"
#include "platform/richtext/richtext.h"

namespace {

constexpr u16 kDefaultForm = 0x8004;

u32 bucket_of(const char* name) {
  u32 sum = 0;
  for (const char* p = name; *p != 0; ++p) sum += static_cast<u32>(static_cast<i32>(static_cast<signed char>(*p)));
  return sum % OC_FORMS_BUCKETS;
}

QSTATUS open_form(OCFormsCache* cache, OCFormEntry* e) {
  if (e->note != 0) return NOERROR;
  QSTATUS st = QDBNoteOpen(cache->db, e->noteId, 0, &e->note);
  if (st != NOERROR) {
    e->note = 0;
    return CHLogError(cache->ctx, st, "QDBNoteOpen", __LINE__, __FILE__);
  }
  u32 size = 0;
  QDBNoteGetSize(e->note, &size);
  e->size = size;
  cache->counted += size;
  return NOERROR;
}

void clear_index(OCFormsCache* cache) {
  for (OCFormEntry*& head : cache->index) {
    while (head != nullptr) {
      OCFormEntry* next = head->next;
      OCCloseCachedForm(cache, head);
      std::free(head);
      head = next;
    }
  }
}

QSTATUS open_database(OCFormsCache* cache, const char* data_dir) {
  char name[1024] = {};
  if (!EnvGetString("KESTREL_MTAFORMS_DATABASE", name, sizeof name) || name[0] == 0)
    std::strcpy(name, "mtaforms.qdb");
  char path[2048];
  if (name[0] == '/') std::snprintf(path, sizeof path, "%s", name);
  else std::snprintf(path, sizeof path, "%s/%s", data_dir, name);
  QSTATUS st = QDBDbOpen(path, &cache->db);
  if (st == ERR_FILE_MISSING) {
    st = cache->createFormsDb != nullptr ? cache->createFormsDb(cache->user, path)
                                         : QDBDbCreate(path, QDB_DBCLASS_ORDINARY, FALSE);
    if (st == NOERROR) st = QDBDbOpen(path, &cache->db);
  }
  if (st != NOERROR) {
    CHLogError(cache->ctx, st, "QDBDbOpen", __LINE__, __FILE__);
    CHLogMsg(cache->ctx, SMLS_LEVEL_MINIMAL, OC_ERR_FORMS_DB);
    cache->db = 0;
    return OC_ERR_FORMS_DB;
  }
  QDBNoteId id = 0;
  st = QDBDbGetSpecialNoteID(cache->db, kDefaultForm, &id);
  if (st == ERR_NO_SPECIAL_NOTE) {
    CHLogMsg(cache->ctx, SMLS_LEVEL_NORMAL, OC_WARN_NO_DEFAULT_FORM);
    return NOERROR;
  }
  return st;
}

// "$HideMailHeader" is the rendering's alone: it never stays on the note.
QSTATUS add_rendered(QDBNote note, QDBNote form, CTHANDLE ct) {
  QSTATUS st = QDBItemSetText(note, "$HideMailHeader", "yes", 3);
  if (st != NOERROR) return st;
  st = CompoundTextAddRenderedNote(ct, note, form, 0);
  QDBItemDelete(note, "$HideMailHeader");
  return st;
}

// The note's "Body" as it is; a note without one has an empty body, not a failed one.
QSTATUS assimilate_body(QDBNote note, CTHANDLE ct) {
  const QSTATUS st = CompoundTextAssimilateItem(ct, note, "Body", 0);
  return st == ERR_NO_SUCH_ITEM ? NOERROR : st;
}

// The cached form the note names in "Form", or the default form (whose note may be 0: none).
QSTATUS form_of(OCFormsCache* cache, QDBNote note, OCFormEntry** retentry) {
  char form_name[131] = {};
  u32 len = 0;
  *retentry = nullptr;
  if (QDBItemGetText(note, "Form", form_name, sizeof form_name, &len) == NOERROR && len > 0) {
    if (QSTATUS st = OCGetFormFromCache(cache, form_name, retentry)) return st;
  }
  if (*retentry == nullptr) *retentry = &cache->defaultForm;
  return NOERROR;
}

QSTATUS render(OCFormsCache* cache, QDBNote note, CTHANDLE ct) {
  if (QDBItemIsPresent(note, "$Body")) return add_rendered(note, 0, ct);
  if (cache == nullptr || cache->db == 0) return assimilate_body(note, ct);
  OCFormEntry* entry = nullptr;
  if (QSTATUS st = form_of(cache, note, &entry)) return st;
  if (entry->note == 0) return assimilate_body(note, ct);
  QSTATUS st = add_rendered(note, entry->note, ct);
  if (st == ERR_NO_SUCH_ITEM && entry != &cache->defaultForm && cache->defaultForm.note != 0) {
    st = add_rendered(note, cache->defaultForm.note, ct);
  }
  if (st == ERR_NO_SUCH_ITEM) {
    CHLogError(cache->ctx, st, "CompoundTextAddRenderedNote", __LINE__, __FILE__);
    st = assimilate_body(note, ct);
  } else if (st != NOERROR) {
    CHLogError(cache->ctx, st, "CompoundTextAddRenderedNote", __LINE__, __FILE__);
  }
  if (QSTATUS rst = OCReturnFormToCache(cache, entry)) return rst;
  return st;
}

QSTATUS rendering_failed(const OCFormsCache* cache, QSTATUS st) {
  const i32 ctx = cache != nullptr ? cache->ctx : 0;
  CHLogError(ctx, st, "OCRenderNoteToCompoundText", __LINE__, __FILE__);
  CHLogMsg(ctx, SMLS_LEVEL_MINIMAL, OC_ERR_RENDERING);
  return OC_ERR_RENDERING | OC_MSG_FAILURE;
}

// --- The plain road ---

constexpr const char* kHideHeaderFormula = "$HideMailHeader = \"yes\"";

// The one value of an item, or false when the note has none or more than one of the name.
bool single_item(QDBNote note, const char* name, u16* type, QDBItemBlock* value, u32* length) {
  QDBItemBlock item{};
  if (QDBItemInfo(note, name, &item, type, value, length) != NOERROR) return false;
  QDBItemBlock next{};
  u16 next_type = 0;
  return QDBItemInfoNext(note, item, name, &next, &next_type, nullptr, nullptr) != NOERROR;
}

bool region_text_is(const RTREGION& region, const char* want) {
  const u8* text = nullptr;
  u32 length = 0;
  return RTRegionText(region, 0, &text, &length) && length == std::strlen(want) &&
         std::memcmp(text, want, length) == 0;
}

// The layout's records, walked as the rendering walks them: the hide-when region of the mail
// header, then the Body field, then nothing. Inside either region its records are left out
// whatever they are (regions of subtype 18 open nothing there).
bool records_show_body_alone(const u8* value, u32 length) {
  RTREADER reader;
  if (RTReaderInit(&reader, value, length, RT_READ_ITEM_VALUE) != RT_OK) return false;
  int step = 0;  // 0 the header region is next, 1 inside it, 2 the field next, 3 inside it, 4 done
  u32 depth = 0;
  for (;;) {
    RTRECORD r;
    bool end = false;
    if (RTReadRecord(&reader, &r, &end) != RT_OK) return false;
    if (end) return step == 4;
    RTREGION region{};
    const bool is_region = r.signature == RT_REGION;
    if (is_region && RTGetRegion(r, &region) != RT_OK) return false;
    if (step == 1 || step == 3) {
      if (is_region && region.subtype != 18) ++depth;
      if (r.signature == RT_REGION_END && --depth == 0) ++step;
      continue;
    }
    const bool opens = step == 0 ? is_region && region.subtype == CT_REGION_HIDE_WHEN &&
                                       region_text_is(region, kHideHeaderFormula)
                                 : step == 2 && is_region && region.subtype == CT_REGION_FIELD &&
                                       region_text_is(region, "Body");
    if (!opens) return false;
    depth = 1;
    ++step;
  }
}

bool form_shows_body_alone(OCFormEntry* e) {
  if (e->bodyAlone == 0) {
    u16 type = 0;
    QDBItemBlock value{};
    u32 length = 0;
    bool alone = single_item(e->note, "$Body", &type, &value, &length) && type == QDB_TYPE_RICHTEXT;
    const auto* bytes = alone ? static_cast<const u8*>(OSLockBlock(value)) : nullptr;
    alone = bytes != nullptr && records_show_body_alone(bytes, length);
    if (bytes != nullptr) OSUnlockBlock(value);
    e->bodyAlone = alone ? 1 : 2;
  }
  return e->bodyAlone == 1;
}

// Which rendering the note gets, as render() chooses it: *entry the form whose layout shows
// the Body alone, or null with *leading when the Body is taken as it is (a paragraph before
// it). *plain false: the rendering shows more than the Body.
QSTATUS plain_rendering(OCFormsCache* cache, QDBNote note, OCFormEntry** entry, bool* leading,
                        bool* plain) {
  *entry = nullptr;
  *leading = true;
  *plain = true;
  if (cache == nullptr || cache->db == 0) return NOERROR;
  OCFormEntry* e = nullptr;
  if (QSTATUS st = form_of(cache, note, &e)) return st;
  if (e->note == 0) return NOERROR;
  *plain = form_shows_body_alone(e);
  *leading = false;
  *entry = e;
  return NOERROR;
}

}  // namespace

QSTATUS OCPlainBodyPart(OCFormsCache* cache, QDBNote note, const CVSPlainLayout& layout,
                        std::string* part, bool* taken) {
  *taken = false;
  part->clear();
  // The general road sets and then deletes "$HideMailHeader": a note carrying one keeps to it.
  if (QDBItemIsPresent(note, "$Body") || QDBItemIsPresent(note, "$HideMailHeader")) return NOERROR;
  u16 type = 0;
  QDBItemBlock value{};
  u32 length = 0;
  if (!single_item(note, "Body", &type, &value, &length) || type != QDB_TYPE_TEXT || length < 2)
    return NOERROR;
  OCFormEntry* entry = nullptr;
  bool leading = true;
  bool plain = false;
  if (QSTATUS st = plain_rendering(cache, note, &entry, &leading, &plain)) return rendering_failed(cache, st);
  if (!plain) return NOERROR;
  const auto* bytes = static_cast<const char*>(OSLockBlock(value));
  if (bytes == nullptr) return NOERROR;
  *taken = cvsLayOutPlainLines(layout, bytes + 2, length - 2, leading, part);
  OSUnlockBlock(value);
  if (!*taken) {
    part->clear();
    return NOERROR;
  }
  return entry != nullptr ? OCReturnFormToCache(cache, entry) : NOERROR;
}

void OCCloseCachedForm(OCFormsCache* cache, OCFormEntry* e) {
  if (e->note == 0) return;
  QDBNoteClose(e->note);
  e->note = 0;
  e->bodyAlone = 0;
  cache->counted = cache->counted >= e->size ? cache->counted - e->size : 0;
  e->size = 0;
}

QSTATUS OCInitFormsCache(OCFormsCache* cache, int first) {
  clear_index(cache);
  if (!first) OCCloseCachedForm(cache, &cache->defaultForm);
  const long configured = EnvGetNumber("KESTREL_FORMS_CACHE_SIZE");
  const u32 budget = static_cast<u32>(configured);
  cache->budget = budget < OC_FORMS_MIN_BUDGET ? OC_FORMS_MIN_BUDGET : budget;
  cache->counted = 0;
  // The design time the cache was loaded at, not the clock: a change stored in the same
  // clock tick as the load still differs from it.
  TIMEDATE data{};
  if (QDBDbModifiedTime(cache->db, &data, &cache->cacheTime) != NOERROR) TimeNow(&cache->cacheTime);
  cache->defaultForm = OCFormEntry{};
  QDBNoteId id = 0;
  if (QDBDbGetSpecialNoteID(cache->db, kDefaultForm, &id) != NOERROR) return NOERROR;
  cache->defaultForm.noteId = id;
  cache->defaultForm.pinned = 1;
  return open_form(cache, &cache->defaultForm);
}

QSTATUS OCInitFormsRendering(OCFormsCache* cache, i32 ctx, const char* data_dir) {
  auto create = cache->createFormsDb;
  void* user = cache->user;
  std::memset(static_cast<void*>(cache), 0, sizeof *cache);
  cache->ctx = ctx;
  cache->createFormsDb = create;
  cache->user = user;
  if (QSTATUS st = open_database(cache, data_dir)) return st;
  const QSTATUS st = OCInitFormsCache(cache, 1);
  if (st != NOERROR) OCTermFormsRendering(cache);
  return st;
}

QSTATUS OCTermFormsRendering(OCFormsCache* cache) {
  clear_index(cache);
  OCCloseCachedForm(cache, &cache->defaultForm);
  QSTATUS st = NOERROR;
  if (cache->db != 0) st = QDBDbClose(cache->db);
  cache->db = 0;
  if (st != NOERROR) CHLogError(cache->ctx, st, "QDBDbClose", __LINE__, __FILE__);
  return st;
}

QSTATUS OCGetFormFromCache(OCFormsCache* cache, const char* name, OCFormEntry** entry) {
  *entry = nullptr;
  TIMEDATE data{}, design{};
  if (QDBDbModifiedTime(cache->db, &data, &design) == NOERROR && TimeCompare(&cache->cacheTime, &design) != 0) {
    if (QSTATUS st = OCInitFormsCache(cache, 0)) return st;
  }
  const u32 b = bucket_of(name);
  OCFormEntry* e = cache->index[b];
  while (e != nullptr && std::strcmp(e->name, name) != 0) e = e->next;
  if (e == nullptr) {
    QDBNoteId id = 0;
    const QSTATUS st = QIFFindDesignNoteByName(cache->db, name, QDB_CLASS_FORM, &id);
    if (st == ERR_NO_SUCH_ENTRY) return NOERROR;
    if (st != NOERROR) return CHLogError(cache->ctx, st, "QIFFindDesignNoteByName", __LINE__, __FILE__);
    e = static_cast<OCFormEntry*>(std::calloc(1, sizeof(OCFormEntry)));
    if (e == nullptr) return CHLogError(cache->ctx, OC_ERR_ALLOC, "OCAddHashTable", __LINE__, __FILE__);
    e->noteId = id;
    std::snprintf(e->name, sizeof e->name, "%s", name);
    e->next = cache->index[b];
    cache->index[b] = e;
  }
  if (QSTATUS st = open_form(cache, e)) return st;
  *entry = e;
  return NOERROR;
}

QSTATUS OCReturnFormToCache(OCFormsCache* cache, OCFormEntry* e) {
  if (e == nullptr || e->note == 0 || e->pinned) return NOERROR;
  if (cache->counted > cache->budget) OCCloseCachedForm(cache, e);
  return NOERROR;
}

QSTATUS OCCreateMsgRendering(OCFormsCache* cache, QDBNote note, std::vector<u8>* records) {
  CTHANDLE ct = nullptr;
  QSTATUS st = CompoundTextCreate(0, nullptr, &ct);
  if (st == NOERROR) st = render(cache, note, ct);
  if (st != NOERROR) {
    CompoundTextDiscard(ct);
    return rendering_failed(cache, st);
  }
  char name[256];
  st = CompoundTextClose(ct, records, name, sizeof name);
  if (st != NOERROR) return CHLogError(cache != nullptr ? cache->ctx : 0, st, "CompoundTextClose", __LINE__, __FILE__);
  return NOERROR;
}

namespace {

// The plain road's text part as the one entry of a body-part list, as the renderer makes it
// (a text part in the platform set, in memory); the entry lives while the body is written.
QSTATUS convert_plain_part(OCMimeMsg* msg, const std::string& part) {
  if (part.empty()) return OCConvertBody(msg, nullptr);
  const CVSStyleRecord style{OC_PART_TEXT, 0, CVS_SET_QMCS, 0, {0, 0, 0, 0}};
  const CVSTextDescriptor data{CVS_DATA_MEMORY, static_cast<u32>(part.size()),
                               reinterpret_cast<std::uintptr_t>(part.data())};
  const CVSPartViewEntry entry{1, &data, &style};
  const CVSPartListView list{1, 1, &entry};
  return OCConvertBody(msg, &list);
}

}  // namespace

QSTATUS OCConvertNoteBody(OCMimeMsg* msg, OCFormsCache* forms) {
  if (!msg->switches.fullConvert) return OCConvertBody(msg, nullptr);
  CVSPlainLayout layout;
  if (msg->host->plainLayout != nullptr && msg->host->plainLayout(msg->host->user, &layout)) {
    std::string part;
    bool taken = false;
    if (QSTATUS st = OCPlainBodyPart(forms, msg->note, layout, &part, &taken)) return st;
    if (taken) return convert_plain_part(msg, part);
  }
  std::vector<u8> records;
  QSTATUS st = OCCreateMsgRendering(forms, msg->note, &records);
  if (st != NOERROR) return st;
  if (records.empty()) return OCConvertBody(msg, nullptr);  // nothing for the engine to render
  if (msg->host->renderBody == nullptr) return CHLogError(msg->host->ctx, ERR_BAD_ARGUMENT, "gnCVSRenderRichTextBody", __LINE__, __FILE__);
  const CVSPartListView* list = nullptr;
  void* token = nullptr;
  st = msg->host->renderBody(msg->host->user, records.data(), static_cast<u32>(records.size()), &list, &token);
  if (st != NOERROR) return CHLogError(msg->host->ctx, st, "gnCVSRenderRichTextBody", __LINE__, __FILE__);
  records = std::vector<u8>();  // the engine has read the rendering
  st = OCConvertBody(msg, list);
  if (msg->host->releaseBody != nullptr) msg->host->releaseBody(msg->host->user, token);
  return st;
}
