// The address-list scanner: a lexer of RFC 822 tokens and a state machine over them.
#include "mta/ich/ich_scan.h"

#include <cstring>
#include <vector>

namespace {

// Turns address-list text into chains of typed nodes, one per address, and rebuilds or compares
// addresses from those chains. Scan drives the work: it keeps one LEXER and one PARSER for the
// whole text, lets ParseOne pull tokens from Lex until an address ends, links the collected nodes
// and passes chain and source slice to a callback. Lexer position and the group and bracket depths
// carry over between addresses, while the node list starts afresh. ICSplitAddrList and ICCnvRecips
// supply the callbacks, and the parsing and comparing functions build on the list from
// ICSplitAddrList. A syntax error costs one null chain and the walk goes on.
enum Token { T_END, T_ERROR, T_COMMA, T_AT, T_COLON, T_SEMI, T_COMMENT, T_LT, T_GT, T_WORD,
             T_LTLT, T_LITERAL, T_STRAY = 15 };

// Character classes of the 7-bit bytes; 128 and above are word characters.
enum Class { C_BLANK, C_DEL, C_NUL, C_COMMA, C_AT, C_COLON, C_SEMI, C_LT, C_GT, C_BACKSLASH,
             C_WORD, C_LPAREN, C_RPAREN, C_QUOTE, C_LBRACKET, C_RBRACKET };

// Dots, hyphens and other unlisted characters fall to C_WORD, so john.doe and example.com each
// reach the parser as a single word.
Class ClassOf(int c) {
  switch (c) {
    case ' ': case '\t': case '\n': return C_BLANK;
    case 127: return C_DEL;
    case 0: return C_NUL;
    case ',': return C_COMMA;
    case '@': return C_AT;
    case ':': return C_COLON;
    case ';': return C_SEMI;
    case '<': return C_LT;
    case '>': return C_GT;
    case '\\': return C_BACKSLASH;
    case '(': return C_LPAREN;
    case ')': return C_RPAREN;
    case '"': return C_QUOTE;
    case '[': return C_LBRACKET;
    case ']': return C_RBRACKET;
    default: return C_WORD;
  }
}

struct LEXER {
  const char* src;
  std::size_t len;
  std::size_t pos = 0;
  // One character of pushback: -1 for none, 0 for an end of text that was already seen.
  int pushed = -1;
  char token[ADR_TOKEN_SIZE];
  std::size_t tlen = 0;
  bool overflow = false;

