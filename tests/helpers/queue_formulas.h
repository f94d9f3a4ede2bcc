// The selection formulas the tasks use on the work queues, with the statuses each selects:
// one table for the formula, search and queue-list tests.
#pragma once

#include <vector>

struct QueueFormula {
  const char* formula;
  std::vector<int> statuses;
};

inline const std::vector<QueueFormula> kQueueFormulas = {
    {"(WQMsgStatus = 14)", {14}},
    {"(WQMsgStatus = 12)", {12}},
    {"(WQMsgStatus = 11)", {11}},
    {"((WQMsgStatus = 1) | (WQMsgStatus = 2))", {1, 2}},
    {"((WQMsgStatus = 6) | (WQMsgStatus = 7))", {6, 7}},
    {"((WQMsgStatus = 3) | (WQMsgStatus = 4) | (WQMsgStatus = 5) | (WQMsgStatus = 9) | "
     "(WQMsgStatus = 10))",
     {3, 4, 5, 9, 10}},
    {"((WQMsgStatus = 8) | (WQMsgStatus = 9) | (WQMsgStatus = 10))", {8, 9, 10}},
    {"((WQMsgStatus = 1) | (WQMsgStatus = 2) | (WQMsgStatus = 4) | (WQMsgStatus = 5) | "
     "(WQMsgStatus = 12))",
     {1, 2, 4, 5, 12}},
    {"((WQMsgStatus = 6) | (WQMsgStatus = 7) | (WQMsgStatus = 9) | (WQMsgStatus = 10))",
     {6, 7, 9, 10}},
};
