// Macintosh files: AppleSingle, AppleDouble, BinHex 4.0 and parts that name a Macintosh type
// become one $FILE with the Macintosh extension (creator, type, fork lengths) over one object
// holding the data fork then the resource fork. Every offset and length from the file is
// checked in 64 bits against the file's size and capped before anything is read, and the
// object holds exactly the bytes read. A file that does not pass becomes an ordinary
// attachment.
#include <cstring>
#include <ctime>
#include <vector>

#include "mta/ich/mime/ic_internal.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/object.h"
#include "platform/time/qtime.h"

namespace {

u32 BE32(const u8* p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) |
         (static_cast<u32>(p[2]) << 8) | p[3];
}

u64 FileSize(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  const long n = std::ftell(f);
  std::rewind(f);
  return n < 0 ? 0 : static_cast<u64>(n);
}

// Replaces out with exactly length bytes, or fails on a short read. The buffer is sized before the
// read, so callers bound the length first, with RangeOK or against IC_MAC_FORK_MAX.
QSTATUS ReadAt(std::FILE* f, u64 offset, u64 length, std::vector<u8>* out) {
  out->assign(static_cast<size_t>(length), 0);
  if (length == 0) return 0;
  if (std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) return IC_MAC_READ;
  if (std::fread(out->data(), 1, out->size(), f) != out->size()) return IC_MAC_READ;
  return 0;
}

// A range from the file is usable when it lies inside the file and under the cap.
bool RangeOK(u64 off, u64 len, u64 size, u64 cap) {
  // off is tested first so that size - off cannot wrap. With size 100 and off 90, a len of 10
  // passes and 11 fails.
  return off <= size && len <= size - off && len <= cap;
}

TIMEDATE MacDate(u32 seconds) {
  TIMEDATE td;
  // The count is signed: 0xFFFFFFFF is one second before the base, not some 136 years after it. A
  // time that cannot be converted becomes the current time.
  const std::time_t t = static_cast<std::time_t>(946684800) + static_cast<i32>(seconds);
  if (TimeFromTimeT(t, &td) != 0) TimeNow(&td);
  return td;
}

// What a reader gathers for WriteMacFile. type and creator stay zero when the file gives none; the
// dates get no value here, so each reader sets them itself.
struct MACFILE {
  std::string name;
  u8 type[4] = {0, 0, 0, 0}, creator[4] = {0, 0, 0, 0};
  std::vector<u8> data, rsrc;
  TIMEDATE created, modified;
};

// A decoded carrier: its temporary file, or (no path) its bytes in memory; neither when the
// part gave nothing.
struct DECODED {
  std::string path;
  // Borrowed: the string must stay alive and unchanged until WriteMacFile has passed it to
  // presentFile.
  const std::string* bytes = nullptr;
  bool present() const { return !path.empty() || bytes != nullptr; }
};

// The decoded part of the current attachment.
DECODED Current(ICMIMECTX* c, const std::string& path) {
  DECODED d;
  d.path = path;
  if (path.empty() && c->att.inMemory && c->att.started) d.bytes = &c->att.data;
  return d;
}

std::FILE* OpenDecoded(const DECODED& d) {
  if (!d.path.empty()) return std::fopen(d.path.c_str(), "rb");
  if (d.bytes == nullptr) return nullptr;
  return fmemopen(const_cast<char*>(d.bytes->data()), d.bytes->size(), "rb");
}

std::string MacNameToPlatform(ICMIMECTX* c, const std::string& raw) {
  std::string out;
  if (c->hooks.macName != nullptr && c->hooks.macName(c->hooks.arg, raw, &out) && out.size() < 253)
    return out;
  return raw;
}

