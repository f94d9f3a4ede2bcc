// noutworker: the outbound session handler task outworker, started by outdispatch per slot.
#include "mta/osc/osh.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, SMTPOSHThread); }
