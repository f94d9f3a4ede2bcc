// The per-session charset table cache and the text helpers built on the character services.
#include <cstring>

#include "conversion/cvsnls.h"

namespace {

constexpr char kBaseKey[5] = {'U', 'S', '*', '*', '\0'};

void MakeKey(const char* country, const char* language, char* key) {
  // A missing character becomes a blank: country DE with a null language gives DE and two blanks.
  // The second character is read after the first is known to be non-zero, so a one-character
  // string is not read past its terminator.
  key[0] = country != nullptr && country[0] != 0 ? country[0] : ' ';
  key[1] = country != nullptr && country[0] != 0 && country[1] != 0 ? country[1] : ' ';
  key[2] = language != nullptr && language[0] != 0 ? language[0] : ' ';
  key[3] = language != nullptr && language[0] != 0 && language[1] != 0 ? language[1] : ' ';
  key[4] = '\0';
}

u32 LockCache(CVSHANDLE session, CVSHANDLE* handle, CVSCharCache** cache) {
  void* address = nullptr;
  u32 code = cvsSessionLockPart(session, CVS_TAG_CHARCACHE, CVS_LOCK_EXCLUSIVE, handle, &address);
  *cache = static_cast<CVSCharCache*>(address);
  return code;
}

// The slot to fill for a new table: the next unused one, else the least-used slot without
// users (evicted), else a new slot. Returns its index.
u32 TakeSlot(CVSCharCache* cache, CVSCacheSlot** slots, u32* retindex) {
  if (cache->used < cache->allocated) {
    *retindex = cache->used++;
    return 0;
  }
  int victim = -1;
  for (u32 i = 0; i < cache->used; ++i) {
    if ((*slots)[i].users == 0 && (victim < 0 || (*slots)[i].uses < (*slots)[victim].uses)) {
      victim = static_cast<int>(i);
    }
  }
  if (victim >= 0) {
    if ((*slots)[victim].table == CVSTABLE_NONE) return gnkCVSErrFailure;
    cvsNlsUnload((*slots)[victim].table);
    // Closes the gap so that the free slot is the last one: with 5 used and victim 2, slots 3 and
    // 4 move down and index 4 is returned. Callers hold tables, not indexes, so moving slots does
    // not disturb them.
    std::memmove(&(*slots)[victim], &(*slots)[victim + 1],
                 (cache->used - victim - 1) * sizeof(CVSCacheSlot));
    *retindex = cache->used - 1;
    (*slots)[*retindex].set = -1;
    (*slots)[*retindex].table = CVSTABLE_NONE;
    return 0;
  }
  // Every slot has users: one more slot.
  cvsMemUnlock(cache->slots);
  u32 code = cvsMemRealloc(&cache->slots, (cache->allocated + 1) * sizeof(CVSCacheSlot));
  void* address = nullptr;
  // Locked again even when growing failed, because Get goes on using the block and unlocks it at
  // the end; the failure is returned after that.
  if (u32 locked = cvsMemLock(cache->slots, &address); locked != 0) return locked;
  *slots = static_cast<CVSCacheSlot*>(address);
  if (code != 0) return code;
  ++cache->allocated;
  *retindex = cache->used++;
  (*slots)[*retindex] = CVSCacheSlot{-1, CVSTABLE_NONE, {}, 0, 0};
  return 0;
}

// Proves that the platform translates between the new table and the other base set.
u32 ProveBase(const CVSCharCache* cache, u16 set, CVSTABLE table) {
  // The two base sets are tested against each other's base table; an empty text is enough, since
  // just the status counts. Other sets pass untested.
  if (set != CVS_SET_QMCS && set != CVS_SET_UNICODE) return 0;
  const CVSTABLE other = set == CVS_SET_QMCS ? cache->base160 : cache->base256;
  const char16_t empty[1] = {0};
  u8 target[4];
  return cvsMapNlsStatus(cvsNlsTranslateText(table, other, target, sizeof target, empty));
}

u32 Get(CVSCharCache* cache, u16 set, CVSTABLE* rettable) {
  void* address = nullptr;
  if (u32 code = cvsMemLock(cache->slots, &address); code != 0) return code;
  auto* slots = static_cast<CVSCacheSlot*>(address);
  u32 code = 0;
  bool found = false;
  for (u32 i = 0; i < cache->used && !found; ++i) {
    CVSCacheSlot& slot = slots[i];
    // Both the set and the locale key must agree, so the same set under another locale gets a slot
    // of its own. Unused slots carry set -1.
    if (slot.set != static_cast<i16>(set) || std::memcmp(slot.key, cache->key, 5) != 0) continue;
    found = true;
    if (slot.uses > 0 && slot.table != CVSTABLE_NONE) {
      // uses grows with each hit and ranks slots for eviction; users counts the holders and must
      // be balanced by cvsCharTableRelease, as a slot with users is never evicted.
      ++slot.uses;
      ++slot.users;
      *rettable = slot.table;
    } else {
      code = gnkCVSErrFailure;
    }
  }
  if (!found) {
    u32 index = 0;
    code = TakeSlot(cache, &slots, &index);
    const bool taken = code == 0;
    CVSTABLE table = CVSTABLE_NONE;
    if (code == 0) code = cvsTableLoad(&table, cache->key, set);
    if (code == 0) {
      code = ProveBase(cache, set, table);
      if (code != 0) cvsNlsUnload(table);
    }
    if (code == 0) {
      CVSCacheSlot& slot = slots[index];
      slot.set = static_cast<i16>(set);
      slot.table = table;
      std::memcpy(slot.key, cache->key, 5);
      slot.uses = 1;
      slot.users = 1;
      *rettable = table;
    } else if (taken) {
      // The slot goes back: an empty one left in use would stop every later load.
      slots[index].set = -1;
      slots[index].table = CVSTABLE_NONE;
      // TakeSlot hands out the last used slot on each of its paths, so lowering the count is
      // enough to return it.
      if (index + 1 == cache->used) --cache->used;
    }
  }
  cvsMemUnlock(cache->slots);
  return code;
}

u32 InitCache(void* object, std::uintptr_t) {
  auto* cache = static_cast<CVSCharCache*>(object);
  if (u32 code = cvsMemAlloc(CVS_CACHE_FIRST_SLOTS * sizeof(CVSCacheSlot), &cache->slots);
      code != 0) {
    return code;
  }
  void* address = nullptr;
  if (cvsMemLock(cache->slots, &address) == 0) {
    auto* slots = static_cast<CVSCacheSlot*>(address);
    for (u32 i = 0; i < CVS_CACHE_FIRST_SLOTS; ++i) slots[i].set = -1;
    cvsMemUnlock(cache->slots);
  }
  cache->allocated = CVS_CACHE_FIRST_SLOTS;
  cache->used = 0;
  std::memcpy(cache->key, kBaseKey, 5);
  // The base tables live outside the slots: they are not counted or evicted, and stay loaded until
  // FreeCache.
  u32 code = cvsTableLoad(&cache->base256, kBaseKey, CVS_SET_QMCS);
  if (code == 0) {
    code = cvsTableLoad(&cache->base160, kBaseKey, CVS_SET_UNICODE);
    if (code != 0) cvsNlsUnload(cache->base256);
  }
  if (code != 0) cvsMemFree(cache->slots);
  return code;
}

// Carries on after an error so that the remaining tables and blocks get their turn to be released,
// and returns the first code. Tables go before the slot block that names them, whatever their user
// counts.
u32 FreeCache(void* object, std::uintptr_t) {
  auto* cache = static_cast<CVSCharCache*>(object);
  u32 first = 0;
  void* address = nullptr;
  if (cvsKeepFirst(&first, cvsMemLock(cache->slots, &address)) == 0) {
    auto* slots = static_cast<CVSCacheSlot*>(address);
    for (u32 i = 0; i < cache->used; ++i) {
      if (slots[i].table != CVSTABLE_NONE) {
        cvsKeepFirst(&first, cvsMapNlsStatus(cvsNlsUnload(slots[i].table)));
      }
    }
    cvsMemUnlock(cache->slots);
  }
  cvsKeepFirst(&first, cvsMemFree(cache->slots));
  cvsKeepFirst(&first, cvsMapNlsStatus(cvsNlsUnload(cache->base256)));
  cvsKeepFirst(&first, cvsMapNlsStatus(cvsNlsUnload(cache->base160)));
  return first;
}

}  // namespace

