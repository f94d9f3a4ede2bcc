// The work-queue library: queue databases, the store layer, message operations and the
// inbound queue access.
#pragma once

#include "mta/wq/wqdb.h"
#include "mta/wq/wqinb.h"
#include "mta/wq/wqmsg.h"
#include "mta/wq/wqrecords.h"
#include "mta/wq/wqs.h"
#include "mta/wq/wqtypes.h"
