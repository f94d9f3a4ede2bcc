// What the units of the address parser share: the parse state, the lexer, the
// automaton and the semantic actions. Not for callers outside address/ (tests excepted).
#pragma once

#include <cstddef>

#include "address/asparse.h"
#include "address/asparse_tables.h"

// Character classes of the lexer.
enum class ASCLASS : u8 {
  At, Lt, Gt, Colon, Dot, Blank, End, Open, Close, Atom, Quote, Bad, LBracket, RBracket,
  Backslash, Cr,
};
ASCLASS ASClassOf(u8 b);

inline constexpr i16 AS_NO_ITEM = -1;

struct ASTOKENINFO {
  ASTOKEN term;
  u16 start;       // span in the input
  u16 length;
  u16 text;        // comment-free text of the token in ASPARSESTATE::words
  u16 textLength;
};

struct ASITEM {
  ASSEMANTIC kind;
  u16 start;       // span in the input: the token, or the tokens of the children
  u16 end;
  u16 text;        // leaf items: comment-free text in ASPARSESTATE::words
  u16 textLength;
  i16 child;      // first child, next sibling, parent; AS_NO_ITEM for none
  i16 sibling;
  i16 parent;
};

struct ASPARSESTATE {
  char input[AS_PARSE_TEXT_SIZE];
  std::size_t inputLength;
  std::size_t position;  // of the lexer
  // The token texts with their comments cut out; no input byte is copied twice, so this
  // never holds more than the input.
  char words[AS_PARSE_TEXT_SIZE];
  std::size_t wordsLength;
  ASCOMMENT comments[AS_PARSE_MAX_COMMENTS];
  std::size_t commentCount;
  ASITEM items[AS_PARSE_MAX_ITEMS];
  std::size_t itemCount;
  ASPARSERESULT result;
};

// The process-wide state of ParseRFC822Address.
ASPARSESTATE& ASParseState();

// Bytes of the character at text through the installed step hook, within [1, available].
std::size_t ASCharLength(const char* text, std::size_t available);

// The next token from state.position; an <error> token for bad input.
ASTOKENINFO ASNextToken(ASPARSESTATE& state);

// Runs the LR automaton with a stack of depth entries (at most AS_PARSE_STACK_DEPTH) over
// the tokens of the input. On success *chain is the first top-level item, in input order.
QSTATUS ASRunAutomaton(ASPARSESTATE& state, std::size_t depth, i16* chain);

// Runs GetPhrase, GetLocalPart and GetDomain of the top-level items, filling the results and,
// when out is given, the rebuilt address.
QSTATUS ASRunSemanticActions(ASPARSESTATE& state, i16 chain, MTAI18NSESSION* session,
                            i32 mode, char* out, std::size_t outsize);

// The address parse through the automaton and its actions, whatever the text.
QSTATUS ASParseGeneral(MTAI18NSESSION* session, i32 mode, const char* text, char* out,
                      std::size_t outsize);
// An outbound text that is a bare local@domain of letters, digits and a few marks, with nothing
// the grammar could read otherwise: its parse is known without running the automaton.
bool ASIsPlainAddrSpec(const char* text, std::size_t* length, std::size_t* at);
