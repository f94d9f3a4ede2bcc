// The RFC 822 header of a note's queue messages: the Received line written when a queue
// message is made, and the header lines gathered in three buffers (1: the lines every copy
// shares up to cc, 2: a copy's own Bcc and Message-ID, 3: Date and Subject) and written to
// every queue message.
#include <cstdlib>
#include <cstring>

#include "mta/och/och.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/time/qtime.h"

namespace {

// Selects the path in convert_entry: Text is encoded, while the other two are translated as
// addresses with different rules for failures.
enum class Kind { Text, Originator, Recipient };

// Says how one header line is made from a note item. A missing item fails the note if required is
// set and otherwise leaves the line out; dropBadAddress lets an address that cannot be converted
// be left out instead of failing the note.
struct HeaderDesc {
  bool required;
  bool skipForReport;
  bool encodeWhole;
  Kind kind;
  bool dropBadAddress;
  const char* item;
  const char* label;
  const char* separator;  // between list entries, or null
  int buffer;             // 0, 1 or 2 (buffers 1, 2, 3)
};

constexpr const char* kCRLF = "\r\n";
// Puts each further address on a line of its own; the tab marks it as a continuation of the same
// header.
constexpr const char* kListSeparator = ",\r\n\t";

QSTATUS trace(OCTaskState* ts, QSTATUS s, const char* what) {
  SMLSTraceError(OC_TRACE_FLAGS, ts->ctx, s, what, __LINE__, __FILE__);
  return s;
}

void append(OCTaskState* ts, int buffer, const std::string& text) { ts->headerBuffs[buffer] += text; }

// The list a header is made from: a report's To comes from its SMTPOriginator.
QSTATUS header_list(OCTaskState* ts, const HeaderDesc& d, std::vector<std::string>* list,
                    bool* present) {
  const OCMsgState& m = ts->msg;
  *present = true;
  // The report's list is used without reading SendTo, so a report needs no such item.
  if (m.isReport != 0 && std::string(d.item) == "SendTo" && m.useReportOriginator != 0) {
    *list = m.reportOriginator;
    return NOERROR;
  }
  QSTATUS s = OCReadTextList(m.noteHandle, d.item, list);
  if (s == ERR_NO_SUCH_ITEM) {
    *present = false;
    if (!d.required) return NOERROR;
    trace(ts, ERR_OC_ITEM_MISSING, d.item);
    return static_cast<QSTATUS>(ERR_OC_ITEM_MISSING | OC_MSG_FAILURE);
  }
  if (s != NOERROR) return trace(ts, s, d.item);
  return NOERROR;
}

// One entry converted by its kind; *skip when it is left out of the header.
QSTATUS convert_entry(OCTaskState* ts, const HeaderDesc& d, const std::string& entry,
                      std::string* out, bool* skip) {
  *skip = false;
  if (d.kind == Kind::Text) {
    return OCi18nConvertHeader(ts, d.encodeWhole, static_cast<i32>(std::strlen(d.label)), entry, out);
  }
  if (d.kind == Kind::Originator) {
    QSTATUS s = OCFixupOriginatorHeaderAddress(ts, entry, out);
    if (s == NOERROR) return NOERROR;
    // For an originator only the non-ASCII error can be forgiven. Other errors go back to the
    // caller even with dropBadAddress set, unlike the recipient branch, where any error may drop
    // the entry.
    if ((s & OC_REASON_MASK) == ERR_OC_NON_ASCII) {
      if (d.dropBadAddress) {
        *skip = true;
        return NOERROR;
      }
      return static_cast<QSTATUS>(ERR_OC_NON_ASCII | OC_MSG_FAILURE);
    }
    return s;
  }
  QSTATUS s = OCConvertHeaderAddress(ts, entry, out);
  if (s == NOERROR) return NOERROR;
  // Logged before the choice, so an address left out of the header is still recorded.
  OCLogRecipientError(ts, entry.substr(0, 1023).c_str(), 0, nullptr);
  if (d.dropBadAddress) {
    *skip = true;
    return NOERROR;
  }
  return static_cast<QSTATUS>(s | OC_MSG_FAILURE);
}

// Builds the line in a local string and appends it at the end, so an error part way adds nothing
// to the shared buffer.
QSTATUS convert_text_header(OCTaskState* ts, const HeaderDesc& d) {
  const OCMsgState& m = ts->msg;
  if (d.skipForReport && m.isReport != 0) return NOERROR;
  std::vector<std::string> list;
  bool present = false;
  QSTATUS s = header_list(ts, d, &list, &present);
  if (s != NOERROR || !present) return s;
  // A list of one empty entry counts as a missing item.
  if (list.size() == 1 && list[0].empty()) {
    return d.required ? static_cast<QSTATUS>(ERR_OC_ITEM_MISSING | OC_MSG_FAILURE) : NOERROR;
  }
  std::string line = d.label;
  std::size_t written = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;
    std::string converted;
    bool skip = false;
    s = convert_entry(ts, d, list[i], &converted, &skip);
    if (s != NOERROR) return s;
    if (skip) continue;
    // The separator goes by list position, so an entry dropped first still leaves its comma.
    if (i != 0 && d.separator != nullptr) line += d.separator;
    line += converted;
    ++written;
  }
  // A list whose every entry was left out writes no empty "To: ".
  if (written == 0 && d.kind == Kind::Recipient) return NOERROR;
  append(ts, d.buffer, line + kCRLF);
  return NOERROR;
}

