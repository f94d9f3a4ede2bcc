// The one encoder and decoder of $FILE values.
#include "platform/db/file_object.h"

#include <cstring>

STATUS QDBFileObjectEncode(const FILEOBJECT* rec, const char* name, WORD namelen,
                           const FILEOBJECT_MACEXT* mac, void* out, DWORD bufsize,
                           DWORD* retlength) {
  if (rec == nullptr || out == nullptr || (name == nullptr && namelen != 0)) {
    return ERR_BAD_ARGUMENT;
  }
  bool macintosh = rec->HostType == FILEOBJECT_HOST_MACINTOSH;
  if (macintosh && mac == nullptr) return ERR_BAD_ARGUMENT;
  DWORD need = FileObjectValueSize(namelen, macintosh);
  if (bufsize < need) return ERR_BAD_ARGUMENT;
  auto* p = static_cast<BYTE*>(out);
  p[0] = static_cast<BYTE>(TYPE_OBJECT & 0xFF);
  p[1] = static_cast<BYTE>(TYPE_OBJECT >> 8);
  FILEOBJECT copy = *rec;
  copy.FileNameLength = namelen;
  std::memcpy(p + 2, &copy, sizeof copy);
  BYTE* after = p + 2 + sizeof copy;
  if (namelen > 0) std::memcpy(after, name, namelen);
  after += namelen;
  if (macintosh) {
    std::memcpy(after, mac, sizeof *mac);
  } else {
    *after = 0;
  }
  if (retlength != nullptr) *retlength = need;
  return NOERROR;
}

STATUS QDBFileObjectDecode(const void* value, DWORD length, FILEOBJECT* retrec,
                           const char** retname, FILEOBJECT_MACEXT* retmac) {
  if (value == nullptr || retrec == nullptr) return ERR_BAD_ARGUMENT;
  const auto* p = static_cast<const BYTE*>(value);
  if (length < 2) return ERR_ITEM_VALUE;
  if ((p[0] | p[1] << 8) != TYPE_OBJECT) return ERR_ITEM_TYPE;
  if (length < 2 + sizeof(FILEOBJECT)) return ERR_ITEM_VALUE;
  FILEOBJECT rec;
  std::memcpy(&rec, p + 2, sizeof rec);
  std::size_t name_at = 2 + sizeof rec;
  bool macintosh = rec.HostType == FILEOBJECT_HOST_MACINTOSH;
  std::size_t end = name_at + rec.FileNameLength +
                    (macintosh && retmac != nullptr ? sizeof(FILEOBJECT_MACEXT) : 0);
  if (end > length) return ERR_ITEM_VALUE;
  *retrec = rec;
  if (retname != nullptr) *retname = reinterpret_cast<const char*>(p + name_at);
  if (retmac != nullptr) {
    *retmac = FILEOBJECT_MACEXT{};
    if (macintosh) std::memcpy(retmac, p + name_at + rec.FileNameLength, sizeof *retmac);
  }
  return NOERROR;
}

bool QDBFileObjectNameIs(const void* value, DWORD length, const char* name, WORD namelen) {
  FILEOBJECT rec;
  const char* stored = nullptr;
  if (QDBFileObjectDecode(value, length, &rec, &stored, nullptr) != NOERROR) return false;
  return rec.FileNameLength == namelen && (namelen == 0 || std::memcmp(stored, name, namelen) == 0);
}
