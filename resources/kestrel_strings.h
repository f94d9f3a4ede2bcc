// The string table every program of the system registers: messages, status texts,
// help texts and keyword lists by id (13056 upward). Built from strings.tab.
#pragma once

#include "platform/strings/strings.h"

extern const QStringTable kKestrelStrings;
