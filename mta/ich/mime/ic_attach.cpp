// Attachments: each part that is not shown as text is decoded and attached under a name
// unique within the message (report.txt, report1.txt, ...), with its presentation in Body.
// An ordinary part is decoded into memory and becomes an object written with the note; parts
// that later steps read as files (encapsulated notes, Macintosh files) and the rest of a
// message past its memory budget go through a temporary file in the work directory. Every name
// that came with the mail is reduced to a safe file name first.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mta/ich/mime/ic_internal.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/object.h"
#include "platform/time/qtime.h"

namespace {

// "a.tar.gz" gives "gz"; a name without a dot, or with the dot at its end, gives an empty string.
std::string Extension(const std::string& name) {
  const size_t dot = ICNameFindLast(name, ".");
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The number in the name comes from the attachment counter, so the third part gets att3.unk, or
// att3.tmp for an encapsulated note. On failure the path is cleared, and ICEndFileAttach then does
// not try to remove a file that was not opened.
QSTATUS OpenTempFile(ICMIMECTX* c) {
  ICATTACH& a = c->att;
  const bool encap2 = ICIsMimeContent(c, true) && a.partInfo && a.subtype == IC_SUB_ENCAP2;
  a.path = ICWorkPath(c, "att" + std::to_string(a.counter) + (encap2 ? ".tmp" : ".unk"));
  if (a.path.empty() || a.path.size() >= IC_PATH_MAX ||
      (a.file = std::fopen(a.path.c_str(), "wb")) == nullptr) {
    ICLog(c, 10, "Error opening temp file for attachment: %s", a.path.c_str());
    a.path.clear();
    return IC_TEMP_OPEN;
  }
  return 0;
}

// The bytes decoded so far move into the temporary file, which takes the rest.
QSTATUS SpillToFile(ICMIMECTX* c) {
  ICATTACH& a = c->att;
  a.inMemory = false;
  const QSTATUS o = OpenTempFile(c);
  if (o != 0) return o;
  if (!a.data.empty() && std::fwrite(a.data.data(), 1, a.data.size(), a.file) != a.data.size()) {
    ICLog(c, 10, "Error writing temp file for attachment: %s", a.path.c_str());
    std::fclose(a.file);
    a.file = nullptr;
    // The path is kept here although the file is closed, so that ICEndFileAttach still removes the
    // partly written file.
    return IC_TEMP_WRITE;
  }
  // The swap gives the memory back, which clear() would not do; freeing it is the point of moving
  // to a file.
  std::string().swap(a.data);
  return 0;
}

// Takes the next decoded bytes of the part. The budget counts what earlier parts of the message
// hold in memory: with a limit of 1000, 600 attached before and 300 in this part, 100 more bytes
// still fit, while 200 move the 300 to a file and are written after them. Later calls then go
// straight to the file.
QSTATUS Store(ICMIMECTX* c, const char* bytes, u32 n) {
  ICATTACH& a = c->att;
  if (a.inMemory) {
    if (c->memoryAttached + a.data.size() + n <= c->cfg.memoryAttachMax) {
      a.data.append(bytes, n);
      return 0;
    }
    const QSTATUS s = SpillToFile(c);
    if (s != 0) return s;
  }
  if (n > 0 && std::fwrite(bytes, 1, n, a.file) != n) {
    ICLog(c, 10, "Error writing temp file for attachment: %s", a.path.c_str());
    std::fclose(a.file);
    a.file = nullptr;
    return IC_TEMP_WRITE;
  }
  return 0;
}

// While the part is in memory the hook gets a null path and the bytes; after a spill it gets the
// path and an empty buffer.
bool Identify(ICMIMECTX* c, const char* name, std::string* ext, std::string* desc) {
  const ICATTACH& a = c->att;
  if (c->hooks.identify == nullptr) return false;
  return c->hooks.identify(c->hooks.arg, a.inMemory ? nullptr : a.path.c_str(), a.data.data(),
                           static_cast<u32>(a.data.size()), name, a.typeToken.c_str(),
                           a.subtypeToken.c_str(), ext, desc);
}

// The $FILE of bytes in memory: an object written with the note's store.
QSTATUS AttachBytes(ICMIMECTX* c, const std::string& bytes, const std::string& unique) {
  u32 id = 0;
  QSTATUS s = QDBNoteCreateObject(c->note, bytes.data(), static_cast<u32>(bytes.size()), nullptr, 0, 1, 0, &id);
  if (s != 0) return s;
  QDBFileRecord rec{};
  rec.object_type = QDB_FILE_RECORD_FILE;
  rec.object_id = id;
  rec.file_size = static_cast<u32>(bytes.size());
  TimeNow(&rec.file_modified);
  rec.file_created = rec.file_modified;
  const u16 namelen = static_cast<u16>(std::min<size_t>(unique.size(), 0xFFFF));
  std::vector<u8> value(FileObjectValueSize(namelen, false));
  u32 length = 0;
  s = QDBFileObjectEncode(&rec, unique.data(), namelen, nullptr, value.data(), static_cast<u32>(value.size()),
                          &length);
  // The first two bytes of the encoded value are left out, since the item type goes in as an
  // argument of its own.
  if (s == 0) s = QDBItemAppend(c->note, 0, "$FILE", QDB_TYPE_OBJECT, value.data() + 2, length - 2);
  if (s != 0) QDBNoteDropObject(c->note, id);
  return s;
}

}  // namespace

void ICClearAttachData(ICATTACH* a) {
  // A buffer of up to 1 MiB is kept and reused for the next part; after a 5 MiB attachment the
  // memory is given back.
  constexpr size_t kKeptBytes = 1024 * 1024;
  if (a->data.capacity() > kKeptBytes) std::string().swap(a->data);
  else a->data.clear();
}

std::string ICWorkPath(ICMIMECTX* c, const std::string& name) {
  std::string dir = c->cfg.workDir.empty() ? std::string(".") : c->cfg.workDir;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

// Copies what naming and attaching need later, since decoding may move on to another part before
// they run. For a part that is not MIME the fields stay cleared and partInfo false, which the
// users of these fields test.
QSTATUS ICSaveAttachPartInfo(ICMIMECTX* c) {
  ICClearAttachPartInfo(c);
  if (!ICIsMimeContent(c, true)) return 0;
  const MIMEINFO* mi = ICCurMimeInfo(c);
  if (mi == nullptr) return 0;
  ICATTACH& a = c->att;
  if (const std::string* n = ICParamValue(mi, mi->pName)) {
    a.hasName = true;
    a.name = *n;
  }
  a.contentType = mi->pOrgContentType;
  a.cte = mi->pOrgCTE;
  a.typeToken = mi->pParContentType;
  a.subtypeToken = mi->pContentSubType;
  for (int i = 0; i < 4; ++i) {
    a.macCreator[i] = mi->macCreator[i];
    a.macFileType[i] = mi->macFileType[i];
  }
  a.type = mi->iType;
  a.subtype = mi->iSubtype;
  a.partInfo = true;
  return 0;
}

void ICClearAttachPartInfo(ICMIMECTX* c) {
  ICATTACH& a = c->att;
  a.partInfo = false;
  a.hasName = false;
  a.name.clear();
  a.contentType.clear();
  a.cte.clear();
  a.typeToken.clear();
  a.subtypeToken.clear();
  a.type = a.subtype = 0;
  for (int i = 0; i < 4; ++i) a.macCreator[i] = a.macFileType[i] = 0;
}

// Prepares c->att for a new part. The file handle and path are simply overwritten, so the part
// before must have gone through ICEndFileAttach. The counter goes up with each part and starts
// again with the next message. A caller that wants the part in memory sets inMemory after this
// call, which resets it.
QSTATUS ICBegFileAttach(ICMIMECTX* c) {
  c->flags &= ~IC_RD_PASSTHROUGH;
  c->decState = 1;
  ++c->att.counter;
  c->decFill = 0;
  c->att.file = nullptr;
  c->att.path.clear();
  c->att.inMemory = false;
  c->att.started = false;
  c->att.data.clear();
  c->textAppend = false;
  c->att.hasUUName = false;
  c->att.uuName.clear();
  c->pendingCRLF = false;
  return ICSaveAttachPartInfo(c);
}

// Does one decoder step and stores the decFill bytes it left in c->dec. The caller sets *repeat to
// 0 first and calls again while it comes back as 1. At the end the file is closed, so that later
// steps can read it whole.
QSTATUS ICDecodeFileAttach(ICMIMECTX* c, i32* repeat, QSTATUS (*decoder)(ICMIMECTX*)) {
  ICATTACH& a = c->att;
  QSTATUS s = decoder(c);
  if (s == 0 || s == IC_END_OF_DATA) {
    if (!a.started) {
      // Set at the first successful step even if that gave no bytes. An empty part is thus still
      // attached, while ICWriteFileAttachToCMF refuses one that was never started.
      a.started = true;
      if (!a.inMemory) {
        const QSTATUS o = OpenTempFile(c);
        if (o != 0) return o;
      }
    }
    const QSTATUS w = Store(c, c->dec.data(), c->decFill);
    if (w != 0) return w;
    // An end of data with decState at 3 counts as a step with more to follow, not as the end of
    // the part.
    const bool more = s == 0 || (s == IC_END_OF_DATA && c->decState == 3);
    if (more) {
      *repeat = 1;
      return 0;
    }
  }
  if (a.file != nullptr) {
    std::fclose(a.file);
    a.file = nullptr;
  }
  return s == IC_END_OF_DATA ? 0 : s;
}

// The first report.txt keeps its name and is entered with 0. The second raises that count to 1 and
// becomes report1.txt, the third report2.txt. The new names are entered too, so a part that really
// is called report1.txt becomes report11.txt.
std::string ICUpdateHashAttachList(ICMIMECTX* c, const std::string& name) {
  std::string unique = name;
  auto it = c->names.find(name);
  if (it != c->names.end()) {
    const u16 k = ++it->second;
    const size_t dot = ICNameFindLast(name, ".");
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    unique = base + std::to_string(k) + "." + ext;
    if (unique.size() > IC_NAME_MAX) unique.resize(IC_NAME_MAX);
  }
  c->names.emplace(unique, 0);
  return unique;
}

// The display name comes from the MIME name, then the uuencode name, then a made-up one; a name
// that ICSafeName reduces to nothing counts as not given. With n above 0 the unique name is
// numbered by the caller, otherwise it comes from the table of names used in this message.
void ICMakeAttachName(ICMIMECTX* c, std::string* display, std::string* unique, i32 n) {
  ICATTACH& a = c->att;
  if (n > 0) *unique = "att" + std::to_string(n) + ".unk";
  std::string given;
  if (a.hasName) given = ICSafeName(a.name);
  if (given.empty() && a.hasUUName) given = ICSafeName(a.uuName);
  if (!given.empty()) {
    *display = given;
  } else {
    std::string ext, desc;
    *display = "att" + std::to_string(n);
    if (Identify(c, nullptr, &ext, &desc) && !ext.empty())
      *display += "." + ext;
    else
      *display += ".unk";
  }
  if (display->size() > IC_NAME_MAX) display->resize(IC_NAME_MAX);
  if (ICNameHolds(*display, "\\/:"))
    *unique = "att" + std::to_string(a.counter) + ".unk";
  else if (n <= 0) {
    *unique = ICUpdateHashAttachList(c, *display);
    return;
  }
  // The numbered name takes over the extension of the display name: with "plan.doc" shown,
  // att4.unk becomes att4.doc.
  const std::string ext = Extension(*display);
  if (ext.empty()) return;
  const size_t dot = ICNameFindLast(*unique, ".");
  const std::string candidate = (dot == std::string::npos ? *unique : unique->substr(0, dot)) + "." + ext;
  if (candidate.size() < 256) *unique = candidate;
}

QSTATUS ICAttachFileToNote(ICMIMECTX* c, const std::string& path, const std::string& display,
                           const std::string& unique, const char* description) {
  // A path wins over bytes in memory. For bytes the hook gets a null path, and its pointers refer
  // to c->att and the arguments, so they hold for the length of the call.
  const bool memory = path.empty() && c->att.inMemory;
  ICFILEOUT out;
  out.path = memory ? nullptr : path.c_str();
  out.displayName = display.c_str();
  out.uniqueName = unique.c_str();
  out.description = description;
  out.localInfo = c->att.localInfo.empty() ? nullptr : c->att.localInfo.c_str();
  out.data = c->att.data.data();
  out.length = static_cast<u32>(c->att.data.size());
  QSTATUS s = 0;
  if (c->hooks.presentFile != nullptr) s = c->hooks.presentFile(c->hooks.arg, &out);
  // The hook goes first: if it refuses the file, nothing is added to the note.
  if (s != 0) return s;
  if (c->note != 0 && memory) {
    s = AttachBytes(c, c->att.data, unique);
    // This sum is the part of the budget in Store that earlier attachments have used.
    if (s == 0) c->memoryAttached += c->att.data.size();
  } else if (c->note != 0) {
    s = QDBNoteAttachFile(c->note, path.c_str(), unique.c_str());
  }
  if (s == 0) c->attached.push_back(unique);
  return s;
}

// Names the decoded part and attaches it. The native message skips the table of names and is
// called att<n>.eml after the counter; its name is also stored in $IntMailMsgFileName, through the
// hook if there is one and otherwise in the note.
QSTATUS ICWriteFileAttachToCMF(ICMIMECTX* c, bool native, const char* description) {
  ICATTACH& a = c->att;
  std::string display, unique;
  if (native) {
    display = unique = "att" + std::to_string(a.counter) + ".eml";
  } else {
    ICMakeAttachName(c, &display, &unique, -1);
  }
  std::string ext, desc;
  if (Identify(c, display.c_str(), &ext, &desc) && !desc.empty()) {
    a.localInfo = a.localInfo.empty() ? "Local Attachment Info --> " + desc : a.localInfo + "\r\n" + desc;
  }
  // Bytes in memory need at least one successful decoder step, a file needs its path; without them
  // there is nothing to attach.
  if (a.inMemory ? !a.started : a.path.empty()) return IC_TEMP_OPEN;
  QSTATUS s = ICAttachFileToNote(c, a.path, display, unique, description);
  if (s == 0 && native) {
    if (c->hooks.textItem != nullptr)
      s = c->hooks.textItem(c->hooks.arg, "$IntMailMsgFileName", unique.c_str(),
                            static_cast<u32>(unique.size()));
    else if (c->note != 0)
      s = QDBItemAppend(c->note, 4, "$IntMailMsgFileName", QDB_TYPE_TEXT, unique.data(),
                        static_cast<u32>(unique.size()));
  }
  return s;
}

QSTATUS ICEndFileAttach(ICMIMECTX* c, bool native, bool deleteFile) {
  ICATTACH& a = c->att;
  if (a.file != nullptr) {
    std::fclose(a.file);
    a.file = nullptr;
  }
  // Encapsulated and AppleDouble files are read before this step (not after it), so only the
  // native message that another group attaches again stays.
  const bool keep = native && !deleteFile;
  QSTATUS s = 0;
  if (!keep && !a.path.empty()) {
    // A file that cannot be removed is reported, but the rest of the state is cleared all the
    // same, so the next part starts from an empty one.
    if (std::remove(a.path.c_str()) != 0) s = IC_TEMP_CLOSE;
    a.path.clear();
  }
  a.localInfo.clear();
  a.hasUUName = false;
  a.uuName.clear();
  a.inMemory = false;
  a.started = false;
  ICClearAttachData(&a);
  ICClearAttachPartInfo(c);
  return s;
}

// Decodes one part and attaches it. The offset and a copy of the part stack are taken before
// decoding, which may change both; ICAttachRaw needs them to go back to the start of the part.
QSTATUS ICAttachPart(ICMIMECTX* c, QSTATUS (*decoder)(ICMIMECTX*), bool keepEol) {
  // Where the part starts, so that a part that does not decode can be attached unchanged.
  const u32 partStart = ICStreamOffset(c, 0);
  const bool atStart = c->io.atLineStart;
  const std::vector<ICMIMESTATE> stack = c->stack;
  QSTATUS s = ICBegFileAttach(c);
  // An encapsulated note is opened as a database file; every other part stays in memory.
  c->att.inMemory = !(c->att.partInfo && c->att.subtype == IC_SUB_ENCAP2);
  const std::string description = c->att.contentType;
  if (keepEol) c->flags |= IC_RD_KEEP_EOL;
  for (i32 repeat = 1; s == 0 && repeat != 0;) {
    repeat = 0;
    s = ICDecodeFileAttach(c, &repeat, decoder);
  }
  if (s == 0 && c->att.partInfo && c->att.subtype == IC_SUB_ENCAP2) {
    // Our own encapsulated note, opened only when this peer is trusted with it.
    QSTATUS d = IC_INVALID_MIME;
    if (c->cfg.decapsulate) {
      d = ICDecapsulate2(c, c->att.path);
      if (d != 0) ICLog(c, 40, "Error decapsulating: %s, error: %d", c->att.path.c_str(), d);
    }
    c->att.subtype = IC_SUB_UNKNOWN;
    if (d == 0) {
      // The opened note replaces the attachment, so its temporary file is removed and nothing is
      // attached.
      const QSTATUS e = ICEndFileAttach(c, false, true);
      if (keepEol) c->flags &= ~IC_RD_KEEP_EOL;
      return e;
    }
  }
  if (s == 0) s = ICWriteFileAttachToCMF(c, false, description.empty() ? nullptr : description.c_str());
  // The state is cleared after a failure too, before ICAttachRaw begins the part anew. An error of
  // the conversion takes precedence over one from this clean-up.
  const QSTATUS e = ICEndFileAttach(c, false, true);
  if (keepEol) c->flags &= ~IC_RD_KEEP_EOL;
  if ((s & 0x3FFF) == IC_MIME_DECODE && atStart) return ICAttachRaw(c, partStart, stack);
  if (s == 0) s = e;
  return s;
}
