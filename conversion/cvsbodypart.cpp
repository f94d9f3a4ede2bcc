// Body parts found in rich text: the item table and item labels, body-part descriptions,
// attachment headings and pictures, each as a style record in one of the renderer's lists.
#include <cstring>
#include <string>

#include "conversion/cvsfile.h"
#include "conversion/cvsrender.h"
#include "platform/charset/charset.h"

namespace {

// One kind of item. The marker must equal the whole text of an item record (cvsMatchItemRecord);
// the label is what a label run has to begin with (cvsItemLabelRun); the kind ties the two steps
// together.
struct ItemEntry {
  const char16_t* marker;
  const char16_t* label;
  u32 kind;
};

// CVSItemTable.
const ItemEntry kItemTable[] = {
    {u"|BPDesc|", u"|BPDesc|", 1},
    {u"|BPAttr|", u"New Body Part: ", 2},
    {u"||FileItem", u"Attached File:", 100},
    {u"||FaxItem", u"New Fax Item:", 101},
    {u"||TextItem", u"New Text Item:", 102},
    {u"||GraphicItem", u"New Graphics Item:", 103},
    {u"||ForwardItem", u"New Forward Item:", 104},
};

// These values repeat the kinds in kItemTable and must change with it. cvsItemLabelRun tests
// kKindFile to kKindForward as a range, so the item kinds have to stay contiguous.
inline constexpr u32 kKindDescription = 1;
inline constexpr u32 kKindFile = 100;
inline constexpr u32 kKindFax = 101;
inline constexpr u32 kKindText = 102;
inline constexpr u32 kKindGraphic = 103;
inline constexpr u32 kKindForward = 104;

const char16_t* LabelOf(u32 kind) {
  for (const ItemEntry& e : kItemTable) {
    if (e.kind == kind) return e.label;
  }
  return nullptr;
}

bool StartsWith(const std::u16string& text, const char16_t* prefix) {
  const std::u16string p(prefix);
  return text.size() >= p.size() && text.compare(0, p.size(), p) == 0;
}

// Part types the outbound converter knows; a description may name any number.
u32 NormalisedPartType(u32 type) {
  switch (type) {
    case 1:
    case 10:
    case 13:
    case 14:
    case 20:
    case 30:
    case 31:
    case 32:
    case 34: return type;
    default: return 10;
  }
}

bool ParseNumber(const std::u16string& text, u32* out) {
  std::string narrow;
  for (char16_t c : text) {
    // Tested before narrowing, which drops the high byte: U+0131 would otherwise pass as the digit
    // 1 (0x31).
    if (c >= 0x80) return false;
    narrow.push_back(static_cast<char>(c));
  }
  return RTParseNumber(narrow.data(), static_cast<u32>(narrow.size()), out) == RT_OK;
}

// The fields of a description: four numbers, then texts 1, 3, 4 and 2.
u32 ParseDescription(CVSRenderContext* ctx, const std::u16string* fields, u32 count,
                     CVSStyleRecord* out, bool* retmatched) {
  *retmatched = false;
  CVSStyleRecord record{};
  cvsStyleRecordInit(ctx->outputSet, &record);
  // Maps fields 4 to 7, counted from 0, to text slots: field 5 goes to text[2], field 7 to
  // text[1].
  const int text_slot[4] = {0, 2, 3, 1};
  u32 code = 0;
  for (u32 i = 0; i < count && i < 8 && code == 0; ++i) {
    // An empty field keeps the default, so a description with fewer or blank fields still matches.
    if (fields[i].empty()) continue;
    if (i < 4) {
      u32 value = 0;
      // A field that is not a number means this is no description: the code is 0 and retmatched
      // stays false, so the caller carries on without an error.
      if (!ParseNumber(fields[i], &value)) {
        cvsStyleFreeTexts(&record);
        return 0;
      }
      if (i == 0) record.partType = NormalisedPartType(value);
      if (i == 1) record.valueA = static_cast<u16>(value);
      if (i == 2) record.valueB = static_cast<u16>(value);
      if (i == 3) record.valueC = value;
    } else {
      code = cvsStyleText(ctx, fields[i].data(), static_cast<u32>(fields[i].size()),
                          &record.text[text_slot[i - 4]]);
    }
  }
  if (code != 0) {
    cvsStyleFreeTexts(&record);
    return code;
  }
  // A normalised type carries no data of its own.
  *out = record;
  *retmatched = true;
  return 0;
}

// The text after an item label, for kinds 100 to 104.
u32 ParseItemValue(CVSRenderContext* ctx, const std::u16string& text, u32 kind, CVSStyleRecord* out,
                   bool* retmatched) {
  *retmatched = false;
  size_t start = 0;
  // Spaces between label and value are skipped. A value of nothing but spaces still gives a block,
  // holding just the terminator.
  while (start < text.size() && text[start] == u' ')
    ++start;
  CVSStyleRecord record{};
  cvsStyleRecordInit(ctx->outputSet, &record);
  std::uintptr_t block = 0;
  if (u32 code =
          cvsStyleText(ctx, text.data() + start, static_cast<u32>(text.size() - start), &block);
      code != 0) {
    return code;
  }
  // The type decides what happens to the record later: cvsPictureRecord gives a pending record of
  // type 20 or 30 to the next picture, while cvsItemLabelRun sends type 1 straight to the main
  // list.
  switch (kind) {
    case kKindFile:
      record.partType = 1;
      record.text[2] = record.text[3] = block;  // one block, freed once
      break;
    case kKindFax:
      record.partType = 20;
      record.text[0] = block;
      break;
    case kKindGraphic:
      record.partType = 30;
      record.text[0] = block;
      break;
    case kKindText:
    case kKindForward:
      record.partType = 10;
      record.text[0] = block;
      break;
    default: cvsMemFree(static_cast<CMHANDLE>(block)); return 0;
  }
  *out = record;
  *retmatched = true;
  return 0;
}

// The file name of a data block's path without its directory, in set 160.
u32 FileBaseName(CVSRenderContext* ctx, const CVSTextDescriptor& data, std::u16string* out) {
  void* address = nullptr;
  if (u32 code = cvsMemLock(static_cast<CMHANDLE>(data.data), &address); code != 0) return code;
  const char* path = static_cast<const char*>(address);
  const size_t length = ::strnlen(path, data.length);
  size_t start = length;
  // Walks back to just after the last slash: for /tmp/a/b.pcx start falls from 12 to 7, leaving
  // b.pcx. Without a slash the whole path is the name.
  while (start > 0 && path[start - 1] != '/')
    --start;
  const u32 code =
      cvsTextTo160(ctx->tableApp, ctx->table160, reinterpret_cast<const u8*>(path + start),
                   static_cast<u32>(length - start), out);
  cvsMemUnlock(static_cast<CMHANDLE>(data.data));
  return code;
}

// Used when no list record will refer to the exported file. The path is stored in the data block
// itself, so the file is deleted before the block is freed.
void DropExportedFile(CVSRenderContext* ctx, CVSTextDescriptor* data) {
  void* address = nullptr;
  if (cvsMemLock(static_cast<CMHANDLE>(data->data), &address) == 0) {
    cvsFileDelete(ctx->session, static_cast<const char*>(address));
    cvsMemUnlock(static_cast<CMHANDLE>(data->data));
  }
  cvsMemFree(static_cast<CMHANDLE>(data->data));
  *data = CVSTextDescriptor{0, 0, 0};
}

}  // namespace

