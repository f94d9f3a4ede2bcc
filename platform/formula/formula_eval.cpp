// Runs a compiled formula against one note. All items are fetched first, once each: the
// lookup is the costly part, and a formula like (S = 3) | (S = 4) | ... reads S many times.
#include <algorithm>

#include "platform/formula/formula_program.h"

namespace {

// A single value and a list count alike here, because a single value is stored as a list of one
// entry.
bool IsNumber(FormulaKind kind) {
  return kind == FormulaKind::Number || kind == FormulaKind::NumberList;
}

bool IsText(FormulaKind kind) {
  return kind == FormulaKind::Text || kind == FormulaKind::TextList;
}

// Looks for each left entry in the right list and stops at the first hit: {1, 2} against {2, 3}
// matches through the 2, and an empty list on either side gives false.
template <typename T>
bool AnyPairEqual(const std::vector<T>& left, const std::vector<T>& right) {
  return std::any_of(left.begin(), left.end(), [&](const T& entry) {
    return std::find(right.begin(), right.end(), entry) != right.end();
  });
}

// Absent values and a number against a text never match.
bool Matches(const FormulaValue& left, const FormulaValue& right) {
  if (IsNumber(left.kind) && IsNumber(right.kind)) return AnyPairEqual(left.numbers, right.numbers);
  if (IsText(left.kind) && IsText(right.kind)) return AnyPairEqual(left.texts, right.texts);
  return false;
}

// One nonzero entry is enough: {0, 5} is true, while {0, 0} and an empty list are false.
bool IsTrue(const FormulaValue& value) {
  return IsNumber(value.kind) &&
         std::any_of(value.numbers.begin(), value.numbers.end(), [](double n) { return n != 0; });
}

std::vector<FormulaValue> FetchItems(const FormulaProgram& program, FormulaLookup lookup,
                                     void* ctx) {
  std::vector<FormulaValue> values(program.items.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A false return discards whatever the lookup may have written, so a partly filled value still
    // counts as absent.
    if (!lookup(ctx, program.items[i].c_str(), &values[i])) values[i] = FormulaValue{};
  }
  return values;
}

}  // namespace

bool FormulaRun(const FormulaProgram& program, FormulaLookup lookup, void* ctx) {
  const std::vector<FormulaValue> items = FetchItems(program, lookup, ctx);
  auto value_of = [&](std::uint32_t operand) -> const FormulaValue& {
    const FormulaOperand& o = program.operands[operand];
    // Both branches are const lvalues, so this yields a reference into the fetched items or the
    // program and copies no list.
    return o.is_item ? items[o.item] : o.literal;
  };
  std::vector<bool> stack;
  stack.reserve(64);
  auto pop = [&stack] {
    const bool top = stack.back();
    stack.pop_back();
    return top;
  };
  for (const FormulaInstruction& in : program.code) {
    switch (in.op) {
      case FormulaOp::PushTrue: stack.push_back(true); break;
      case FormulaOp::PushFalse: stack.push_back(false); break;
      case FormulaOp::Available: stack.push_back(items[in.a].kind != FormulaKind::Absent); break;
      case FormulaOp::Truth: stack.push_back(IsTrue(value_of(in.a))); break;
      case FormulaOp::Equal: stack.push_back(Matches(value_of(in.a), value_of(in.b))); break;
      // Negates the whole match: for a list {1, 2}, "!= 1" is false because the 1 matches,
      // although the 2 differs.
      case FormulaOp::NotEqual: stack.push_back(!Matches(value_of(in.a), value_of(in.b))); break;
      case FormulaOp::Not: stack.push_back(!pop()); break;
      case FormulaOp::And: {
        // The right side was pushed last and comes off first. Both are popped before they are
        // combined, since pop() && pop() would skip the second pop after a false and leave a stale
        // value on the stack.
        const bool right = pop();
        const bool left = pop();
        stack.push_back(left && right);
        break;
      }
      case FormulaOp::Or: {
        const bool right = pop();
        const bool left = pop();
        stack.push_back(left || right);
        break;
      }
    }
  }
  // Code from a successful FormulaParse leaves exactly one value; an empty program leaves none and
  // gives false.
  return stack.size() == 1 && stack.back();
}