QSTATUS convert_originator_header(OCTaskState* ts, const HeaderDesc& d) {
  // A report's address is made from the configured host name, and the item is not read.
  if (ts->msg.isReport != 0) {
    append(ts, d.buffer, std::string(d.label) + "postmaster@" + ts->config->SMTPFullHostDomain + kCRLF);
    return NOERROR;
  }
  return convert_text_header(ts, d);
}

// The line uses envelopeFrom, so the envelope must be converted before the headers. It is written
// when receipts are configured and the item's first entry is exactly "1".
QSTATUS convert_return_receipt(OCTaskState* ts, const HeaderDesc& d) {
  if (ts->config->SMTPReturnReceipts == 0) return NOERROR;
  std::vector<std::string> list;
  if (OCReadTextList(ts->msg.noteHandle, d.item, &list) != NOERROR || list.empty() ||
      list[0] != "1") {
    return NOERROR;
  }
  append(ts, d.buffer, std::string(d.label) + ts->msg.envelopeFrom + kCRLF);
  return NOERROR;
}

QSTATUS convert_date(OCTaskState* ts, const HeaderDesc& d) {
  TIMEDATE posted{};
  // A note without a posted date gets the current time, so a Date line is still written.
  if (QDBItemGetTime(ts->msg.noteHandle, d.item, &posted) != NOERROR) TimeNow(&posted);
  std::string date;
  QSTATUS s = OCConvertTIMEDATEtoRFCStr(&posted, &date);
  if (s != NOERROR) return trace(ts, s, "OCConvertTIMEDATEtoRFCStr");
  append(ts, d.buffer, std::string(d.label) + date + kCRLF);
  return NOERROR;
}

// Keeps an item's row in the table without writing a line for it.
QSTATUS nothing(OCTaskState*, const HeaderDesc&) { return NOERROR; }

struct HeaderStep {
  HeaderDesc desc;
  QSTATUS (*convert)(OCTaskState*, const HeaderDesc&);
};

// The rows run in order, and that order is the order of the lines within each buffer. The buffer
// number then places Date and Subject after a copy's own lines.
const HeaderStep kHeaderVector[] = {
    {{false, false, true, Kind::Text, false, "FromDomain", "X-Vantor-FromDomain: ", nullptr, 0},
     convert_text_header},
    {{false, true, false, Kind::Text, false, "DeliveryReport", "X-Vantor-DeliveryReport: ",
      nullptr, 0},
     nothing},
    {{false, true, false, Kind::Text, false, "DeliveryPriority", "X-Vantor-DeliveryPriority: ",
      nullptr, 0},
     nothing},
    {{false, true, false, Kind::Text, false, "ReturnReceipt", "Return-Receipt-To: ", nullptr, 0},
     convert_return_receipt},
    {{true, false, true, Kind::Originator, false, "From", "From: ", nullptr, 0},
     convert_originator_header},
    {{false, true, true, Kind::Originator, true, "ReplyTo", "Reply-To: ", nullptr, 0},
     convert_originator_header},
    {{false, false, true, Kind::Recipient, true, "SendTo", "To: ", kListSeparator, 0},
     convert_text_header},
    {{false, true, true, Kind::Recipient, true, "CopyTo", "cc: ", kListSeparator, 0},
     convert_text_header},
    {{false, false, false, Kind::Text, false, "PostedDate", "Date: ", nullptr, 2}, convert_date},
    {{false, false, true, Kind::Text, false, "Subject", "Subject: ", nullptr, 2},
     convert_text_header},
};

