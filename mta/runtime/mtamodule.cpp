/*
 * Registers the string table on first use and keeps its module number, with 0 meaning not
 * registered yet.
 */
#include "mta/runtime/smls.h"
#include "platform/log/log.h"
#include "resources/kestrel_strings.h"

u32 MTAProgramModule() {
  static u32 module = 0;
  if (module == 0) {
    module = OSRegisterStrings(&kKestrelStrings);
    LogSetStringModule(module);
  }
  return module;
}