  // The end of the text reads as NUL again and again.
  int Get() {
    if (pushed >= 0) {
      int c = pushed;
      // A pushed-back 0 is kept, so the end repeats on later calls; Scan also reads pushed == 0 as
      // the end having been reached.
      if (c != 0) pushed = -1;
      return c;
    }
    if (pos >= len || src[pos] == 0) return 0;
    return static_cast<unsigned char>(src[pos++]);
  }
  void Unget(int c) { pushed = c; }
  // A pushed-back character has advanced pos but is still unread, so it is taken off; a 0 never
  // advanced pos.
  std::size_t Consumed() const { return pos - (pushed > 0 ? 1 : 0); }
  void Put(int c) {
    // 511 bytes fit beside the terminator. One more sets overflow, which Finish turns into
    // T_ERROR, so an overlong token fails its address instead of being cut.
    if (tlen + 1 >= ADR_TOKEN_SIZE) { overflow = true; return; }
    token[tlen++] = static_cast<char>(c);
  }
};

Token Finish(LEXER* lx, Token t) {
  lx->token[lx->tlen < ADR_TOKEN_SIZE ? lx->tlen : ADR_TOKEN_SIZE - 1] = 0;
  return lx->overflow ? T_ERROR : t;
}

// A run up to the closing character; a backslash takes the next character literally, but
// never past the end of the text.
Token Delimited(LEXER* lx, int close, bool keep_delimiters, bool nest, Token result) {
  int depth = 0;
  for (;;) {
    int c = lx->Get();
    if (c == 0) return T_ERROR;
    // DEL is an error in comments and domain literals but passes inside a quoted string.
    if (c == 127 && close != '"') return T_ERROR;
    // The backslash is dropped and the next character stored without the tests below, so an
    // escaped parenthesis or quote neither changes the depth nor closes the run.
    if (c == '\\') {
      c = lx->Get();
      if (c == 0) return T_ERROR;
      lx->Put(c);
      continue;
    }
    // With nesting, "(a (b) c)" goes to depth 1 at the inner parenthesis, back to 0 at the first
    // ')' and ends at the second, giving "a (b) c". Without it depth stays 0 and the first closing
    // character ends the run.
    if (nest && c == '(') ++depth;
    if (c == close) {
      if (depth == 0) {
        if (keep_delimiters) lx->Put(c);
        return Finish(lx, result);
      }
      --depth;
    }
    lx->Put(c);
  }
}

Token Lex(LEXER* lx) {
  lx->tlen = 0;
  lx->overflow = false;
  int c = lx->Get();
  while (c != 0 && ClassOf(c) == C_BLANK) c = lx->Get();
  switch (ClassOf(c)) {
    case C_NUL: return Finish(lx, T_END);
    case C_DEL: case C_BACKSLASH: return T_ERROR;
    case C_COMMA: return Finish(lx, T_COMMA);
    case C_AT: return Finish(lx, T_AT);
    case C_COLON: return Finish(lx, T_COLON);
    case C_SEMI: return Finish(lx, T_SEMI);
    case C_GT: return Finish(lx, T_GT);
    case C_RBRACKET: return T_STRAY;
    case C_LT: {
      int n = lx->Get();
      if (n == '<') return Finish(lx, T_LTLT);
      lx->Unget(n);
      return Finish(lx, T_LT);
    }
    case C_LPAREN: return Delimited(lx, ')', false, true, T_COMMENT);
    // The opening quote is stored here and the closing one by Delimited, so a quoted string
    // arrives as a T_WORD that still has its quotes; a comment loses its outer parentheses.
    case C_QUOTE: lx->Put(c); return Delimited(lx, '"', true, false, T_WORD);
    case C_LBRACKET: lx->Put(c); return Delimited(lx, ']', true, false, T_LITERAL);
    default: break;
  }
  // A word: word characters, ')' and backslashes (kept as they are).
  lx->Put(c);
  for (;;) {
    c = lx->Get();
    const Class k = ClassOf(c);
    if (k == C_WORD || k == C_RPAREN || k == C_BACKSLASH) {
      lx->Put(c);
      continue;
    }
    if (k == C_DEL) return T_ERROR;
    // The character that ends a word begins the next token, as the '@' in "a@x" does, so it must
    // go back.
    lx->Unget(c);
    return Finish(lx, T_WORD);
  }
}

struct PARSER {
  ICPOOL* pool;
  LEXER* lx;
  // Both depths outlive a ParseOne call: a comma inside a group ends the address but not the
  // group.
  int group_depth = 0;
  int angle_depth = 0;
  bool oom = false;
  // Per address.
  std::vector<ADRNODE*> nodes;
  std::size_t phrase_start = 0;  // index of the first word of the current phrase
  ADRNODE* pending = nullptr;    // the empty node of a leading '<'
  // False from a '<' or a leading '@' until the ':' that ends a source route. While it is false, a
  // comma after a domain continues the address and the end of the text there is an error.
  bool outside_route = true;
  bool extra_domain = false;     // a second '@' after a domain

