// Result objects: data blocks, style records, body-part lists, and the public lock, unlock
// and free.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsfile.h"
#include "conversion/cvsresult.h"

namespace {

// In a stored record the text fields hold memory handles; in the view that BuildStyle makes, the
// same fields hold addresses. Use this on stored records only.
CMHANDLE TextHandle(const CVSStyleRecord& record, int i) {
  return static_cast<CMHANDLE>(record.text[i]);
}

// --- Data blocks ---

u32 BuildData(CVSDataBlock* block) {
  void* address = nullptr;
  if (u32 code = cvsMemLock(block->content, &address); code != 0) return code;
  auto* view = static_cast<CVSTextDescriptor*>(address);
  *view = CVSTextDescriptor{0, 0, 0};
  // A descriptor without data gives an all-zero view, whatever its kind and length say.
  const CMHANDLE data = static_cast<CMHANDLE>(block->descriptor.data);
  if (data != CMHANDLE_NONE) {
    void* bytes = nullptr;
    if (u32 code = cvsMemLock(data, &bytes); code != 0) {
      cvsMemUnlock(block->content);
      return code;
    }
    *view = CVSTextDescriptor{block->descriptor.kind, block->descriptor.length,
                              reinterpret_cast<std::uintptr_t>(bytes)};
  }
  block->header.content = view;
  return 0;
}

// Undoes BuildData in reverse order. It goes on after a failure and reports the first code, so one
// bad handle does not leave the other block locked.
u32 TearDownData(CVSDataBlock* block) {
  u32 first = 0;
  const CMHANDLE data = static_cast<CMHANDLE>(block->descriptor.data);
  if (data != CMHANDLE_NONE) cvsKeepFirst(&first, cvsMemUnlock(data));
  cvsKeepFirst(&first, cvsMemUnlock(block->content));
  return first;
}

u32 FreeData(void* object, std::uintptr_t) {
  auto* block = static_cast<CVSDataBlock*>(object);
  u32 first = 0;
  const CMHANDLE data = static_cast<CMHANDLE>(block->descriptor.data);
  // For this kind the data block holds the path of a file that the capsule owns, so freeing the
  // capsule deletes the file as well.
  if (data != CMHANDLE_NONE && block->descriptor.kind == CVS_DATA_FILE) {
    void* name = nullptr;
    if (cvsKeepFirst(&first, cvsMemLock(data, &name)) == 0) {
      u32 size = 0;
      cMemHandleSize(data, &size);
      // The path must be terminated inside its block before it is used.
      if (size > 0 && std::memchr(name, 0, size) != nullptr) {
        cvsKeepFirst(&first, cvsFileDelete(block->session, static_cast<const char*>(name)));
      }
      cvsMemUnlock(data);
    }
  }
  // Reached whether or not the file could be deleted, so a failed delete still releases the
  // memory.
  if (data != CMHANDLE_NONE) cvsKeepFirst(&first, cvsMemFree(data));
  cvsKeepFirst(&first, cvsMemFree(block->content));
  return first;
}

// --- Style records ---

u32 BuildStyle(CVSStyleCapsule* capsule) {
  void* address = nullptr;
  if (u32 code = cvsMemLock(capsule->content, &address); code != 0) return code;
  auto* view = static_cast<CVSStyleRecord*>(address);
  *view = capsule->record;
  // The copied handles are wiped first, so a nonzero field means a text that is locked and an
  // absent text reads as null.
  for (int i = 0; i < 4; ++i) view->text[i] = 0;
  for (int i = 0; i < 4; ++i) {
    if (TextHandle(capsule->record, i) == CMHANDLE_NONE) continue;
    void* text = nullptr;
    if (u32 code = cvsMemLock(TextHandle(capsule->record, i), &text); code != 0) {
      // Releases just the texts locked so far. If slot 2 fails, slots 0 and 1 are unlocked, and a
      // slot without a text is passed over.
      for (int j = 0; j < i; ++j) {
        if (view->text[j] != 0) cvsMemUnlock(TextHandle(capsule->record, j));
      }
      cvsMemUnlock(capsule->content);
      return code;
    }
    view->text[i] = reinterpret_cast<std::uintptr_t>(text);
  }
  capsule->header.content = view;
  return 0;
}

u32 TearDownStyle(CVSStyleCapsule* capsule) {
  u32 first = 0;
  for (int i = 0; i < 4; ++i) {
    // Goes by the stored handles. A handle that stands in two slots was locked once for each, and
    // is unlocked once for each here.
    if (TextHandle(capsule->record, i) != CMHANDLE_NONE) {
      cvsKeepFirst(&first, cvsMemUnlock(TextHandle(capsule->record, i)));
    }
  }
  cvsKeepFirst(&first, cvsMemUnlock(capsule->content));
  return first;
}

u32 FreeStyle(void* object, std::uintptr_t) {
  auto* capsule = static_cast<CVSStyleCapsule*>(object);
  u32 first = cvsStyleFreeTexts(&capsule->record);
  cvsKeepFirst(&first, cvsMemFree(capsule->content));
  return first;
}

// --- Body-part lists ---

u32 LockEntries(CVSPartList* list, CVSPartEntry** entries) {
  void* address = nullptr;
  u32 code = cvsMemLock(list->entries, &address);
  *entries = static_cast<CVSPartEntry*>(address);
  return code;
}

u32 CapsuleLock(CVSHANDLE capsule, void** content) { return gnCVSObjectLock(capsule, content); }

// Unlocks the capsules of entries [0, count) and the arrays; reverse of BuildList.
void UnwindList(CVSPartList* list, const CVSPartEntry* entries, u32 count, bool style_of_last) {
  // Covers the entry at which BuildList stopped: its style was already locked when its data
  // failed. The two array blocks are unlocked by BuildList itself after this returns.
  if (style_of_last && count < list->count) gnCVSObjectUnlock(entries[count].style);
  for (u32 i = count; i > 0; --i) {
    if (entries[i - 1].data != CVSHANDLE_NONE) gnCVSObjectUnlock(entries[i - 1].data);
    gnCVSObjectUnlock(entries[i - 1].style);
  }
}

// The view blocks are allocated at the first lock and outlive the unlock; FreeListContent or a
// merge releases them. A list without entries gets a header only.
u32 EnsureView(CVSPartList* list) {
  if (list->viewHeader != CMHANDLE_NONE) return 0;
  if (u32 code = cvsMemAlloc(sizeof(CVSPartListView), &list->viewHeader); code != 0) return code;
  if (list->count == 0) return 0;
  if (u32 code = cvsMemAlloc(list->count * sizeof(CVSPartViewEntry), &list->viewArray);
      code != 0) {
    // viewHeader alone tells whether the view exists, so it must not survive without its array.
    cvsMemFree(list->viewHeader);
    list->viewHeader = CMHANDLE_NONE;
    return code;
  }
  return 0;
}

// Locking a list locks each entry's style and data capsule through the public lock, and the view
// array points at their views. A capsule that is also locked elsewhere just gets a higher count.
u32 BuildList(CVSPartList* list) {
  if (u32 code = EnsureView(list); code != 0) return code;
  void* address = nullptr;
  if (u32 code = cvsMemLock(list->viewHeader, &address); code != 0) return code;
  auto* view = static_cast<CVSPartListView*>(address);
  *view = CVSPartListView{list->parts, list->count, nullptr};
  if (list->count > 0) {
    CVSPartEntry* entries = nullptr;
    void* array_address = nullptr;
    u32 code = LockEntries(list, &entries);
    if (code == 0) code = cvsMemLock(list->viewArray, &array_address);
    if (code != 0) {
      // A non-null entries shows that the first of the two locks succeeded and has to be undone.
      if (entries != nullptr) cvsMemUnlock(list->entries);
      cvsMemUnlock(list->viewHeader);
      return code;
    }
    auto* array = static_cast<CVSPartViewEntry*>(array_address);
    for (u32 i = 0; i < list->count; ++i) {
      void* style = nullptr;
      void* data = nullptr;
      code = CapsuleLock(entries[i].style, &style);
      if (code == 0 && entries[i].data != CVSHANDLE_NONE) code = CapsuleLock(entries[i].data, &data);
      if (code != 0) {
        // gnCVSObjectLock sets its output to null until it succeeds, so a non-null style means
        // that this entry's style is locked and only its data failed.
        UnwindList(list, entries, i, style != nullptr);
        cvsMemUnlock(list->viewArray);
        cvsMemUnlock(list->entries);
        cvsMemUnlock(list->viewHeader);
        return code;
      }
      array[i] = CVSPartViewEntry{entries[i].part, static_cast<const CVSTextDescriptor*>(data),
                                  static_cast<const CVSStyleRecord*>(style)};
    }
    view->array = array;
  }
  // Published only after every entry is locked, so a failed build leaves the old content in place.
  list->header.content = view;
  return 0;
}

u32 TearDownList(CVSPartList* list) {
  u32 first = 0;
  // Relies on count being the same as at build time. AppendEntry and cvsPartListMerge refuse a
  // locked list for that reason; an entry added in between would be unlocked without ever having
  // been locked.
  if (list->count > 0) {
    CVSPartEntry* entries = nullptr;
    if (cvsKeepFirst(&first, LockEntries(list, &entries)) == 0) {
      for (u32 i = 0; i < list->count; ++i) {
        cvsKeepFirst(&first, gnCVSObjectUnlock(entries[i].style));
        if (entries[i].data != CVSHANDLE_NONE) {
          cvsKeepFirst(&first, gnCVSObjectUnlock(entries[i].data));
        }
      }
      // The entries block is locked twice at this point, once by BuildList for the life of the
      // view and once just above to reach the address, so two unlocks are due.
      cvsMemUnlock(list->entries);  // this lock
      cvsKeepFirst(&first, cvsMemUnlock(list->entries));  // the build's
    }
    cvsKeepFirst(&first, cvsMemUnlock(list->viewArray));
  }
  cvsKeepFirst(&first, cvsMemUnlock(list->viewHeader));
  return first;
}

// Frees the entry capsules, then the array, then the view blocks. A list emptied by a merge has
// count 0, so only its array goes and the moved capsules live on.
u32 FreeListContent(CVSPartList* list) {
  u32 first = 0;
  if (list->entries != CMHANDLE_NONE) {
    CVSPartEntry* entries = nullptr;
    if (cvsKeepFirst(&first, LockEntries(list, &entries)) == 0) {
      for (u32 i = 0; i < list->count; ++i) {
        cvsKeepFirst(&first, gnCVSObjectFree(entries[i].style));
        // Each appended entry has a style capsule, while the data capsule is optional.
        if (entries[i].data != CVSHANDLE_NONE) {
          cvsKeepFirst(&first, gnCVSObjectFree(entries[i].data));
        }
      }
      cvsMemUnlock(list->entries);
    }
    cvsKeepFirst(&first, cvsMemFree(list->entries));
    list->entries = CMHANDLE_NONE;
  }
  if (list->viewArray != CMHANDLE_NONE) cvsKeepFirst(&first, cvsMemFree(list->viewArray));
  if (list->viewHeader != CMHANDLE_NONE) cvsKeepFirst(&first, cvsMemFree(list->viewHeader));
  list->viewArray = list->viewHeader = CMHANDLE_NONE;
  list->count = list->allocated = 0;
  return first;
}

u32 FreeList(void* object, std::uintptr_t) { return FreeListContent(static_cast<CVSPartList*>(object)); }

// --- Pair capsules ---

u32 BuildPair(CVSPairCapsule* pair) {
  void* first = nullptr;
  void* second = nullptr;
  if (u32 code = cvsMemLock(pair->first, &first); code != 0) return code;
  if (u32 code = cvsMemLock(pair->second, &second); code != 0) {
    cvsMemUnlock(pair->first);
    return code;
  }
  pair->header.content = first;
  return 0;
}

u32 TearDownPair(CVSPairCapsule* pair) {
  u32 first = cvsMemUnlock(pair->first);
  cvsKeepFirst(&first, cvsMemUnlock(pair->second));
  return first;
}

// Besides its two blocks a pair holds character tables of the session, which are dropped here.
u32 FreePair(void* object, std::uintptr_t) {
  auto* pair = static_cast<CVSPairCapsule*>(object);
  u32 first = 0;
  cvsKeepFirst(&first, cvsMemFree(pair->first));
  cvsKeepFirst(&first, cvsMemFree(pair->second));
  for (CVSTABLE& table : pair->tables) cvsCharTableDrop(pair->session, &table, &first);
  return first;
}

// Called for the first lock only. The default branch may assume a pair, because LockCapsule has
// already refused tags that are not capsules.
u32 Build(void* object) {
  switch (static_cast<CVSObjectHeader*>(object)->tag) {
    case CVS_TAG_DATABLOCK: return BuildData(static_cast<CVSDataBlock*>(object));
    case CVS_TAG_STYLE: return BuildStyle(static_cast<CVSStyleCapsule*>(object));
    case CVS_TAG_PARTLIST: return BuildList(static_cast<CVSPartList*>(object));
    default: return BuildPair(static_cast<CVSPairCapsule*>(object));
  }
}

u32 TearDown(void* object) {
  switch (static_cast<CVSObjectHeader*>(object)->tag) {
    case CVS_TAG_DATABLOCK: return TearDownData(static_cast<CVSDataBlock*>(object));
    case CVS_TAG_STYLE: return TearDownStyle(static_cast<CVSStyleCapsule*>(object));
    case CVS_TAG_PARTLIST: return TearDownList(static_cast<CVSPartList*>(object));
    default: return TearDownPair(static_cast<CVSPairCapsule*>(object));
  }
}

// Gives cvsObjDestroy the callback that releases what the object owns; the object's own storage is
// not touched by these callbacks.
CVSOBJCALLBACK FreeStep(u32 tag) {
  switch (tag) {
    case CVS_TAG_DATABLOCK: return FreeData;
    case CVS_TAG_STYLE: return FreeStyle;
    case CVS_TAG_PARTLIST: return FreeList;
    default: return FreePair;
  }
}

// Locks a capsule exclusively: 3 when the object is not a capsule.
u32 LockCapsule(CVSHANDLE handle, CVSObjectHeader** retheader) {
  void* address = nullptr;
  if (u32 code = cvsObjLock(handle, CVS_LOCK_EXCLUSIVE, &address); code != 0) return code;
  auto* header = static_cast<CVSObjectHeader*>(address);
  if (!cvsIsCapsuleTag(header->tag)) {
    // The object was locked to read its tag, so the refusal has to unlock it.
    cvsObjUnlock(handle, address);
    return gnkCVSErrInvalidHandle;
  }
  *retheader = header;
  return 0;
}

// Carries two arguments through the single integer argument of the creation callback. It lives on
// the creator's stack and must not be kept.
struct StyleInit {
  const CVSStyleRecord* record;
  CVSHANDLE session;
};

u32 InitStyle(void* object, std::uintptr_t argument) {
  auto* capsule = static_cast<CVSStyleCapsule*>(object);
  const auto* init = reinterpret_cast<const StyleInit*>(argument);
  // Copies the text handles, not the texts. Once creation succeeds the capsule is their owner, and
  // FreeStyle frees them.
  capsule->record = *init->record;
  capsule->session = init->session;
  // Reserves the view's storage at creation, so that BuildStyle only has to lock and fill it.
  return cvsMemAlloc(sizeof(CVSStyleRecord), &capsule->content);
}

struct DataInit {
  const CVSTextDescriptor* descriptor;
  CVSHANDLE session;
};

u32 InitData(void* object, std::uintptr_t argument) {
  auto* block = static_cast<CVSDataBlock*>(object);
  const auto* init = reinterpret_cast<const DataInit*>(argument);
  // The data handle passes to the block in the same way, and FreeData later frees it.
  block->descriptor = *init->descriptor;
  block->session = init->session;
  return cvsMemAlloc(sizeof(CVSTextDescriptor), &block->content);
}

u32 InitList(void* object, std::uintptr_t argument) {
  // The session fits into the argument itself, so no init structure is needed here.
  static_cast<CVSPartList*>(object)->session = static_cast<CVSHANDLE>(argument);
  return 0;
}

u32 LockList(CVSHANDLE handle, CVSPartList** list) {
  void* address = nullptr;
  u32 code = cvsObjLockTyped(CVS_TAG_PARTLIST, handle, CVS_LOCK_EXCLUSIVE, &address);
  *list = static_cast<CVSPartList*>(address);
  return code;
}

u32 GrowEntries(CVSPartList* list, u32 wanted) {
  // count and allocated are 16-bit, so a larger array could not be described.
  if (wanted > 0xFFFF) return gnkCVSErrInsufficientMemory;
  const u32 bytes = wanted * sizeof(CVSPartEntry);
  // Growing may move the array and change its handle. It is therefore called before LockEntries,
  // and an address taken earlier must not be used afterwards.
  const u32 code = list->entries == CMHANDLE_NONE ? cvsMemAlloc(bytes, &list->entries)
                                                   : cvsMemRealloc(&list->entries, bytes);
  if (code == 0) list->allocated = static_cast<u16>(wanted);
  return code;
}

// Adds the entry at the end and gives it its part number; whatever the caller put in entry.part is
// overwritten.
u32 AppendEntry(CVSPartList* list, const CVSPartEntry& entry, QBOOL new_part) {
  if (list->header.capsuleLocks > 0) return gnkCVSErrFailure;  // the view is sized already
  if (list->count >= list->allocated) {
    if (u32 code = GrowEntries(list, list->allocated + CVS_PART_LIST_GROWTH); code != 0) return code;
  }
  CVSPartEntry* entries = nullptr;
  if (u32 code = LockEntries(list, &entries); code != 0) return code;
  if (new_part) ++list->parts;
  entries[list->count] = entry;
  // Part numbers count from 0. Three appends with new_part true, false, true get parts 0, 0, 1 and
  // leave parts at 2. An entry added before any part was begun gets 0 as well.
  entries[list->count].part = static_cast<u16>(list->parts == 0 ? 0 : list->parts - 1);
  ++list->count;
  return cvsMemUnlock(list->entries);
}

}  // namespace

