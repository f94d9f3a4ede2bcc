// gnCVSRenderRichTextBody: the render context's set-up, the record loop with its dispatch by
// signature and skip states, and the finish that flushes, merges and releases.
#include <algorithm>
#include <cstring>
#include <new>

#include "conversion/cvscfg.h"
#include "conversion/cvsrender.h"
#include "conversion/cvsrecord.h"
#include "conversion/cvsres.h"

namespace {

// Joins little-endian byte pairs, which needs no alignment of the source. It stops at a zero unit
// or at the end of the field, so a completely filled field needs no terminator: 0D 00 0A 00 00 00
// gives two units.
std::u16string Text160(const u8* bytes, u32 size) {
  std::u16string out;
  for (u32 i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

u32 LoadResources(CVSRenderContext* ctx) {
  const u32 ids[] = {1, 2, 3, 4, 5, 6, 7, 64, 65, 66, 67, 68, 69};
  for (u32 id : ids) {
    const char16_t* text = nullptr;
    u32 units = 0;
    if (u32 code = cvsResGetString(id, &text, &units); code != 0) return code;
    // Strings are stored at their own id, so res needs 70 slots for id 69, and slots 8 to 63 stay
    // empty.
    ctx->res[id].assign(text, units);
  }
  ctx->markerWidth[0] = cvsTextWidth(ctx->res[64].data(), static_cast<u32>(ctx->res[64].size()));
  ctx->markerWidth[1] = cvsTextWidth(ctx->res[67].data(), static_cast<u32>(ctx->res[67].size()));
  return 0;
}

u32 ReadSettings(CVSRenderContext* ctx) {
  // One look at the session's settings for the whole rendering.
  CVSSettings settings{};
  if (u32 code = cvsConfigSnapshot(ctx->session, &settings); code != 0) return code;
  ctx->textLenMax = settings.textLenMax;
  ctx->bitmapExport = settings.bitmapExport;
  std::memcpy(ctx->margins, settings.margins, sizeof ctx->margins);
  ctx->appSet = settings.appSet;
  if (settings.renderOption70 == 1) ctx->flags |= CVS_CTX_OMIT_STRIKE;
  ctx->lineConvert = settings.renderOption36 == 1;
  // The settings block is packed: the style values are read into aligned copies.
  const u32 style_mode = settings.styleCodes;
  const u32 markup = settings.markup;
  u32 digits[2] = {};
  u32 first_digits[8] = {};
  CVSFormat66 font{};
  std::memcpy(digits, settings.format65, sizeof digits);
  std::memcpy(&font, &settings.format66, sizeof font);
  std::memcpy(first_digits, settings.colours67, sizeof first_digits);
  // Must run before the tests of styleCodes and separateMarkup below, which nothing else in this
  // function sets.
  cvsStyleSetup(ctx, style_mode, markup, digits, font, first_digits);
  ctx->styleMode = style_mode;
  if (markup == 2) {
    ctx->flags |= CVS_CTX_ENRICHED;
    if (u32 names = cvsNameTableLoad(ctx); names != 0) return names;
  }
  if (ctx->styleCodes) ctx->flags |= CVS_CTX_STYLE_CODES;
  if (ctx->lineConvert) ctx->flags |= CVS_CTX_LINE_CONVERT;
  // Codes stay in a converted line only when all three conditions hold; with separate markup they
  // leave the text instead.
  ctx->codesKeptInLine = ctx->lineConvert && ctx->styleCodes && !ctx->separateMarkup;
  if (ctx->codesKeptInLine) ctx->flags |= CVS_CTX_LINE_CODES;
  ctx->lineEnd = Text160(settings.lineEnd, sizeof settings.lineEnd);
  // An empty line end still counts as one character towards the maximum length. With per-line
  // conversion Setup replaces this count by one in output-set bytes.
  ctx->lineEndChars = ctx->lineEnd.empty() ? 1
                                           : cvsCharCount(ctx->lineEnd.data(),
                                                          static_cast<u32>(ctx->lineEnd.size()));
  // Opening and closing texts alternate in fields of equal size, so pair 3 opens at field 6 and
  // closes at field 7.
  for (u32 pair = 0; pair < 11; ++pair) {
    const u8* open = settings.attributeTexts + 2 * pair * CVS_ATTRIBUTE_TEXT_BYTES;
    ctx->attrOpen[pair] = Text160(open, CVS_ATTRIBUTE_TEXT_BYTES);
    ctx->attrClose[pair] = Text160(open + CVS_ATTRIBUTE_TEXT_BYTES, CVS_ATTRIBUTE_TEXT_BYTES);
  }
  return 0;
}

// Each step uses what earlier ones stored: conversion needs the character tables, and the line
// state needs the margins and the default definition. A failure returns at once and leaves what
// was already acquired in the context, where Finish releases it.
u32 Setup(CVSRenderContext* ctx, const CVSTextDescriptor* input) {
  if (u32 code = LoadResources(ctx); code != 0) return code;
  if (u32 code = ReadSettings(ctx); code != 0) return code;
  ctx->flags |= CVS_CTX_PART_START;
  // The inline flag counts only together with the qualifier. Exactly one of INLINE_PARTS and
  // MARKERS is set here, so later code can test either one.
  if ((ctx->renderFlags & CVS_RENDER_QUALIFIER) != 0 && (ctx->renderFlags & CVS_RENDER_INLINE) != 0) {
    ctx->flags |= CVS_CTX_INLINE_PARTS;
  } else {
    ctx->flags |= CVS_CTX_MARKERS;
  }
  if (input->kind == CVS_DATA_FILE ||
      ((ctx->renderFlags & CVS_RENDER_QUALIFIER) != 0 && (ctx->renderFlags & CVS_RENDER_TO_FILES) != 0)) {
    ctx->flags |= CVS_CTX_FILES;
  }
  // All three tables must be in place before cvsToOutputSet is called below; Finish drops them
  // again.
  if (u32 code = cvsCharTableGet(ctx->session, CVS_SET_UNICODE, &ctx->table160); code != 0) {
    return code;
  }
  if (u32 code = cvsCharTableGet(ctx->session, ctx->appSet, &ctx->tableApp); code != 0) return code;
  if (u32 code = cvsCharTableGet(ctx->session, ctx->outputSet, &ctx->tableOutput); code != 0) {
    return code;
  }
  if (ctx->lineConvert) {
    // The line end goes into the output set once; the maximum length counts its bytes.
    if (u32 code = cvsToOutputSet(ctx, ctx->lineEnd.data(), ctx->lineEnd.size(), &ctx->lineEndOut);
        code != 0) {
      return code;
    }
    // Kept at 1 or more, so an empty line end still takes room in the maximum length.
    ctx->lineEndChars = std::max<u32>(1, static_cast<u32>(ctx->lineEndOut.size()));
    if (u32 code = cvsToOutputSet(ctx, ctx->openingCode.data(), ctx->openingCode.size(),
                                  &ctx->openingCodeOut);
        code != 0) {
      return code;
    }
  }
  if (u32 code = cvsRecordReaderOpen(ctx->session, input, &ctx->reader); code != 0) return code;
  if (u32 code = cvsPartListCreate(ctx->session, &ctx->mainList); code != 0) return code;
  if (u32 code = cvsPartListCreate(ctx->session, &ctx->trailingList); code != 0) return code;
  // The default definition is built as a record and read back, which gives it the same parsed form
  // as the definitions found in the body.
  u8 image[RT_PARADEF_LENGTH];
  if (u32 code = cvsBuildParaDefRecord(ctx->session, image); code != 0) return code;
  RTRECORD record{};
  if (RTRecordAt(image, sizeof image, &record) != RT_OK ||
      RTGetParaDef(record, &ctx->defaultDef) != RT_OK) {
    return gnkCVSErrFailure;
  }
  ctx->defaultFont = ctx->codeFont;  // the runs' font before the first one
  // The text part takes about as many characters as the body holds bytes: one allocation.
  constexpr u32 kReserveLimit = 1u << 20;
  // The body's length is capped so that a huge input doesn't claim its full size up front: 3 MiB
  // reserves 1 MiB, and the string grows from there if needed. Input that isn't in memory starts
  // with 4096.
  const size_t reserve =
      input->kind == CVS_DATA_MEMORY ? std::min(input->length, kReserveLimit) : 4096;
  if (ctx->lineConvert) {
    ctx->partBytes.reserve(reserve);
  } else {
    ctx->partText.reserve(reserve);
  }
  cvsLineStateInit(ctx, &ctx->main, ctx->margins, ctx->defaultDef, false);
  cvsStyleRecordInit(ctx->outputSet, &ctx->current);
  cvsStyleRecordInit(ctx->outputSet, &ctx->pending);
  if ((ctx->flags & CVS_CTX_ENRICHED) != 0) ctx->current.partType = ctx->pending.partType = 14;
  return 0;
}

bool IsPicture(u16 signature) {
  return signature == RT_PICTURE || signature == RT_BITMAP || signature == RT_PICTURE_SMALL;
}

// 0x81, 0x83, 0xFF85, 0xFF8F outside and inside tables.
u32 TextRecord(CVSRenderContext* ctx, const CVSRecord& r) {
  CVSLineState* st = &ctx->main;
  const bool in_table = (ctx->flags & CVS_CTX_TABLE) != 0;
  if (in_table) {
    // Hidden text is dropped, but definition references still reach the cell, so a change of
    // definition isn't lost while text is hidden. Outside tables they are likewise applied without
    // a test of hidden.
    if (st->hidden && r.signature != RT_PARADEF_REF) return 0;
    return cvsCellAddRecord(ctx, r);
  }
  const bool label = (ctx->flags & CVS_CTX_ITEM_LABEL) != 0;
  switch (r.signature) {
    case RT_PARAGRAPH:
      // In label mode a paragraph record counts even while the flow is hidden.
      if (st->hidden && !label) return 0;
      return cvsParagraphStart(ctx, st);
    case RT_PARADEF_REF: return cvsParaDefSelect(ctx, st, r.word);
    case RT_TEXT: {
      // The label handler sees the run before the hidden test. A run it doesn't consume goes on to
      // normal rendering, where hidden may still drop it.
      if (label) {
        bool consumed = false;
        if (u32 code = cvsItemLabelRun(ctx, r, &consumed); code != 0 || consumed) return code;
      }
      if (st->hidden) return 0;
      return cvsRenderTextRun(ctx, st, r.text.data(), static_cast<u32>(r.text.size()), r.font,
                              false);
    }
    case RT_CHOICE_LIST:
      if (st->hidden) return 0;
      return cvsChoiceRecord(ctx, st, r);
    default: return 0;
  }
}

u32 Region(CVSRenderContext* ctx, const CVSRecord& r) {
  // Set before the subtype is looked at, so every subtype that doesn't clear it, unknown ones
  // included, has its records dropped up to RT_REGION_END.
  ctx->skip = CVS_SKIP_REGION;
  const bool outside_table = (ctx->flags & CVS_CTX_TABLE) == 0;
  switch (r.word) {
    case RT_REGION_DESCRIPTION: {
      bool found = false;
      if (u32 code = cvsDescriptionRecord(ctx, r, &found); code != 0) return code;
      // Without a description the region's content is rendered as ordinary records.
      if (!found) {
        ctx->skip = CVS_SKIP_NONE;
        return 0;
      }
      // Marks ctx->pending as filled. A record of type 1 goes to the main list at once, while
      // other types stay in the context for a later part.
      ctx->flags |= CVS_CTX_PENDING;
      if (u32 code = cvsTextPartClose(ctx, true); code != 0) return code;
      if (ctx->pending.partType == 1) return cvsPendingToMainList(ctx);
      return 0;
    }
    case RT_REGION_FILE:
      // cvsPendingToMainList leaves the type in place, so this test still recognises the announced
      // attachment. The flag is used up by one file region; the region's content stays skipped and
      // no second heading is written.
      if ((ctx->flags & CVS_CTX_PENDING) != 0 && ctx->pending.partType == 1) {
        ctx->flags &= ~CVS_CTX_PENDING;  // the description announced this attachment
        return 0;
      }
      // With inline parts the text so far becomes a part of its own, so the attachment follows it
      // in order. Inside a table the part stays open.
      if ((ctx->flags & CVS_CTX_INLINE_PARTS) != 0 && outside_table) {
        if (u32 code = cvsTextPartClose(ctx, true); code != 0) return code;
      }
      return cvsAttachmentHeading(ctx, r);
    case RT_REGION_SINGLE: ctx->skip = CVS_SKIP_NONE; return 0;
    default: return 0;
  }
}

// Handles one record and returns its error code, which ends the loop. Unknown signatures are
// ignored. A skip state set here takes effect with the next record, because MainLoop tests it
// before calling.
u32 Dispatch(CVSRenderContext* ctx, const CVSRecord& r) {
  CVSLineState* st = &ctx->main;
  const bool in_table = (ctx->flags & CVS_CTX_TABLE) != 0;
  switch (r.signature) {
    case RT_PARAGRAPH:
    case RT_PARADEF_REF:
    case RT_TEXT:
    case RT_CHOICE_LIST: return TextRecord(ctx, r);
    // Definitions are collected in order of arrival whether or not the text is hidden or in a
    // table, since a later reference may select any of them.
    case RT_PARADEF: {
      RTRECORD raw{};
      CVSParaDefEntry entry{};
      if (RTRecordAt(r.bytes, r.length, &raw) != RT_OK || RTGetParaDef(raw, &entry.def) != RT_OK) {
        return gnkCVSErrInvalidData;
      }
      ctx->paraDefs.push_back(entry);
      return 0;
    }
    case RT_OBJECT_MARK:
    case RT_ACTION_MARK:
    case RT_LINK_MARK: {
      const std::u16string* texts[] = {&ctx->res[CVS_RES_OBJECT]};
      return cvsRenderJoined(ctx, texts, 1);
    }
    case RT_LINK_TEXT: {
      // The brackets and the link text are joined into one run, so they are laid out together.
      const std::u16string* texts[] = {&ctx->res[CVS_RES_LINK_OPEN], &r.text,
                                       &ctx->res[CVS_RES_LINK_CLOSE]};
      return cvsRenderJoined(ctx, texts, 3);
    }
    case RT_PICTURE:
    case RT_BITMAP:
    case RT_PICTURE_SMALL:
      if (ctx->skip == CVS_SKIP_PICTURES || st->hidden) return 0;
      if ((ctx->flags & CVS_CTX_INLINE_PARTS) != 0 && !in_table) {
        if (u32 code = cvsTextPartClose(ctx, true); code != 0) return code;
      }
      return cvsPictureRecord(ctx, r);
    case RT_TABLE_BEGIN:
      if (st->hidden) return 0;
      // A line already begun is ended first, so the table starts on a line of its own.
      if (!st->lineEmpty) {
        if (u32 code = cvsLineFlush(ctx, st); code != 0) return code;
      }
      return cvsTableBegin(ctx, r);
    case RT_TABLE_CELL:
      // Cell and end records without an open table are ignored, which also covers a table whose
      // begin record was dropped as hidden.
      if (st->hidden || !in_table) return 0;
      return cvsCellBegin(ctx, r);
    case RT_TABLE_END:
      if (st->hidden || !in_table) return 0;
      return cvsTableEnd(ctx);
    case RT_ITEM: {
      bool matched = false;
      u32 kind = 0;
      if (u32 code = cvsMatchItemRecord(ctx, r, &matched, &kind); code != 0) return code;
      // The result stays in the context for the records that follow. A failed match clears only
      // the flag and leaves the old kind and definition id, so those may be read only while the
      // flag is set.
      if (matched) {
        ctx->flags |= CVS_CTX_ITEM_MATCH;
        ctx->itemKind = kind;
        ctx->itemParaDef = r.word;
      } else {
        ctx->flags &= ~CVS_CTX_ITEM_MATCH;
      }
      return 0;
    }
    case RT_NO_PICTURES: ctx->skip = CVS_SKIP_PICTURES; return 0;
    case RT_REGION: return Region(ctx, r);
    case RT_ATTACHMENT:
      // The skip begins with the next record, so the heading below is still written while the
      // records after it are dropped up to RT_ATTACHMENT_END.
      if (r.word == RT_ATTACHMENT_HIDING) ctx->skip = CVS_SKIP_ATTACHMENT;
      if ((ctx->flags & CVS_CTX_INLINE_PARTS) != 0 && !in_table) {
        if (u32 code = cvsTextPartClose(ctx, true); code != 0) return code;
      }
      return cvsAttachmentHeading(ctx, r);
    default: return 0;
  }
}

// Reads records until the input ends or a step fails. Region and attachment skips drop everything
// up to their end record, whereas the picture skip lets all other records through.
u32 MainLoop(CVSRenderContext* ctx) {
  for (;;) {
    const CVSRecord* r = nullptr;
    bool end = false;
    // Picture export may read further records from this reader and give back the first one that
    // isn't its own; this call then returns that record.
    if (u32 code = cvsReadRecord(&ctx->reader, &r, &end); code != 0) return code;
    if (end) return 0;
    if (ctx->skip == CVS_SKIP_REGION) {
      // The end record only clears the state and is itself not dispatched.
      if (r->signature == RT_REGION_END) ctx->skip = CVS_SKIP_NONE;
      continue;
    }
    if (ctx->skip == CVS_SKIP_ATTACHMENT) {
      if (r->signature == RT_ATTACHMENT_END) ctx->skip = CVS_SKIP_NONE;
      continue;
    }
    if (ctx->skip == CVS_SKIP_PICTURES && r->signature == RT_PICTURES) {
      ctx->skip = CVS_SKIP_NONE;
      continue;
    }
    if (ctx->skip == CVS_SKIP_PICTURES && IsPicture(r->signature)) continue;
    if (u32 code = Dispatch(ctx, *r); code != 0) return code;
  }
}

// Completes the output if code is 0 and releases what the context holds in either case. The first
// error is kept: each later output step runs only while code is still 0.
u32 Finish(CVSRenderContext* ctx, u32 code, CVSHANDLE* retlist) {
  // With style codes the part ends in its own font.
  char16_t back[5];
  // Needs a part that has begun, a font change that calls for a code, and a class that has one.
  // The last call fills back, which is why it stands last and back is read only when it returns
  // true.
  if (code == 0 && ctx->styleCodes && (ctx->flags & CVS_CTX_PART_START) == 0 &&
      cvsFontChanged(ctx, ctx->main.font, ctx->codeFont) &&
      cvsStyleCodeFor(ctx, ctx->codeFont, back)) {
    // Appended as a terminated string: four units of "^Cxy" and the zero in the fifth. Clearing
    // lineEmpty makes the line count as holding something even if the code is all it has.
    ctx->main.line += back;
    ctx->main.lineEmpty = false;
  }
  // The last line must be in the main list before the trailing parts are merged behind it.
  if (code == 0) code = cvsTextPartFlush(ctx, true);
  // The flag is still set when the input ended or failed inside a table.
  if ((ctx->flags & CVS_CTX_TABLE) != 0) cvsTableRelease(ctx);
  if (code == 0) code = cvsPartListMerge(ctx->mainList, &ctx->trailingList);
  cvsBreakerClose(ctx);
  cvsRecordReaderClose(&ctx->reader);
  // Texts of records that never reached a part are freed whatever the outcome.
  cvsStyleFreeTexts(&ctx->current);
  cvsStyleFreeTexts(&ctx->pending);
  u32 ignored = 0;
  // Codes from dropping the tables go into ignored, so cleanup can't replace the result of the
  // rendering.
  cvsCharTableDrop(ctx->session, &ctx->tableOutput, &ignored);
  cvsCharTableDrop(ctx->session, &ctx->tableApp, &ignored);
  cvsCharTableDrop(ctx->session, &ctx->table160, &ignored);
  // On success the caller takes over the list, and the context's handle is cleared so that it no
  // longer refers to it. On failure the list is freed and *retlist keeps the CVSHANDLE_NONE set on
  // entry.
  if (code == 0) {
    *retlist = ctx->mainList;
    ctx->mainList = CVSHANDLE_NONE;
  } else {
    if (ctx->mainList != CVSHANDLE_NONE) cvsPartListFree(ctx->mainList);
    ctx->mainList = CVSHANDLE_NONE;
  }
  // Frees the trailing list if it still exists, as it does when an error prevented the merge.
  if (ctx->trailingList != CVSHANDLE_NONE) cvsPartListFree(ctx->trailingList);
  ctx->trailingList = CVSHANDLE_NONE;
  return code;
}

}  // namespace

u32 gnCVSRenderRichTextBody(CVSHANDLE session, const CVSTextDescriptor* input, u16 output_set,
                            u32 render_flags, CVSHANDLE* retlist) {
  // Checks the flags before the pointers and the session. Bits outside the known mask are refused,
  // such as 0x80. The unsupported bit matters only with the qualifier: 0x10 alone passes,
  // 0x10000010 gives gnkCVSErrNotImplemented.
  if ((render_flags & ~CVS_RENDER_FLAGS_KNOWN) != 0) return gnkCVSErrInvalidFlag;
  if ((render_flags & CVS_RENDER_QUALIFIER) != 0 && (render_flags & CVS_RENDER_UNSUPPORTED) != 0) {
    return gnkCVSErrNotImplemented;
  }
  if (input == nullptr || retlist == nullptr || input->data == 0) return gnkCVSErrInvalidParameter;
  *retlist = CVSHANDLE_NONE;
  if (!cvsIsStarted()) return gnkCVSErrNotStarted;
  CVSSession* checked = nullptr;
  // The lock only proves that the handle is valid and is given back at once, so it isn't held
  // during rendering.
  if (u32 code = cvsSessionLock(session, CVS_LOCK_SHARED, &checked); code != 0) return code;
  cvsSessionUnlock(session, checked);
  CVSRenderContext* ctx = nullptr;
  u32 code = 0;
  // Strings and vectors grow throughout set-up and the loop and may throw, so exhausted memory is
  // turned into an error code here.
  try {
    ctx = new CVSRenderContext;
    ctx->session = session;
    ctx->outputSet = output_set;
    ctx->renderFlags = render_flags;
    ctx->keepTabs = (render_flags & CVS_RENDER_QUALIFIER) != 0 && (render_flags & CVS_RENDER_KEEP_TABS) != 0;
    code = Setup(ctx, input);
    if (code == 0) code = MainLoop(ctx);
  } catch (const std::bad_alloc&) {
    code = gnkCVSErrInsufficientMemory;
  }
  // Null only when creating the context itself failed; there is then nothing to finish. After any
  // other failure Finish still runs, because the context may already hold lists, tables and the
  // reader.
  if (ctx == nullptr) return gnkCVSErrInsufficientMemory;
  // Finish may allocate too, when it extends and flushes the last line, so it needs its own
  // handler.
  try {
    code = Finish(ctx, code, retlist);
  } catch (const std::bad_alloc&) {
    code = gnkCVSErrInsufficientMemory;
  }
  delete ctx;
  return code;
}