u32 cvsTableLoad(CVSTABLE* rettable, const char* key, u16 set) {
  u32 code = 0;
  for (int attempt = 0; attempt < CVS_TABLE_LOAD_ATTEMPTS; ++attempt) {
    code = cvsMapNlsStatus(cvsNlsLoad(rettable, key, set));
    // Success and other errors return at once; gnkCVSErrUnsupportedCharSet alone is retried, and
    // after the last attempt it is reported as gnkCVSErrCharTableUnavailable.
    if (code != gnkCVSErrUnsupportedCharSet) return code;
  }
  return gnkCVSErrCharTableUnavailable;
}

u32 cvsCharCacheCreate(CVSHANDLE* rethandle) {
  return cvsObjCreate(CVS_TAG_CHARCACHE, sizeof(CVSCharCache), InitCache, 0, rethandle);
}

u32 cvsCharCacheDestroy(CVSHANDLE cache) {
  return cvsObjDestroy(CVS_TAG_CHARCACHE, cache, FreeCache, 0);
}

// Each successful call adds a holder and needs one cvsCharTableRelease. The cache stays locked
// exclusively for the whole search and load, so that two callers cannot fill the same slot.
u32 cvsCharTableGet(CVSHANDLE session, u16 set, CVSTABLE* rettable) {
  if (rettable == nullptr) return gnkCVSErrFailure;
  *rettable = CVSTABLE_NONE;
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSCharCache* cache = nullptr;
  if (u32 code = LockCache(session, &handle, &cache); code != 0) return code;
  const u32 code = Get(cache, set, rettable);
  cvsObjUnlock(handle, cache);
  return code;
}

