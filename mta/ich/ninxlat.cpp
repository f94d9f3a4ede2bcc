// ninxlat: the inbound converter task inxlat, started by the controller.
#include "mta/ich/ich.h"
#include "mta/runtime/mtachild.h"

int main(int argc, char** argv) { return MTARunProcess(argc, argv, ICMain); }
