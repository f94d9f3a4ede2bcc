// The one encoder and decoder of $FILE values.
#include "platform/db/file_object.h"

#include <cstring>

// All checks come before the first write, so a refused call leaves out untouched. For a 5-byte
// name the value takes 2 + 36 + 5 + 1 = 44 bytes, or 2 + 36 + 5 + 22 = 65 with a Macintosh record.
QSTATUS QDBFileObjectEncode(const QDBFileRecord* rec, const char* name, u16 namelen,
                           const QDBMacFileRecord* mac, void* out, u32 bufsize,
                           u32* retlength) {
  if (rec == nullptr || out == nullptr || (name == nullptr && namelen != 0)) {
    return ERR_BAD_ARGUMENT;
  }
  bool macintosh = rec->host_type == QDB_FILE_HOST_MACINTOSH;
  if (macintosh && mac == nullptr) return ERR_BAD_ARGUMENT;
  u32 need = FileObjectValueSize(namelen, macintosh);
  if (bufsize < need) return ERR_BAD_ARGUMENT;
  auto* p = static_cast<u8*>(out);
  p[0] = static_cast<u8>(QDB_TYPE_OBJECT & 0xFF);
  p[1] = static_cast<u8>(QDB_TYPE_OBJECT >> 8);
  // Works on a copy so the caller's record stays unchanged while the stored name length always
  // matches namelen.
  QDBFileRecord copy = *rec;
  copy.file_name_length = namelen;
  std::memcpy(p + 2, &copy, sizeof copy);
  u8* after = p + 2 + sizeof copy;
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

QSTATUS QDBFileObjectDecode(const void* value, u32 length, QDBFileRecord* retrec,
                           const char** retname, QDBMacFileRecord* retmac) {
  if (value == nullptr || retrec == nullptr) return ERR_BAD_ARGUMENT;
  const auto* p = static_cast<const u8*>(value);
  if (length < 2) return ERR_ITEM_VALUE;
  // Tested before the record size, so a short value of another type reports the wrong type rather
  // than a bad value.
  if ((p[0] | p[1] << 8) != QDB_TYPE_OBJECT) return ERR_ITEM_TYPE;
  if (length < 2 + sizeof(QDBFileRecord)) return ERR_ITEM_VALUE;
  QDBFileRecord rec;
  std::memcpy(&rec, p + 2, sizeof rec);
  std::size_t name_at = 2 + sizeof rec;
  bool macintosh = rec.host_type == QDB_FILE_HOST_MACINTOSH;
  // The closing NUL of an ordinary file is not demanded: with a 5-byte name, 38 + 5 = 43 bytes are
  // enough. The Macintosh record counts only when the caller asks for it.
  std::size_t end = name_at + rec.file_name_length +
                    (macintosh && retmac != nullptr ? sizeof(QDBMacFileRecord) : 0);
  if (end > length) return ERR_ITEM_VALUE;
  *retrec = rec;
  if (retname != nullptr) *retname = reinterpret_cast<const char*>(p + name_at);
  if (retmac != nullptr) {
    *retmac = QDBMacFileRecord{};
    // For other hosts the caller's record stays zeroed.
    if (macintosh) std::memcpy(retmac, p + name_at + rec.file_name_length, sizeof *retmac);
  }
  return NOERROR;
}

bool QDBFileObjectNameIs(const void* value, u32 length, const char* name, u16 namelen) {
  QDBFileRecord rec;
  const char* stored = nullptr;
  if (QDBFileObjectDecode(value, length, &rec, &stored, nullptr) != NOERROR) return false;
  // The stored name has no dependable terminator, so lengths are compared first and then raw
  // bytes, which makes case matter.
  return rec.file_name_length == namelen && (namelen == 0 || std::memcmp(stored, name, namelen) == 0);
}
