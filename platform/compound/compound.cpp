// Compound text in memory, and the rendering of a note with its form.
#include "platform/compound/compound.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/note.h"
#include "platform/formula/formula.h"
#include "platform/richtext/richtext.h"
#include "platform/search/search.h"

struct CompoundText {
  RTWRITER writer;
};

namespace {

constexpr u32 kRunMax = 60000;  // a text run holds at most this many bytes here

QSTATUS rt_status(RTSTATUS st) {
  switch (st) {
    case RT_OK: return NOERROR;
    case RT_NO_MEMORY: return ERR_NO_MEMORY;
    case RT_FAILURE: return ERR_BAD_ARGUMENT;
    default: return ERR_ITEM_VALUE;
  }
}

// Text as runs; each LF starts a new paragraph (a CR before it is dropped).
void write_text(RTWRITER* w, const char* text, std::size_t n) {
  std::size_t at = 0;
  bool first = true;
  while (at <= n) {
    const void* lf = at < n ? std::memchr(text + at, '\n', n - at) : nullptr;
    const std::size_t end = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - text) : n;
    const std::size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
    if (!first) RTWriteParagraph(w);
    for (std::size_t run = at; run < stop; run += kRunMax)
      RTWriteText(w, RT_FONT_PLAIN, text + run, static_cast<u32>(stop - run < kRunMax ? stop - run : kRunMax));
    first = false;
    if (end >= n) break;
    at = end + 1;
  }
}

// Copies the records of a rich-text value (type word first) as they are.
QSTATUS copy_records(RTWRITER* w, const u8* value, u32 length) {
  RTREADER reader;
  RTSTATUS st = RTReaderInit(&reader, value, length, RT_READ_ITEM_VALUE);
  RTRECORD r;
  bool end = false;
  while (st == RT_OK && (st = RTReadRecord(&reader, &r, &end)) == RT_OK && !end)
    RTWriteRecord(w, r.signature, RTBody(r), RTBodyLength(r));
  if (st != RT_OK) return rt_status(st);
  return rt_status(w->status);
}

// The value of one item at its block: type word and bytes.
bool item_value(QDBNote note, QDBItemBlock item, u16* type, const u8** bytes, u32* length) {
  QDBItemBlock value{};
  if (QDBItemQuery(note, item, nullptr, 0, nullptr, type, &value, length) != NOERROR) return false;
  *bytes = static_cast<const u8*>(OSLockBlock(value));
  return *bytes != nullptr;
}

std::string list_text(QDBNote note, const char* name) {
  u16 count = 0;
  std::string joined;
  if (QDBItemGetTextListEntries(note, name, &count) != NOERROR) return joined;
  for (u16 i = 0; i < count; ++i) {
    char buf[4096];
    u32 len = 0;
    if (QDBItemGetTextListEntry(note, name, i, buf, sizeof buf, &len) != NOERROR) continue;
    if (!joined.empty()) joined += ", ";
    joined.append(buf, len);
  }
  return joined;
}

// An attached file as its heading: the file name as both the attachment's name and the name
// shown, so that the file is found by it. A value that is no file object shows nothing.
void write_attachment(RTWRITER* w, const u8* value, u32 length) {
  QDBFileRecord rec{};
  const char* name = nullptr;
  if (QDBFileObjectDecode(value, length, &rec, &name, nullptr) != NOERROR || rec.file_name_length == 0) return;
  const std::string file(name, rec.file_name_length);
  if (file.find('\0') != std::string::npos) return;  // the heading's texts end at a NUL
  const std::string texts = file + '\0' + file + '\0';
  RTWriteRegion(w, RT_ATTACHMENT, 0, 0, texts.data(), static_cast<u32>(texts.size()));
}

