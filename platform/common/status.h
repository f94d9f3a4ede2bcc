// Platform status codes. Codes the system's tasks test are kept at the values they test;
// the platform's own further codes start at 0x1000, below the task string-table ids (13056+).
#pragma once

#include "platform/common/qtypes.h"

inline constexpr QSTATUS NOERROR = 0;

// Bit set on a status that has already been reported; the code itself is in the low 14 bits.
inline constexpr QSTATUS STS_REPORTED = 0x8000;
inline constexpr QSTATUS ERR_MASK = 0x3FFF;
inline constexpr QSTATUS ERR(QSTATUS s) { return static_cast<QSTATUS>(s & ERR_MASK); }

// Values the tasks test by number.
inline constexpr QSTATUS ERR_FILE_MISSING = 259;             // file does not exist
inline constexpr QSTATUS ERR_ARENA_FULL = 263;              // allocation refused: arena has no room
inline constexpr QSTATUS ERR_MEMORY_LIMIT = 315;        // allocation refused: request too large
inline constexpr QSTATUS ERR_NULL_QUEUE = 413;          // no queue handle given
inline constexpr QSTATUS ERR_SEGMENTS_FULL = 418;       // block table of the arena is full
inline constexpr QSTATUS ERR_MQ_NOTHING = 1119;         // nothing arrived in time / queue empty
inline constexpr QSTATUS ERR_MQ_EXISTS = 1121;          // a queue of that name exists
inline constexpr QSTATUS ERR_MQ_EMPTY_DATA = 1124;      // null payload handle
inline constexpr QSTATUS ERR_MQ_QUITTING = 1126;        // the server is shutting down
inline constexpr QSTATUS ERR_NO_SUCH_ITEM = 546;      // no (further) item of that name in the note
inline constexpr QSTATUS ERR_INVALID_NOTE = 549;        // no note of that id in the database
inline constexpr QSTATUS ERR_DELETED_NOTE = 551;        // the note was deleted (only its stub is left)
inline constexpr QSTATUS ERR_NO_SPECIAL_NOTE = 578;          // the database has no special note of that kind
inline constexpr QSTATUS ERR_ACL_DUPLICATE = 1059;      // the name is already in the access list
inline constexpr QSTATUS ERR_NO_SUCH_ENTRY = 1028;          // no design note of that name, no view entry of that key

// The platform's own codes.
inline constexpr QSTATUS ERR_BAD_HANDLE = 0x1000;       // unknown, freed or foreign handle
inline constexpr QSTATUS ERR_NOT_ATTACHED = 0x1001;     // this process has no arena
inline constexpr QSTATUS ERR_ARENA_CREATE = 0x1002;     // shared-memory object could not be made
inline constexpr QSTATUS ERR_ARENA_ATTACH = 0x1003;     // no running instance for the data directory
inline constexpr QSTATUS ERR_ARENA_CORRUPT = 0x1004;    // arena header not recognised
inline constexpr QSTATUS ERR_ARENA_FOREIGN = 0x1005;    // the object named for the directory is not this user's alone
inline constexpr QSTATUS ERR_MQ_FULL = 0x1010;          // queue holds its quota
inline constexpr QSTATUS ERR_MQ_NOT_FOUND = 0x1011;     // no queue of that name
inline constexpr QSTATUS ERR_MQ_BAD_NAME = 0x1012;      // empty or over-long queue name
inline constexpr QSTATUS ERR_MQ_TOO_BIG = 0x1013;       // message longer than a queue takes
inline constexpr QSTATUS ERR_MQ_TABLE_FULL = 0x1014;    // no free queue entry
inline constexpr QSTATUS ERR_MQ_BAD_QUOTA = 0x1015;     // quota 0 or too large
inline constexpr QSTATUS ERR_ENV_BAD_NAME = 0x1020;     // empty or over-long variable name
inline constexpr QSTATUS ERR_ENV_FULL = 0x1021;         // no room in the shared overlay
inline constexpr QSTATUS ERR_INI_MISSING = 0x1022;      // quillon.ini not found
inline constexpr QSTATUS ERR_INI_MALFORMED = 0x1023;    // a line of quillon.ini is not Name=Value
inline constexpr QSTATUS ERR_PROC_SPAWN = 0x1030;       // program could not be started
inline constexpr QSTATUS ERR_PROC_NOT_FOUND = 0x1031;   // program not in the program directory
inline constexpr QSTATUS ERR_PROC_BAD_NAME = 0x1032;    // task name with a path or odd bytes
inline constexpr QSTATUS ERR_TIME_CONVERT = 0x1040;     // text or value is not a valid time
inline constexpr QSTATUS ERR_BAD_ARGUMENT = 0x1050;     // a required argument is missing or out of range
inline constexpr QSTATUS ERR_DIR_MISSING = 0x1051;      // data directory missing or not a directory
inline constexpr QSTATUS ERR_DIR_ACCESS = 0x1052;       // data directory not writable

