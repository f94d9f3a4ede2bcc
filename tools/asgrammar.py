#!/usr/bin/env python3
"""LALR(1) table generator for the address parser (address/rfc822.grammar).

Builds the canonical LR(1) collection, merges states of equal core into the LALR(1)
automaton and writes its action, goto and rule tables as a C++ source for
address/asparse_tables.h. Any conflict, or a malformed grammar, is reported on stderr
and ends with exit status 1, so the build stops rather than ship a guessed table.

Action cells: 0 error, AS_ACCEPT, > 0 shift to that state, < 0 reduce by rule -value.
Goto cells: 0 none, else the state. Neither can name state 0 (nothing leads back to
the start state) nor reduce rule 0 (it accepts), which the generator checks.

usage: asgrammar.py GRAMMAR OUT.cpp     write the tables
       asgrammar.py --check GRAMMAR     report the automaton and its conflicts only
"""

import os
import re
import sys

TOKEN = re.compile(r"%token\s+([0-9]+)\s+(\S+)\s+([A-Za-z_][A-Za-z0-9_]*)$")
RULE = re.compile(r"([0-9]+):\s*(\S+)\s*->\s*(.*?)\s*(?:\[([A-Za-z_][A-Za-z0-9_]*)\])?$")
END = -1  # lookahead of the start item: nothing follows the accepting terminal


class GrammarError(Exception):
    pass


class Grammar:
    def __init__(self):
        self.terminals = []  # (name, enumerator) in table order
        self.rules = []  # (lhs, [rhs symbols], semantic item or None)
        self.nonterminals = []

    def is_terminal(self, symbol):
        return symbol in self.term_index

    def finish(self):
        self.term_index = {name: i for i, (name, _) in enumerate(self.terminals)}
        for lhs, _, _ in self.rules:
            if lhs in self.term_index:
                raise GrammarError(f"terminal {lhs} on the left of a rule")
            if lhs not in self.nonterminals:
                self.nonterminals.append(lhs)
        self.nt_index = {name: i for i, name in enumerate(self.nonterminals)}
        for number, (lhs, rhs, _) in enumerate(self.rules):
            for symbol in rhs:
                if symbol not in self.term_index and symbol not in self.nt_index:
                    raise GrammarError(f"rule {number}: {symbol} is neither a terminal nor defined")
        if not self.rules or not self.rules[0][1] or not self.is_terminal(self.rules[0][1][-1]):
            raise GrammarError("rule 0 must end with the terminal that ends the input")
        self.accept = self.rules[0][1][-1]
        for number, (lhs, rhs, _) in enumerate(self.rules):
            if lhs == self.rules[0][0] and number != 0:
                raise GrammarError("the start symbol must have rule 0 only")
            if self.rules[0][0] in rhs:
                raise GrammarError(f"rule {number}: the start symbol on a right side")
            if number != 0 and self.accept in rhs:
                raise GrammarError(f"rule {number}: {self.accept} may end rule 0 only")


def read_grammar(path):
    grammar = Grammar()
    with open(path, encoding="ascii") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{lineno}"
            m = TOKEN.match(line)
            if m:
                number, name, enumerator = int(m.group(1)), m.group(2), m.group(3)
                if number != len(grammar.terminals):
                    raise GrammarError(f"{where}: terminal {number} out of order")
                if any(name == t for t, _ in grammar.terminals):
                    raise GrammarError(f"{where}: terminal {name} twice")
                grammar.terminals.append((name, enumerator))
                continue
            m = RULE.match(line)
            if not m:
                raise GrammarError(f"{where}: not a %token line or a rule")
            number = int(m.group(1))
            if number != len(grammar.rules):
                raise GrammarError(f"{where}: rule {number} out of order")
            rhs = m.group(3).split() if m.group(3) else []
            grammar.rules.append((m.group(2), rhs, m.group(4)))
    grammar.finish()
    return grammar


