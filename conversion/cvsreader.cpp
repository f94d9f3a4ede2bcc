// The renderer's record reader: records taken from the input stream one at a time, checked by
// the platform's record reader rules, with the texts the renderer looks at converted into set
// 160. A record is checked against its own length before any field is read, so no count or
// text of a record reaches past it.
#include <cstring>

#include "conversion/cvscfg.h"
#include "conversion/cvsrender.h"
#include "platform/charset/charset.h"

namespace {

u16 Word(const u8* p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}

// A byte that is a character of its own, the same in set 160: ASCII, TAB, CR, LF, NUL.
inline bool PlainAsciiByte(u8 c) {
  return c >= 0x20 ? c < 0x80 : (c == 0 || c == 9 || c == 10 || c == 13);
}

u32 TranslateSegment(CVSTABLE from, CVSTABLE to160, const u8* text, u32 length,
                     std::u16string* out) {
  if (length == 0) return 0;
  u16 set = 0;
  if (CSGetTableInfo(from, &set, nullptr) == NOERROR && set == CS_QMCS) {
    std::u16string units;
    const QSTATUS status =
        QMCSToUTF16(reinterpret_cast<const char*>(text), length, &units, nullptr);
    if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
    if (status != NOERROR) return gnkCVSErrFailure;
    out->append(units);
    return 0;
  }
  CSTRANSLATION info{};
  // A byte gives at most two units; room for the terminator too.
  std::u16string buffer(static_cast<size_t>(length) * 2 + 2, u'\0');
  const QSTATUS status = CSTranslateTables(from, to160, text, length, buffer.data(),
                                           static_cast<u32>(buffer.size() * 2), &info);
  if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
  if (status != NOERROR) return gnkCVSErrUnsupportedCharSet;
  out->append(buffer.data(), info.written / 2);
  return 0;
}

// A stream that is not a file keeps its bytes in memory: the record's bytes are there.
u32 TakeRecordBytes(CVSRecordReader* r, const u8** retbytes, RTHEADER* header) {
  CVSInStream* s = r->in;
  const bool file = s->sourceKind == CVS_DATA_FILE;
  const u32 remaining = cvsInStreamRemaining(s);
  if (remaining < 2) return gnkCVSErrFileReadFailure;
  u8 head[6] = {};
  const u8* p = nullptr;
  if (file) s->bufferPosition = 0;
  if (u32 code = cvsInStreamTake(s, 2, &p); code != 0) return code;
  std::memcpy(head, p, 2);
  const u16 first = Word(head);
  const u32 header_size = first < 0x100 ? 6 : first > 0xFEFF ? 4 : 2;
  if (header_size > 2) {
    if (u32 code = cvsInStreamTake(s, header_size - 2, &p); code != 0) return code;
    std::memcpy(head + 2, p, header_size - 2);
  }
  if (RTSTATUS status = RTDecodeHeader(head, header_size, remaining, header); status != RT_OK) {
    return status;
  }
  const u32 rest = header->length - header_size;
  if (!file) {
    if (u32 code = cvsInStreamTake(s, rest, &p); code != 0) return code;
    *retbytes = p + rest - header->length;
  } else {
    r->fileRecord.resize(header->length);
    std::memcpy(r->fileRecord.data(), head, header_size);
    if (rest > 0) {
      if (rest > s->bufferLength) {
        if (u32 code = cvsInStreamResize(s, rest); code != 0) return code;
      }
      s->bufferPosition = 0;
      if (u32 code = cvsInStreamTake(s, rest, &p); code != 0) return code;
      std::memcpy(r->fileRecord.data() + header_size, p, rest);
    }
    *retbytes = r->fileRecord.data();
  }
  // The pad byte after a record that ends at an odd offset (a stream may end without it).
  const u32 position = file ? s->readPosition : s->bufferPosition;
  if ((position & 1) != 0 && cvsInStreamRemaining(s) > 0) {
    if (file) s->bufferPosition = 0;
    if (u32 code = cvsInStreamTake(s, 1, &p); code != 0) return code;
  }
  return 0;
}

u32 ConvertTexts(CVSRecordReader* r, const RTRECORD& raw, CVSRecord* rec) {
  const CVSTABLE from = r->tableInput;
  switch (rec->signature) {
    case RT_TEXT: {
      RTTEXT t{};
      if (RTGetText(raw, &t) != RT_OK) return gnkCVSErrInvalidData;
      rec->font = t.font;
      return cvsTextTo160(from, r->table160, t.text, t.length, &rec->text);
    }
    case RT_LINK_TEXT: {
      RTLINKTEXT t{};
      if (RTGetLinkText(raw, &t) != RT_OK) return gnkCVSErrInvalidData;
      return cvsTextTo160(from, r->table160, t.text, t.length, &rec->text);
    }
    case RT_ITEM: {
      RTITEM t{};
      if (RTGetItem(raw, &t) != RT_OK) return gnkCVSErrInvalidData;
      rec->word = t.paradef_id;
      rec->itemFlags = t.flags;
      return cvsTextTo160(from, r->table160, t.text, t.text_length, &rec->text);
    }
    case RT_PARADEF_REF:
      if (rec->length < 4) return gnkCVSErrInvalidData;
      rec->word = Word(rec->bytes + 2);
      return 0;
    case RT_REGION:
    case RT_ATTACHMENT: {
      RTREGION g{};
      if (RTGetRegion(raw, &g) != RT_OK) return gnkCVSErrInvalidData;
      rec->word = g.subtype;
      const u8* text = nullptr;
      u32 length = 0;
      for (u32 i = 0; RTRegionText(g, i, &text, &length); ++i) {
        rec->texts.emplace_back();
        if (u32 code = cvsTextTo160(from, r->table160, text, length, &rec->texts.back()); code != 0)
          return code;
      }
      return 0;
    }
    case RT_CHOICE_LIST: {
      RTCHOICELIST c{};
      if (RTGetChoiceList(raw, &c) != RT_OK) return gnkCVSErrInvalidData;
      rec->font = c.font;
      rec->choiceFlags = c.flags;
      if (u32 code = cvsTextTo160(from, r->table160, c.states, c.count, &rec->states); code != 0)
        return code;
      for (u16 i = 0; i < c.count; ++i) {
        const u8* text = nullptr;
        u32 length = 0;
        RTChoiceLabel(c, i, &text, &length);
        rec->texts.emplace_back();
        if (u32 code = cvsTextTo160(from, r->table160, text, length, &rec->texts.back()); code != 0)
          return code;
      }
      return 0;
    }
    default: return 0;
  }
}

}  // namespace

