// Plain ASCII text into rich text without the way through set 160: the records the general
// converter (cvsplain.cpp) writes for such a text, made straight from its bytes. Taken only
// when the session's settings give hard lines without style codes, the working text stays in
// memory (no file flags), and the text is printable ASCII (TAB too) with the session's line
// ends in a set that keeps ASCII, in fewer lines than one block; else the general converter
// runs as ever.
#pragma once

#include "conversion/cvsinbound.h"

// *rettaken false (and nothing written) when the text or the settings need the general road;
// else the code and *retproduced as cvsTextToRichText gives them for the same text.
u32 cvsAsciiTextToRichText(CVSHANDLE session, const CVSTextDescriptor* input,
                           const CVSStyleRecord* style, u32 flags, u32 mode, bool* rettaken,
                           CVSTextDescriptor* retproduced);

// Whether cvsAsciiTextToRichText may take texts at all (on at start; tests compare both roads).
void cvsSetAsciiTextRoad(bool on);
bool cvsAsciiTextRoad();
