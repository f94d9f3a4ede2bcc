// The rich-text records the engine writes into its output streams. Every record goes through
// the platform's record writer (platform/richtext), so the bytes are the ones its reader takes.
#pragma once

#include "conversion/cvsstream.h"

// A record writer whose bytes (records and their pad bytes) are appended to the locked stream.
// A stream left at an odd length is padded first, so the next record starts at an even offset.
// The writer's status is the stream's code of a failed append.
u32 cvsRecordWriterInit(CVSOutStream* stream, RTWRITER* retwriter);

// The engine's default paragraph definition: id 1, the alignment of selector 50 (internal
// numbering), the left margin w4 and the first-line margin w5 of selector 49, all else 0.
u32 cvsBuildParaDefRecord(CVSHANDLE session, u8 retrecord[RT_PARADEF_LENGTH]);

// Writes a paragraph definition (a 70-byte definition record such as cvsBuildParaDefRecord's)
// into a rich-text stream. Each distinct definition is written once per stream, numbered by
// its place in the stream's table from 4, and followed by a reference to it; a definition
// written before gives only its reference; the definition used last gives nothing. 1 for a
// null image, 8 for one the record reader refuses. A failure releases the stream.
u32 cvsWriteParaDef(CVSHANDLE stream, const u8* image);