// A copy's own Bcc line; 14245 when its address cannot be converted (the copy is dropped and
// its recipient reported).
QSTATUS convert_bcc(OCTaskState* ts, const OCUniqueMsg* u) {
  OCMsgState& m = ts->msg;
  // An index past the end gives an empty entry, which is then reported as an invalid Bcc.
  const std::string entry = u->bccIndex < m.bccList.size() ? m.bccList[u->bccIndex] : std::string();
  std::string address;
  if (!entry.empty() && OCConvertHeaderAddress(ts, entry, &address) == NOERROR) {
    append(ts, 1, "Bcc: " + address + kCRLF);
    return NOERROR;
  }
  OCLogRecipientError(ts, entry.substr(0, 255).c_str(), 0, nullptr);
  // Reported here because the caller only sees the status; the position is that of the recipient
  // in the note's list.
  OCNDRRecipient(ts, u->firstRecipientIndex, ERR_OC_BAD_HEADER_ADDRESS,
                 "Invalid bcc recipient : " + entry.substr(0, 255));
  // The same code is returned whatever the conversion error was, so that OCConvertHeaders can tell
  // a bad Bcc from a failed write.
  return ERR_OC_NON_ASCII;
}

// Buffer 2 is filled for one copy, written together with the two shared buffers and then emptied.
// Without the clearing, the next copy would carry this one's Bcc address and Message-ID. A bad Bcc
// returns before anything is added or written.
QSTATUS own_lines(OCTaskState* ts, OCUniqueMsg* u) {
  if (u->isBccCopy != 0) {
    QSTATUS s = convert_bcc(ts, u);
    if (s != NOERROR) return s;
  }
  append(ts, 1, "Message-ID: <" + u->messageId + ">" + kCRLF);
  QSTATUS s = OCWriteHeaderBuffsToUMsg(ts, u);
  ts->headerBuffs[1].clear();
  return s;
}

}  // namespace