// Note databases (platform/db).
inline constexpr QSTATUS ERR_DB_CORRUPT = 0x1060;       // file is not an SQLite database, or it is damaged
inline constexpr QSTATUS ERR_DB_FORMAT = 0x1061;        // SQLite file that is not a note database, or newer format
inline constexpr QSTATUS ERR_DB_EXISTS = 0x1062;        // create without overwrite: the file exists
inline constexpr QSTATUS ERR_DB_BUSY = 0x1063;          // database locked or open elsewhere (compact, delete)
inline constexpr QSTATUS ERR_DB_ACCESS = 0x1064;        // database file or its directory not readable/writable
inline constexpr QSTATUS ERR_DB_IO = 0x1065;            // read or write of the database file failed
inline constexpr QSTATUS ERR_DB_FULL = 0x1066;          // disk full while writing the database
inline constexpr QSTATUS ERR_DB_FORKED = 0x1067;        // handle opened by the parent used after fork()
inline constexpr QSTATUS ERR_DB_SQL = 0x1068;           // unexpected SQLite failure (logged with its message)
inline constexpr QSTATUS ERR_DB_TOOBIG = 0x1069;        // value or object beyond what the database stores
inline constexpr QSTATUS ERR_NO_MEMORY = 0x106A;        // process memory exhausted
inline constexpr QSTATUS ERR_NOTE_CONFLICT = 0x106B;    // note stored by someone else since it was opened
inline constexpr QSTATUS ERR_ITEM_TYPE = 0x106C;        // item is not of the type the call reads
inline constexpr QSTATUS ERR_ITEM_VALUE = 0x106D;       // item value malformed for its type
inline constexpr QSTATUS ERR_ITEM_NAME = 0x106E;        // item name empty or longer than 255 bytes
inline constexpr QSTATUS ERR_OBJECT_NOT_FOUND = 0x106F; // no database object of that id
inline constexpr QSTATUS ERR_OBJECT_RANGE = 0x1070;     // offset or length outside the object
inline constexpr QSTATUS ERR_LIST_INDEX = 0x1071;       // text list has no entry of that index
inline constexpr QSTATUS ERR_LIST_FULL = 0x1072;        // text list holds 65535 entries or entry too long
inline constexpr QSTATUS ERR_FILE_IO = 0x1073;          // file to attach or extract could not be read/written
inline constexpr QSTATUS ERR_DB_NOT_DURABLE = 0x1074;   // committed, sync failed twice: no more writes

// Formula compiler and evaluator (platform/formula).
inline constexpr QSTATUS ERR_FORMULA_SYNTAX = 0x1100;          // a character no token starts with
inline constexpr QSTATUS ERR_FORMULA_BAD_NUMBER = 0x1101;      // malformed or out-of-range number
inline constexpr QSTATUS ERR_FORMULA_BAD_TEXT = 0x1102;        // unterminated text, unknown escape
inline constexpr QSTATUS ERR_FORMULA_UNKNOWN_FUNCTION = 0x1103;  // @function not supported
inline constexpr QSTATUS ERR_FORMULA_FUNCTION_ARGUMENT = 0x1104;  // @IsAvailable wants one name
inline constexpr QSTATUS ERR_FORMULA_EXPECTED_OPERAND = 0x1105;  // operand missing
inline constexpr QSTATUS ERR_FORMULA_UNBALANCED = 0x1106;      // ')' missing or without its '('
inline constexpr QSTATUS ERR_FORMULA_TRAILING = 0x1107;        // formula complete, more text follows
inline constexpr QSTATUS ERR_FORMULA_NEGATED_COMPARISON = 0x1108;  // !A = 1: write !(A = 1)
inline constexpr QSTATUS ERR_FORMULA_TOO_LONG = 0x1109;        // text over FORMULA_MAX_TEXT bytes
inline constexpr QSTATUS ERR_FORMULA_TOO_DEEP = 0x110A;        // nesting over FORMULA_MAX_DEPTH
inline constexpr QSTATUS ERR_FORMULA_TABLE_FULL = 0x110B;      // no free compiled-formula entry
inline constexpr QSTATUS ERR_FORMULA_NO_MEMORY = 0x110C;       // process memory exhausted
inline constexpr QSTATUS ERR_FORMULA_LOOKUP_FAILED = 0x110D;   // the item lookup threw

