// nkestrel: the controller task kestrel, loaded by the server as an add-in task.
#include "mta/addin/addin_entry.h"

int main(int argc, char** argv) { return KESTRELTaskEntry(argc, argv); }
