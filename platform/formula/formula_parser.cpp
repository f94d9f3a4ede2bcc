// Recursive descent over the grammar in formula.h, emitting postfix code as it goes. The
// recursion is bounded by FORMULA_MAX_DEPTH ('(' and '!' are the only constructs that nest);
// '|' and '&' chains are loops.
#include <unordered_map>

#include "platform/formula/formula_lexer.h"
#include "platform/formula/formula_program.h"

namespace {

using Kind = FormulaTokenKind;

// State of one parse, with a single token of lookahead. Each Parse function starts with `token` on
// the first token of its construct and, on success, leaves it on the first token after it. After a
// failure the parse is abandoned, so depth and the partial program need no repair.
struct Parser {
  FormulaLexer lexer;
  FormulaToken token;
  FormulaProgram* program;
  std::unordered_map<std::string, std::uint32_t> item_index;  // lower-case name -> index
  unsigned depth = 0;
  std::size_t error_offset = 0;
};

// Reports the error at the current token, so it must be called before advancing past the offending
// one.
QSTATUS Fail(Parser* p, QSTATUS status) {
  p->error_offset = p->token.offset;
  return status;
}

QSTATUS Advance(Parser* p) {
  const QSTATUS status = FormulaNextToken(&p->lexer, &p->token);
  if (status != NOERROR) p->error_offset = p->token.offset;
  return status;
}

// Names are ASCII; no locale may change how they fold.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Numbers items in order of first appearance. "Subject" followed by "SUBJECT" gives index 0 both
// times, and items keeps the first spelling. The map and the items vector grow together, which
// keeps the size a valid next index.
std::uint32_t ItemIndex(Parser* p, const std::string& name) {
  const auto next = static_cast<std::uint32_t>(p->program->items.size());
  auto [it, added] = p->item_index.try_emplace(Lower(name), next);
  if (added) p->program->items.push_back(name);
  return it->second;
}

void Emit(Parser* p, FormulaOp op, std::uint32_t a = 0, std::uint32_t b = 0) {
  p->program->code.push_back(FormulaInstruction{op, a, b});
}

bool IsOperandToken(Kind kind) {
  return kind == Kind::Name || kind == Kind::Number || kind == Kind::Text;
}

// Records the current name, number or text token as an operand and moves past it.
QSTATUS TakeOperand(Parser* p, std::uint32_t* index) {
  FormulaOperand operand;
  if (p->token.kind == Kind::Name) {
    operand.is_item = true;
    operand.item = ItemIndex(p, p->token.text);
  } else if (p->token.kind == Kind::Number) {
    operand.literal.kind = FormulaKind::Number;
    operand.literal.numbers.push_back(p->token.number);
  } else {
    operand.literal.kind = FormulaKind::Text;
    operand.literal.texts.push_back(std::move(p->token.text));
  }
  *index = static_cast<std::uint32_t>(p->program->operands.size());
  p->program->operands.push_back(std::move(operand));
  // Advancing comes last because it overwrites the token whose name, number or text was just
  // stored.
  return Advance(p);
}

bool EqualsNoCase(const std::string& a, const char* b) {
  return Lower(a) == Lower(b);
}

QSTATUS ParseFunction(Parser* p) {
  // A reference into the current token: the next Advance replaces its contents, so all name checks
  // are done before that.
  const std::string& name = p->token.text;
  if (EqualsNoCase(name, "True") || EqualsNoCase(name, "False")) {
    Emit(p, EqualsNoCase(name, "True") ? FormulaOp::PushTrue : FormulaOp::PushFalse);
    return Advance(p);
  }
  if (!EqualsNoCase(name, "IsAvailable")) return Fail(p, ERR_FORMULA_UNKNOWN_FUNCTION);
  if (QSTATUS s = Advance(p); s != NOERROR) return s;
  if (p->token.kind != Kind::LeftParen) return Fail(p, ERR_FORMULA_FUNCTION_ARGUMENT);
  if (QSTATUS s = Advance(p); s != NOERROR) return s;
  if (p->token.kind != Kind::Name) return Fail(p, ERR_FORMULA_FUNCTION_ARGUMENT);
  Emit(p, FormulaOp::Available, ItemIndex(p, p->token.text));
  if (QSTATUS s = Advance(p); s != NOERROR) return s;
  // "@IsAvailable(A" that simply ends is reported as an unclosed parenthesis; any other token in
  // place of the ')' is an argument error.
  if (p->token.kind == Kind::End) return Fail(p, ERR_FORMULA_UNBALANCED);
  if (p->token.kind != Kind::RightParen) return Fail(p, ERR_FORMULA_FUNCTION_ARGUMENT);
  return Advance(p);
}

QSTATUS ParseOr(Parser* p);

// Checks the limit before advancing, so the error offset is that of the '(' or '!' that goes too
// deep: the 256th nested one is accepted, the 257th refused.
QSTATUS EnterNesting(Parser* p) {
  if (p->depth >= FORMULA_MAX_DEPTH) return Fail(p, ERR_FORMULA_TOO_DEEP);
  ++p->depth;
  return Advance(p);
}

QSTATUS ParseParenthesis(Parser* p) {
  if (QSTATUS s = EnterNesting(p); s != NOERROR) return s;
  if (QSTATUS s = ParseOr(p); s != NOERROR) return s;
  if (p->token.kind != Kind::RightParen) return Fail(p, ERR_FORMULA_UNBALANCED);
  // Depth counts only what is open now, so "(A) & (B)" never goes beyond 1.
  --p->depth;
  return Advance(p);
}

// A primary; a comparison only where `allow_comparison` (not directly after a '!').
QSTATUS ParsePrimary(Parser* p, bool allow_comparison) {
  // A parenthesis is never the left side of a comparison: "(A) = 1" returns here with '=' as the
  // current token, and FormulaParse then reports ERR_FORMULA_TRAILING at offset 4.
  if (p->token.kind == Kind::LeftParen) return ParseParenthesis(p);
  if (p->token.kind == Kind::Function) return ParseFunction(p);
  if (!IsOperandToken(p->token.kind)) return Fail(p, ERR_FORMULA_EXPECTED_OPERAND);
  std::uint32_t left = 0;
  if (QSTATUS s = TakeOperand(p, &left); s != NOERROR) return s;
  // Copied because TakeOperand and Advance overwrite the token before the operator is needed for
  // Emit.
  const Kind op = p->token.kind;
  if (op != Kind::Equal && op != Kind::NotEqual) {
    Emit(p, FormulaOp::Truth, left);
    return NOERROR;
  }
  // For "!A = 1" the error points at the '=', offset 3. Inside parentheses ParseOr starts over
  // with comparisons allowed, so "!(A = 1)" passes.
  if (!allow_comparison) return Fail(p, ERR_FORMULA_NEGATED_COMPARISON);
  if (QSTATUS s = Advance(p); s != NOERROR) return s;
  if (!IsOperandToken(p->token.kind)) return Fail(p, ERR_FORMULA_EXPECTED_OPERAND);
  std::uint32_t right = 0;
  if (QSTATUS s = TakeOperand(p, &right); s != NOERROR) return s;
  Emit(p, op == Kind::Equal ? FormulaOp::Equal : FormulaOp::NotEqual, left, right);
  return NOERROR;
}

// Each '!' calls itself with comparisons off, and Not is emitted after the code of its operand, so
// "!!A" becomes Truth, Not, Not.
QSTATUS ParseUnary(Parser* p, bool allow_comparison) {
  if (p->token.kind != Kind::Not) return ParsePrimary(p, allow_comparison);
  if (QSTATUS s = EnterNesting(p); s != NOERROR) return s;
  if (QSTATUS s = ParseUnary(p, false); s != NOERROR) return s;
  --p->depth;
  Emit(p, FormulaOp::Not);
  return NOERROR;
}

// Emits And after each further operand, so a chain groups from the left and "A & B & C" becomes
// Truth, Truth, And, Truth, And. The evaluation stack therefore does not grow with the length of a
// chain.
QSTATUS ParseAnd(Parser* p) {
  if (QSTATUS s = ParseUnary(p, true); s != NOERROR) return s;
  while (p->token.kind == Kind::And) {
    if (QSTATUS s = Advance(p); s != NOERROR) return s;
    if (QSTATUS s = ParseUnary(p, true); s != NOERROR) return s;
    Emit(p, FormulaOp::And);
  }
  return NOERROR;
}

// Its operands are whole '&' chains, which gives '&' the tighter binding: "A | B & C" becomes
// Truth, Truth, Truth, And, Or.
QSTATUS ParseOr(Parser* p) {
  if (QSTATUS s = ParseAnd(p); s != NOERROR) return s;
  while (p->token.kind == Kind::Or) {
    if (QSTATUS s = Advance(p); s != NOERROR) return s;
    if (QSTATUS s = ParseAnd(p); s != NOERROR) return s;
    Emit(p, FormulaOp::Or);
  }
  return NOERROR;
}

}  // namespace

// Loads the first token, parses one whole formula and requires the text to end there. The length
// must not exceed FORMULA_MAX_TEXT, or the error offset would be cut when narrowed to u16.
QSTATUS FormulaParse(const char* text, std::size_t length, FormulaProgram* program,
                    u16* error_offset) {
  Parser parser{FormulaLexer{text, length}, FormulaToken{}, program, {}, 0, 0};
  QSTATUS status = Advance(&parser);
  if (status == NOERROR) status = ParseOr(&parser);
  if (status == NOERROR && parser.token.kind != Kind::End) {
    // A leftover ')' has no opening partner, as in "A)" at offset 1; anything else is a second
    // formula after a complete one, as in "A B" at offset 2.
    status = Fail(&parser, parser.token.kind == Kind::RightParen ? ERR_FORMULA_UNBALANCED
                                                                 : ERR_FORMULA_TRAILING);
  }
  *error_offset = status == NOERROR ? 0 : static_cast<u16>(parser.error_offset);
  return status;
}