  // A pool failure is recorded in oom, which ParseOne tests before each token, so its callers may
  // ignore the null result. The next and link fields wait for Link, because MakeSourceRoute may
  // still reorder the nodes.
  ADRNODE* Append(u32 type, const char* text) {
    auto* n = static_cast<ADRNODE*>(ICPoolAlloc(pool, sizeof(ADRNODE)));
    char* copy = text != nullptr ? ICPoolDup(pool, text) : nullptr;
    if (n == nullptr || (text != nullptr && copy == nullptr)) {
      oom = true;
      return nullptr;
    }
    n->type = type;
    n->text = copy;
    nodes.push_back(n);
    return n;
  }
  // Gives the words since phrase_start their role once the token after them reveals it; comments
  // in between keep their type. For "John Smith <", John becomes ADR_ROUTE_START and Smith
  // ADR_PHRASE.
  void Classify(u32 first, u32 rest) {
    for (std::size_t i = phrase_start; i < nodes.size(); ++i) {
      if (nodes[i]->type != ADR_WORD) continue;
      nodes[i]->type = i == phrase_start ? first : rest;
      first = rest == ADR_LOCAL ? ADR_LOCAL : rest;
    }
    phrase_start = nodes.size();
  }
};

// S_START expects a new element, also after '<' or a colon; S_DOMAIN follows an '@'; S_INCLUDE
// follows the first colon of an include; S_CLOSED follows '>' or ';', where just comments, further
// ';' and the end of the address are accepted.
enum State { S_START, S_AFTER_WORD, S_DOMAIN, S_AFTER_DOMAIN, S_INCLUDE, S_CLOSED };

// The source-route rewrite of an address with several '@': the domains after the first move,
// last first, in front, and the local part becomes the route's start.
void MakeSourceRoute(PARSER* p) {
  std::vector<ADRNODE*>& n = p->nodes;
  if (p->extra_domain) {
    std::size_t first_local = n.size();
    for (std::size_t i = 0; i < n.size(); ++i)
      if (n[i]->type == ADR_LOCAL) { first_local = i; break; }
    std::size_t first_domain = n.size();
    for (std::size_t i = first_local; i < n.size(); ++i)
      if (n[i]->type == ADR_DOMAIN || n[i]->type == ADR_DOMAIN_LITERAL) { first_domain = i; break; }
    if (first_domain < n.size()) {
      // For j@a@b@c, kept is j, a and extra is b, c, so the result is c, b, j, a.
      // ICBuildRouteAddress skips domains before the local part and still yields j@a.
      std::vector<ADRNODE*> extra;
      std::vector<ADRNODE*> kept;
      for (std::size_t i = 0; i < n.size(); ++i) {
        const bool domain = n[i]->type == ADR_DOMAIN || n[i]->type == ADR_DOMAIN_LITERAL;
        (domain && i > first_domain ? extra : kept).push_back(n[i]);
      }
      std::vector<ADRNODE*> out(kept.begin(), kept.begin() + static_cast<long>(first_local));
      out.insert(out.end(), extra.rbegin(), extra.rend());
      out.insert(out.end(), kept.begin() + static_cast<long>(first_local), kept.end());
      n = out;
    }
  }
  // Wraps a chain that begins with its local part, such as plain j@a, in route start and end
  // nodes. Chains that begin with a phrase, bracket, group, comment or moved domain stay as they
  // are.
  if (!n.empty() && n[0]->type == ADR_LOCAL) {
    auto* start = static_cast<ADRNODE*>(ICPoolAlloc(p->pool, sizeof(ADRNODE)));
    auto* end = static_cast<ADRNODE*>(ICPoolAlloc(p->pool, sizeof(ADRNODE)));
    char* copy = ICPoolDup(p->pool, n[0]->text != nullptr ? n[0]->text : "");
    if (start == nullptr || end == nullptr || copy == nullptr) {
      p->oom = true;
      return;
    }
    start->type = ADR_ROUTE_START;
    start->text = copy;
    end->type = ADR_ROUTE_END;
    n.insert(n.begin(), start);
    n.push_back(end);
  }
}

// 0 an address ended, 1 nothing more, -1 a syntax error.
int ParseOne(PARSER* p) {
  p->nodes.clear();
  p->phrase_start = 0;
  p->pending = nullptr;
  p->outside_route = true;
  p->extra_domain = false;
  State state = S_START;
  for (;;) {
    if (p->oom) return -1;
    const Token t = Lex(p->lx);
    if (t == T_ERROR || t == T_STRAY) return -1;
    // Points into the lexer's buffer, which the next Lex overwrites; Append copies it in time.
    const char* text = p->lx->token;
    auto group_end = [&]() {
      if (--p->group_depth < 0) return false;
      p->Append(ADR_GROUP_END, nullptr);
      state = S_CLOSED;
      return true;
    };
    auto angle_end = [&]() {
      if (--p->angle_depth < 0) return false;
      p->Append(ADR_ROUTE_END, nullptr);
      state = S_CLOSED;
      return true;
    };
    auto bracket_open = [&]() {
      ++p->angle_depth;
      p->outside_route = false;
      p->Classify(ADR_ROUTE_START, ADR_PHRASE);
      state = S_START;
    };
    switch (state) {
      case S_START:
        switch (t) {
          case T_END:
            // Catches what an earlier call let through: "Team: a@x" first yields a@x, then fails
            // here because the group is still open.
            if (p->group_depth != 0 || p->angle_depth != 0) return -1;
            return 1;
          case T_COMMA:  // an empty list element
            break;
          case T_AT:
            p->outside_route = false;
            state = S_DOMAIN;
           
            break;
          case T_COLON: state = S_INCLUDE; break;
          case T_SEMI: if (!group_end()) return -1; break;
          case T_COMMENT: p->Append(ADR_COMMENT, text); break;
          case T_LT:
            p->phrase_start = p->nodes.size();
            // A bare '<' has no phrase before it, so an empty word stands in as the route start;
            // the first word inside the brackets later supplies its text. "<>" therefore parses,
            // with no local part.
            p->pending = p->Append(ADR_WORD, nullptr);
           
            bracket_open();
            break;
          case T_GT: if (!angle_end()) return -1; break;
          case T_WORD:
            if (p->pending != nullptr && p->pending->text == nullptr)
              p->pending->text = ICPoolDup(p->pool, text);
            p->phrase_start = p->nodes.size();
            p->Append(ADR_WORD, text);
            state = S_AFTER_WORD;
           
            break;
          case T_LTLT: p->Append(ADR_INCLUDE, "Include"); break;
          default: return -1;
        }
        break;
      case S_AFTER_WORD:
        switch (t) {
          case T_END: case T_COMMA: p->Classify(ADR_LOCAL, ADR_LOCAL); return 0;
          case T_AT: p->Classify(ADR_LOCAL, ADR_LOCAL); state = S_DOMAIN; break;
          case T_COLON:
            ++p->group_depth;
            p->Classify(ADR_GROUP_FIRST, ADR_GROUP_WORD);
            state = S_START;
            break;
          case T_SEMI: p->Classify(ADR_LOCAL, ADR_LOCAL); if (!group_end()) return -1; break;
          case T_COMMENT: p->Append(ADR_COMMENT, text); break;
          case T_LT: bracket_open(); break;
          case T_GT: p->Classify(ADR_LOCAL, ADR_LOCAL); if (!angle_end()) return -1; break;
          case T_WORD: p->Append(ADR_WORD, text); break;
          default: return -1;
        }
        break;
      case S_DOMAIN:
        switch (t) {
          case T_COMMENT: p->Append(ADR_COMMENT, text); break;
          case T_WORD: p->Append(ADR_DOMAIN, text); state = S_AFTER_DOMAIN; break;
          case T_LITERAL: p->Append(ADR_DOMAIN_LITERAL, text); state = S_AFTER_DOMAIN; break;
          default: return -1;
        }
        break;
      case S_AFTER_DOMAIN:
        switch (t) {
          case T_END: if (!p->outside_route) return -1; MakeSourceRoute(p); return p->oom ? -1 : 0;
          case T_COMMA:
            if (p->outside_route) { MakeSourceRoute(p); return p->oom ? -1 : 0; }
            state = S_START;  // the route list goes on
            break;
          // Marked just outside a route or bracket, so "j@a@b" is reordered by MakeSourceRoute but
          // "<j@a@b>" is not.
          case T_AT: p->extra_domain = p->outside_route; state = S_DOMAIN; break;
          case T_COLON:
            if (p->outside_route) return -1;
            p->outside_route = true;
            state = S_START;
            break;
          case T_SEMI: if (!group_end()) return -1; break;
          case T_COMMENT: p->Append(ADR_COMMENT, text); break;
          case T_GT: if (!angle_end()) return -1; break;
          default: return -1;
        }
        break;
      case S_INCLUDE: {
        if (t != T_WORD) return -1;
        // Must come before the Lex below, which reuses the token buffer.
        p->Append(ADR_INCLUDE, text);
        if (Lex(p->lx) != T_COLON) return -1;
        state = S_START;
        break;
      }
      case S_CLOSED:
        switch (t) {
          case T_END: case T_COMMA: MakeSourceRoute(p); return p->oom ? -1 : 0;
          case T_SEMI: if (!group_end()) return -1; break;
          case T_COMMENT: p->Append(ADR_COMMENT, text); break;
          default: return -1;
        }
        break;
    }
  }
}

// Runs after any reordering, so the chain follows the final order of the vector. The nodes belong
// to the pool and outlive the vector's next clear.
ADRNODE* Link(const std::vector<ADRNODE*>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i]->next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
    nodes[i]->link = i + 1 < nodes.size() ? 2 : 0;
  }
  return nodes.empty() ? nullptr : nodes[0];
}