QSTATUS WriteMacFile(ICMIMECTX* c, MACFILE& m, const DECODED& from, const char* description) {
  if (c->note == 0) return IC_INVALID_MIME;  // nothing to write into (a dry run)
  std::string display = ICSafeName(m.name);
  // A display name of Photo with counter 3 is stored as Photo.3, while the hook is given both
  // names; an empty name stays empty in both.
  std::string unique = display.empty() ? std::string() : display + "." + std::to_string(c->att.counter);
  const u64 total = static_cast<u64>(m.data.size()) + m.rsrc.size();
  if (total > 0xFFFFFFFFull) return IC_MAC_READ;
  u32 id = 0;
  // The object comes first because the record needs its id. From here on a failure must reach
  // QDBNoteDropObject below, or the note would keep an object that no $FILE item names.
  QSTATUS s = QDBNoteCreateObject(c->note, m.data.data(), static_cast<u32>(m.data.size()), m.rsrc.data(),
                                  static_cast<u32>(m.rsrc.size()), 1, 0, &id);
  if (s != 0) return s;
  QDBFileRecord rec{};
  rec.object_type = QDB_FILE_RECORD_FILE;
  rec.object_id = id;
  rec.host_type = QDB_FILE_HOST_MACINTOSH;
  rec.flags = 2;
  rec.file_size = static_cast<u32>(total);
  rec.file_created = m.created;
  rec.file_modified = m.modified;
  QDBMacFileRecord mac{};
  std::memcpy(mac.creator, m.creator, 4);
  std::memcpy(mac.file_type, m.type, 4);
  mac.data_fork_length = static_cast<u32>(m.data.size());
  mac.resource_fork_length = static_cast<u32>(m.rsrc.size());
  const u16 namelen = static_cast<u16>(std::min<size_t>(unique.size(), IC_NAME_MAX));
  std::vector<u8> value(FileObjectValueSize(namelen, true));
  u32 length = 0;
  s = QDBFileObjectEncode(&rec, unique.data(), namelen, &mac, value.data(),
                          static_cast<u32>(value.size()), &length);
  if (s == 0 && c->hooks.presentFile != nullptr) {
    const bool memory = from.path.empty();
    // The hook is given the decoded carrier, not the forks: either a path, or a pointer and length
    // for bytes in memory. It runs before the item is appended, so its failure also drops the
    // object.
    ICFILEOUT out{memory ? nullptr : from.path.c_str(), display.c_str(), unique.c_str(), description, nullptr,
                  memory && from.bytes != nullptr ? from.bytes->data() : nullptr,
                  memory && from.bytes != nullptr ? static_cast<u32>(from.bytes->size()) : 0};
    s = c->hooks.presentFile(c->hooks.arg, &out);
  }
  if (s == 0) s = QDBItemAppend(c->note, 3, "$FILE", QDB_TYPE_OBJECT, value.data() + 2, length - 2);
  if (s != 0) {
    QDBNoteDropObject(c->note, id);
    return s;
  }
  c->attached.push_back(unique);
  c->memoryAttached += total;  // held by the note until its store
  return 0;
}

// Serves both formats: dataFork is true for AppleSingle and false for the AppleDouble header,
// whose data fork comes from the other part. Each read runs only while s is 0, so the first
// failure skips the rest and the file is still closed once at the end.
QSTATUS ReadSingle(ICMIMECTX* c, const DECODED& header, MACFILE* m, bool dataFork) {
  std::FILE* f = OpenDecoded(header);
  if (f == nullptr) return dataFork ? IC_MAC_OPEN_SINGLE : IC_MAC_OPEN_HEADER;
  const u64 size = FileSize(f);
  ICMACENTRIES e;
  QSTATUS s = ICMacReadHeader(f, size, &e);
  std::vector<u8> buf;
  if (s == 0 && e.name && (s = ReadAt(f, e.nameOff, std::min<u64>(e.nameLen, 255), &buf)) == 0)
    m->name = MacNameToPlatform(c, std::string(buf.begin(), buf.end()));
  if (s == 0 && !e.name && c->att.hasName) m->name = c->att.name;
  // Both dates start as now and are replaced only when the dates entry has at least 8 bytes: 4 for
  // created, then 4 for modified.
  TimeNow(&m->created);
  m->modified = m->created;
  if (s == 0 && e.dates && e.datesLen >= 8 && (s = ReadAt(f, e.datesOff, 8, &buf)) == 0) {
    m->created = MacDate(BE32(buf.data()));
    m->modified = MacDate(BE32(buf.data() + 4));
  }
  if (s == 0 && e.finder && e.finderLen >= 8 && (s = ReadAt(f, e.finderOff, 8, &buf)) == 0) {
    std::memcpy(m->type, buf.data(), 4);
    std::memcpy(m->creator, buf.data() + 4, 4);
  }
  if (s == 0 && e.rsrc) s = ReadAt(f, e.rsrcOff, e.rsrcLen, &m->rsrc);
  if (s == 0 && dataFork && e.data) s = ReadAt(f, e.dataOff, e.dataLen, &m->data);
  std::fclose(f);
  return s;
}

QSTATUS MacAttachAppleSingle(ICMIMECTX* c, const std::string& path, const char* description) {
  MACFILE m;
  const DECODED from = Current(c, path);
  const QSTATUS s = ReadSingle(c, from, &m, true);
  return s != 0 ? s : WriteMacFile(c, m, from, description);
}

