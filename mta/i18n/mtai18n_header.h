// Header conversion between QMCS and 7-bit header text with RFC 1522 encoded words: the
// steps behind MTAi18nProcOutboundHeader and MTAi18nProcInboundHeader (mtai18n.h), and the
// address parser's phrase and comment hooks built on them.
#pragma once

#include <cstddef>
#include <string>

#include "mta/i18n/mtai18n.h"

// Allocation tag of the header conversion's blocks.
inline constexpr u16 MTAI18N_TAG_HEADER = 3;

// Longest charset name and encoded text an inbound encoded word may have; longer words are
// copied as they are.
inline constexpr std::size_t MTAI18N_WORD_MAX_CHARSET = 127;
inline constexpr std::size_t MTAI18N_WORD_MAX_TEXT = 1023;

// What an encoded word must not end. In a phrase or a comment (RFC 2047 section 5) a Q word
// keeps to letters, digits and "!*+-/", and plain text next to a word goes into the word.
enum class I18NWORDCONTEXT { Text, Phrase };

// Header base64: the RFC 2045 alphabet, '=' padding, no line breaks.
void I18nHeaderBase64(const char* bytes, std::size_t count, std::string* out);
// Header quoted-printable: a blank is '_'; every control byte, 8-bit byte and "=?_" (and in
// phrase context everything but letters, digits and "!*+-/") is "=XX".
void I18nHeaderQuotedPrintable(const char* bytes, std::size_t count, I18NWORDCONTEXT context,
                               std::string* out);

// Divides text into charset fragments and encodes each (fold nonzero: folded at the
// session's header fold column with its line delimiter). *out is a new text.
int I18nDivideOutboundHeader(MTAI18NSESSION* session, const char* text, char** out,
                             i32 column, i32 encode, i32 fold);
// Encodes the contents of the comments of text only; the rest is kept.
int encodeCommentPhraseOnly(MTAI18NSESSION* session, const char* text, char** out,
                            i32 column, i32 encode);
// Encodes text as one phrase (or comment contents): quoted strings and escapes holding
// characters to encode are unquoted into the words, words are separated by blanks, never
// folded with a line break.
int I18nEncodePhrase(MTAI18NSESSION* session, const char* text, char** out, i32 column,
                     i32 encode);

// A new text: first (freed, may be null) followed by count bytes. Null without memory (first
// is freed then too).
char* concatStr(char* first, const char* bytes, std::size_t count);
// *mask: a copy of text of the same length in which every character inside parentheses is a
// blank. 0 or 11.
int maskComments(const char* text, char** mask);

// Inbound: fragments by the languages' scanRun, each turned into QMCS. *out is a new text.
// In phrase context a backslash, parenthesis or double quote that a decoded word yields is
// escaped with a backslash, so that it cannot end the phrase or comment it came in.
int I18nParseInboundHeader(MTAI18NSESSION* session, const char* text, char** out,
                           I18NWORDCONTEXT context = I18NWORDCONTEXT::Text);
// Appends the QMCS form of US-ASCII header text: encoded words decoded, white space between
// two words dropped, control bytes other than TAB, CR and LF marked "(?0xNN)".
int I18nDecodeEncodedWords(MTAI18NSESSION* session, const char* text, std::size_t length,
                           std::string* out, I18NWORDCONTEXT context = I18NWORDCONTEXT::Text);

// The address parser's hooks (address/asparse.h): phrase or comment text through
// MTAi18nProcOutboundHeader in phrase mode / the inbound header conversion in phrase context
// into out (outsize bytes). A null session leaves the text as it is.
int MTAi18nEncodeTextHook(MTAI18NSESSION* session, const char* text, char* out,
                          std::size_t outsize);
int MTAi18nDecodeTextHook(MTAI18NSESSION* session, const char* text, char* out,
                          std::size_t outsize);
// The platform's QMCS character step, for the parser's lexer.
std::size_t MTAi18nNextCharHook(const char* text, std::size_t available);
// Installs the three hooks into the address parser; MTAi18nOpen does this, and closing the
// last session (or ASResetParseHooks) removes them.
void MTAi18nSetParserHooks();
