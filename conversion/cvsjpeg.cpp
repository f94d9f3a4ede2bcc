// JPEG compression into an engine output stream (cvsjpeg.h).
#include "conversion/cvsjpeg.h"

#include <jerror.h>

#include "conversion/cvsstream.h"

namespace {

// libjpeg's own message output would print to stderr: the engine reports codes instead.
void NoMessage(j_common_ptr) {}

// The cast holds because pub is the first member of CVSJpegError. The jump target must belong to a
// function that is still running, so cvsJpegStart, cvsJpegWriteRows and cvsJpegFinish each set
// their own.
[[noreturn]] void ErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<CVSJpegError*>(info->err);
  std::longjmp(error->jump, 1);
}

// The block comes from the library's image pool and is released with it, so nothing here frees it.
void InitDestination(j_compress_ptr info) {
  auto* d = reinterpret_cast<CVSJpegDestination*>(info->dest);
  d->buffer = static_cast<JOCTET*>(
      (*info->mem->alloc_small)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE, CVS_JPEG_BLOCK));
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = CVS_JPEG_BLOCK;
}

// A failed write is kept in d->code before the jump, so that Failed returns the engine's own code
// instead of one mapped from JERR_FILE_WRITE. Later calls then write nothing.
void WriteBlock(j_compress_ptr info, u32 length) {
  auto* d = reinterpret_cast<CVSJpegDestination*>(info->dest);
  if (length == 0 || d->code != 0) return;
  const u32 code = cvsOutStreamWrite(d->stream, d->buffer, length);
  if (code != 0) {
    d->code = code;
    info->err->msg_code = JERR_FILE_WRITE;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
}

boolean EmptyBuffer(j_compress_ptr info) {
  auto* d = reinterpret_cast<CVSJpegDestination*>(info->dest);
  // The library calls this when the block is full and may leave free_in_buffer out of date, so the
  // full block size is written without looking at it.
  WriteBlock(info, CVS_JPEG_BLOCK);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = CVS_JPEG_BLOCK;
  return TRUE;
}

void TermDestination(j_compress_ptr info) {
  auto* d = reinterpret_cast<CVSJpegDestination*>(info->dest);
  // Sends the partly filled last block: with 4000 bytes free, 96 are written; with all 4096 free,
  // none.
  WriteBlock(info, static_cast<u32>(CVS_JPEG_BLOCK - d->pub.free_in_buffer));
}

u32 Failed(CVSJpegState* state) {
  const u32 code = state->destination.code != 0 ? state->destination.code
                                                : cvsJpegMapError(state->error.pub.msg_code);
  cvsJpegAbort(state);
  return code;
}

}  // namespace

u32 cvsJpegMapError(int message_code) {
  switch (message_code) {
    case JERR_OUT_OF_MEMORY:
    case JERR_BAD_ALLOC_CHUNK: return gnkCVSErrInsufficientMemory;
    case JERR_FILE_WRITE:
    case JERR_TFILE_WRITE:
    case JERR_EMS_WRITE:
    case JERR_XMS_WRITE: return gnkCVSErrFileWriteFailure;
    case JERR_TFILE_CREATE: return gnkCVSErrFileCreateFailure;
    case JERR_FILE_READ:
    case JERR_TFILE_READ:
    case JERR_TFILE_SEEK: return gnkCVSErrFileReadFailure;
    case JERR_IMAGE_TOO_BIG:
    case JERR_EMPTY_IMAGE:
    case JERR_WIDTH_OVERFLOW:
    case JERR_BAD_IN_COLORSPACE: return gnkCVSErrInvalidData;
    default: return gnkCVSErrFailure;
  }
}

u32 cvsJpegStart(CVSJpegState* state, CVSHANDLE stream, u32 width, u32 height) {
  *state = CVSJpegState{};
  jpeg_compress_struct* c = &state->compressor;
  c->err = jpeg_std_error(&state->error.pub);
  state->error.pub.output_message = NoMessage;
  state->error.pub.error_exit = ErrorExit;
  state->destination.stream = stream;
  // Stands before the first library call, as creating the compressor can already fail; created is
  // still false then, and cvsJpegAbort destroys nothing.
  if (setjmp(state->error.jump) != 0) return Failed(state);
  jpeg_create_compress(c);
  state->created = true;
  state->destination.pub.init_destination = InitDestination;
  state->destination.pub.empty_output_buffer = EmptyBuffer;
  state->destination.pub.term_destination = TermDestination;
  // jpeg_create_compress clears the structure but for a few fields such as err, so dest and the
  // image fields are set after it. jpeg_set_defaults in turn needs in_color_space.
  c->dest = &state->destination.pub;
  c->image_width = width;
  c->image_height = height;
  c->input_components = 3;
  c->in_color_space = JCS_RGB;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, CVS_JPEG_QUALITY, FALSE);
  jpeg_start_compress(c, TRUE);
  state->started = true;
  return 0;
}

u32 cvsJpegWriteRows(CVSJpegState* state, JSAMPROW* rows, u32 count) {
  if (!state->started) return gnkCVSErrFailure;
  if (setjmp(state->error.jump) != 0) return Failed(state);
  jpeg_write_scanlines(&state->compressor, rows, count);
  return state->destination.code;
}

u32 cvsJpegFinish(CVSJpegState* state) {
  // After a failure the compressor is already gone; the call that failed has returned the error,
  // and this one gives 0.
  if (!state->created) return 0;
  if (setjmp(state->error.jump) != 0) return Failed(state);
  if (state->started) jpeg_finish_compress(&state->compressor);
  const u32 code = state->destination.code;
  cvsJpegAbort(state);
  return code;
}

// Clearing both flags lets this be called again without effect and makes cvsJpegWriteRows refuse
// further rows.
void cvsJpegAbort(CVSJpegState* state) {
  if (state->created) jpeg_destroy_compress(&state->compressor);
  state->created = false;
  state->started = false;
}
