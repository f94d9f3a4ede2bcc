// rtc: compiles a readable description of rich text into record bytes (FORMAT.md in
// platform/richtext). Used for test fixtures; `qdb show` prints rich text in the same
// language, and RTDump's exact form compiles back to the very bytes it was made from.
//
//   rtc IN.txt OUT.rt      exit 0 written, 1 bad input (messages "IN.txt:LINE: ..." on
//                          stderr, nothing written), 2 bad command line
//
// One record a line; '#' starts a comment; blank lines are skipped. Values are decimal or
// 0x hexadecimal numbers, bare words, or "strings" (UTF-8, written as QMCS; escapes \0 \t
// \r \n \" \\ and \xHH, a raw byte). Optional fields default to 0.
//   para                                   paragraph (81 02)
//   ref id=N                               definition reference
//   def id=N [align= left= first= spacing= carried= before= flags=] [tabs=720,1440]
//   text [font=0x0A000001 | face= attr= colour= size=] "text" ["more" ...]
//   choice [font=] [flags=] states="10" "label" "label" ...   one label per state
//   link [kind=] "text"                    link text (FF91)
//   mark object|action|link                markers (8C, 8D, FF92)
//   region kind=N [options=] ["text" ...]  region (FFA9); each text gets its NUL
//   attach [kind=] [options=] file=F name=N | attach [kind=] ["text" ...]     (FFAD)
//   end-region | end-attach | end-table | pictures-off | pictures-on
//   table [left= hspace= vspace= althspace= altvspace= flags=]
//   cell row= col= left= right= [width= borders=]
//   item id=N [flags=] [extra=] "marker"
//   picture [small] file=PATH | hex="..." an image file's bytes (94, or FF93 with small);
//                                          PATH is relative to the source file
//   bitmap WxH bpp=1|8|16 rows=HEX,HEX,... [colours=RRGGBB,...]
//                                          header, one segment of all rows, colour table
//   bitmap-header width= height= bpp= [samples= bits= segments= colours= patterns=]
//   segment lines=N hex="..."  |  colours hex="..."  |  patterns hex="..."
//   record sig=N [form=byte|word|long] hex="..."   any record; with form= unchecked
//   raw hex="..."                          bytes as they are, unchecked
//   type-word                              01 00, the type word of an item value
#pragma once

#include <string>
#include <vector>

#include "platform/common/qtypes.h"

// Compiles source (its name for messages, base_dir for picture files). On failure *error
// holds "NAME:LINE: what" and *out is left empty.
bool RtcCompile(const std::string& source, const std::string& name, const std::string& base_dir,
                std::vector<u8>* out, std::string* error);
// The program: rtc IN OUT.
int RtcMain(int argc, char** argv);