// Walks the text address by address; fn gets each (chain null for a failed one).
template <typename F>
bool Scan(ICPOOL* pool, const char* text, F fn) {
  if (text == nullptr) return true;
  LEXER lx{text, std::strlen(text)};
  PARSER p{pool, &lx};
  for (;;) {
    std::size_t begin = lx.Consumed();
    const int r = ParseOne(&p);
    if (p.oom) return false;
    if (r == 1) return true;
    std::size_t end = lx.Consumed();
    if (r < 0) {
      // An error can leave a depth at -1 or still open, which would make the following addresses
      // fail too.
      p.group_depth = 0;
      p.angle_depth = 0;
      // Resume after the point of the error; at the end of the text there is nothing more.
      if (lx.pushed == 0 || lx.pos >= lx.len) end = lx.len;
    }
    std::size_t from = begin;
    // The commas of empty elements before the address are not part of it.
    while (from < end && (text[from] == ',' || ClassOf(static_cast<unsigned char>(text[from])) == C_BLANK)) {
      // Only commas move the start; blanks after them stay in the text. In "a@x, b@y" the second
      // address is " b@y" with its blank.
      if (text[from] == ',') begin = from + 1;
      ++from;
    }
    std::size_t n = end > begin ? end - begin : 0;
    // The comma that ended the address was consumed with it: "a@x," has n 4 and becomes 3.
    if (n > 0 && text[begin + n - 1] == ',') --n;
    if (!fn(r == 0 ? Link(p.nodes) : nullptr, text + begin, n)) return false;
    // Otherwise parsing resumes just behind the offending token, so "a@@b, c@d" gives a failed
    // "a@@", then b, then c@d.
    if (r < 0 && end >= lx.len) return true;
  }
}

}  // namespace