u32 cvsCharTableRelease(CVSHANDLE session, CVSTABLE table) {
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSCharCache* cache = nullptr;
  if (u32 code = LockCache(session, &handle, &cache); code != 0) return code;
  void* address = nullptr;
  u32 code = cvsMemLock(cache->slots, &address);
  if (code == 0) {
    auto* slots = static_cast<CVSCacheSlot*>(address);
    code = gnkCVSErrFailure;
    // Keys the platform does not tell apart (a language of "**") share one table in several
    // slots: any slot of the table that has a holder is released.
    for (u32 i = 0; i < cache->used; ++i) {
      if (slots[i].table != table || table == CVSTABLE_NONE) continue;
      if (slots[i].uses > 0 && slots[i].users > 0) {
        // The table stays loaded with no users, ready for the next request, until TakeSlot evicts
        // it or the cache is destroyed.
        --slots[i].users;
        code = 0;
        break;
      }
    }
    cvsMemUnlock(cache->slots);
  }
  cvsObjUnlock(handle, cache);
  return code;
}

// For clean-up paths: an error is kept in first without stopping the caller, and clearing the
// handle makes a second call do nothing.
void cvsCharTableDrop(CVSHANDLE session, CVSTABLE* table, u32* first) {
  if (*table == CVSTABLE_NONE) return;
  cvsKeepFirst(first, cvsCharTableRelease(session, *table));
  *table = CVSTABLE_NONE;
}

u32 cvsCharTableSetLocale(CVSHANDLE session, const char* country, const char* language) {
  CVSHANDLE handle = CVSHANDLE_NONE;
  CVSCharCache* cache = nullptr;
  if (u32 code = LockCache(session, &handle, &cache); code != 0) return code;
  // Tables already handed out stay in their slots under the old key; the new key applies to later
  // requests.
  MakeKey(country, language, cache->key);
  return cvsObjUnlock(handle, cache);
}

u32 cvsCharTableCheckSet(CVSHANDLE session, u16 set) {
  CVSTABLE table = CVSTABLE_NONE;
  if (u32 code = cvsCharTableGet(session, set, &table); code != 0) return code;
  u16 actual = 0;
  u32 code = cvsMapNlsStatus(cvsNlsTableSet(table, &actual));
  // A load can succeed and still give a table of another set, so the set is read back and
  // compared.
  if (code == 0 && actual != set) code = gnkCVSErrUnsupportedCharSet;
  cvsKeepFirst(&code, cvsCharTableRelease(session, table));
  return code;
}

// pos counts bytes and n characters: in the Unicode set, 3 characters from position 4 lead to 10.
// Other sets are stepped one character at a time, because the length can depend on the bytes found
// there.
u32 cvsNlsAdvance(CVSTABLE table, const void* text, u32 bytes, u32* pos, u32 n) {
  if (pos == nullptr) return gnkCVSErrFailure;
  u16 set = 0;
  cvsNlsTableSet(table, &set);
  if (set == CVS_SET_UNICODE) {  // the service answers NLS_FIXED_UNITS: 2 bytes a character
    *pos += 2 * n;
    return 0;
  }
  for (u32 i = 0; i < n; ++i) {
    const u32 step = cvsNlsCharBytes(table, text, bytes, *pos);
    // A step of 0 ends the walk early with code 0, so pos tells how far it came.
    if (step == 0) break;
    *pos += step;
  }
  return 0;
}
