// Macintosh attachments (host type 512): both forks prepared as AppleDouble (a header file
// with the name, dates, Finder information and the resource fork, beside the data fork) or
// as one BinHex 4.0 stream. The prepared files are temporary files of the work directory,
// kept open in the attachment's index node until its part is written.
#pragma once

#include <ctime>
#include <string>

#include "mta/och/mime/ocmime.h"
#include "platform/common/qtypes.h"

inline constexpr u32 OC_APPLEDOUBLE_MAGIC = 0x00051607;
inline constexpr u32 OC_APPLESINGLE_MAGIC = 0x00051600;
inline constexpr u32 OC_BINHEX_NAME_MAX = 63;

struct OCMacInfo {
  u8 type[4];
  u8 creator[4];
  u32 dataLength;
  u32 resourceLength;
  std::time_t created;   // GMT
  std::time_t modified;  // GMT
};

// The AppleDouble (data fork extracted) or AppleSingle header: magic, version, filler, the
// entry descriptors and the entries name (3), dates (8, seconds from 2000-01-01 00:00 GMT),
// Finder information (9), and a descriptor for the resource fork (2) when it has bytes; the
// resource fork's own bytes follow the returned header.
std::string OCMacAppleDoubleHeader(const char* name, u32 length, const OCMacInfo& info,
                                   bool data_extracted);
// The header of a BinHex 4.0 stream with its CRC; the name (already in the Macintosh set) is
// cut to 63 bytes.
std::string OCMacBinHexHeader(const char* mac_name, u32 length, const OCMacInfo& info);

// Prepares the Macintosh attachment desc for option (OC_MAC_APPLEDOUBLE or OC_MAC_BINHEX;
// any other prepares nothing): desc->streamFd/streamPath and dataFd/dataPath as the
// preparation gives them. A fork the platform holds but cannot hand out fails the note
// (OC_ERR_GENERAL_FILE | OC_MSG_FAILURE) instead of sending the file without it.
QSTATUS OCMacExtractToBinary(OCMimeMsg* msg, OCFileDesc* desc, u32 option);
