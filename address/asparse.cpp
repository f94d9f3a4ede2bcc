// Entry point of the address parser and its process-wide state.
#include <cstring>

#include "address/asparse_internal.h"
#include "platform/common/status.h"

namespace {

ASPARSESTATE g_state{};

}  // namespace

ASPARSESTATE& ASParseState() { return g_state; }

// Every address a note routes is parsed: the counts and the texts' first bytes are what the
// parse reads (items and comments are written whole as they are made, the texts as NUL-ended
// strings), so the state is emptied without clearing its buffers.
void ASResetParser() {
  g_state.input[0] = '\0';
  g_state.inputLength = 0;
  g_state.position = 0;
  g_state.words[0] = '\0';
  g_state.wordsLength = 0;
  g_state.commentCount = 0;
  g_state.itemCount = 0;
  g_state.result.localPart[0] = '\0';
  g_state.result.domain[0] = '\0';
  g_state.result.phrase[0] = '\0';
}

const ASPARSERESULT& ASParseResult() { return g_state.result; }

std::size_t ASParseCommentCount() { return g_state.commentCount; }

const ASCOMMENT* ASParseComments() { return g_state.comments; }

void ASSetParseInput(const char* text, char* out, std::size_t outsize) {
  const std::size_t length = text == nullptr ? 0 : ::strnlen(text, AS_PARSE_INPUT_MAX);
  if (length > 0) std::memcpy(g_state.input, text, length);
  g_state.input[length] = '\0';
  g_state.inputLength = length;
  g_state.position = 0;
  if (out != nullptr && outsize > 0) out[0] = '\0';
}

void ParseRFC822ExitHook() {}

bool ASIsPlainAddrSpec(const char* text, std::size_t* length, std::size_t* at) {
  // Dot-separated runs: a local part of letters, digits, '-', '_' and '+', a domain of letters,
  // digits and '-'; no run empty. Anything else goes through the grammar.
  constexpr std::size_t kLongest = 255;
  std::size_t i = 0;
  std::size_t at_sign = 0;
  bool in_domain = false;
  bool run_empty = true;
  for (;; ++i) {
    if (i > kLongest) return false;
    const auto c = static_cast<unsigned char>(text[i]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || (!in_domain && (c == '_' || c == '+'))) {
      run_empty = false;
      continue;
    }
    if (run_empty) return false;
    if (c == '.') {
      run_empty = true;
    } else if (c == '@' && !in_domain) {
      in_domain = true;
      at_sign = i;
      run_empty = true;
    } else if (c == '\0' && in_domain) {
      break;
    } else {
      return false;
    }
  }
  *length = i;
  *at = at_sign;
  return true;
}

QSTATUS ASParseGeneral(MTAI18NSESSION* session, i32 mode, const char* text, char* out,
                      std::size_t outsize) {
  ASResetParser();
  if (out != nullptr && outsize > 0) out[0] = '\0';
  QSTATUS status = AS_PARSE_OK;
  if (text == nullptr || (out != nullptr && outsize == 0)) {
    status = ERR_BAD_ARGUMENT;
  } else {
    ASSetParseInput(text, out, outsize);
    i16 chain = AS_NO_ITEM;
    status = ASRunAutomaton(g_state, AS_PARSE_STACK_DEPTH, &chain);
    if (status == AS_PARSE_OK)
      status = ASRunSemanticActions(g_state, chain, session, mode, out, outsize);
    // A rebuilt text is all or nothing: a caller must never send half an address.
    if (status != AS_PARSE_OK && out != nullptr) out[0] = '\0';
  }
  ParseRFC822ExitHook();
  return status;
}

QSTATUS ParseRFC822Address(MTAI18NSESSION* session, i32 mode, const char* text, char* out,
                          std::size_t outsize) {
  std::size_t length = 0;
  std::size_t at = 0;
  // Most outbound addresses are bare local@domain, which the grammar gives back as they are:
  // they skip it, as every recipient and header address of a note is parsed once or twice.
  if (mode != AS_MODE_OUTBOUND || text == nullptr || (out != nullptr && outsize == 0) ||
      !ASIsPlainAddrSpec(text, &length, &at))
    return ASParseGeneral(session, mode, text, out, outsize);
  ASResetParser();
  ASSetParseInput(text, out, outsize);
  std::memcpy(g_state.result.localPart, text, at);
  g_state.result.localPart[at] = '\0';
  std::memcpy(g_state.result.domain, text + at + 1, length - at);
  QSTATUS status = AS_PARSE_OK;
  if (out != nullptr) {
    if (length < outsize)
      std::memcpy(out, text, length + 1);
    else
      status = ERR_AS_OUT_TOO_SMALL;
  }
  ParseRFC822ExitHook();
  return status;
}
