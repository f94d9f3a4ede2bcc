// Entry point of the address parser and its process-wide state.
#include <cstring>

#include "address/asparse_internal.h"
#include "platform/common/status.h"

namespace {

ASPARSESTATE g_state{};

}  // namespace

ASPARSESTATE& ASParseState() { return g_state; }

void ASResetParser() { g_state = ASPARSESTATE{}; }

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

QSTATUS ParseRFC822Address(MTAI18NSESSION* session, i32 mode, const char* text, char* out,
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