u32 cvsTextTo160(CVSTABLE from, CVSTABLE to160, const u8* text, u32 length, std::u16string* out) {
  out->clear();
  if (length == 0) return 0;
  // Plain ASCII (the common run) is copied in the pass that checks it.
  out->resize(length);
  char16_t* to = out->data();
  u32 copied = 0;
  // Blocks of plain bytes are checked and widened whole, without a branch per byte.
  constexpr u32 kBlock = 32;
  while (length - copied >= kBlock) {
    const u8* block = text + copied;
    unsigned other = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      const u8 c = block[k];
      other |= static_cast<unsigned>(c >= 0x80) |
               (static_cast<unsigned>(c < 0x20) & static_cast<unsigned>(c != 0) &
                static_cast<unsigned>(c != 9) & static_cast<unsigned>(c != 10) &
                static_cast<unsigned>(c != 13));
    }
    if (other != 0) break;
    // Through a copy of its own, which nothing else can alias, so the widening is a vector one.
    u8 bytes[kBlock];
    std::memcpy(bytes, block, kBlock);
    char16_t* into = to + copied;
    for (std::size_t k = 0; k < kBlock; ++k) into[k] = bytes[k];
    copied += kBlock;
  }
  while (copied < length && PlainAsciiByte(text[copied])) {
    to[copied] = text[copied];
    ++copied;
  }
  if (copied == length) return 0;
  out->clear();
  u16 set = 0;
  if (std::memchr(text, 0, length) == nullptr && CSGetTableInfo(from, &set, nullptr) == NOERROR &&
      set == CS_QMCS) {
    // The common run: QMCS without line breaks, decoded straight into the record's text.
    const QSTATUS status = QMCSToUTF16(reinterpret_cast<const char*>(text), length, out, nullptr);
    if (status == ERR_NO_MEMORY) return gnkCVSErrInsufficientMemory;
    return status == NOERROR ? 0 : gnkCVSErrFailure;
  }
  // A NUL is a line break inside a run: the set's text ends there, so convert around it.
  u32 code = 0;
  u32 start = 0;
  for (u32 i = 0; i <= length && code == 0; ++i) {
    if (i == length || text[i] == 0) {
      code = TranslateSegment(from, to160, text + start, i - start, out);
      if (i < length) out->push_back(u'\0');
      start = i + 1;
    }
  }
  return code;
}

