// AppleDouble headers and BinHex 4.0 streams of Macintosh attachments.
#include "mta/och/mime/ocmac.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "mta/ch/ch.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/object.h"
#include "platform/time/qtime.h"

namespace {

// Seconds between 1970-01-01 and 2000-01-01, both 00:00 GMT.
constexpr std::time_t kAppleDoubleEpoch = 946684800;
constexpr u32 kCopyBlock = 16384;

// Writes the high byte first whatever the host's byte order, as both Macintosh formats are
// big-endian: 0x00051607 becomes 00 05 16 07.
void put32(std::string* s, u32 v) {
  s->push_back(static_cast<char>(v >> 24));
  s->push_back(static_cast<char>(v >> 16));
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v));
}
void put16(std::string* s, u16 v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v));
}
void put_bytes(std::string* s, const u8* b, u32 n) { s->append(reinterpret_cast<const char*>(b), n); }

// The result is a signed count of seconds, so a date before 2000 wraps to a large unsigned value:
// t = 0 gives -946684800, stored as 0xC792BC80.
u32 apple_date(std::time_t t) {
  return static_cast<u32>(static_cast<i32>(t - kAppleDoubleEpoch));
}

// A write may take only part of the data, so the loop goes on from where the last one stopped. A
// result of 0 counts as a failure too, otherwise the loop could spin without progress.
QSTATUS write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return NOERROR;
}