// One field: every item of the name, by its type.
QSTATUS expand_field(RTWRITER* w, QDBNote note, const std::string& name) {
  QDBItemBlock item{};
  u16 type = 0;
  QSTATUS st = QDBItemInfo(note, name.c_str(), &item, &type, nullptr, nullptr);
  bool listed = false;
  while (st == NOERROR) {
    const u8* bytes = nullptr;
    u32 length = 0;
    if (item_value(note, item, &type, &bytes, &length) && length >= 2) {
      const char* data = reinterpret_cast<const char*>(bytes + 2);
      const u32 n = length - 2;
      char number[64];
      u16 tlen = 0;
      switch (type) {
        case QDB_TYPE_RICHTEXT:
          if (QSTATUS cst = copy_records(w, bytes, length)) return cst;
          break;
        case QDB_TYPE_TEXT: write_text(w, data, n); break;
        case QDB_TYPE_TEXT_LIST:
          if (!listed) {
            const std::string joined = list_text(note, name.c_str());
            write_text(w, joined.data(), joined.size());
            listed = true;  // the list reader takes the first item of the name
          }
          break;
        case QDB_TYPE_NUMBER:
          if (n == 8) {
            double v = 0;
            std::memcpy(&v, data, 8);
            const int k = std::snprintf(number, sizeof number, "%g", v);
            write_text(w, number, static_cast<std::size_t>(k));
          }
          break;
        case QDB_TYPE_TIME:
          if (n == sizeof(TIMEDATE)) {
            TIMEDATE t{};
            std::memcpy(&t, data, sizeof t);
            if (TimeToText(&t, number, sizeof number, &tlen) == NOERROR) write_text(w, number, tlen);
          }
          break;
        case QDB_TYPE_OBJECT: write_attachment(w, bytes, length); break;
        default: break;
      }
    }
    st = QDBItemInfoNext(note, item, name.c_str(), &item, &type, nullptr, nullptr);
  }
  return rt_status(w->status);
}

// Item lookup of the hide-when formulas: the rendered note's texts, lists and numbers.
bool formula_lookup(void* ctx, const char* name, FormulaValue* out) {
  const QDBNote note = *static_cast<const QDBNote*>(ctx);
  u16 type = 0;
  if (QDBItemInfo(note, name, nullptr, &type, nullptr, nullptr) != NOERROR) return false;
  if (type == QDB_TYPE_NUMBER) {
    double v = 0;
    if (QDBItemGetNumber(note, name, &v) != NOERROR) return false;
    out->kind = FormulaKind::Number;
    out->numbers.push_back(v);
    return true;
  }
  if (type != QDB_TYPE_TEXT && type != QDB_TYPE_TEXT_LIST) {
    out->kind = FormulaKind::Text;  // present, equal to nothing
    return true;
  }
  u16 count = 0;
  QDBItemGetTextListEntries(note, name, &count);
  out->kind = type == QDB_TYPE_TEXT ? FormulaKind::Text : FormulaKind::TextList;
  for (u16 i = 0; i < count; ++i) {
    char buf[4096];
    u32 len = 0;
    if (QDBItemGetTextListEntry(note, name, i, buf, sizeof buf, &len) == NOERROR) out->texts.emplace_back(buf, len);
  }
  return true;
}

// Hide-when formulas compiled once per process: a converter renders every note with the same
// few forms. A text that does not compile is kept as FORMULA_NONE so it is not tried again.
// Bounded: when full it is emptied and filled again.
struct FormulaCache {
  std::mutex lock;
  std::vector<std::pair<std::string, FormulaId>> entries;
};
constexpr std::size_t kFormulaCacheMax = 64;

FormulaCache& formula_cache() {
  static FormulaCache cache;
  return cache;
}

void forget_formulas_locked(FormulaCache& c) {
  for (const auto& e : c.entries) {
    if (e.second != FORMULA_NONE) FormulaFree(e.second);
  }
  c.entries.clear();
}

// The compiled form of the text; fresh asks for a new compile (the one held was freed).
FormulaId cached_formula(const std::string& text, bool fresh) {
  FormulaCache& c = formula_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  for (auto& e : c.entries) {
    if (e.first != text) continue;
    if (!fresh) return e.second;
    if (e.second != FORMULA_NONE) FormulaFree(e.second);
    if (FormulaCompile(text.c_str(), &e.second, nullptr) != NOERROR) e.second = FORMULA_NONE;
    return e.second;
  }
  FormulaId id = FORMULA_NONE;
  if (FormulaCompile(text.c_str(), &id, nullptr) != NOERROR) id = FORMULA_NONE;
  if (c.entries.size() >= kFormulaCacheMax) forget_formulas_locked(c);
  c.entries.emplace_back(text, id);
  return id;
}

