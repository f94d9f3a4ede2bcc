// The JPEG adapter of the bitmap export: libjpeg-turbo (the IJG 6b interface) compressing RGB
// rows into an engine output stream in blocks of 4096 bytes, at quality 90. The library's
// errors come back as engine codes: its error exit jumps back into the adapter (it never
// returns into the library), and the compressor is destroyed.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "conversion/gncvs.h"

inline constexpr u32 CVS_JPEG_BLOCK = 4096;
inline constexpr int CVS_JPEG_QUALITY = 90;

struct CVSJpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

struct CVSJpegDestination {
  jpeg_destination_mgr pub;
  CVSHANDLE stream;
  u32 code;  // the first engine code of a failed write
  JOCTET* buffer;
};

struct CVSJpegState {
  jpeg_compress_struct compressor;
  CVSJpegError error;
  CVSJpegDestination destination;
  bool created;
  bool started;
};

// Library message codes to engine codes, by their names in the installed library.
u32 cvsJpegMapError(int message_code);
// Starts compressing width x height RGB pixels into stream.
u32 cvsJpegStart(CVSJpegState* state, CVSHANDLE stream, u32 width, u32 height);
// rows: count rows of 3 x width bytes.
u32 cvsJpegWriteRows(CVSJpegState* state, JSAMPROW* rows, u32 count);
// Finishes a started compression; destroys the compressor in any case.
u32 cvsJpegFinish(CVSJpegState* state);
// Destroys the compressor without finishing (after a failure).
void cvsJpegAbort(CVSJpegState* state);