// Copies the whole file src_fd (from its start) to dst_fd, feeding the CRC when crc is given.
QSTATUS copy_file(int src_fd, int dst_fd, u16* crc) {
  // The rewind matters for BinHex, where measuring the fork has left the descriptor at its end.
  if (::lseek(src_fd, 0, SEEK_SET) != 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
  // One block per thread keeps 16 KB off the stack; its contents mean nothing between calls.
  static thread_local u8 block[kCopyBlock];
  for (;;) {
    const ssize_t n = ::read(src_fd, block, sizeof block);
    if (n < 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
    if (n == 0) return NOERROR;
    // The CRC runs on from block to block, so the caller sets it to its start value once, before
    // the copy.
    if (crc != nullptr) *crc = OCBinHexCRC(*crc, block, static_cast<u32>(n));
    if (QSTATUS st = write_all(dst_fd, block, static_cast<std::size_t>(n))) return st;
  }
}

// Logs and hands back the same status, so that a caller can log and return in one statement. The
// call text is what tells one failure from another in the log.
QSTATUS fail(OCMimeMsg* msg, QSTATUS st, const char* call) {
  CHLogError(msg->host->ctx, st, call, __LINE__, __FILE__);
  return st;
}

// Reads the file object and the Macintosh record of the $FILE item.
QSTATUS read_mac_info(OCMimeMsg* msg, const OCFileDesc* desc, OCMacInfo* info) {
  u32 length = 0;
  QDBItemBlock value{};
  QSTATUS st = QDBItemQuery(msg->note, desc->item, nullptr, 0, nullptr, nullptr, &value, &length);
  if (st != NOERROR) return fail(msg, st, "QDBItemQuery");
  const void* bytes = OSLockBlock(value);
  if (bytes == nullptr) return fail(msg, OC_ERR_GENERAL_FILE | OC_MSG_FAILURE, "OSLockBlock");
  QDBFileRecord rec{};
  QDBMacFileRecord mac{};
  const char* name = nullptr;
  st = QDBFileObjectDecode(bytes, length, &rec, &name, &mac);
  // Unlocked before the status is looked at, so that a failed decode does not leave the item
  // locked. Only rec and mac are used from here on; name is not touched after the unlock.
  OSUnlockBlock(value);
  if (st != NOERROR) return fail(msg, OC_ERR_INVALID_ATTACHMENT | OC_MSG_FAILURE, "QDBFileObjectDecode");
  // Type and creator are four raw bytes each, without a terminator.
  std::memcpy(info->type, mac.file_type, 4);
  std::memcpy(info->creator, mac.creator, 4);
  info->dataLength = mac.data_fork_length;
  info->resourceLength = mac.resource_fork_length;
  info->created = 0;
  info->modified = 0;
  TimeToTimeT(&rec.file_created, &info->created);
  TimeToTimeT(&rec.file_modified, &info->modified);
  return NOERROR;
}

// Extracts one fork into a fresh temporary file, open for reading from its start.
QSTATUS extract_fork(OCMimeMsg* msg, const OCFileDesc* desc, u16 fork, int* fd, char* path) {
  *fd = OCMimeTempFile(msg, path);
  // Not logged here, because OCMimeTempFile has logged it already.
  if (*fd < 0) return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
  const QSTATUS st = QDBNoteExtractFileExt(msg->note, desc->item, path, 0, fork);
  if (st != NOERROR) {
    OCMimeCloseFile(fd, path, 1);
    // The note holds the fork but it cannot be had: sending the file without it would lose it.
    return fail(msg, OC_ERR_GENERAL_FILE | OC_MSG_FAILURE, "QDBNoteExtractFileExt");
  }
  // The extraction replaced the file at path: the descriptor opened before names the old one.
  ::close(*fd);
  *fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // The descriptor is -1 here but the extracted file exists: OCMimeCloseFile still deletes it by
  // its path.
  if (*fd < 0) {
    OCMimeCloseFile(fd, path, 1);
    return fail(msg, OC_ERR_GENERAL_FILE | OC_MSG_FAILURE, "open");
  }
  return NOERROR;
}

// Leaves one of three results in desc: the data fork alone, a header file alone, or both. The data
// fork is tested through desc->dataFd, which is set here only when there is data, so it must come
// in as -1; a merely zeroed descriptor would pass for an open file. After a failure desc may hold
// half of the work, which OCMacExtractToBinary clears.
QSTATUS prepare_appledouble(OCMimeMsg* msg, OCFileDesc* desc, const OCMacInfo& info) {
  int res_fd = -1;
  char res_path[OC_PATH_MAX] = {};
  QSTATUS st = NOERROR;
  if (info.resourceLength != 0 &&
      (st = extract_fork(msg, desc, FILE_FORK_RESOURCE, &res_fd, res_path)) != NOERROR)
    return st;
  if (info.dataLength != 0 &&
      (st = extract_fork(msg, desc, FILE_FORK_DATA, &desc->dataFd, desc->dataPath)) != NOERROR) {
    // The resource file is known only to this function, so each way out has to delete it.
    OCMimeCloseFile(&res_fd, res_path, 1);
    return st;
  }
  if (res_fd < 0) {
    // Without a resource fork the data fork travels alone; an empty file still travels as
    // an AppleSingle header, so that it is not lost.
    if (desc->dataFd >= 0) return NOERROR;
  }
  desc->streamFd = OCMimeTempFile(msg, desc->streamPath);
  if (desc->streamFd < 0) {
    OCMimeCloseFile(&res_fd, res_path, 1);
    return OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
  }
  // The magic follows from what was really extracted: with a data file beside it the header is
  // AppleDouble, without one AppleSingle.
  const std::string header = OCMacAppleDoubleHeader(desc->name, desc->nameLength, info, desc->dataFd >= 0);
  st = write_all(desc->streamFd, header.data(), header.size());
  // The fork goes directly behind the header, where the last entry descriptor points. The stream
  // file is left positioned after its last byte, the data file at its start.
  if (st == NOERROR && res_fd >= 0) st = copy_file(res_fd, desc->streamFd, nullptr);
  OCMimeCloseFile(&res_fd, res_path, 1);
  if (st != NOERROR) return fail(msg, st, "write");
  return NOERROR;
}

// Writes header, data fork with CRC, resource fork with CRC into one stream file, as raw bytes
// without the BinHex text encoding. Both fork files are local, since the stream holds their
// contents; only streamFd and streamPath are left in desc.
QSTATUS prepare_binhex(OCMimeMsg* msg, OCFileDesc* desc, const OCMacInfo& info) {
  if (info.resourceLength == 0 && info.dataLength == 0) {
    CHLogText(msg->host->ctx, SMLS_LEVEL_MINIMAL, "Unexpected Empty Resource and Data Forks");
    return OC_ERR_BINHEX | OC_MSG_FAILURE;
  }
  int res_fd = -1, data_fd = -1;
  char res_path[OC_PATH_MAX] = {}, data_path[OC_PATH_MAX] = {};
  QSTATUS st = NOERROR;
  if (info.resourceLength != 0 &&
      (st = extract_fork(msg, desc, FILE_FORK_RESOURCE, &res_fd, res_path)) != NOERROR)
    return st;
  if (info.dataLength != 0 &&
      (st = extract_fork(msg, desc, FILE_FORK_DATA, &data_fd, data_path)) != NOERROR) {
    OCMimeCloseFile(&res_fd, res_path, 1);
    return st;
  }
  // Has room for a full file name; the cut to 63 bytes comes later, in OCMacBinHexHeader.
  char mac_name[OC_FILE_NAME_MAX + 1];
  u32 mac_length = 0;
  if (msg->host->fileNameMac != nullptr) {
    st = msg->host->fileNameMac(msg->host->user, desc->name, desc->nameLength, mac_name,
                                sizeof mac_name, &mac_length);
    if (st != NOERROR) st = fail(msg, st, "MTAi18nConvertQMCSToMacChar");
  } else {
    // Without a converter each byte outside ASCII becomes one '_', so a character stored in two
    // bytes gives two of them. The length stays the same, which is why the result fits.
    for (u32 i = 0; i < desc->nameLength; ++i)
      mac_name[mac_length++] = static_cast<unsigned char>(desc->name[i]) < 0x80 ? desc->name[i] : '_';
  }
  // From here on a failure is carried in st instead of returned, so that every path reaches the
  // two closes at the end.
  if (st == NOERROR) {
    desc->streamFd = OCMimeTempFile(msg, desc->streamPath);
    if (desc->streamFd < 0) st = OC_ERR_GENERAL_FILE | OC_MSG_FAILURE;
  }
  if (st == NOERROR) {
    // Forks are written with the lengths found in their files, so the header cannot
    // disagree with what follows it.
    OCMacInfo actual = info;
    actual.dataLength = data_fd < 0 ? 0 : static_cast<u32>(::lseek(data_fd, 0, SEEK_END));
    actual.resourceLength = res_fd < 0 ? 0 : static_cast<u32>(::lseek(res_fd, 0, SEEK_END));
    const std::string header = OCMacBinHexHeader(mac_name, mac_length, actual);
    st = write_all(desc->streamFd, header.data(), header.size());
    // The format fixes this order, data before resource, and wants a CRC for both. A fork that is
    // absent still gets its two CRC bytes, 00 00, because crc stays 0.
    for (int fd : {data_fd, res_fd}) {
      u16 crc = 0;
      if (st == NOERROR && fd >= 0) st = copy_file(fd, desc->streamFd, &crc);
      const u8 tail[2] = {static_cast<u8>(crc >> 8), static_cast<u8>(crc)};
      if (st == NOERROR) st = write_all(desc->streamFd, tail, 2);
    }
    // Called for the log entry only; st keeps the status for the return.
    if (st != NOERROR) fail(msg, st, "write");
  }
  OCMimeCloseFile(&res_fd, res_path, 1);
  OCMimeCloseFile(&data_fd, data_path, 1);
  return st;
}

}  // namespace

// With a resource fork there are 4 descriptors, otherwise 3, and the contents follow in the same
// order. For an 8-byte name and 4 entries the name starts at 26 + 48 = 74, the dates at 82, the
// Finder information at 98 and the resource fork at 130, which is also the size of the returned
// header.
std::string OCMacAppleDoubleHeader(const char* name, u32 length, const OCMacInfo& info,
                                   bool data_extracted) {
  const bool resource = info.resourceLength != 0;
  const u16 entries = resource ? 4 : 3;
  std::string s;
  put32(&s, data_extracted ? OC_APPLEDOUBLE_MAGIC : OC_APPLESINGLE_MAGIC);
  put32(&s, 0x00020000);
  s.append(16, '\0');
  put16(&s, entries);
  // 26 is magic 4, version 4, filler 16 and entry count 2; each descriptor takes 12 bytes.
  u32 offset = 26 + 12u * entries;
  const u32 lengths[4] = {length, 16, 32, info.resourceLength};
  // Runs parallel to lengths. The resource fork stands last so that leaving it out only shortens
  // the loop, and so that its bytes can be appended by the caller.
  const u32 ids[4] = {3, 8, 9, 2};
  for (u16 i = 0; i < entries; ++i) {
    put32(&s, ids[i]);
    put32(&s, offset);
    put32(&s, lengths[i]);
    offset += lengths[i];
  }
  s.append(name, length);
  put32(&s, apple_date(info.created));
  put32(&s, apple_date(info.modified));
  // The dates entry has four fields of 4 bytes; the last two stay 0 and make up its 16 bytes.
  put32(&s, 0);
  put32(&s, 0);
  put_bytes(&s, info.type, 4);
  put_bytes(&s, info.creator, 4);
  // Type and creator fill 8 of the 32 Finder bytes, and this fills the rest.
  s.append(24, '\0');
  return s;
}

// The size is 22 bytes plus the name, so at most 85. The lengths in info must be those of the
// forks written behind it, as a reader finds the second fork by them.
std::string OCMacBinHexHeader(const char* mac_name, u32 length, const OCMacInfo& info) {
  const u32 n = length > OC_BINHEX_NAME_MAX ? OC_BINHEX_NAME_MAX : length;
  std::string s;
  s.push_back(static_cast<char>(n));
  s.append(mac_name, n);
  s.push_back('\0');
  put_bytes(&s, info.type, 4);
  put_bytes(&s, info.creator, 4);
  put16(&s, 0);
  put32(&s, info.dataLength);
  put32(&s, info.resourceLength);
  // Covers everything from the name's length byte to the resource length; the CRC's own two bytes
  // are added afterwards.
  put16(&s, OCBinHexCRC(0, reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size())));
  return s;
}

// Reads the Macintosh record, then lets one of the two preparations fill desc. A second call does
// nothing while prepared is set. An option that prepares nothing leaves prepared at 0, so a later
// call with a real option still works.
QSTATUS OCMacExtractToBinary(OCMimeMsg* msg, OCFileDesc* desc, u32 option) {
  if (desc->prepared) return NOERROR;
  if (option != OC_MAC_APPLEDOUBLE && option != OC_MAC_BINHEX) return NOERROR;
  OCMacInfo info{};
  QSTATUS st = read_mac_info(msg, desc, &info);
  if (st != NOERROR) return st;
  st = option == OC_MAC_APPLEDOUBLE ? prepare_appledouble(msg, desc, info)
                                    : prepare_binhex(msg, desc, info);
  // Drops whatever the preparation had finished, so that desc never keeps one fork without the
  // other and a new attempt starts clean.
  if (st != NOERROR) {
    OCMimeCloseFile(&desc->streamFd, desc->streamPath, 1);
    OCMimeCloseFile(&desc->dataFd, desc->dataPath, 1);
    return st;
  }
  desc->prepared = 1;
  return NOERROR;
}