QSTATUS MacAttachAppleDouble(ICMIMECTX* c, const DECODED& header, const DECODED& data,
                             const char* description) {
  MACFILE m;
  // The header is required but the data part is not: without it the data fork stays empty and the
  // hook is given the header instead.
  QSTATUS s = !header.present() ? IC_MAC_OPEN_HEADER : ReadSingle(c, header, &m, false);
  if (s != 0) return s;
  if (data.present()) {
    std::FILE* f = OpenDecoded(data);
    if (f == nullptr) return IC_MAC_OPEN_DATA;
    const u64 size = FileSize(f);
    s = size > IC_MAC_FORK_MAX ? IC_MAC_READ : ReadAt(f, 0, size, &m.data);
    std::fclose(f);
    if (s != 0) return s;
  }
  return WriteMacFile(c, m, data.present() ? data : header, description);
}

QSTATUS MacAttachBinHex(ICMIMECTX* c, const std::string& path, const char* description) {
  const DECODED from = Current(c, path);
  std::FILE* f = OpenDecoded(from);
  if (f == nullptr) return IC_MAC_OPEN_BINHEX;
  const u64 size = FileSize(f);
  ICBINHEXHEADER h;
  MACFILE m;
  QSTATUS s = ICMacReadBinHexHeader(f, size, &h);
  if (s == 0) s = ReadAt(f, h.dataOff, h.dataLen, &m.data);
  if (s == 0) s = ReadAt(f, h.rsrcOff, h.rsrcLen, &m.rsrc);
  std::fclose(f);
  if (s != 0) return s;
  m.name = h.name.empty() ? std::string() : MacNameToPlatform(c, h.name);
  if (m.name.empty() && c->att.hasName) m.name = c->att.name;
  std::memcpy(m.type, h.type, 4);
  std::memcpy(m.creator, h.creator, 4);
  TimeNow(&m.created);
  m.modified = m.created;
  return WriteMacFile(c, m, from, description);
}

QSTATUS MacAttachXMacType(ICMIMECTX* c, const std::string& path, const char* description) {
  const DECODED from = Current(c, path);
  std::FILE* f = OpenDecoded(from);
  if (f == nullptr) return IC_MAC_OPEN_DATA;
  const u64 size = FileSize(f);
  MACFILE m;
  // The whole decoded part is the data fork. The resource fork stays empty, and type and creator
  // come from the attachment's own fields.
  QSTATUS s = size > IC_MAC_FORK_MAX ? IC_MAC_READ : ReadAt(f, 0, size, &m.data);
  std::fclose(f);
  if (s != 0) return s;
  for (int i = 0; i < 4; ++i) {
    m.creator[i] = static_cast<u8>(c->att.macCreator[i]);
    m.type[i] = static_cast<u8>(c->att.macFileType[i]);
  }
  if (c->att.hasName) m.name = c->att.name;
  TimeNow(&m.created);
  m.modified = m.created;
  return WriteMacFile(c, m, from, description);
}

using WRITER = QSTATUS (*)(ICMIMECTX*, const std::string&, const char*);

// Decode the part (into memory, past the message's budget into a file), hand it to the writer;
// a writer that fails leaves an ordinary attachment. BinHex from plain text fails instead, so
// that its lines stay text.
QSTATUS RunCarrier(ICMIMECTX* c, QSTATUS (*decoder)(ICMIMECTX*), WRITER writer, bool binhex) {
  // Taken before the decoder consumes anything: if decoding fails, ICAttachRaw is given the part's
  // first offset and the stack as it was then.
  const u32 partStart = ICStreamOffset(c, 0);
  const bool atStart = c->io.atLineStart;
  const std::vector<ICMIMESTATE> stack = c->stack;
  QSTATUS s = ICBegFileAttach(c);
  c->att.inMemory = true;
  if (binhex) {
    c->bh = ICBINHEXSTATE{};
    c->bhPending.clear();
    const MIMEINFO* mi = ICIsMimeContent(c, true) ? ICCurMimeInfo(c) : nullptr;
    const bool expectMarker = !c->plainText && mi != nullptr &&
                              (c->stack.back().kind == 1 || mi->hasVersion);
    c->decState = expectMarker ? 1 : 0;
  }
  const std::string description =
      c->plainText ? std::string("mac-binhex40 file attachment") : c->att.contentType;
  // A decoder asks for another round by setting repeat. It is cleared before each call, so a
  // decoder that leaves it alone ends the loop.
  for (i32 repeat = 1; s == 0 && repeat != 0;) {
    repeat = 0;
    s = ICDecodeFileAttach(c, &repeat, decoder);
  }
  if (s == 0) {
    const QSTATUS w = writer(c, c->att.path, description.c_str());
    if (w != 0) {
      ICLog(c, 30, "Macintosh file not readable (%u): attached as an ordinary file", w);
      if (c->plainText) s = IC_BINHEX_ERROR;
      else s = ICWriteFileAttachToCMF(c, false, description.c_str());
    }
  }
  // Must follow the writer and the fallback, which still take the decoded path or bytes from
  // c->att.
  ICEndFileAttach(c, false, true);
  // The mask compares the low 14 bits, so IC_MIME_DECODE matches even with higher bits set. A part
  // that did not begin at a line start, or that came from plain text, returns its error instead.
  if (!c->plainText && atStart && (s == IC_BINHEX_ERROR || (s & 0x3FFF) == IC_MIME_DECODE))
    return ICAttachRaw(c, partStart, stack);
  return s;
}

}  // namespace

