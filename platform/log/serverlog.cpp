/*
 * Turns a format and its arguments into one console line, with the error text of a failing status
 * at its end. LogAddText builds on LogLineText, and the error text is looked up in the module last
 * given to LogSetStringModule, or PLATFORM_MODULE before that.
 */
#include <cstring>

#include "platform/console/console.h"
#include "platform/log/log.h"

namespace {

STRMODULE& string_module() {
  static STRMODULE module = PLATFORM_MODULE;
  return module;
}

}  // namespace

void LogSetStringModule(STRMODULE module) { string_module() = module; }
STRMODULE LogStringModule() { return string_module(); }

std::string LogLineText(QSTATUS status, const char* format, const LogArg* args,
                        std::size_t count) {
  std::string text = LogFormat(format, args, count);
  if (ERR(status) != 0) {
    char err[256];
    OSErrorText(status, string_module(), err, sizeof err);
    text += ": ";
    text += err;
  }
  return text;
}

QSTATUS LogAddText(u16 type, QSTATUS status, const char* format, const LogArg* args,
                  std::size_t count) {
  if (format == nullptr) return ERR_BAD_ARGUMENT;
  std::string text = LogLineText(status, format, args, count);
  // Failures and warnings are marked on the console so that they stand out.
  if (type == LOG_TYPE_FAILURE) text = "Error: " + text;
  // The mark goes before the finished text, giving "Warning: text: reason" when the status also
  // failed.
  if (type == LOG_TYPE_WARNING) text = "Warning: " + text;
  return ConsoleWrite(text.c_str());
}