// True when the hide-when formula holds for the note; a formula that does not compile hides
// nothing (the form is the designer's, not the sender's, and showing is the safe side).
bool hidden(QDBNote note, const u8* text, u32 length) {
  const std::string formula(reinterpret_cast<const char*>(text), length);
  FormulaId id = cached_formula(formula, false);
  if (id == FORMULA_NONE) return false;
  QBOOL result = FALSE;
  QDBNote n = note;
  QSTATUS st = FormulaEvaluate(id, formula_lookup, &n, &result);
  if (st == ERR_BAD_HANDLE) {  // every formula was freed since (FormulaResetAll)
    id = cached_formula(formula, true);
    if (id == FORMULA_NONE) return false;
    st = FormulaEvaluate(id, formula_lookup, &n, &result);
  }
  return st == NOERROR && result == TRUE;
}

// Walks one layout value: static records copied, fields expanded, hidden regions left out.
QSTATUS render_layout(RTWRITER* w, QDBNote note, const u8* value, u32 length) {
  RTREADER reader;
  RTSTATUS rst = RTReaderInit(&reader, value, length, RT_READ_ITEM_VALUE);
  // Open regions: 0 an ordinary one (copied), 1 a hide-when or field region (left out),
  // 2 a region inside a hidden one.
  std::vector<u8> open;
  u32 hiding = 0;
  RTRECORD r;
  bool end = false;
  while (rst == RT_OK && (rst = RTReadRecord(&reader, &r, &end)) == RT_OK && !end) {
    if (r.signature == RT_REGION) {
      RTREGION region{};
      if ((rst = RTGetRegion(r, &region)) != RT_OK) break;
      if (region.subtype == 18) {
        if (hiding == 0) RTWriteRecord(w, r.signature, RTBody(r), RTBodyLength(r));
        continue;
      }
      if (hiding > 0) {
        open.push_back(2);
        ++hiding;
        continue;
      }
      const u8* text = nullptr;
      u32 tlen = 0;
      const bool has_text = RTRegionText(region, 0, &text, &tlen);
      if (region.subtype == CT_REGION_FIELD) {
        if (has_text) {
          if (QSTATUS st = expand_field(w, note, std::string(reinterpret_cast<const char*>(text), tlen))) return st;
        }
        open.push_back(2);
        ++hiding;  // whatever a field region holds is the designer's sample, not shown
        continue;
      }
      if (region.subtype == CT_REGION_HIDE_WHEN) {
        const bool hide = has_text && hidden(note, text, tlen);
        open.push_back(1);
        if (hide) ++hiding;
        else open.back() = 3;  // shown: its records are copied, its markers are not
        continue;
      }
      open.push_back(0);
      RTWriteRecord(w, r.signature, RTBody(r), RTBodyLength(r));
      continue;
    }
    if (r.signature == RT_REGION_END && !open.empty()) {
      const u8 kind = open.back();
      open.pop_back();
      if (kind == 1 || kind == 2) --hiding;
      if (kind == 0 && hiding == 0) RTWriteRecord(w, r.signature, RTBody(r), RTBodyLength(r));
      continue;
    }
    if (hiding == 0) RTWriteRecord(w, r.signature, RTBody(r), RTBodyLength(r));
  }
  if (rst != RT_OK) return rt_status(rst);
  return rt_status(w->status);
}

QSTATUS render_items(RTWRITER* w, QDBNote layout_note, QDBNote note, const char* item_name) {
  QDBItemBlock item{};
  u16 type = 0;
  QSTATUS st = QDBItemInfo(layout_note, item_name, &item, &type, nullptr, nullptr);
  if (st != NOERROR) return ERR_NO_SUCH_ITEM;
  while (st == NOERROR) {
    const u8* bytes = nullptr;
    u32 length = 0;
    if (type == QDB_TYPE_RICHTEXT && item_value(layout_note, item, &type, &bytes, &length)) {
      if (QSTATUS rst = render_layout(w, note, bytes, length)) return rst;
    }
    st = QDBItemInfoNext(layout_note, item, item_name, &item, &type, nullptr, nullptr);
  }
  return NOERROR;
}

}  // namespace