// The entry count is in the last two of 26 bytes and each entry takes 12, so 3 entries need 62
// bytes. Of two entries with the same id the later one wins. On failure e may already hold earlier
// entries, so the status must be checked before using it.
QSTATUS ICMacReadHeader(std::FILE* f, u64 size, ICMACENTRIES* e) {
  *e = ICMACENTRIES{};
  u8 head[26];
  if (size < 26 || std::fseek(f, 0, SEEK_SET) != 0 || std::fread(head, 1, 26, f) != 26) return IC_MAC_READ;
  const u32 n = (static_cast<u32>(head[24]) << 8) | head[25];
  if (26 + 12ull * n > size) return IC_MAC_READ;
  for (u32 i = 0; i < n; ++i) {
    u8 ent[12];
    if (std::fread(ent, 1, 12, f) != 12) return IC_MAC_READ;
    const u32 id = BE32(ent);
    const u64 off = BE32(ent + 4), len = BE32(ent + 8);
    // Entries 1 and 2, the forks, have their own cap; the others may be up to 65,536 bytes.
    const u64 cap = id == 1 || id == 2 ? IC_MAC_FORK_MAX : 64 * 1024;
    u64* po = nullptr;
    u64* pl = nullptr;
    bool* found = nullptr;
    switch (id) {
      case 1: po = &e->dataOff; pl = &e->dataLen; found = &e->data; break;
      case 2: po = &e->rsrcOff; pl = &e->rsrcLen; found = &e->rsrc; break;
      case 3: po = &e->nameOff; pl = &e->nameLen; found = &e->name; break;
      case 8: po = &e->datesOff; pl = &e->datesLen; found = &e->dates; break;
      case 9: po = &e->finderOff; pl = &e->finderLen; found = &e->finder; break;
      // An entry with another id is passed over before the range check, so a bad offset in it does
      // not refuse the file; a bad range in a known entry refuses all of it.
      default: continue;
    }
    if (!RangeOK(off, len, size, cap)) return IC_MAC_READ;
    *po = off;
    *pl = len;
    *found = true;
  }
  return 0;
}

QSTATUS ICMacReadBinHexHeader(std::FILE* f, u64 size, ICBINHEXHEADER* h) {
  u8 n = 0;
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(&n, 1, 1, f) != 1) return IC_MAC_READ;
  // After the name come 21 bytes: version 1, type 4, creator 4, 2 passed over, the two fork
  // lengths 4 each, and 2 more passed over.
  std::vector<u8> rest(static_cast<size_t>(n) + 21);
  if (std::fread(rest.data(), 1, rest.size(), f) != rest.size()) return IC_MAC_READ;
  h->name.assign(reinterpret_cast<const char*>(rest.data()), n);
  const u8* p = rest.data() + n + 1;  // after the version byte
  std::memcpy(h->type, p, 4);
  std::memcpy(h->creator, p + 4, 4);
  h->dataLen = BE32(p + 10);
  h->rsrcLen = BE32(p + 14);
  h->dataOff = static_cast<u64>(n) + 22;
  // Two bytes lie between the forks. A 5-byte name and 100 data bytes give dataOff 27 and rsrcOff
  // 129.
  h->rsrcOff = h->dataOff + h->dataLen + 2;
  if (!RangeOK(h->dataOff, h->dataLen, size, IC_MAC_FORK_MAX)) return IC_MAC_READ;
  // Returns before the range check because an empty fork has nothing to read: with the same 5-byte
  // name and 100 data bytes, a file of 127 bytes ends before rsrcOff and would be refused.
  if (h->rsrcLen == 0) return 0;
  if (!RangeOK(h->rsrcOff, h->rsrcLen, size, IC_MAC_FORK_MAX)) return IC_MAC_READ;
  return 0;
}

