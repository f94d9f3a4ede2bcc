// cvsrender: the conversion engine's renderer run as the outbound converter runs it, on a
// rich-text file, with every body part written out so that the output can be compared with
// cmp.
//
//   cvsrender [--line N] [--jpeg] [--maxlen N] [--inline] [--enriched] [--style N] [--per-line]
//             IN.rt OUTDIR
//
// Settings: application set QMCS, margins 0, 0, N, N, 1440, 1440 (N: --line, default 75),
// maximum text length --maxlen (default 0: unlimited), pictures as PCX or with --jpeg as JPEG,
// --inline puts pictures and attachments into the list in document order (render flags
// 0x10000040), --enriched writes text/enriched markup (selector 48 at 2, part type 14) and
// --style N sets the style mode (selector 64; 3 adds colour tags to the markup), --per-line
// converts each line into the output set as it is written, so that the maximum length counts
// output bytes (selector 36 at 1). Temporary names come from a fixed seed, so two runs give
// the same output.
//
// OUTDIR (made when missing) receives one file per list entry, NN.TYPE (entry number and
// part type: the text part's bytes in QMCS, a picture's file), and parts.txt, one line per
// entry (one line each, shown on two here):
//   NN part=P type=T b=B text1="..." text2="..." text3="..." text4="..."
//      data=none|memory|file length=L
// (texts in UTF-8, '"' and '\' escaped). Exit: 0, or the engine's code (16 without the
// resource file, 8 for refused records ...), 2 for a bad command line or unreadable input.
#pragma once

#include <string>

// Renders in_path into out_dir; returns the exit code and *error a message for it.
int CvsRenderFile(const std::string& in_path, const std::string& out_dir, unsigned line_length,
                  bool jpeg, unsigned max_length, bool inline_parts, std::string* error,
                  bool enriched = false, unsigned style_mode = 0, bool per_line = false);
int CvsRenderMain(int argc, char** argv);