QSTATUS CompoundTextCreate(QDBNote note, const char* item, CTHANDLE* retcontext) {
  if (retcontext == nullptr || note != 0 || item != nullptr) return ERR_BAD_ARGUMENT;
  *retcontext = new (std::nothrow) CompoundText;
  return *retcontext == nullptr ? ERR_NO_MEMORY : NOERROR;
}

QSTATUS CompoundTextAssimilateItem(CTHANDLE ct, QDBNote note, const char* item_name, u32) {
  if (ct == nullptr || item_name == nullptr) return ERR_BAD_ARGUMENT;
  QDBItemBlock item{};
  u16 type = 0;
  QSTATUS st = QDBItemInfo(note, item_name, &item, &type, nullptr, nullptr);
  if (st != NOERROR) return st;
  while (st == NOERROR) {
    const u8* bytes = nullptr;
    u32 length = 0;
    if (item_value(note, item, &type, &bytes, &length) && length >= 2) {
      if (type == QDB_TYPE_RICHTEXT) {
        if (QSTATUS cst = copy_records(&ct->writer, bytes, length)) return cst;
      } else if (type == QDB_TYPE_TEXT) {
        RTWriteParagraph(&ct->writer);
        write_text(&ct->writer, reinterpret_cast<const char*>(bytes + 2), length - 2);
      }
    }
    st = QDBItemInfoNext(note, item, item_name, &item, &type, nullptr, nullptr);
  }
  return rt_status(ct->writer.status);
}

QSTATUS CompoundTextAddRenderedNote(CTHANDLE ct, QDBNote note, QDBNote form, u32) {
  if (ct == nullptr) return ERR_BAD_ARGUMENT;
  return render_items(&ct->writer, form != 0 ? form : note, note, "$Body");
}

QSTATUS CompoundTextClose(CTHANDLE ct, std::vector<u8>* retrecords, char* retname, u16 namesize) {
  if (ct == nullptr || retrecords == nullptr) return ERR_BAD_ARGUMENT;
  const QSTATUS st = rt_status(ct->writer.status);
  if (st == NOERROR) *retrecords = std::move(ct->writer.bytes);
  if (retname != nullptr && namesize > 0) retname[0] = 0;
  delete ct;
  return st;
}

void CompoundTextDiscard(CTHANDLE ct) { delete ct; }

namespace {

struct FindDesign {
  QDBDatabase db;
  const char* name;
  QDBNoteId found;
};

QSTATUS find_one(void* ctx, QDBNoteId id, u16) {
  auto* f = static_cast<FindDesign*>(ctx);
  QDBNote note = 0;
  if (QDBNoteOpen(f->db, id, 0, &note) != NOERROR) return NOERROR;
  char title[256];
  u32 len = 0;
  const bool same = QDBItemGetText(note, "$TITLE", title, sizeof title, &len) == NOERROR &&
                    len == std::strlen(f->name) && std::memcmp(title, f->name, len) == 0;
  QDBNoteClose(note);
  if (!same) return NOERROR;
  f->found = id;
  return ERR_NO_SUCH_ENTRY;  // ends the search: found
}

}  // namespace

QSTATUS QIFFindDesignNoteByName(QDBDatabase db, const char* name, u16 class_mask, QDBNoteId* retid) {
  if (name == nullptr || retid == nullptr) return ERR_BAD_ARGUMENT;
  FindDesign f{db, name, 0};
  const QSTATUS st = QDBSearch(db, FORMULA_NONE, class_mask & QDB_CLASS_ALL_DESIGN, find_one, &f);
  *retid = f.found;
  if (f.found != 0) return NOERROR;
  return st == NOERROR ? ERR_NO_SUCH_ENTRY : st;
}

void CompoundResetFormulaCache() {
  FormulaCache& c = formula_cache();
  std::lock_guard<std::mutex> hold(c.lock);
  forget_formulas_locked(c);
}
