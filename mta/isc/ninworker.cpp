// ninworker: the inbound session handler task inworker, started by indispatch per slot.
#include "mta/isc/ish.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, SMTPISHThread); }
