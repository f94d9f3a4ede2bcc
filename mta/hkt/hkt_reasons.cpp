// The texts hkt's notices share: failure reasons, the lists of a non-delivery report, RFC 822
// dates, conversion to the network character set; and the checks on an envelope sender that a
// notification would go to.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "mta/hkt/hkt.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtautil.h"
#include "mta/runtime/smls.h"
#include "platform/arena/arena.h"
#include "platform/strings/strings.h"
#include "platform/time/qtime.h"

namespace {

// Supplies the texts a notice is built from and decides whether an envelope sender can and may get
// one. Reasons come from the program's string resources, and a fixed text stands in when a string
// cannot be loaded. Text results go into the caller's buffers, while the two recipient lists are
// allocated here and pass to the caller on success. Character set work goes through the language
// handle in the control block, so the configuration has to be loaded first. The one thing
// remembered between calls is the count of notices for each sender.
void trace_error(i32 ctx, QSTATUS st, const char* what, int line) {
  SMLSTraceError(HKT_TRACE_FLAGS, ctx, st, what, line, HKT_SOURCE);
}

// Resetting the handle makes a second call harmless and shows the caller that there is no list.
void free_list(MEMID* list, u32* size) {
  if (*list != MEMID_NONE) OSMemFree(*list);
  *list = MEMID_NONE;
  if (size != nullptr) *size = 0;
}

// Needs a nonzero byte, because strchr also finds the terminator of its set. HKTUsableReversePath
// refuses bytes below 0x21 before this runs.
bool atext(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool dot_atoms(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // The index i + 1 is in range, since a text ending in a dot was refused above.
      if (s[i + 1] == '.') return false;
    } else if (!atext(c)) {
      return false;
    }
  }
  return true;
}

// Takes a bracketed literal or a host name of at most 255 bytes; a name without a dot passes. In a
// literal only the characters are checked, not whether they form a real address.
bool domain_ok(const std::string& d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    for (std::size_t i = 1; i + 1 < d.size(); ++i) {
      const auto c = static_cast<unsigned char>(d[i]);
      if (std::isalnum(c) == 0 && c != '.' && c != ':') return false;
    }
    // An empty pair of brackets is refused.
    return d.size() > 2;
  }
  if (d.empty() || d.size() > 255 || d.front() == '.' || d.back() == '.') return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '.') {
      // A dot closes a label, which must not be empty or end in a hyphen, so "a..b" and "a-.b"
      // fail.
      if (label == 0 || d[i - 1] == '-') return false;
      label = 0;
    } else if (std::isalnum(c) != 0 || (c == '-' && label != 0)) {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One sender's current window: when it began and how many notices were allowed in it. A count of 0
// means that no window has begun.
struct SenderCount {
  std::chrono::steady_clock::time_point start;
  i32 count = 0;
};

std::map<std::string, SenderCount>& sender_counts() {
  static std::map<std::string, SenderCount> counts;
  return counts;
}

}  // namespace

// Cuts each stretch from a percent sign up to the next blank, in place, and returns the new
// length. The blank stays, and so "Limit %d: full" (14) becomes "Limit  full" (11) with two
// blanks. A length that differs from the text's real one gives 0 and leaves the text alone.
u32 HKTStripFormatSpecs(char* text, u32 length) {
  if (text == nullptr || length == 0 || text[0] == 0 || std::strlen(text) != length) return 0;
  if (std::strchr(text, '%') == nullptr) return length;
  u32 out = 0;
  for (u32 i = 0; i < length;) {
    if (text[i] == '%') {
      while (i < length && text[i] != ' ') ++i;
      continue;
    }
    text[out++] = text[i++];
  }
  text[out] = 0;
  return out;
}

void HKTLoadReason(QSTATUS id, char* out, std::size_t size) {
  if (size == 0) return;
  out[0] = 0;
  // The size is passed in 16 bits. Without the cap a buffer of 0x10000 bytes would be announced as
  // 0.
  const u16 got = OSLoadString(MTAProgramModule(), id, out, static_cast<u16>(size > 0xFFFF ? 0xFFFF : size));
  if (got == 0 || out[0] == 0) {
    std::snprintf(out, size, "Could not load failure reason from string resource: %04X ",
                  static_cast<unsigned>(id));
  }
}

