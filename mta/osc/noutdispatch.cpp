// noutdispatch: the outbound session controller, started by the controller as "outdispatch".
#include "mta/osc/osc.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, SMTPOSCThread); }