u32 cvsPendingToMainList(CVSRenderContext* ctx) {
  // The list takes the texts; the pending record keeps its type, so that the attachment it
  // announced is known when it comes.
  CVSStyleRecord attached = ctx->pending;
  // The handles now belong to the copy. Left in the pending record, they would be freed under the
  // list's record by the next cvsStyleFreeTexts on it.
  for (std::uintptr_t& text : ctx->pending.text)
    text = 0;
  return cvsPartListAppend(ctx->mainList, &attached, nullptr, TRUE);
}

// Overwrites the text handles without freeing them, so the record's texts must have been moved or
// freed before.
void cvsStyleRecordInit(u16 set, CVSStyleRecord* record) {
  *record = CVSStyleRecord{10, 0, set, 0, {0, 0, 0, 0}};
}

// Translates from table160 to tableApp and returns a new block, which the caller must free or put
// in a record. The first call has no target and measures the size, the second fills the buffer.
// Empty text skips the second call and yields a block with just a terminator.
u32 cvsStyleText(CVSRenderContext* ctx, const char16_t* text, u32 units,
                 std::uintptr_t* rethandle) {
  *rethandle = 0;
  std::string bytes;
  CSTRANSLATION info{};
  QSTATUS status =
      CSTranslateTables(ctx->table160, ctx->tableApp, text, units * 2, nullptr, 0, &info);
  if (status == NOERROR && units > 0) {
    bytes.assign(info.needed, '\0');
    status = CSTranslateTables(ctx->table160, ctx->tableApp, text, units * 2, bytes.data(),
                               info.needed, &info);
    bytes.resize(info.written);
  }
  if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
  if (status != NOERROR) return gnkCVSErrUnsupportedCharSet;
  const u32 terminator = cvsNlsTerminatorSize(ctx->tableApp);
  CMHANDLE block = CMHANDLE_NONE;
  if (u32 code = cvsMemAlloc(static_cast<u32>(bytes.size()) + terminator, &block); code != 0) {
    return code;
  }
  void* address = nullptr;
  if (u32 code = cvsMemLock(block, &address); code != 0) {
    cvsMemFree(block);
    return code;
  }
  std::memcpy(address, bytes.data(), bytes.size());  // the block is zero-filled: terminated
  cvsMemUnlock(block);
  *rethandle = block;
  return 0;
}

