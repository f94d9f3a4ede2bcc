// Selection formulas: a small formula language that picks notes of a database by their
// summary items. A formula is compiled once into a program kept in this process and then
// evaluated against one note at a time through an item lookup callback.
//
// Language
//   formula    := or
//   or         := and { '|' and }
//   and        := unary { '&' unary }
//   unary      := '!' negated | primary
//   negated    := '!' negated | '(' or ')' | function | operand
//   primary    := '(' or ')' | function | operand [ ('=' | '!=') operand ]
//   function   := '@IsAvailable' '(' name ')' | '@True' | '@False'
//   operand    := name | number | text
//   name       := [A-Za-z$_] [A-Za-z0-9$_]*
//   number     := ['-'] digit+ [ '.' digit+ ]        ('-' directly before the digits)
//   text       := '"' { any byte but '"' and '\' | '\"' | '\\' } '"'
// Blanks, tabs, CR and LF may stand between tokens. @function names compare without case.
// So '!' binds tightest, then '&', then '|'. A '!' before a comparison is refused
// (ERR_FORMULA_NEGATED_COMPARISON) instead of guessing whether "!A = 1" means !(A = 1):
// write the parentheses.
//
// Semantics
//   a = b      Number against number compares numerically (exact double equality); text
//              against text compares byte for byte, with case. A list matches when any of its
//              entries matches (any pair, when both sides are lists). An absent item, an empty
//              list or a number against a text is no match: false, never an error.
//   a != b     Exactly !(a = b): true for an absent item, a number against a text, or a list
//              none of whose entries matches.
//   operand    A bare operand is true when it holds a number with a nonzero entry; a text, an
//              absent item or an empty list is false.
//   @IsAvailable(name)  true when the item is present (whatever its value).
//   @True / @False      constants.
// Evaluation cannot fail on the note's data: every item is asked for at most once per
// evaluation and a missing or odd value only makes comparisons false.
//
// All calls may be made from any thread; the lookup runs on the evaluating thread.
#pragma once

#include <string>
#include <vector>

#include "platform/common/qtypes.h"
#include "platform/common/status.h"

// Handle of a compiled formula in this process; 0 is never a valid handle.
using FormulaId = u32;
inline constexpr FormulaId FORMULA_NONE = 0;

// Every error offset fits a u16: the longest text is 65535 bytes.
inline constexpr std::size_t FORMULA_MAX_TEXT = 0xFFFF;
// Open parentheses and '!' nested in one another.
inline constexpr unsigned FORMULA_MAX_DEPTH = 256;
// Compiled formulas alive at the same time.
inline constexpr unsigned FORMULA_MAX_FORMULAS = 4095;

enum class FormulaKind : u8 { Absent, Number, NumberList, Text, TextList };

// The value of one item of a note as the lookup hands it over. Number kinds use `numbers`,
// text kinds use `texts`; a single value is a list of one entry.
struct FormulaValue {
  FormulaKind kind = FormulaKind::Absent;
  std::vector<double> numbers;
  std::vector<std::string> texts;
};

// Fills *out (handed over empty) with the item of that name and returns true; returns false
// when the note has no such item. Item names compare without case. Returning true with kind
// Absent counts as absent.
using FormulaLookup = bool (*)(void* ctx, const char* item_name, FormulaValue* out);

// Compiles a NUL-terminated formula. On success *handle is the new formula and *error_offset
// 0. On a compile error *handle is 0 and *error_offset (which may be null) is the byte offset
// of the first token that cannot continue a valid formula (the length of the text when it
// ends too soon; FORMULA_MAX_TEXT for ERR_FORMULA_TOO_LONG). Other failures give offset 0:
// ERR_BAD_ARGUMENT for a null text or handle pointer, ERR_FORMULA_TABLE_FULL, and
// ERR_FORMULA_NO_MEMORY.
QSTATUS FormulaCompile(const char* text, FormulaId* handle, u16* error_offset);
// Forgets a compiled formula; ERR_BAD_HANDLE for 0, an unknown or an already freed handle.
QSTATUS FormulaFree(FormulaId handle);
// Evaluates a formula for one note; *result is TRUE or FALSE. ERR_BAD_ARGUMENT for a null
// lookup or result, ERR_FORMULA_LOOKUP_FAILED when the lookup threw.
QSTATUS FormulaEvaluate(FormulaId handle, FormulaLookup lookup, void* ctx, QBOOL* result);
// The item names a formula reads (comparisons and @IsAvailable), each once without regard to
// case, spelled as first written, in order of first appearance.
QSTATUS FormulaItemNames(FormulaId handle, std::vector<std::string>* names);
// Frees every compiled formula. Handles given out before stay invalid.
void FormulaResetAll();