// The first lock builds the view and later ones return the same pointer with a higher count. The
// object itself is locked only during this call; the count is what holds the view afterwards.
u32 gnCVSObjectLock(CVSHANDLE object, void** retcontent) {
  if (retcontent == nullptr) return gnkCVSErrInvalidParameter;
  *retcontent = nullptr;
  CVSObjectHeader* header = nullptr;
  if (u32 code = LockCapsule(object, &header); code != 0) return code;
  u32 code = 0;
  // The count rises only after a successful build, so a failed first lock needs no unlock from the
  // caller.
  if (header->capsuleLocks == 0) code = Build(header);
  if (code == 0) {
    ++header->capsuleLocks;
    *retcontent = header->content;
  }
  cvsKeepFirst(&code, cvsObjUnlock(object, header));
  return code;
}

// After three locks, the first two unlocks only lower the count and the third tears the view down.
// From then on the pointer from gnCVSObjectLock must not be used.
u32 gnCVSObjectUnlock(CVSHANDLE object) {
  CVSObjectHeader* header = nullptr;
  if (u32 code = LockCapsule(object, &header); code != 0) return code;
  u32 code = 0;
  if (header->capsuleLocks == 0) {
    code = gnkCVSErrObjectNotLocked;
  } else if (--header->capsuleLocks == 0) {
    code = TearDown(header);
    header->content = nullptr;
  }
  cvsKeepFirst(&code, cvsObjUnlock(object, header));
  return code;
}

