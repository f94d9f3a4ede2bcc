// The LR automaton of the address parser over the generated tables. Each stack entry carries
// the chain of semantic items made below it that no rule has grouped yet; reductions
// concatenate the chains of their right side and create the rule's item.
#include "address/asparse_internal.h"
#include "platform/common/status.h"

namespace {

// The state alone drives the parse. The token is kept so that a rule over a single terminal can
// hand its text to the leaf item it creates. A chain is named by its first and last item index,
// both AS_NO_ITEM when it is empty, and runs through the items' sibling links.
struct ASSTACKENTRY {
  u16 state;
  ASTOKENINFO token;  // for entries of shifted terminals
  i16 first;        // the entry's chain of items
  i16 last;
};

// Joins two chains in constant time by linking the old tail to the new head. An empty source
// changes nothing; an empty destination takes over both ends of the source.
void Append(ASPARSESTATE& st, i16& first, i16& last, i16 fromFirst, i16 fromLast) {
  if (fromFirst == AS_NO_ITEM) return;
  if (first == AS_NO_ITEM) first = fromFirst;
  else st.items[last].sibling = fromFirst;
  last = fromLast;
}

// Creates the item of a rule; its children are the chain first..last, which a route drops.
QSTATUS MakeItem(ASPARSESTATE& st, ASSEMANTIC kind, const ASTOKENINFO& token, i16& first,
                i16& last) {
  if (st.itemCount >= AS_PARSE_MAX_ITEMS) return ERR_AS_TOO_MANY_ITEMS;
  const i16 index = static_cast<i16>(st.itemCount++);
  ASITEM& item = st.items[index];
  item = ASITEM{kind, 0, 0, 0, 0, AS_NO_ITEM, AS_NO_ITEM, AS_NO_ITEM};
  const bool leaf = kind == ASSEMANTIC::DomainRef || kind == ASSEMANTIC::DomainLiteral ||
                    kind == ASSEMANTIC::LocalWord || kind == ASSEMANTIC::QuotedString;
  if (leaf) {
    item.start = token.start;
    item.end = static_cast<u16>(token.start + token.length);
    item.text = token.text;
    item.textLength = token.textLength;
  } else if (first != AS_NO_ITEM) {
    // The children's span has to be read here, before first and last are overwritten with the new
    // item's own index.
    item.start = st.items[first].start;
    item.end = st.items[last].end;
    // A route stays in the chain as an item with a span but no child, so its domains cannot be
    // reached from the chain and never get into the result.
    if (kind != ASSEMANTIC::GetRoute) {
      item.child = first;
      for (i16 c = first; c != AS_NO_ITEM; c = st.items[c].sibling) st.items[c].parent = index;
    }
  }
  first = index;
  last = index;
  return AS_PARSE_OK;
}

}  // namespace

QSTATUS ASRunAutomaton(ASPARSESTATE& st, std::size_t depth, i16* chain) {
  ASSTACKENTRY stack[AS_PARSE_STACK_DEPTH];
  if (chain == nullptr) return ERR_BAD_ARGUMENT;
  if (depth > AS_PARSE_STACK_DEPTH) depth = AS_PARSE_STACK_DEPTH;
  if (depth == 0) return AS_PARSE_STACK_OVERFLOW;
  *chain = AS_NO_ITEM;
  std::size_t used = 1;
  stack[0] = ASSTACKENTRY{0, {}, AS_NO_ITEM, AS_NO_ITEM};
  ASTOKENINFO token = ASNextToken(st);
  for (;;) {
    const std::size_t state = stack[used - 1].state;
    const std::int16_t action = kASAction[state * AS_TERMINAL_COUNT +
                                          static_cast<std::size_t>(token.term)];
    if (action == 0) return AS_PARSE_SYNTAX_ERROR;
    if (action == AS_ACCEPT) {
      *chain = stack[used - 1].first;
      return AS_PARSE_OK;
    }
    if (action > 0) {
      if (static_cast<std::size_t>(action) >= kASStateCount) return AS_PARSE_SYNTAX_ERROR;
      if (used >= depth) return AS_PARSE_STACK_OVERFLOW;
      stack[used++] = ASSTACKENTRY{static_cast<u16>(action), token, AS_NO_ITEM, AS_NO_ITEM};
      token = ASNextToken(st);
      continue;
    }
    const std::size_t rule = static_cast<std::size_t>(-action);
    // The start entry must survive every reduction, because the goto lookup below needs an
    // uncovered state: with used at 3, a rule may pop at most 2 entries.
    if (rule >= kASRuleCount || kASRules[rule].length >= used) return AS_PARSE_SYNTAX_ERROR;
    const ASRULE& r = kASRules[rule];
    i16 first = AS_NO_ITEM;
    i16 last = AS_NO_ITEM;
    for (std::size_t i = used - r.length; i < used; ++i)
      Append(st, first, last, stack[i].first, stack[i].last);
    // Read before the entries are popped. An entry pushed by a reduction holds an empty token, so
    // only a shifted terminal passes on real text.
    const ASTOKENINFO shifted = r.length == 1 ? stack[used - 1].token : ASTOKENINFO{};
    used -= r.length;
    if (r.item != ASSEMANTIC::None) {
      const QSTATUS status = MakeItem(st, r.item, shifted, first, last);
      if (status != AS_PARSE_OK) return status;
    }
    // A reduction does not consume the lookahead: after this push the loop looks up the same token
    // again in the new state.
    const std::int16_t target =
        kASGoto[stack[used - 1].state * kASNonterminalCount + r.lhs];
    if (target <= 0 || static_cast<std::size_t>(target) >= kASStateCount)
      return AS_PARSE_SYNTAX_ERROR;
    if (used >= depth) return AS_PARSE_STACK_OVERFLOW;
    stack[used++] = ASSTACKENTRY{static_cast<u16>(target), {}, first, last};
  }
}
