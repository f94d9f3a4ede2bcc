// The compiled form of a formula: a postfix program over a stack of truth values. Items are
// numbered so the evaluator fetches each one once; literals are kept as ready values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/formula/formula.h"

enum class FormulaOp : u8 {
  PushTrue,
  PushFalse,
  Available,  // push: item `a` is present
  Truth,      // push: operand `a` holds a nonzero number
  Equal,      // push: operand `a` = operand `b`
  NotEqual,   // push: operand `a` != operand `b`
  Not,        // pop one, push its negation
  And,        // pop two, push both
  Or,         // pop two, push either
};

struct FormulaInstruction {
  FormulaOp op;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

// An item reference (index into FormulaProgram::items) or a literal.
struct FormulaOperand {
  bool is_item = false;
  std::uint32_t item = 0;
  FormulaValue literal;
};

struct FormulaProgram {
  std::vector<std::string> items;
  std::vector<FormulaOperand> operands;
  std::vector<FormulaInstruction> code;
};

// Compiles text of `length` bytes (at most FORMULA_MAX_TEXT). On failure *error_offset is the
// offset of the error and *program may hold a partial program.
QSTATUS FormulaParse(const char* text, std::size_t length, FormulaProgram* program,
                    u16* error_offset);

// Runs a program; cannot fail except when the lookup throws (the exception passes through).
bool FormulaRun(const FormulaProgram& program, FormulaLookup lookup, void* ctx);
