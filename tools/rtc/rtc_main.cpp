// rtc IN.txt OUT.rt: see rtc.h.
#include "tools/rtc/rtc.h"

int main(int argc, char** argv) { return RtcMain(argc, argv); }