ADRLIST* ICSplitAddrList(ICPOOL* pool, const char* text, bool* out_of_memory) {
  ADRLIST* head = nullptr;
  ADRLIST* tail = nullptr;
  // The callback returns false just for a pool failure, so !ok below means out of memory; a null
  // text gives an empty list with ok true.
  bool ok = Scan(pool, text, [&](ADRNODE* chain, const char* at, std::size_t n) {
    auto* e = static_cast<ADRLIST*>(ICPoolAlloc(pool, sizeof(ADRLIST)));
    char* copy = ICPoolDupN(pool, at, n);
    if (e == nullptr || copy == nullptr) return false;
    e->text = copy;
    e->chain = chain;
    if (tail != nullptr) tail->next = e; else head = e;
    tail = e;
    return true;
  });
  if (out_of_memory != nullptr) *out_of_memory = !ok;
  return ok ? head : nullptr;
}

ADRLIST* full_parse(ICPOOL* pool, const char* text) {
  ADRLIST* list = ICSplitAddrList(pool, text);
  if (list == nullptr || list->next != nullptr || list->chain == nullptr) return nullptr;
  return list;
}

ADRLIST* ICParseAddrList(ICPOOL* pool, const char* text) {
  ADRLIST* list = ICSplitAddrList(pool, text);
  // A list of several entries is returned even when some or all of them failed, so callers must
  // check each chain.
  if (list == nullptr || (list->next == nullptr && list->chain == nullptr)) return nullptr;
  return list;
}

