// Transfer timing with a throughput trace.
#include <ctime>

#include "mta/pp/pp_trace.h"

// Times a transfer in whole seconds of wall-clock time and traces its throughput, with the start
// time kept by the caller.
void timer_start(u32* timer) {
  if (timer != nullptr) *timer = static_cast<u32>(std::time(nullptr));
}

void timer_end(const u32* timer, u32 bytes, const char* label) {
  if (timer == nullptr) return;
  u32 elapsed = static_cast<u32>(std::time(nullptr)) - *timer;
  double seconds = static_cast<double>(elapsed);
  // Avoids dividing by zero: 2048 bytes within the same second show as 0.00 seconds and 2.00
  // Kbytes/s.
  double rate = static_cast<double>(bytes) / (elapsed == 0 ? 1.0 : seconds) / 1024.0;
  pp_trace("%s: %lu bytes in %.2f seconds (%.2f Kbytes/s)", label != nullptr ? label : "",
           static_cast<unsigned long>(bytes), seconds, rate);
}
