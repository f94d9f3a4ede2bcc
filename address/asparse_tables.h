// The LALR(1) tables of the address parser, generated at build time by tools/asgrammar.py
// from address/rfc822.grammar (see there for the rules and the cell encoding).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/common/qtypes.h"

// Terminals in table order; the generated source checks these numbers against the grammar.
enum class ASTOKEN : u8 { Error, Null, At, Lt, Gt, Colon, Dot, Atoms, DLiteral, QuotedString };
inline constexpr std::size_t AS_TERMINAL_COUNT = 10;

// The semantic item a rule creates when it is reduced.
enum class ASSEMANTIC : u8 {
  None,
  GetRoute,
  GetLocalPart,
  GetDomain,
  DomainRef,
  DomainLiteral,
  LocalWord,
  QuotedString,
  GetPhrase,
};

struct ASRULE {
  u8 lhs;     // nonterminal column of kASGoto
  u8 length;  // symbols on the right side
  ASSEMANTIC item;
};

// Action cell: 0 error, AS_ACCEPT, > 0 shift to that state, < 0 reduce by rule -cell.
inline constexpr std::int16_t AS_ACCEPT = 0x7FFF;

extern const std::size_t kASStateCount;
extern const std::size_t kASNonterminalCount;
extern const std::size_t kASRuleCount;
extern const std::int16_t kASAction[];  // kASStateCount x AS_TERMINAL_COUNT
extern const std::int16_t kASGoto[];    // kASStateCount x kASNonterminalCount; 0 = none
extern const ASRULE kASRules[];         // kASRuleCount
