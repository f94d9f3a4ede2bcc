// The kinds of file this system tells apart, and the mapping of libmagic's answers to them.
#include <array>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/fileid/fileid.h"

namespace {

using Names = const char* const[];

constexpr Names kText = {"text/plain", nullptr};
constexpr Names kHtml = {"text/html", nullptr};
constexpr Names kXml = {"text/xml", "application/xml", nullptr};
constexpr Names kRtf = {"text/rtf", "application/rtf", nullptr};
constexpr Names kPdf = {"application/pdf", nullptr};
constexpr Names kPs = {"application/postscript", nullptr};
constexpr Names kGif = {"image/gif", nullptr};
constexpr Names kJpeg = {"image/jpeg", nullptr};
constexpr Names kPng = {"image/png", nullptr};
constexpr Names kTiff = {"image/tiff", nullptr};
constexpr Names kBmp = {"image/bmp", "image/x-ms-bmp", nullptr};
// The bitmaps the conversion engine exports from rich text.
constexpr Names kPcx = {"image/x-pcx", "image/vnd.zbrush.pcx", nullptr};
constexpr Names kZip = {"application/zip", nullptr};
constexpr Names kGzip = {"application/gzip", "application/x-gzip", nullptr};
constexpr Names kWord = {"application/msword", nullptr};
constexpr Names kExcel = {"application/vnd.ms-excel", nullptr};
constexpr Names kPowerPoint = {"application/vnd.ms-powerpoint", nullptr};
constexpr Names kNone = {nullptr};
// libmagic names an OLE compound file by its container when it cannot see the application.
constexpr Names kOle = {"application/CDFV2", "application/x-ole-storage", "application/vnd.ms-office",
                        nullptr};

constexpr std::array kTypes = {
    FIFileKind{1000, "text", "plain", "txt", "Plain text", kText, kNone},
    FIFileKind{1001, "text", "html", "html", "HTML document", kHtml, kNone},
    FIFileKind{1002, "text", "xml", "xml", "XML document", kXml, kNone},
    FIFileKind{1003, "application", "rtf", "rtf", "Rich Text Format", kRtf, kNone},
    FIFileKind{1100, "application", "pdf", "pdf", "Adobe PDF", kPdf, kNone},
    FIFileKind{1101, "application", "postscript", "ps", "PostScript", kPs, kNone},
    FIFileKind{1200, "image", "gif", "gif", "GIF image", kGif, kNone},
    FIFileKind{1201, "image", "jpeg", "jpg", "JPEG image", kJpeg, kNone},
    FIFileKind{1202, "image", "png", "png", "PNG image", kPng, kNone},
    FIFileKind{1203, "image", "tiff", "tif", "TIFF image", kTiff, kNone},
    FIFileKind{1204, "image", "bmp", "bmp", "Windows bitmap", kBmp, kNone},
    FIFileKind{1205, "image", "x-pcx", "pcx", "PCX image", kPcx, kNone},
    FIFileKind{1300, "application", "zip", "zip", "ZIP archive", kZip, kNone},
    FIFileKind{1301, "application", "gzip", "gz", "GZIP compressed data", kGzip, kNone},
    FIFileKind{1400, "application", "msword", "doc", "Microsoft Word", kWord, kOle},
    FIFileKind{1401, "application", "vnd.ms-excel", "xls", "Microsoft Excel", kExcel, kOle},
    FIFileKind{1402, "application", "vnd.ms-powerpoint", "ppt", "Microsoft PowerPoint",
               kPowerPoint, kOle},
    FIFileKind{1500, "application", "octet-stream", "bin", "Binary data", kNone, kNone},
};

// The records of the tables hold at most 31 characters of type, subtype and description and
// 15 of extension; a longer name here would be cut in every table built from it.
constexpr bool fits_records() {
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    const FIFileKind& t = kTypes[i];
    if (std::char_traits<char>::length(t.mimeType) > 31 ||
        std::char_traits<char>::length(t.mimeSubtype) > 31 ||
        std::char_traits<char>::length(t.extension) > 15 ||
        std::char_traits<char>::length(t.description) > 31 || t.id == FI_ID_UNKNOWN)
      return false;
    if (i > 0 && kTypes[i - 1].id >= t.id) return false;
  }
  return true;
}
static_assert(fits_records());

bool listed(const char* const* names, const char* mime) {
  for (; *names != nullptr; ++names)
    if (strcasecmp(*names, mime) == 0) return true;
  return false;
}

}  // namespace

std::size_t FIFileTypeCount() { return kTypes.size(); }

const FIFileKind* FIFileTypeAt(std::size_t index) {
  return index < kTypes.size() ? &kTypes[index] : nullptr;
}

const FIFileKind* FIFindFileType(u16 id) {
  for (const FIFileKind& t : kTypes)
    if (t.id == id) return &t;
  return nullptr;
}

u16 FIMapDetected(const char* mime, const char* extension) {
  if (mime == nullptr) return FI_ID_UNKNOWN;
  for (const FIFileKind& t : kTypes)
    if (listed(t.detected, mime)) return t.id;
  if (extension != nullptr && *extension != 0)
    for (const FIFileKind& t : kTypes)
      if (listed(t.containers, mime) && strcasecmp(t.extension, extension) == 0) return t.id;
  // Source code, scripts, CSV and the like: libmagic names them text/x-..., and mail
  // carries them as plain text.
  if (strncasecmp(mime, "text/", 5) == 0) return 1000;
  return FI_ID_UNKNOWN;
}
