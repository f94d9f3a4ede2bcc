// Pieces the outbound header conversions share: the division of QMCS text into charset
// fragments and the writer that encodes and folds them.
#pragma once

#include <string>
#include <vector>

#include "mta/i18n/mtai18n_header.h"

namespace i18nhdr {

// Literal written for a run that no language claims.
inline constexpr const char* kUnknownChars = "(unknown chars)";

struct HDRFRAGMENT {
  MTAI18NCHARSET charset;
  i32 languageIndex;  // -1: no language measures it
  std::size_t offset;
  std::size_t length;
  bool unknown;        // no language claimed it
  bool control;        // unclaimed control characters (line breaks): written as one blank
};

// Divides text into fragments by the loaded languages; encode 0 sets every encoding to none.
int Divide(MTAI18NSESSION* session, const std::string& text, i32 encode,
           std::vector<HDRFRAGMENT>* fragments);

// Output of an encoding: the text so far and the column it ends at.
struct HDRWRITER {
  MTAI18NSESSION* session;
  i32 foldColumn;
  i32 resetColumn;
  std::string delimiter;
  I18NWORDCONTEXT context;
  i32 column;
  std::string out;
};

// A fragment written as encoded words (B or Q), and two such of one charset.
bool IsWordFragment(const HDRFRAGMENT& fragment);
bool SameWordCharset(const HDRFRAGMENT& a, const HDRFRAGMENT& b);

// Encodes one fragment of text at the writer's column, folding as the writer says.
int EncodeFragment(HDRWRITER& writer, const std::string& text, const HDRFRAGMENT& fragment);
// Divides and encodes text (the whole-header algorithm) into the writer. Encoded words stand
// as whole words: each reaches out to the white space around it, and a blank (or a fold)
// parts it from a neighbouring word or "(unknown chars)".
int EncodeText(HDRWRITER& writer, const std::string& text, i32 encode);
// Encodes a run of phrase or comment text in which something is to be encoded: plain text
// goes into the neighbouring encoded word, words are separated by blanks. *encoded false:
// nothing in the run needed a word, and out is unchanged.
int EncodeWordRun(MTAI18NSESSION* session, const std::string& run, i32 encode,
                  std::string* out, bool* encoded);

// Phrase or comment text: split into words at blanks (outside quoted strings when quotes);
// words with something to encode, and the blanks between them, become encoded words, the
// other words keep their form.
int EncodePhraseText(MTAI18NSESSION* session, const std::string& text, bool quotes,
                     i32 encode, std::string* out);

// Replaces every control byte but TAB by a blank (CR LF by one blank).
void BlankControls(std::string* text);
// A new MTAi18nMalloc text holding text; 0 or 11.
int CopyOut(const std::string& text, char** out);

}  // namespace i18nhdr