u32 cvsMatchItemRecord(CVSRenderContext*, const CVSRecord& record, bool* retmatched, u32* retkind) {
  *retmatched = false;
  *retkind = 0;
  if (record.signature != RT_ITEM) return gnkCVSErrInvalidData;
  // The whole text must match, so a marker with anything after it is not an item. No match is
  // reported through retmatched with code 0.
  for (const ItemEntry& e : kItemTable) {
    if (record.text == e.marker) {
      *retmatched = true;
      *retkind = e.kind;
      return 0;
    }
  }
  return 0;
}

u32 cvsItemLabelRun(CVSRenderContext* ctx, const CVSRecord& record, bool* retconsumed) {
  *retconsumed = true;  // a label run is never shown, whether or not it matched
  const char16_t* label = LabelOf(ctx->itemKind);
  if (label == nullptr || !StartsWith(record.text, label)) return 0;
  // Kinds 1 and 2 have labels too, but no value run is read for them.
  if (ctx->itemKind < kKindFile || ctx->itemKind > kKindForward) return 0;
  const u32 kind = ctx->itemKind;
  const CVSRecord* next = nullptr;
  bool end = false;
  if (u32 code = cvsReadRecord(&ctx->reader, &next, &end); code != 0) return code;
  if (end) return 0;
  bool matched = false;
  CVSStyleRecord parsed{};
  if (next->signature == RT_TEXT) {
    if (u32 code = ParseItemValue(ctx, next->text, kind, &parsed, &matched); code != 0) return code;
  }
  // The record read ahead was not a value, so it goes back to be read again as an ordinary record.
  if (!matched) return cvsInStreamUnread(&ctx->reader);
  // The earlier pending record may still own texts; overwriting it without this would leak them.
  cvsStyleFreeTexts(&ctx->pending);
  ctx->pending = parsed;
  ctx->pending.valueB = ctx->outputSet;
  ctx->flags |= CVS_CTX_PENDING;
  CVSLineState* st = &ctx->main;
  // Takes the carried spacing off the owed space without going below zero: 300 owed and 120
  // carried leave 180, 100 owed leave 0.
  st->owedParaStart =
      st->owedParaStart > st->def.spacing_carried ? st->owedParaStart - st->def.spacing_carried : 0;
  if (u32 code = cvsTextPartClose(ctx, true); code != 0) return code;
  if (ctx->pending.partType == 1 && (ctx->flags & CVS_CTX_PENDING) != 0) {
    // A file item is complete with its name and goes to the list now, so the flag is cleared; fax
    // and graphic records stay pending for cvsPictureRecord.
    if (kind == kKindFile) ctx->flags &= ~CVS_CTX_PENDING;
    return cvsPendingToMainList(ctx);
  }
  return 0;
}

u32 cvsDescriptionRecord(CVSRenderContext* ctx, const CVSRecord& record, bool* retfound) {
  *retfound = false;
  // The marker is the second text and the fields start at the third. The size test comes first,
  // because size() - 2 below would wrap for a shorter record; exactly two texts give no fields and
  // a record of defaults.
  if (record.texts.size() < 2 || record.texts[1] != u"|BPDesc|") return 0;
  bool matched = false;
  CVSStyleRecord parsed{};
  const u32 count = static_cast<u32>(record.texts.size() - 2);
  if (u32 code = ParseDescription(ctx, record.texts.data() + 2, count, &parsed, &matched);
      code != 0) {
    return code;
  }
  if (!matched) return 0;
  cvsStyleFreeTexts(&ctx->pending);
  ctx->pending = parsed;
  ctx->pending.valueB = ctx->outputSet;
  ctx->itemKind = kKindDescription;
  *retfound = true;
  return 0;
}