// Refuses while the count is above zero, since callers may still hold pointers into the view.
u32 gnCVSObjectFree(CVSHANDLE object) {
  CVSObjectHeader* header = nullptr;
  if (u32 code = LockCapsule(object, &header); code != 0) return code;
  // Tag and lock state are copied out because the header may not be read once the object is
  // unlocked.
  const u32 tag = header->tag;
  const bool locked = header->capsuleLocks > 0;
  cvsObjUnlock(object, header);
  if (locked) return gnkCVSErrObjectLocked;
  return cvsObjDestroy(tag, object, FreeStep(tag), 0);
}

// On success the capsule takes over the block named in descriptor->data; on failure the caller
// still has to free it, as cvsPartListAppend does.
u32 cvsBlockCapsuleCreate(CVSHANDLE session, const CVSTextDescriptor* descriptor,
                          CVSHANDLE* rethandle) {
  if (descriptor == nullptr) return gnkCVSErrFailure;
  const DataInit init{descriptor, session};
  return cvsObjCreate(CVS_TAG_DATABLOCK, sizeof(CVSDataBlock), InitData,
                      reinterpret_cast<std::uintptr_t>(&init), rethandle);
}

// Ownership of the record's texts moves only on success, and the caller's record is not cleared
// here. Whoever calls must forget the handles afterwards.
u32 cvsStyleCapsuleCreate(CVSHANDLE session, const CVSStyleRecord* record, CVSHANDLE* rethandle) {
  if (record == nullptr) return gnkCVSErrFailure;
  const StyleInit init{record, session};
  return cvsObjCreate(CVS_TAG_STYLE, sizeof(CVSStyleCapsule), InitStyle,
                      reinterpret_cast<std::uintptr_t>(&init), rethandle);
}

