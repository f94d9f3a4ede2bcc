/*
 * Turns formula text into tokens on demand: each call of FormulaNextToken skips blanks, notes
 * where the token starts and chooses its kind from the first character. Numbers and quoted texts
 * go to their own readers, which check the whole token before accepting it. The position in
 * FormulaLexer carries the progress from call to call and moves past a token only once that token
 * is accepted, so a failing call leaves it at the start of the bad one.
 */
#include "platform/formula/formula_lexer.h"

#include <charconv>
#include <system_error>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameStart(char c) { return IsLetter(c) || c == '$' || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives NUL past the end. NUL belongs to none of the character classes above, so callers can look
// ahead without a bounds check of their own.
char At(const FormulaLexer& lexer, std::size_t pos) {
  return pos < lexer.length ? lexer.text[pos] : '\0';
}

std::size_t SkipName(const FormulaLexer& lexer, std::size_t pos) {
  while (pos < lexer.length && IsNameChar(lexer.text[pos])) ++pos;
  return pos;
}

std::size_t SkipDigits(const FormulaLexer& lexer, std::size_t pos) {
  while (pos < lexer.length && IsDigit(lexer.text[pos])) ++pos;
  return pos;
}

// ['-'] digits ['.' digits], not run on into a name or another '.' (so "1e5", "1." and
// "1.2.3" are refused rather than read as a number and something after it).
QSTATUS ReadNumber(FormulaLexer* lexer, FormulaToken* token) {
  const std::size_t start = lexer->pos;
  std::size_t pos = start;
  if (At(*lexer, pos) == '-') ++pos;
  pos = SkipDigits(*lexer, pos);
  if (At(*lexer, pos) == '.') {
    if (!IsDigit(At(*lexer, pos + 1))) return ERR_FORMULA_BAD_NUMBER;
    pos = SkipDigits(*lexer, pos + 1);
  }
  const char next = At(*lexer, pos);
  // In "1e5" the digits stop at the 'e', a name character, so the token is refused instead of
  // becoming the number 1 and the name e5.
  if (IsNameChar(next) || next == '.') return ERR_FORMULA_BAD_NUMBER;
  const char* first = lexer->text + start;
  const char* last = lexer->text + pos;
  auto [end, error] = std::from_chars(first, last, token->number, std::chars_format::fixed);
  // A value outside the range of a double comes back as an error from from_chars and is refused,
  // not rounded to infinity or zero.
  if (error != std::errc() || end != last) return ERR_FORMULA_BAD_NUMBER;
  token->kind = FormulaTokenKind::Number;
  lexer->pos = pos;
  return NOERROR;
}

// Only \" and \\ are escapes; any other backslash is refused so that a later meaning for it
// cannot change what an existing formula selects.
QSTATUS ReadText(FormulaLexer* lexer, FormulaToken* token) {
  std::size_t pos = lexer->pos + 1;
  token->text.clear();
  while (pos < lexer->length) {
    const char c = lexer->text[pos];
    if (c == '"') {
      token->kind = FormulaTokenKind::Text;
      lexer->pos = pos + 1;
      return NOERROR;
    }
    if (c == '\\') {
      const char escaped = At(*lexer, pos + 1);
      // A backslash as the last byte of the formula lands here too, because At then returns NUL.
      if (escaped != '"' && escaped != '\\') return ERR_FORMULA_BAD_TEXT;
      token->text.push_back(escaped);
      pos += 2;
      continue;
    }
    token->text.push_back(c);
    ++pos;
  }
  // The closing quote is missing. The token's offset was set before this call, so the error points
  // at the opening quote.
  return ERR_FORMULA_BAD_TEXT;
}

void Emit(FormulaLexer* lexer, FormulaToken* token, FormulaTokenKind kind, std::size_t size) {
  token->kind = kind;
  lexer->pos += size;
}

}  // namespace

// At the end of the text the position stays put, so further calls keep returning End. On failure
// token->kind still holds the previous token's kind, so the status must be checked before the kind
// is used.
QSTATUS FormulaNextToken(FormulaLexer* lexer, FormulaToken* token) {
  while (lexer->pos < lexer->length && IsBlank(lexer->text[lexer->pos])) ++lexer->pos;
  token->offset = lexer->pos;
  token->text.clear();
  token->number = 0;
  if (lexer->pos >= lexer->length) {
    token->kind = FormulaTokenKind::End;
    return NOERROR;
  }
  const char c = lexer->text[lexer->pos];
  switch (c) {
    case '(': Emit(lexer, token, FormulaTokenKind::LeftParen, 1); return NOERROR;
    case ')': Emit(lexer, token, FormulaTokenKind::RightParen, 1); return NOERROR;
    case '|': Emit(lexer, token, FormulaTokenKind::Or, 1); return NOERROR;
    case '&': Emit(lexer, token, FormulaTokenKind::And, 1); return NOERROR;
    case '=': Emit(lexer, token, FormulaTokenKind::Equal, 1); return NOERROR;
    case '!':
      if (At(*lexer, lexer->pos + 1) == '=') {
        Emit(lexer, token, FormulaTokenKind::NotEqual, 2);
      } else {
        Emit(lexer, token, FormulaTokenKind::Not, 1);
      }
      return NOERROR;
    case '"': return ReadText(lexer, token);
    case '@': {
      if (!IsLetter(At(*lexer, lexer->pos + 1))) return ERR_FORMULA_SYNTAX;
      const std::size_t end = SkipName(*lexer, lexer->pos + 1);
      // The text leaves out the '@' but the token's size includes it: "@True" at position 0 gives
      // end 5, a text of 4 characters and a step of 5. The text is taken before Emit because Emit
      // moves the position.
      token->text.assign(lexer->text + lexer->pos + 1, end - lexer->pos - 1);
      Emit(lexer, token, FormulaTokenKind::Function, end - lexer->pos);
      return NOERROR;
    }
    default: break;
  }
  // A '-' counts only with a digit right behind it; "- 1" falls through to ERR_FORMULA_SYNTAX.
  if (IsDigit(c) || (c == '-' && IsDigit(At(*lexer, lexer->pos + 1)))) {
    return ReadNumber(lexer, token);
  }
  if (IsNameStart(c)) {
    const std::size_t end = SkipName(*lexer, lexer->pos);
    token->text.assign(lexer->text + lexer->pos, end - lexer->pos);
    Emit(lexer, token, FormulaTokenKind::Name, end - lexer->pos);
    return NOERROR;
  }
  return ERR_FORMULA_SYNTAX;
}