u32 cvsAttachmentHeading(CVSRenderContext* ctx, const CVSRecord& record) {
  CVSStyleRecord heading{};
  cvsStyleRecordInit(ctx->outputSet, &heading);
  heading.partType = 1;
  const std::u16string none;
  const std::u16string& file = record.texts.size() > 0 ? record.texts[0] : none;
  const std::u16string& name = record.texts.size() > 1 ? record.texts[1] : none;
  u32 code = cvsStyleText(ctx, file.data(), static_cast<u32>(file.size()), &heading.text[3]);
  if (code == 0) {
    code = cvsStyleText(ctx, name.data(), static_cast<u32>(name.size()), &heading.text[2]);
  }
  const bool in_table = (ctx->flags & CVS_CTX_TABLE) != 0;
  // Inside a table the visible heading is written even without the markers flag, and the part goes
  // to the trailing list below.
  if (code == 0 && ((ctx->flags & CVS_CTX_MARKERS) != 0 || in_table)) {
    const std::u16string* texts[] = {&ctx->res[CVS_RES_ATTACHMENT_OPEN], &name,
                                     &ctx->res[CVS_RES_ATTACHMENT_CLOSE]};
    code = cvsRenderJoined(ctx, texts, 3);
  }
  if (code != 0) {
    cvsStyleFreeTexts(&heading);
    return code;
  }
  const bool to_main = (ctx->flags & CVS_CTX_INLINE_PARTS) != 0 && !in_table;
  return cvsPartListAppend(to_main ? ctx->mainList : ctx->trailingList, &heading, nullptr, TRUE);
}

u32 cvsPictureRecord(CVSRenderContext* ctx, const CVSRecord& record) {
  u32 file_type = 0;
  CVSTextDescriptor data{0, 0, 0};
  if (u32 code = cvsBitmapExport(ctx->session, &ctx->reader, record, true, ctx->bitmapExport,
                                 &file_type, &data);
      code != 0) {
    return code;
  }
  if (data.kind != CVS_DATA_FILE || data.length == 0 || data.data == 0) {
    if (data.data != 0) cvsMemFree(static_cast<CMHANDLE>(data.data));
    return gnkCVSErrFailure;
  }
  const bool in_table = (ctx->flags & CVS_CTX_TABLE) != 0;
  // A pending record of type 20, or of a type from 30 to 34, describes this picture and lends it
  // its texts.
  const bool described =
      (ctx->flags & CVS_CTX_PENDING) != 0 &&
      (ctx->pending.partType == 20 || (ctx->pending.partType >= 30 && ctx->pending.partType <= 34));
  CVSStyleRecord picture{};
  u32 code = 0;
  if (described) {
    picture = ctx->pending;
    // The texts have moved to picture. Resetting the pending record and its flag keeps the next
    // picture from claiming the same blocks.
    cvsStyleRecordInit(ctx->outputSet, &ctx->pending);
    ctx->flags &= ~CVS_CTX_PENDING;
  } else {
    cvsStyleRecordInit(ctx->outputSet, &picture);
    if ((ctx->flags & CVS_CTX_MARKERS) != 0 || in_table) {
      std::u16string name;
      code = FileBaseName(ctx, data, &name);
      const std::u16string* texts[] = {&ctx->res[CVS_RES_PICTURE_OPEN], &name,
                                       &ctx->res[CVS_RES_PICTURE_CLOSE]};
      if (code == 0) code = cvsRenderJoined(ctx, texts, 3);
    }
  }
  if (code != 0) {
    cvsStyleFreeTexts(&picture);
    DropExportedFile(ctx, &data);
    return code;
  }
  // The type of the file actually written replaces the described one.
  picture.partType = file_type;
  // A described picture goes to the main list even from inside a table.
  const bool to_main = described || ((ctx->flags & CVS_CTX_INLINE_PARTS) != 0 && !in_table);
  return cvsPartListAppend(to_main ? ctx->mainList : ctx->trailingList, &picture, &data, TRUE);
}