// Frees each distinct text once and clears all four slots, so a second call on the same record
// finds nothing to free.
u32 cvsStyleFreeTexts(CVSStyleRecord* record) {
  if (record == nullptr) return gnkCVSErrFailure;
  u32 first = 0;
  for (int i = 0; i < 4; ++i) {
    const CMHANDLE handle = TextHandle(*record, i);
    if (handle == CMHANDLE_NONE) continue;
    bool earlier = false;
    // Compares with the earlier slots, so slots holding A, B, A, none free A and B once each. This
    // is why the slots are cleared in a loop of their own at the end.
    for (int j = 0; j < i; ++j) earlier = earlier || TextHandle(*record, j) == handle;
    if (!earlier) cvsKeepFirst(&first, cvsMemFree(handle));
  }
  for (int i = 0; i < 4; ++i) record->text[i] = 0;
  return first;
}

// Makes a deep copy: plain fields by assignment, each text into a new block of its own. A handle
// shared by two slots of the source becomes two separate copies.
u32 cvsStyleCopy(CVSHANDLE session, const CVSStyleRecord* record, CVSStyleRecord* retcopy) {
  if (record == nullptr || retcopy == nullptr) return gnkCVSErrFailure;
  *retcopy = *record;
  // Until a slot has its own copy it must not show the source's handle, or the cleanup on failure
  // would free the source's text.
  for (int i = 0; i < 4; ++i) retcopy->text[i] = 0;
  CVSTABLE table = CVSTABLE_NONE;
  u32 app_code = 0;
  const u16 app_set = cvsConfigGetU16(session, gnkCVSSELCharSetApp, &app_code);
  if (app_code != 0) return app_code;
  if (u32 code = cvsCharTableGet(session, app_set, &table); code != 0) return code;
  u32 code = 0;
  for (int i = 0; i < 4 && code == 0; ++i) {
    const CMHANDLE source = TextHandle(*record, i);
    if (source == CMHANDLE_NONE) continue;
    void* text = nullptr;
    if ((code = cvsMemLock(source, &text)) != 0) break;
    u32 size = 0;
    cMemHandleSize(source, &size);
    u32 bytes = 0;
    // The string is measured in the application character set within the size of its block, and
    // only that many bytes are copied, not the whole block.
    if (cvsNlsStringBytes(table, text, size, &bytes) != NLS_OK) code = gnkCVSErrInvalidData;
    CMHANDLE copy = CMHANDLE_NONE;
    void* target = nullptr;
    if (code == 0) code = cvsMemAlloc(bytes, &copy);
    if (code == 0 && (code = cvsMemLock(copy, &target)) == 0) {
      std::memcpy(target, text, bytes);
      cvsMemUnlock(copy);
      retcopy->text[i] = copy;
    } else if (copy != CMHANDLE_NONE) {
      // Reached when the new block could not be locked. It is not in retcopy yet, so the cleanup
      // at the end would miss it.
      cvsMemFree(copy);
    }
    cvsMemUnlock(source);
  }
  // A failure to release the table also counts: the finished copies are then freed and the caller
  // gets no texts.
  cvsKeepFirst(&code, cvsCharTableRelease(session, table));
  if (code != 0) cvsStyleFreeTexts(retcopy);
  return code;
}