// Character-set services (platform/charset).
inline constexpr QSTATUS ERR_CHARSET_UNKNOWN = 0x1120;       // no character set of that id or name
inline constexpr QSTATUS ERR_CHARSET_NO_TABLE = 0x1121;      // the set has no platform table (a plug-in converts it)
inline constexpr QSTATUS ERR_CHARSET_TABLE_FULL = 0x1122;    // CS_MAX_TABLES charset tables are loaded
inline constexpr QSTATUS ERR_CHARSET_BAD_LOCALE = 0x1123;    // locale is not 4 ASCII letters
inline constexpr QSTATUS ERR_CHARSET_CONVERTER = 0x1124;     // ICU could not open or run the set's converter
inline constexpr QSTATUS ERR_CHARSET_UNTERMINATED = 0x1125;  // no terminator within the given length
inline constexpr QSTATUS ERR_CHARSET_UNDETECTED = 0x1126;    // detection found no likely set
inline constexpr QSTATUS ERR_CHARSET_TOO_LONG = 0x1127;      // text beyond the 2^31 UTF-16 units ICU takes

// Address parser (address/asparse).
inline constexpr QSTATUS ERR_AS_TOO_MANY_ITEMS = 0x1140;  // address has more parts than the item table holds
inline constexpr QSTATUS ERR_AS_TEXT_TOO_LONG = 0x1141;   // local part, domain or phrase over 1024 characters
inline constexpr QSTATUS ERR_AS_OUT_TOO_SMALL = 0x1142;   // rebuilt address longer than the caller's buffer
inline constexpr QSTATUS ERR_AS_LINE_BREAK = 0x1143;      // outbound rebuilt address would hold a raw CR or LF

// Views, directory lookups and mail services (platform/view, platform/mail) and the qdb tool.
inline constexpr QSTATUS ERR_VIEW_NOT_SUPPORTED = 0x1150;  // a view note this layer does not compute
inline constexpr QSTATUS ERR_MAIL_ITEM_CODE = 0x1158;      // mail header item code not known
inline constexpr QSTATUS ERR_MAIL_ITEM_VALUE = 0x1159;     // value does not fit its mail header item
inline constexpr QSTATUS ERR_MAIL_NO_DOMAIN = 0x115A;      // quillon.ini has no Domain
inline constexpr QSTATUS ERR_QDB_IMPORT_LINE = 0x1160;     // import line is neither "Name: value" nor "Name:type: value"
inline constexpr QSTATUS ERR_QDB_IMPORT_VALUE = 0x1161;    // import value cannot be read as its type

// Work-queue library (mta/wq).
inline constexpr QSTATUS ERR_WQ_NOT_OPEN = 0x1170;            // the queue message is not open
inline constexpr QSTATUS ERR_WQ_STREAM_STATE = 0x1171;        // the data stream is not open for writing
inline constexpr QSTATUS ERR_WQ_STREAM_MODE = 0x1172;         // unknown data stream mode
inline constexpr QSTATUS ERR_WQ_STREAM_TOO_LONG = 0x1173;     // a data stream holds at most 4 GB
inline constexpr QSTATUS ERR_WQ_TOO_MANY_RECIPIENTS = 0x1174; // a message holds at most 65535 recipients
inline constexpr QSTATUS ERR_WQ_RECIPIENT_INDEX = 0x1175;     // no recipient of that index
inline constexpr QSTATUS ERR_WQ_LIST_INDEX = 0x1176;          // no message at that index of the list