QSTATUS ICMacAppleS(ICMIMECTX* c) { return RunCarrier(c, ICDecode, MacAttachAppleSingle, false); }
QSTATUS ICMacBinHex(ICMIMECTX* c) { return RunCarrier(c, ICDecodeBinHexLines, MacAttachBinHex, true); }
QSTATUS ICMacXType(ICMIMECTX* c) { return RunCarrier(c, ICDecode, MacAttachXMacType, false); }

QSTATUS ICCnvAppleDouble(ICMIMECTX* c) {
  i32 repeat = 0;
  QSTATUS s = ICMultipartInit(c, &repeat);
  const std::string description = c->att.contentType;
  if (s == 0) s = ICReadPreamble(c, &repeat);
  // The two pieces, each a temporary file or (past the budget's reach) bytes held here.
  std::string headerPath, dataPath, headerBytes, dataBytes;
  bool headerHeld = false, dataHeld = false;
  // Parts until the closing boundary or the end: the applefile part is the header.
  while (s == 0 && !c->stack.back().closed) {
    s = ICContentHdrMPar(c, &repeat);
    if (s != 0) break;
    // A nonzero value means there is no body to decode: the decoding is skipped and the value is
    // handled as a boundary result below.
    i32 result = c->headerEndResult;
    c->headerEndResult = 0;
    if (result == 0) {
      const MIMEINFO* mi = ICCurMimeInfo(c);
      const bool isHeader = mi != nullptr && mi->iType == IC_TYPE_APPLICATION && mi->iSubtype == IC_SUB_APPLEFILE;
      s = ICBegFileAttach(c);
      c->att.inMemory = true;
      for (i32 again = 1; s == 0 && again != 0;) {
        again = 0;
        s = ICDecodeFileAttach(c, &again, ICDecode);
      }
      // A part that decoded to nothing leaves its slot as it was. A second part of the same kind
      // replaces the first, whose temporary file is removed here.
      if (s == 0 && (!c->att.path.empty() || (c->att.inMemory && c->att.started))) {
        std::string& slot = isHeader ? headerPath : dataPath;
        if (!slot.empty()) std::remove(slot.c_str());
        slot = c->att.path;
        // The file now belongs to the slot: clearing the path keeps it from ICEndFileAttach, and
        // it is removed at the end of this function.
        c->att.path.clear();
        (isHeader ? headerHeld : dataHeld) = c->att.inMemory;
        (isHeader ? headerBytes : dataBytes).swap(c->att.data);
      }
      ICEndFileAttach(c, false, true);
      if (s != 0 && s != IC_END_OF_DATA) break;
      // The status alone does not tell a boundary from the end of the body, but lastResult does: 0
      // means no boundary was met, so the loop ends; 2 marks the multipart closed; another value
      // goes on to the next part.
      result = c->stack.empty() ? 0 : c->stack.back().lastResult;
      if (result == 0) {
        s = IC_END_OF_DATA;
        break;
      }
    }
    if (result == 2) c->stack.back().closed = true;
    s = 0;
  }
  const QSTATUS end = s;
  if (s == 0 || s == IC_END_OF_DATA) {
    const DECODED header{headerPath, headerHeld ? &headerBytes : nullptr};
    const DECODED data{dataPath, dataHeld ? &dataBytes : nullptr};
    QSTATUS w = MacAttachAppleDouble(c, header, data, description.c_str());
    if (w != 0) {
      ICLog(c, 30, "AppleDouble file not readable (%u): attached as ordinary files", w);
      // Each piece is lent to c->att in turn and cleared afterwards, the path too, so that
      // removing the file stays with this function. w ends as the last write's status; with
      // neither piece present it keeps the error.
      for (const DECODED* p : {&data, &header}) {
        if (!p->present()) continue;
        c->att.path = p->path;
        c->att.inMemory = p->path.empty();
        c->att.started = true;
        if (p->bytes != nullptr) c->att.data = *p->bytes;
        w = ICWriteFileAttachToCMF(c, false, description.c_str());
        c->att.path.clear();
        c->att.inMemory = c->att.started = false;
        c->att.data.clear();
        if (w != 0) break;
      }
    }
    if (w != 0) s = w;
  }
  // Reached on success and failure alike, since the loop above leaves with break and not with
  // return.
  if (!headerPath.empty()) std::remove(headerPath.c_str());
  if (!dataPath.empty()) std::remove(dataPath.c_str());
  ICClearAttachPartInfo(c);
  if (c->stack.back().closed) {
    // The epilogue after the closing boundary, as the multipart steps read it.
    c->stack.back().closed = false;
    if (s == 0) s = ICReadPreamble(c, &repeat);
  }
  return s == 0 ? end : s;
}
