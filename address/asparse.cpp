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
