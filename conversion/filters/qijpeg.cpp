// The JPEG importer (picture type 32), on libjpeg's decompression: greyscale pictures become
// 8-bit pictures over 256 greys, colour pictures 8-bit pictures over a 6 x 6 x 6 colour cube.
// libjpeg's own error handler ends the process; ours returns to the entry instead.
#include <csetjmp>
#include <new>
#include <cstdio>

#include <jpeglib.h>

#include "conversion/filters/qifilter.h"

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf back;
};

[[noreturn]] void OnError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->back, 1);
}

void OnMessage(j_common_ptr, int) {}  // warnings and traces are not shown

// Everything that must outlive a longjmp lives outside the function that may jump.
struct Decoder {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  QIPicture picture;
  std::vector<u8> row;
};

u16 Decode(Decoder* d, const std::vector<u8>& file) {
  if (setjmp(d->errors.back) != 0) return QI_BROKEN;
  jpeg_create_decompress(&d->info);
  jpeg_mem_src(&d->info, file.data(), static_cast<unsigned long>(file.size()));
  if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) return QI_BROKEN;
  const bool grey = d->info.jpeg_color_space == JCS_GRAYSCALE;
  d->info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&d->info);
  const JDIMENSION width = d->info.output_width, height = d->info.output_height;
  if (width == 0 || height == 0 || width > QI_MAX_SIDE || height > QI_MAX_SIDE ||
      std::uint64_t{width} * height > QI_MAX_PIXELS) {
    return QI_TOO_LARGE;
  }
  QIPicture& p = d->picture;
  p.width = static_cast<u16>(width);
  p.height = static_cast<u16>(height);
  p.bits = 8;
  p.rows.resize(std::size_t{width} * height);
  d->row.resize(std::size_t{width} * d->info.output_components);
  while (d->info.output_scanline < height) {
    const JDIMENSION y = d->info.output_scanline;
    JSAMPROW rows[1] = {d->row.data()};
    if (jpeg_read_scanlines(&d->info, rows, 1) != 1) return QI_BROKEN;
    u8* out = p.rows.data() + std::size_t{y} * width;
    for (JDIMENSION x = 0; x < width; ++x) {
      const u8* px = d->row.data() + std::size_t{x} * d->info.output_components;
      out[x] = grey ? px[0] : QICubeIndex(px[0], px[1], px[2]);
    }
  }
  jpeg_finish_decompress(&d->info);
  if (grey) {
    for (u32 i = 0; i < 256; ++i) p.colours.insert(p.colours.end(), 3, static_cast<u8>(i));
  } else {
    QICubeColours(&p.colours);
  }
  return QI_OK;
}

}  // namespace

extern "C" u16 QIFilterEntry(const char* output, u16 mode, u32, u32, const char* input) {
  if (output == nullptr || input == nullptr || mode != QI_FILTER_MODE) return QI_BAD_ARGUMENT;
  std::vector<u8> file;
  try {
    if (u16 status = QIReadFile(input, &file); status != QI_OK) return status;
  } catch (const std::bad_alloc&) {
    return QI_TOO_LARGE;
  }
  if (file.empty()) return QI_BROKEN;
  Decoder* d = new (std::nothrow) Decoder;
  if (d == nullptr) return QI_TOO_LARGE;
  d->info.err = jpeg_std_error(&d->errors.base);
  d->errors.base.error_exit = OnError;
  d->errors.base.emit_message = OnMessage;
  u16 status = QI_TOO_LARGE;
  try {
    status = Decode(d, file);
  } catch (const std::bad_alloc&) {
    // nothing may leave the filter but its status
  }
  jpeg_destroy_decompress(&d->info);
  try {
    if (status == QI_OK) status = QIWritePicture(output, d->picture);
  } catch (const std::bad_alloc&) {
    status = QI_TOO_LARGE;
  }
  delete d;
  return status;
}