// A run of CR, LF and NUL, with one tab or blank after it, becomes a single blank. "a", CRLF, tab,
// "b" gives "a b"; with two tabs the second one stays in the text.
std::string OCUnfoldHeaderText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') {
      // A CRLF (or a fold CRLF TAB) is one blank.
      while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n' || text[i + 1] == '\0')) ++i;
      if (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

QSTATUS OCConvertTIMEDATEtoRFCStr(const TIMEDATE* time, std::string* out) {
  TimeParts t{};
  t.gmt = *time;
  if (TimeGmtToLocal(&t) != NOERROR) return ERR_OC_DATE;
  // The platform zone counts westward, packed hours + 100 x minutes of the standard offset;
  // daylight-saving time adds its hour.
  const int z = t.zone;
  const int packed = std::abs(z);
  // Turns the packed zone into minutes west, then flips the sign, since the RFC offset counts
  // eastward. Zone 5 gives 300 and an offset of -300, or -240 with daylight saving; zone -3005 is
  // 5 hours 30 minutes east and gives +330.
  int minutes = (packed % 100) * 60 + packed / 100;
  if (z < 0) minutes = -minutes;
  int offset = -minutes;
  if (t.dst != 0) offset += 60;
  UTCTIME u{t.year, t.month, t.day, t.hour, t.minute, t.second, 0, offset,
            UTC_ZONE_GIVEN | UTC_SECONDS_GIVEN};
  char buf[UTC2RFC_BUFSIZE] = {};
  if (UTC2rfc(&u, buf, sizeof buf) != 0) return ERR_OC_DATE;
  out->assign(buf);
  return NOERROR;
}

void OCMakeMessageIDStr(OCTaskState* ts, OCUniqueMsg* u) {
  // "<note id>.<copy in hex, two digits at least>@<host>", cut to 511 bytes.
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[16];
  // The digits are written backwards from the end of the array. Index 0 gives "00", 10 gives "0A"
  // and 256 gives "100".
  char* at = digits + sizeof digits;
  auto index = static_cast<u32>(u->uniqueIndex);
  do {
    *--at = kHex[index & 0xF];
    index >>= 4;
  } while (index != 0);
  if (digits + sizeof digits - at < 2) *--at = '0';
  std::string id = ts->msg.smtpId;
  id += '.';
  id.append(at, static_cast<std::size_t>(digits + sizeof digits - at));
  id += '@';
  id += ts->config->SMTPFullHostDomain;
  if (id.size() > 511) id.resize(511);
  u->messageId = std::move(id);
}

// Written straight to the queue message instead of through the buffers. The host is followed
// directly by versionText, so OCLoadMTAConfig must have run in mode 1 for the version to appear;
// without a queue id that place stays empty.
QSTATUS OCAppendReceivedHeader(OCTaskState* ts, OCUniqueMsg* u) {
  TIMEDATE now{};
  TimeNow(&now);
  std::string date;
  QSTATUS s = OCConvertTIMEDATEtoRFCStr(&now, &date);
  if (s != NOERROR) return trace(ts, s, "OCConvertTIMEDATEtoRFCStr");
  const std::string line = std::string("Received: by ") + ts->config->SMTPFullHostDomain +
                           ts->versionText + " " + " id " +
                           (u->queueMsgId != nullptr ? u->queueMsgId : "") + " " + "; " + date +
                           kCRLF;
  return OCWQOutbAppendSMTPBodyHeader(ts, u, line.data(), static_cast<u32>(line.size()));
}

QSTATUS OCWriteHeaderBuffsToUMsg(OCTaskState* ts, OCUniqueMsg* u) {
  // The order puts a copy's own lines between the shared addresses and Date and Subject.
  for (const std::string& b : ts->headerBuffs) {
    if (b.empty()) continue;
    QSTATUS s = OCWQOutbAppendSMTPBodyHeader(ts, u, b.data(), static_cast<u32>(b.size()));
    if (s != NOERROR) return s;
  }
  return NOERROR;
}

void OCFreeHeaderBuffs(OCTaskState* ts) {
  // Swapping with an empty string gives the memory back, which clear need not do.
  for (std::string& b : ts->headerBuffs) std::string().swap(b);
  ts->headersOpen = 0;
}

// The shared lines are converted once per note, then each message with a queue message gets them
// together with its own. After success the buffers stay filled, because OCCommitHeadersToUniqueMsg
// writes them again to copies made later; OCFreeHeaderBuffs releases them.
QSTATUS OCConvertHeaders(OCTaskState* ts) {
  for (std::string& b : ts->headerBuffs) b.clear();
  ts->headersOpen = 1;
  for (const HeaderStep& step : kHeaderVector) {
    QSTATUS s = step.convert(ts, step.desc);
    if (s != NOERROR) {
      trace(ts, s, "curHeaderConverterVector");
      OCFreeHeaderBuffs(ts);
      return s;
    }
  }
  // Without MIME the header ends here, so the empty line is added to the buffer that is written
  // last.
  if (ts->switches.mime == 0) append(ts, 2, kCRLF);
  for (OCUniqueMsg* u = OCScanUniqueMsgList(ts, true); u != nullptr;
       u = OCScanUniqueMsgList(ts, false)) {
    QSTATUS s = own_lines(ts, u);
    if (s == ERR_OC_NON_ASCII) return s;  // the buffers stay for the clones
    if (s != NOERROR) {
      OCFreeHeaderBuffs(ts);
      return s;
    }
  }
  return NOERROR;
}

// Needs the buffers left by OCConvertHeaders and the copy's messageId already set.
QSTATUS OCCommitHeadersToUniqueMsg(OCTaskState* ts, OCUniqueMsg* u) { return own_lines(ts, u); }
