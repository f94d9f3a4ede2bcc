// The texts of the platform's own status codes, looked up as module 0.
#pragma once

#include "platform/strings/strings.h"

// Codes below this are the platform's; from here on a status is a string-table id.
inline constexpr QSTATUS FIRST_STRING_ID = 13056;

const QStringTable& PlatformErrorTexts();