u32 cvsRecordReaderOpen(CVSHANDLE session, const CVSTextDescriptor* input, CVSRecordReader* r) {
  *r = CVSRecordReader{};
  if (u32 code = cvsInStreamCreate(session, input, FALSE, &r->stream); code != 0) return code;
  if (u32 code = cvsInStreamLock(r->stream, &r->in); code != 0) {
    cvsInStreamDestroy(r->stream);
    r->stream = CVSHANDLE_NONE;
    return code;
  }
  r->tableInput = r->in->tableInput;
  r->table160 = r->in->table160;
  r->same160 = r->in->tableInput == r->in->table160;
  return 0;
}

void cvsRecordReaderClose(CVSRecordReader* r) {
  if (r->stream == CVSHANDLE_NONE) return;
  if (r->in != nullptr) cvsInStreamUnlock(r->stream, r->in);
  cvsInStreamDestroy(r->stream);
  r->stream = CVSHANDLE_NONE;
  r->in = nullptr;
}

u32 cvsReadRecord(CVSRecordReader* r, const CVSRecord** retrecord, bool* retend) {
  *retrecord = nullptr;
  *retend = false;
  if (r->in == nullptr) return gnkCVSErrInvalidData;
  if (r->givenBack) {
    r->givenBack = false;
    *retrecord = &r->record;
    return 0;
  }
  r->held = false;
  if (cvsInStreamRemaining(r->in) == 0 || r->end) {
    r->end = true;
    *retend = true;
    return 0;
  }
  RTHEADER header{};
  const u8* bytes = nullptr;
  if (u32 code = TakeRecordBytes(r, &bytes, &header); code != 0) return code;
  RTRECORD raw{};
  if (RTRecordAt(bytes, header.length, &raw) != RT_OK) return gnkCVSErrInvalidData;
  if (RTCheckRecord(raw, nullptr) != RT_OK) return gnkCVSErrInvalidData;
  CVSRecord& rec = r->record;
  rec.signature = raw.signature;
  rec.length = raw.length;
  rec.bytes = raw.bytes;
  rec.font = 0;
  rec.word = 0;
  rec.itemFlags = 0;
  rec.choiceFlags = 0;
  rec.text.clear();
  rec.texts.clear();
  rec.states.clear();
  u32 code = 0;
  try {
    code = ConvertTexts(r, raw, &rec);
  } catch (const std::bad_alloc&) {
    code = gnkCVSErrInsufficientMemory;
  }
  if (code != 0) return code;
  r->held = true;
  *retrecord = &rec;
  return 0;
}

u32 cvsInStreamUnread(CVSRecordReader* r) {
  if (!r->held || r->givenBack) return gnkCVSErrFailure;
  r->givenBack = true;
  return 0;
}
