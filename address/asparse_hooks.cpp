// The parser's hooks into the language library (phrase and comment conversion) and the
// platform charset module (character stepping). MTAi18nSetParserHooks (mta/i18n) installs
// the library's; until then text passes unchanged and every character is one byte, which is
// right for US-ASCII.
#include <cstring>
#include <memory>

#include "address/asparse_internal.h"

namespace {

struct ASHOOKS {
  ASTEXTHOOK encode = nullptr;
  ASTEXTHOOK decode = nullptr;
  ASNEXTCHARHOOK nextChar = nullptr;
};

ASHOOKS g_hooks;

// The hook writes into a scratch copy, so a failing or overlong conversion cannot leave
// half a result in the caller's text.
void ConvertInPlace(ASTEXTHOOK hook, MTAI18NSESSION* session, char* text, std::size_t size) {
  if (hook == nullptr || text == nullptr || size == 0) return;
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[size + 1]);
  if (!scratch) return;
  scratch[0] = '\0';
  scratch[size] = '\0';
  if (hook(session, text, scratch.get(), size) != 0) return;
  const std::size_t length = ::strnlen(scratch.get(), size);
  if (length >= size) return;
  std::memcpy(text, scratch.get(), length + 1);
}

}  // namespace

void ASSetEncodeTextHook(ASTEXTHOOK hook) { g_hooks.encode = hook; }
void ASSetDecodeTextHook(ASTEXTHOOK hook) { g_hooks.decode = hook; }
void ASSetNextCharHook(ASNEXTCHARHOOK hook) { g_hooks.nextChar = hook; }
void ASResetParseHooks() { g_hooks = ASHOOKS{}; }

void ASi18nEncodeText(MTAI18NSESSION* session, char* text, std::size_t size) {
  ConvertInPlace(g_hooks.encode, session, text, size);
}

void ASi18nDecodeText(MTAI18NSESSION* session, char* text, std::size_t size) {
  ConvertInPlace(g_hooks.decode, session, text, size);
}

std::size_t ASCharLength(const char* text, std::size_t available) {
  if (available <= 1 || g_hooks.nextChar == nullptr) return 1;
  // Printable ASCII that begins a character is that character alone in the platform set (as
  // in every ASCII-based set): the hook is asked only where a longer character may begin.
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  if (lead >= 0x20 && lead < 0x80) return 1;
  const std::size_t length = g_hooks.nextChar(text, available);
  return (length == 0 || length > available) ? 1 : length;
}