def first_sets(grammar):
    nullable = set()
    first = {nt: set() for nt in grammar.nonterminals}
    changed = True
    while changed:
        changed = False
        for lhs, rhs, _ in grammar.rules:
            before = (lhs in nullable, len(first[lhs]))
            all_nullable = True
            for symbol in rhs:
                if grammar.is_terminal(symbol):
                    first[lhs].add(grammar.term_index[symbol])
                    all_nullable = False
                    break
                first[lhs] |= first[symbol]
                if symbol not in nullable:
                    all_nullable = False
                    break
            if all_nullable:
                nullable.add(lhs)
            if (lhs in nullable, len(first[lhs])) != before:
                changed = True
    return nullable, first


def first_of_sequence(grammar, symbols, lookahead, nullable, first):
    result = set()
    for symbol in symbols:
        if grammar.is_terminal(symbol):
            result.add(grammar.term_index[symbol])
            return result
        result |= first[symbol]
        if symbol not in nullable:
            return result
    result.add(lookahead)
    return result


def closure(grammar, items, nullable, first):
    result = set(items)
    work = list(items)
    while work:
        rule, dot, lookahead = work.pop()
        rhs = grammar.rules[rule][1]
        if dot >= len(rhs) or grammar.is_terminal(rhs[dot]):
            continue
        follows = first_of_sequence(grammar, rhs[dot + 1:], lookahead, nullable, first)
        for number, (lhs, _, _) in enumerate(grammar.rules):
            if lhs != rhs[dot]:
                continue
            for la in follows:
                item = (number, 0, la)
                if item not in result:
                    result.add(item)
                    work.append(item)
    return frozenset(result)


def symbols_after_dot(grammar, state):
    seen = []
    for rule, dot, _ in sorted(state):
        rhs = grammar.rules[rule][1]
        if dot < len(rhs) and rhs[dot] not in seen and rhs[dot] != grammar.accept:
            seen.append(rhs[dot])
    return seen


def canonical_collection(grammar):
    nullable, first = first_sets(grammar)
    start = closure(grammar, {(0, 0, END)}, nullable, first)
    states = [start]
    index = {start: 0}
    transitions = {}
    i = 0
    while i < len(states):
        state = states[i]
        for symbol in symbols_after_dot(grammar, state):
            kernel = {(r, d + 1, la) for r, d, la in state
                      if d < len(grammar.rules[r][1]) and grammar.rules[r][1][d] == symbol}
            target = closure(grammar, kernel, nullable, first)
            if target not in index:
                index[target] = len(states)
                states.append(target)
            transitions[(i, symbol)] = index[target]
        i += 1
    return states, transitions


def lalr_automaton(grammar):
    """Merges canonical LR(1) states of equal core; the start state stays state 0."""
    states, transitions = canonical_collection(grammar)
    core_number = {}
    merged_of = []
    merged = []
    for state in states:
        core = frozenset((r, d) for r, d, _ in state)
        if core not in core_number:
            core_number[core] = len(merged)
            merged.append(set())
        merged_of.append(core_number[core])
        merged[core_number[core]] |= state
    goto = {}
    for (source, symbol), target in transitions.items():
        goto[(merged_of[source], symbol)] = merged_of[target]
    return merged, goto, len(states)


def rule_text(grammar, number):
    lhs, rhs, _ = grammar.rules[number]
    return f"{lhs} -> {' '.join(rhs) if rhs else '(empty)'}"


def build_tables(grammar):
    states, goto, canonical_count = lalr_automaton(grammar)
    terminal_count = len(grammar.terminals)
    actions = [[set() for _ in range(terminal_count)] for _ in states]
    for number, state in enumerate(states):
        for rule, dot, lookahead in state:
            rhs = grammar.rules[rule][1]
            if dot < len(rhs):
                symbol = rhs[dot]
                if not grammar.is_terminal(symbol):
                    continue
                cell = actions[number][grammar.term_index[symbol]]
                if symbol == grammar.accept:
                    cell.add(("accept",))
                else:
                    cell.add(("shift", goto[(number, symbol)]))
            elif lookahead != END:
                actions[number][lookahead].add(("reduce", rule))
    conflicts = []
    for number, row in enumerate(actions):
        for terminal, cell in enumerate(row):
            if len(cell) > 1:
                conflicts.append((number, terminal, sorted(cell)))
    for (source, symbol), target in goto.items():
        if target == 0:
            raise GrammarError("a transition leads back to the start state")
    return states, goto, actions, conflicts, canonical_count