// The location text gets the server name in front, as in "server: text". A note of 0 leaves the
// message id zeroed.
QSTATUS HKTLoadFailureReasons(i32 ctx, QDBNote note, HKTMSGID* id, QSTATUS reason, char* reason_text,
                             std::size_t reason_size, QSTATUS location, char* location_text,
                             std::size_t location_size) {
  HKTCntrl_t* cb = HKTGetCntrl(ctx);
  *id = HKTMSGID{};
  if (note != 0) HKTGetQuillonMsgId(note, id);
  HKTLoadReason(reason, reason_text, reason_size);
  char where[256] = {};
  HKTLoadReason(location, where, sizeof where);
  std::snprintf(location_text, location_size, "%s: %s", cb->szServerName, where);
  return NOERROR;
}

// Breaks the GMT time into local parts and writes them with their zone offset. If the first step
// fails, the caller finds an empty text and a length of 0.
QSTATUS HKTConvertTIMEDATEtoRFCStr(i32 ctx, const TIMEDATE* td, char* text, std::size_t size,
                                  u16* length) {
  if (length != nullptr) *length = 0;
  if (size != 0) text[0] = 0;
  TimeParts t{};
  t.gmt = *td;
  if (TimeGmtToLocal(&t) != NOERROR) {
    trace_error(ctx, HKT_ERR_DATE, "TimeGMToLocal() err == TRUE", __LINE__);
    return HKT_ERR_DATE;
  }
  // The platform's zone value: hours in its last two digits, minutes in the first two,
  // counted west of Greenwich; daylight-saving time adds an hour.
  const int z = t.zone < 0 ? -t.zone : t.zone;
  // A zone of 5 gives 300 minutes, and 3005 gives 5 * 60 + 30 = 330.
  int offset = (z % 100) * 60 + z / 100;
  if (t.zone < 0) offset = -offset;
  // The sign turns because the offset counts minutes east: zone 5 with daylight time gives -300 +
  // 60 = -240, zone -3005 without it gives 330.
  offset = -offset + (t.dst != 0 ? 60 : 0);
  UTCTIME u{};
  u.year = t.year;
  u.month = t.month;
  u.day = t.day;
  u.hour = t.hour;
  u.minute = t.minute;
  u.second = t.second;
  u.zone = offset;
  u.flags = UTC_ZONE_GIVEN | UTC_SECONDS_GIVEN;
  if (UTC2rfc(&u, text, size) != 0) {
    trace_error(ctx, HKT_ERR_DATE, "UTC2rfc", __LINE__);
    return HKT_ERR_DATE;
  }
  if (length != nullptr) *length = static_cast<u16>(std::strlen(text));
  return NOERROR;
}

// The caller gets the whole converted text or an error, never a cut one. When the query or the
// conversion itself fails, out and retlength are not written, so the status must be checked first.
QSTATUS HKTi18nConvertMsg(HKTCntrl_t* cb, const char* text, u32 length, char* out, u32 outsize,
                         u32* retlength) {
  MTAI18NCHARSET charset{};
  if (cb->hI18n == nullptr || MTAi18nQuery(cb->hI18n, "defaultCharset", &charset) != 0) {
    return HKT_MSG_INVALID_ARGS;
  }
  char* result = nullptr;
  i32 result_length = 0;
  if (MTAi18nConvertQMCSToNet(cb->hI18n, text, static_cast<i32>(length), &result, &result_length,
                              &charset) != 0) {
    return HKT_MSG_INVALID_ARGS;
  }
  QSTATUS st = NOERROR;
  // Strictly less, to keep a byte for the terminator: a buffer of 256 takes 255 bytes of text.
  if (result_length >= 0 && static_cast<u32>(result_length) < outsize) {
    std::memmove(out, result, static_cast<std::size_t>(result_length));
    out[result_length] = 0;
    if (retlength != nullptr) *retlength = static_cast<u32>(result_length);
  } else {
    if (outsize != 0) out[0] = 0;
    if (retlength != nullptr) *retlength = 0;
    st = HKT_MSG_INVALID_ARGS;
  }
  // The library allocated the result, so it is released whether or not it fitted.
  MTAi18nFree(0, result);
  return st;
}

