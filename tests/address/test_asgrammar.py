#!/usr/bin/env python3
"""The address parser's table generator: it must refuse grammars with conflicts (so the
build stops) and find none in the checked-in grammar.

usage: test_asgrammar.py asgrammar.py rfc822.grammar
"""

import os
import subprocess
import sys
import tempfile

TOKENS = "%token 0 <error> Error\n%token 1 <null> Null\n%token 2 'a' A\n%token 3 '+' Plus\n"

# Each case: grammar rules, expected exit status, texts the report must hold.
CASES = [
    ("ambiguous sum",
     "0: start -> e <null>\n1: e -> e '+' e\n2: e -> 'a'\n",
     1, ["shift/reduce conflict", "on '+'", "shift to state", "reduce by rule 1 (e -> e '+' e)"]),
    ("two empty rules",
     "0: start -> x <null>\n1: x -> y\n2: x -> z\n3: y ->\n4: z ->\n",
     1, ["reduce/reduce conflict", "on <null>", "reduce by rule 3", "reduce by rule 4"]),
    ("left-recursive sum",
     "0: start -> e <null>\n1: e -> e '+' 'a'\n2: e -> 'a'\n",
     0, ["no conflicts"]),
    ("undefined symbol",
     "0: start -> e <null>\n1: e -> f\n",
     1, ["rule 1: f is neither a terminal nor defined"]),
    ("rules out of order",
     "0: start -> e <null>\n2: e -> 'a'\n",
     1, ["rule 2 out of order"]),
]


def run(generator, grammar_path, out_path):
    return subprocess.run([sys.executable, generator, grammar_path, out_path],
                          capture_output=True, text=True)


def main(argv):
    generator, real_grammar = argv[1], argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        out_path = os.path.join(work, "tables.cpp")
        for name, rules, status, texts in CASES:
            path = os.path.join(work, "case.grammar")
            with open(path, "w", encoding="ascii") as f:
                f.write(TOKENS + rules)
            if os.path.exists(out_path):
                os.remove(out_path)
            result = run(generator, path, out_path)
            report = result.stdout + result.stderr
            if result.returncode != status:
                failures.append(f"{name}: status {result.returncode}, expected {status}\n{report}")
            for text in texts:
                if text not in report:
                    failures.append(f"{name}: report lacks {text!r}\n{report}")
            if status != 0 and os.path.exists(out_path):
                failures.append(f"{name}: tables written despite the failure")
        result = run(generator, real_grammar, out_path)
        expected = "44 LALR(1) states (68 LR(1) states), no conflicts"
        if result.returncode != 0 or expected not in result.stdout:
            failures.append(f"rfc822.grammar: {result.stdout}{result.stderr}")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failure(s)" if failures else "all generator checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
