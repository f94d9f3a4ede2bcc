// The step-table runner that drives a conversion: header, chunks read and encoded while
// data remains, close; the error step also cleans up after a failed step.
#include "mta/ch/ch.h"

namespace {

i32 TableLength(const CHMsgStateStep* steps) {
  i32 n = 0;
  while (steps[n].code != -1) ++n;
  return n;
}

}  // namespace

QSTATUS CHMsgState(void* argument, const CHMsgStateDesc* desc) {
  if (desc == nullptr || desc->steps == nullptr) return 0;
  const CHMsgStateStep* steps = desc->steps;
  const i32 length = TableLength(steps);
  const i32 errorStep = desc->errorStepIndex;
  const bool hasErrorStep =
      errorStep >= 0 && errorStep < length && steps[errorStep].step != nullptr;
  i32 index = 0;
  i32 repeat = 0;
  while (index != length) {
    // A transition outside the table would read past it.
    if (index < 0 || index > length) {
      if (hasErrorStep) steps[errorStep].step(argument, &repeat);
      return ERR_BAD_ARGUMENT;
    }
    if (steps[index].step != nullptr) {
      const QSTATUS status = steps[index].step(argument, &repeat);
      if (status != 0) {
        if (index != errorStep && hasErrorStep) steps[errorStep].step(argument, &repeat);
        return status;
      }
    }
    if (repeat != 0 && index == desc->loopFromIndex)
      index = desc->loopBackIndex;
    else if (desc->transition != nullptr)
      index = desc->transition(argument, desc, index, 0);
    else
      ++index;
    repeat = 0;
  }
  return 0;
}