u32 cvsPartListCreate(CVSHANDLE session, CVSHANDLE* rethandle) {
  return cvsObjCreate(CVS_TAG_PARTLIST, sizeof(CVSPartList), InitList, session, rethandle);
}

// Takes over the record's texts and the descriptor's data, whether or not the append succeeds, and
// wraps each in a capsule. Only a null record is refused before anything is taken.
u32 cvsPartListAppend(CVSHANDLE list_handle, CVSStyleRecord* record,
                      const CVSTextDescriptor* descriptor, QBOOL new_part) {
  if (record == nullptr) return gnkCVSErrFailure;
  CVSPartList* list = nullptr;
  // The caller has given up its blocks already, so they are freed even though the list was never
  // reached.
  if (u32 code = LockList(list_handle, &list); code != 0) {
    cvsStyleFreeTexts(record);
    if (descriptor != nullptr && descriptor->data != 0) {
      cvsMemFree(static_cast<CMHANDLE>(descriptor->data));
    }
    return code;
  }
  CVSPartEntry entry{0, CVSHANDLE_NONE, CVSHANDLE_NONE};
  u32 code = 0;
  if (descriptor != nullptr) {
    code = cvsBlockCapsuleCreate(list->session, descriptor, &entry.data);
    // Without a capsule nobody else would free the data block. Once the capsule exists, it is
    // freed through the capsule instead.
    if (code != 0 && descriptor->data != 0) cvsMemFree(static_cast<CMHANDLE>(descriptor->data));
  }
  if (code == 0) {
    code = cvsStyleCapsuleCreate(list->session, record, &entry.style);
    if (code != 0) cvsStyleFreeTexts(record);
  } else {
    // The data capsule failed, so no style capsule is tried and the texts are freed directly.
    cvsStyleFreeTexts(record);
  }
  if (code == 0) code = AppendEntry(list, entry, new_part);
  if (code != 0) {
    // The capsules own the blocks now: freeing them frees the texts and data once.
    if (entry.style != CVSHANDLE_NONE) gnCVSObjectFree(entry.style);
    if (entry.data != CVSHANDLE_NONE) gnCVSObjectFree(entry.data);
  }
  // Whatever happened, the caller's record no longer owns its texts.
  for (int i = 0; i < 4; ++i) record->text[i] = 0;
  cvsKeepFirst(&code, cvsObjUnlock(list_handle, list));
  return code;
}

