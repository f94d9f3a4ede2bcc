// Splits formula text into tokens, one at a time, so an error is found at the place the
// parser has reached and never ahead of an earlier one.
#pragma once

#include <cstddef>
#include <string>

#include "platform/common/status.h"

enum class FormulaTokenKind : u8 {
  End,
  LeftParen,
  RightParen,
  Or,
  And,
  Not,
  Equal,
  NotEqual,
  Name,      // item name in `text`
  Function,  // @name, without the '@', in `text`
  Number,    // value in `number`
  Text,      // unescaped value in `text`
};

struct FormulaToken {
  FormulaTokenKind kind = FormulaTokenKind::End;
  std::size_t offset = 0;
  std::string text;
  double number = 0;
};

struct FormulaLexer {
  const char* text;
  std::size_t length;
  std::size_t pos = 0;
};

// Reads the token after lexer->pos into *token. On a lexical error returns its status with
// token->offset at the bad token.
QSTATUS FormulaNextToken(FormulaLexer* lexer, FormulaToken* token);