def describe_action(grammar, action):
    if action[0] == "shift":
        return f"shift to state {action[1]}"
    if action[0] == "reduce":
        return f"reduce by rule {action[1]} ({rule_text(grammar, action[1])})"
    return "accept"


def report_conflicts(grammar, states, conflicts, out):
    for number, terminal, cell in conflicts:
        kinds = sorted({a[0] for a in cell})
        kind = "reduce/reduce" if kinds == ["reduce"] else "shift/reduce"
        print(f"asgrammar: {kind} conflict in state {number} on {grammar.terminals[terminal][0]}:",
              file=out)
        for action in cell:
            print(f"    {describe_action(grammar, action)}", file=out)
        for rule, dot in sorted({(r, d) for r, d, _ in states[number]}):
            lhs, rhs, _ = grammar.rules[rule]
            marked = rhs[:dot] + ["."] + rhs[dot:]
            print(f"    item: {lhs} -> {' '.join(marked)}", file=out)


def encode_action(cell):
    if not cell:
        return "0"
    (action,) = cell
    if action[0] == "accept":
        return "AS_ACCEPT"
    if action[0] == "shift":
        return str(action[1])
    if action[1] == 0:
        raise GrammarError("rule 0 would be reduced")
    return str(-action[1])


def write_tables(grammar, states, goto, actions, source_name, out_path):
    lines = [
        f"// Generated by tools/asgrammar.py from {source_name}; edit the grammar, not this file.",
        '#include "address/asparse_tables.h"',
        "",
        f"static_assert(AS_TERMINAL_COUNT == {len(grammar.terminals)});",
    ]
    for number, (_, enumerator) in enumerate(grammar.terminals):
        lines.append(f"static_assert(static_cast<int>(ASTOKEN::{enumerator}) == {number});")
    lines += [
        "",
        f"const std::size_t kASStateCount = {len(states)};",
        f"const std::size_t kASNonterminalCount = {len(grammar.nonterminals)};",
        f"const std::size_t kASRuleCount = {len(grammar.rules)};",
        "",
        "// Rows: states; columns: " + " ".join(t for t, _ in grammar.terminals),
        "const std::int16_t kASAction[] = {",
    ]
    for number, row in enumerate(actions):
        lines.append(f"    /* {number:2} */ " + ", ".join(encode_action(c) for c in row) + ",")
    lines += ["};", "", "// Rows: states; columns: " + " ".join(grammar.nonterminals),
              "const std::int16_t kASGoto[] = {"]
    for number in range(len(states)):
        row = [str(goto.get((number, nt), 0)) for nt in grammar.nonterminals]
        lines.append(f"    /* {number:2} */ " + ", ".join(row) + ",")
    lines += ["};", "", "const ASRULE kASRules[] = {"]
    for number, (lhs, rhs, item) in enumerate(grammar.rules):
        semantic = item if item else "None"
        lines.append(f"    {{{grammar.nt_index[lhs]}, {len(rhs)}, ASSEMANTIC::{semantic}}},"
                     f"  // {number}: {rule_text(grammar, number)}")
    lines += ["};", ""]
    temporary = out_path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write("\n".join(lines))
    os.replace(temporary, out_path)


def main(argv):
    check_only = len(argv) == 3 and argv[1] == "--check"
    if not check_only and len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    grammar_path = argv[2] if check_only else argv[1]
    try:
        grammar = read_grammar(grammar_path)
        states, goto, actions, conflicts, canonical_count = build_tables(grammar)
        if conflicts:
            report_conflicts(grammar, states, conflicts, sys.stderr)
            print(f"asgrammar: {grammar_path}: {len(conflicts)} conflict(s); no tables written",
                  file=sys.stderr)
            return 1
        print(f"asgrammar: {grammar_path}: {len(states)} LALR(1) states "
              f"({canonical_count} LR(1) states), no conflicts")
        if not check_only:
            write_tables(grammar, states, goto, actions, os.path.basename(grammar_path), argv[2])
    except (GrammarError, OSError) as error:
        print(f"asgrammar: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