bool ICHasNameSpecials(const char* text) {
  return text != nullptr && std::strpbrk(text, "/+=") != nullptr;
}

std::size_t ICBuildRouteAddress(ADRNODE* chain, bool quote, char* out, std::size_t outsize) {
  if (outsize == 0) return 0;
  std::size_t o = 0;
  auto put = [&](const char* s) {
    for (; *s != 0 && o + 1 < outsize; ++s) out[o++] = *s;
  };
  bool quoted = false;
  if (quote) {
    // Looks ahead over the whole chain, because the opening quote goes out before the first local
    // node while the special character may sit in a later one.
    for (ADRNODE* n = chain; n != nullptr; n = n->next)
      if (n->type == ADR_LOCAL && ICHasNameSpecials(n->text)) quoted = true;
  }
  bool local_seen = false;
  for (ADRNODE* n = chain; n != nullptr; n = n->next) {
    if (n->type == ADR_LOCAL && n->text != nullptr) {
      if (!local_seen && quoted) put("\"");
      local_seen = true;
      put(n->text);
    } else if (local_seen && (n->type == ADR_DOMAIN || n->type == ADR_DOMAIN_LITERAL)) {
      if (quoted) put("\"");
      quoted = false;
      for (char* c = n->text; c != nullptr && *c != 0; ++c)
        if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
      put("@");
      put(n->text != nullptr ? n->text : "");
      // The first domain after the local part completes the address; later ones are ignored.
      break;
    }
  }
  if (quoted && local_seen) put("\"");
  out[o] = 0;
  return o;
}

std::size_t ICStripAddress(const ADRLIST* entry, char* out, std::size_t outsize, bool quote) {
  if (entry == nullptr || entry->chain == nullptr) {
    if (outsize > 0) out[0] = 0;
    return 0;
  }
  return ICBuildRouteAddress(entry->chain, quote, out, outsize);
}

bool ICSameAddress(ICPOOL* pool, const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  // The same pointer counts as equal without parsing, even for text that would not parse.
  if (a == b) return true;
  ADRLIST* la = full_parse(pool, a);
  ADRLIST* lb = full_parse(pool, b);
  if (la == nullptr || lb == nullptr) return false;
  // The route form takes its characters from the source text; the extra 10 bytes cover the two
  // added quotes and the terminator.
  const std::size_t sa = std::strlen(la->text) + 10;
  const std::size_t sb = std::strlen(lb->text) + 10;
  auto* ra = static_cast<char*>(ICPoolAlloc(pool, static_cast<u32>(sa)));
  auto* rb = static_cast<char*>(ICPoolAlloc(pool, static_cast<u32>(sb)));
  if (ra == nullptr || rb == nullptr) return false;
  ICStripAddress(la, ra, sa, true);
  ICStripAddress(lb, rb, sb, true);
  return std::strcmp(ra, rb) == 0;
}

u16 ICCnvRecips(ICPOOL* pool, const char* text, ICADDRFN fn, void* user) {
  u16 result = 0;
  const bool ok = Scan(pool, text, [&](ADRNODE* chain, const char* at, std::size_t n) {
    if (chain == nullptr) return true;
    char* copy = ICPoolDupN(pool, at, n);
    if (copy == nullptr) return false;
    result = fn(chain, copy, user);
    return result == 0;
  });
  // Scan also returns false when fn stopped the walk, so only a zero result here means the pool
  // ran out.
  if (!ok && result == 0) return 13125;
  return result;
}