QSTATUS HKTi18nGetCharsetName(HKTCntrl_t* cb, char* out, u32 outsize) {
  MTAI18NCHARSET charset{};
  if (cb->hI18n == nullptr || MTAi18nQuery(cb->hI18n, "defaultCharset", &charset) != 0) {
    return HKT_MSG_INVALID_ARGS;
  }
  // The name may fill its field without a terminator, hence the bounded length.
  const std::size_t n = strnlen(charset.name, sizeof charset.name);
  if (n >= outsize) return HKT_MSG_INVALID_ARGS;
  std::memcpy(out, charset.name, n);
  out[n] = 0;
  return NOERROR;
}

// Builds a list of failed addresses and a list of reasons for a non-delivery report. On success
// the caller owns both, though either may be MEMID_NONE; on an error neither is left. The buffer
// first_reason must hold 256 bytes.
QSTATUS HKTProcessOutbXmitRecips(i32 ctx, WQMSG* msg, const HKTMSGSTATE* state, MEMID* recips,
                                u32* recips_size, char* first_reason, MEMID* reasons,
                                u32* reasons_size) {
  SMLSTraceText(HKT_TRACE_FLAGS, ctx, "Entering HKTProcessOutbXmitRecips()");
  *recips = MEMID_NONE;
  *reasons = MEMID_NONE;
  *recips_size = 0;
  *reasons_size = 0;
  first_reason[0] = 0;
  char previous[256] = {};
  HKTLoadReason(HKT_STR_PREVIOUS_REASON, previous, sizeof previous);
  if (state->FailedRecips.empty()) return HKT_ERR_NO_FAILED_RECIPS;
  const u16 type = static_cast<u16>(MTAGetCTXTaskType(ctx) + 2);
  QSTATUS st = ListAllocate(type, TRUE, recips, recips_size);
  if (st != NOERROR) {
    trace_error(ctx, st, "ListAllocate() failed", __LINE__);
    return st;
  }
  st = ListAllocate(type, TRUE, reasons, reasons_size);
  if (st != NOERROR) {
    trace_error(ctx, st, "ListAllocate() failed", __LINE__);
    free_list(recips, recips_size);
    return st;
  }
  // A new list can already have a size, so emptiness is judged against this value and not against
  // 0.
  const u32 empty_size = *reasons_size;
  u16 k = 0;
  u32 last_reason = 0;
  auto add = [&](MEMID list, u32* size, u16 index, const char* text, std::size_t len) {
    QSTATUS s = ListAddEntry(list, TRUE, size, index, text, static_cast<u16>(len > 0xFFFF ? 0xFFFF : len));
    if (s != NOERROR) trace_error(ctx, s, "ListAddEntry() failed", __LINE__);
    return s;
  };
  auto fail = [&](QSTATUS s) {
    free_list(recips, recips_size);
    free_list(reasons, reasons_size);
    return s;
  };
  // Counts apart from i, because a recipient without an address gets no entry and the indexes must
  // stay without gaps.
  u16 listed = 0;
  for (std::size_t i = 0; i < state->FailedRecips.size(); ++i) {
    const u16 index = state->FailedRecips[i];
    WQSRECIPIENT r{};
    st = WQSGetRecipient(msg, index, &r);
    if (st != NOERROR) {
      trace_error(ctx, st, "WQSGetRecipient() failed", __LINE__);
      return fail(st);
    }
    std::string address;
    if (r.pAddress != nullptr && r.wAddressLength != 0) {
      address.assign(r.pAddress, r.wAddressLength);
      QSTATUS added = add(*recips, recips_size, listed++, address.data(), address.size());
      if (added != NOERROR) return fail(added);
    } else {
      trace_error(ctx, 0, "WQSGetRecipient() failed, recipient name missing", __LINE__);
    }
    HKTRECIPINFO info{};
    st = WOutbHKGetRecipientInfo(msg, index, &info);
    if (st != NOERROR) {
      trace_error(ctx, st, "WOutbHKGetRecipientInfo() failed", __LINE__);
      return fail(st);
    }
    const u32 reason = info.wFailureReason != 0 ? info.wFailureReason : HKT_STR_UNKNOWN_ERROR;
    char text[256] = {};
    // Codes above 0x3FFF are not looked up. They, and codes without a string, get the text of
    // HKT_ERR_BAD_REASON.
    if (info.wFailureReason > 0x3FFF || OSLoadString(MTAProgramModule(), static_cast<QSTATUS>(reason), text,
                                                     sizeof text) == 0) {
      HKTLoadReason(HKT_ERR_BAD_REASON, text, sizeof text);
    }
    QSTATUS s = NOERROR;
    // Reasons A, A, B, B for recipients 1 to 4 give: A, previous, address 2, B, previous, address
    // 3, address 4. The first address appears only in the recipient list.
    if (i == 0) {
      std::snprintf(first_reason, 256, "%s", text);
      s = add(*reasons, reasons_size, k++, text, std::strlen(text));
    } else if (reason != last_reason) {
      s = add(*reasons, reasons_size, k++, text, std::strlen(text));
      if (s == NOERROR) s = add(*reasons, reasons_size, k++, previous, std::strlen(previous));
      if (s == NOERROR) s = add(*reasons, reasons_size, k++, address.data(), address.size());
    } else {
      // Only the second recipient needs the "previous" line here; after a change of reason it has
      // already been added.
      if (i == 1) s = add(*reasons, reasons_size, k++, previous, std::strlen(previous));
      if (s == NOERROR) s = add(*reasons, reasons_size, k++, address.data(), address.size());
    }
    if (s != NOERROR) return fail(s);
    // Only neighbours are compared, so reasons A, B, A list the text of A twice.
    last_reason = reason;
    // Set only once this recipient's entries are stored; an error before that leaves its state as
    // it was.
    WOutbHKSetRecipientState(msg, index, WQ_STATUS_OUTB_DELIVERED);
  }
  if (*reasons_size == empty_size) free_list(reasons, reasons_size);
  if (listed == 0) free_list(recips, recips_size);
  return NOERROR;
}