// Moves the second list's entries behind the first's, then destroys the second and sets its handle
// to none. If it fails before that point, both lists keep their entries and the handle stays
// valid.
u32 cvsPartListMerge(CVSHANDLE list_handle, CVSHANDLE* second_handle) {
  if (second_handle == nullptr) return gnkCVSErrFailure;
  CVSPartList* list = nullptr;
  if (u32 code = LockList(list_handle, &list); code != 0) return code;
  CVSPartList* second = nullptr;
  u32 code = LockList(*second_handle, &second);
  // A locked list has a view and capsule locks that match its present entries, so neither list may
  // change while one is out.
  if (code == 0 && (list->header.capsuleLocks > 0 || second->header.capsuleLocks > 0)) {
    code = gnkCVSErrObjectLocked;
  }
  if (code == 0 && second->count > 0) {
    const u32 total = list->count + second->count;
    // GrowEntries also enforces the 65535 limit; a total within the present allocation is within
    // it already.
    if (total > list->allocated) code = GrowEntries(list, total);
    CVSPartEntry* to = nullptr;
    CVSPartEntry* from = nullptr;
    if (code == 0) code = LockEntries(list, &to);
    if (code == 0 && (code = LockEntries(second, &from)) == 0) {
      for (u32 i = 0; i < second->count; ++i) {
        to[list->count + i] = from[i];
        // Shifts the numbers behind the first list's parts: with 2 parts there, entries numbered
        // 0, 1, 1 become 2, 3, 3. list->parts must therefore be raised only after the loop.
        to[list->count + i].part = static_cast<u16>(from[i].part + list->parts);
      }
      cvsMemUnlock(second->entries);
      list->count = static_cast<u16>(total);
      list->parts = static_cast<u16>(list->parts + second->parts);
      // The capsules now belong to the first list. With count at 0, destroying the second frees
      // its array but not them.
      second->count = 0;
    }
    if (to != nullptr) cvsMemUnlock(list->entries);
  }
  // Done before the destroy below, which works from the handle and not from this pointer.
  if (second != nullptr) cvsObjUnlock(*second_handle, second);
  if (code == 0) {
    code = cvsObjDestroy(CVS_TAG_PARTLIST, *second_handle, FreeList, 0);
    *second_handle = CVSHANDLE_NONE;
    // The next lock builds the view for the new entries.
    if (list->viewArray != CMHANDLE_NONE) cvsKeepFirst(&code, cvsMemFree(list->viewArray));
    if (list->viewHeader != CMHANDLE_NONE) cvsKeepFirst(&code, cvsMemFree(list->viewHeader));
    list->viewArray = list->viewHeader = CMHANDLE_NONE;
    // When both lists were empty the array is freed, rather than resized to zero bytes.
    if (list->count == 0 && list->entries != CMHANDLE_NONE) {
      cvsKeepFirst(&code, cvsMemFree(list->entries));
      list->entries = CMHANDLE_NONE;
      list->allocated = 0;
    } else if (list->count < list->allocated) {
      // Gives back spare room. A failure is ignored, because the larger array still holds the
      // entries and allocated keeps its true size.
      if (cvsMemRealloc(&list->entries, list->count * sizeof(CVSPartEntry)) == 0) {
        list->allocated = list->count;
      }
    }
  }
  cvsKeepFirst(&code, cvsObjUnlock(list_handle, list));
  return code;
}

// Goes through the public free, so a list that is still locked is refused here too.
u32 cvsPartListFree(CVSHANDLE list) { return gnCVSObjectFree(list); }
