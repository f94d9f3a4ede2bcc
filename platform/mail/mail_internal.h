// What the files of platform/mail share. Not for other modules.
#pragma once

#include <string_view>

#include "platform/mail/mail.h"

namespace qmail {

enum class ValueKind { Text, Time, TextList };

// The kind of a header code's value; false for a code not in the table.
bool HeaderKind(u16 code, ValueKind* kind);
// Replaces every item of the name by one summary item; on failure the message is as before.
QSTATUS ReplaceItem(QDBNote msg, const char* name, u16 type, const void* data, u32 length);
// Logs a failure once on the console and returns the status.
QSTATUS MailFail(QSTATUS status, const char* where, std::string_view detail);

}  // namespace qmail
