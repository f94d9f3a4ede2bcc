// Mail services: mail boxes (mail.box, smtp.box) are ordinary note databases; a mail message
// is a note of one with the header items the platform's mail notes carry.
//
// A message is made in memory by MailCreateMessage (with Form "Memo"), filled with header
// items by code, and stored by the caller (QDBNoteUpdate) or by MailDepositMessage, which adds
// what a posted message carries when the caller gave none. MailCloseMessage only forgets
// the message: it never stores it, so a message whose conversion failed is simply dropped.
//
// Header items replace any items of the same name (the last value given wins) and are
// summary items. Statuses without a log line: ERR_FILE_MISSING from MailOpenMessageFile. Every
// other failure is logged once where it arises.
#pragma once

#include "platform/db/db.h"

// Header item codes and the items they write.
inline constexpr u16 MAIL_ITEM_SENDTO = 0;          // "SendTo", text list
inline constexpr u16 MAIL_ITEM_FROM = 2;            // "From", text
inline constexpr u16 MAIL_ITEM_SUBJECT = 3;         // "Subject", text
inline constexpr u16 MAIL_ITEM_COMPOSEDDATE = 4;    // "ComposedDate", time
inline constexpr u16 MAIL_ITEM_POSTEDDATE = 5;      // "PostedDate", time
inline constexpr u16 MAIL_ITEM_FAILUREREASON = 8;   // "FailureReason", text
inline constexpr u16 MAIL_ITEM_RECIPIENTS = 9;      // "Recipients", text list
inline constexpr u16 MAIL_ITEM_ROUTINGSTATE = 10;   // "RoutingState", text
inline constexpr u16 MAIL_ITEM_FORM = 11;           // "Form", text
inline constexpr u16 MAIL_ITEM_SAVEDFORM = 12;      // "SavedForm", text: a report's old Form
inline constexpr u16 MAIL_ITEM_DELIVERYREPORT = 15; // "DeliveryReport", text
inline constexpr u16 MAIL_ITEM_CATEGORIES = 18;     // "Categories", text
inline constexpr u16 MAIL_ITEM_FROMDOMAIN = 19;     // "FromDomain", text
inline constexpr u16 MAIL_ITEM_RETURNRECEIPT = 23;  // "ReturnReceipt", text

inline constexpr const char* MAIL_DEFAULT_FORM = "Memo";
inline constexpr const char* MAIL_MESSAGEID_ITEM = "$MessageID";
// Buffer of MailGetDomainName: a domain of at most 32 bytes and its NUL.
inline constexpr u16 MAIL_DOMAIN_SIZE = 33;

// The item name of a header code, or nullptr for a code not in the table.
const char* MailHeaderItemName(u16 code);

// Opens a mail box by name (relative to the data directory) or path. mail.box, the router's
// own box, is created when missing; any other box must exist (ERR_FILE_MISSING).
QSTATUS MailOpenMessageFile(const char* name, QDBDatabase* retfile);
QSTATUS MailCloseMessageFile(QDBDatabase file);

// A new message of the mail box in memory, with Form "Memo".
QSTATUS MailCreateMessage(QDBDatabase file, QDBNote* retmsg);
// Writes header item `code`. The value by kind: text, the bytes of the text; time, one
// TIMEDATE (length 8); text list, a list as textlist.h lays it out, without the type word.
// ERR_MAIL_ITEM_CODE for a code not in the table, ERR_MAIL_ITEM_VALUE for a value that does
// not fit its kind.
QSTATUS MailAddHeaderItem(QDBNote msg, u16 code, const void* value, u32 length);
// The same with the value in a shared-memory block of `length` bytes, with its type word
// first (ListAllocate with prefix) or, for a list code, a bare text list. On success the
// message takes the block over and frees it; on failure the caller still owns it.
QSTATUS MailAddHeaderItemByHandle(QDBNote msg, u16 code, MEMID value, u32 length);
// Writes "Recipients" (the addressees the router delivers to) from a text-list block, as
// MailAddHeaderItemByHandle with MAIL_ITEM_RECIPIENTS.
QSTATUS MailAddRecipientsItem(QDBNote msg, MEMID list, u32 length);
// Stores the message as the router would find it: Form "Memo" when it has no Form,
// PostedDate (now) and $MessageID when absent; one committed, synced transaction.
QSTATUS MailDepositMessage(QDBNote msg);
// Forgets the message without storing it (also after a store).
QSTATUS MailCloseMessage(QDBNote msg);

// This server's mail domain: quillon.ini `Domain`, cut to 32 bytes. ERR_MAIL_NO_DOMAIN when
// it is not set.
QSTATUS MailGetDomainName(char* retdomain /* MAIL_DOMAIN_SIZE */);