// Network transport (platform/nti) and the protocol-driver layer above it (mta/pp). The
// transport's callers test 9, 17, 23 and 31 by value and take every code from 4096 up as a
// protocol error.
inline constexpr QSTATUS NTI_LOOK = 9;                   // an event is pending: read it with nti_look
inline constexpr QSTATUS NTI_TRYAGAIN = 17;              // no indication has come yet: try again
inline constexpr QSTATUS NTI_ADDRBUSY = 23;              // the address is in use
inline constexpr QSTATUS NTI_TIMEDOUT = 31;              // the wait ran out
inline constexpr QSTATUS ERR_NTI_NOT_INIT = 0x1190;      // nti_init not called in this process, or cleaned up
inline constexpr QSTATUS ERR_NTI_BAD_ENDPOINT = 0x1191;  // unknown, closed or another process's endpoint
inline constexpr QSTATUS ERR_NTI_BAD_ARGUMENT = 0x1192;  // null record or buffer; bad size, version, protocol or mode
inline constexpr QSTATUS ERR_NTI_BAD_ADDRESS = 0x1193;   // not a 16-byte IPv4 socket address, or not local
inline constexpr QSTATUS ERR_NTI_BUFFER_SMALL = 0x1194;  // an address buffer has room for less than 16 bytes
inline constexpr QSTATUS ERR_NTI_STATE = 0x1195;         // the call does not fit the endpoint's state
inline constexpr QSTATUS ERR_NTI_TABLE_FULL = 0x1196;    // the process has all its endpoints open
inline constexpr QSTATUS ERR_NTI_SYSTEM = 0x1197;        // a system call failed (errno in the error information)
inline constexpr QSTATUS ERR_NTI_PEER_REFUSED = 0x1198;  // hand-over peer of another user, or not the expected process
inline constexpr QSTATUS ERR_NTI_HANDOVER = 0x1199;      // hand-over broke off: bad message, no or wrong descriptor, peer gone
inline constexpr QSTATUS ERR_NTI_OFFER_BUSY = 0x119A;    // the endpoint's hand-over name is held by another socket
inline constexpr QSTATUS ERR_PP_PEER_CLOSED = 0x11A0;    // the peer ended the connection (a receive of 0 bytes)
inline constexpr QSTATUS ERR_PP_NOT_COMPLETED = 0x11A1;  // the transport reported a transfer as not completed
inline constexpr QSTATUS ERR_PP_BAD_LINE = 0x11A2;       // a line to send holds a CR or LF of its own

// File identification (platform/fileid).
inline constexpr QSTATUS ERR_FI_MAGIC = 0x11B0;  // libmagic or its compiled magic database cannot be loaded
inline constexpr QSTATUS ERR_FI_READ = 0x11B1;   // libmagic could not read the file

// Name services (platform/names).
inline constexpr QSTATUS ERR_NAMES_TOO_SMALL = 0x11C0;  // a name or part is longer than the caller's buffer

// Mail router (platform/router). The router answers next hops from the directory documents.
inline constexpr QSTATUS ERR_ROUTER_NO_ROUTE = 0x11D0;        // no domain, connection or foreign domain document leads there
inline constexpr QSTATUS ERR_ROUTER_NO_SERVER_ROUTE = 0x11D1; // no route to the next domain's or server's mail server
inline constexpr QSTATUS ERR_ROUTER_OWN_DOMAIN = 0x11D2;      // the destination is this server's own domain
inline constexpr QSTATUS ERR_ROUTER_LOOP = 0x11D3;            // the domain documents lead round in a circle
inline constexpr QSTATUS ERR_ROUTER_NOT_LISTED = 0x11D4;      // the directory does not list the name
inline constexpr QSTATUS ERR_ROUTER_TABLE_FULL = 0x11D5;      // every router of this process is in use
inline constexpr QSTATUS ERR_ROUTER_NOT_STARTED = 0x11D6;     // unknown or stopped router handle

// Remote LAN (dial-up) services (platform/rlan): off unless dial-up is enabled.
inline constexpr QSTATUS ERR_RLAN_NOT_AVAILABLE = 0x11E0;  // no remote-LAN (dial-up) service on this server
inline constexpr QSTATUS ERR_RLAN_NO_ENTRY = 0x11E1;       // the RAS entry is not configured, or has no up command
inline constexpr QSTATUS ERR_RLAN_DIAL_FAILED = 0x11E2;    // the entry's up command failed
inline constexpr QSTATUS ERR_RLAN_HANGUP_FAILED = 0x11E3;  // the entry's down command failed
inline constexpr QSTATUS ERR_RLAN_BAD_HANDLE = 0x11E4;     // no line of this process has that handle
inline constexpr QSTATUS ERR_RLAN_BAD_COMMAND = 0x11E5;    // a command is empty, too long or not an absolute path
inline constexpr QSTATUS ERR_RLAN_LINE_STATE = 0x11E6;     // the shared line state cannot be read or written