// Accepts one plain local@domain, with or without angle brackets, and hands it back without them.
// The empty path "<>", quoted local parts and source routes are refused. The address is written
// only when the result is true.
bool HKTUsableReversePath(const char* from, std::string* address) {
  if (from == nullptr) return false;
  std::string path(from);
  if (path.size() > 256) return false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;  // CR, LF, NUL, blanks and 8-bit bytes included
  }
  if (!path.empty() && path.front() == '<') {
    if (path.size() < 2 || path.back() != '>') return false;
    path = path.substr(1, path.size() - 2);
  }
  // Splitting at the last @ leaves any earlier one in the local part, where dot_atoms refuses it:
  // "a@b@c" fails.
  const std::size_t at = path.rfind('@');
  if (at == std::string::npos || at == 0) return false;
  if (!dot_atoms(path.substr(0, at)) || !domain_ok(path.substr(at + 1))) return false;
  if (address != nullptr) *address = path;
  return true;
}

// Not a mere query: each true result under a limit uses up one notice, so call it once per notice.
// With a limit of 3, three calls pass and the fourth is refused until the window has run out.
bool HKTUmnAllowed(HKTCntrl_t* cb, const char* sender) {
  if (cb->lUmnPerSender <= 0) return true;
  std::string key(sender != nullptr ? sender : "");
  // Spellings that differ only in case share one count.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto now = std::chrono::steady_clock::now();
  SenderCount& entry = sender_counts()[key];
  // The window runs from its first counted notice and does not slide. Refused calls neither extend
  // it nor add to the count.
  if (entry.count == 0 || now - entry.start >= std::chrono::seconds(HKT_UMN_WINDOW_SECONDS)) {
    entry.start = now;
    entry.count = 0;
  }
  if (entry.count >= cb->lUmnPerSender) return false;
  ++entry.count;
  return true;
}

void HKTUmnLimitReset() { sender_counts().clear(); }
