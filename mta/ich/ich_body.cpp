// The body of a mail note. ICConvertBody is the one entry the body conversion goes through:
// the notices, the header block, then the message text as rich text. Until the MIME body
// conversion takes this over, the text after the header section goes in as plain text
// through the engine.
#include <cstring>
#include <string>

#include "mta/ich/ich.h"

namespace {

constexpr u32 kHeaderBlockMax = ICH_BLOCK_SIZE;  // bytes of the header section kept

// size bytes of the WQBody stream from position from.
QSTATUS ReadStream(WQMSG* msg, u32 from, u32 size, std::string* out) {
  out->clear();
  WQInbBodySeek(msg, from, WQS_SEEK_SET);
  std::string block(ICH_BLOCK_SIZE, '\0');
  while (out->size() < size) {
    u16 state = 0;
    u32 got = 0;
    const u32 want = size - static_cast<u32>(out->size()) < ICH_BLOCK_SIZE
                         ? size - static_cast<u32>(out->size())
                         : ICH_BLOCK_SIZE;
    const QSTATUS st = WQInbGetSMTPBody(msg, &state, block.data(), want, &got);
    if (st != NOERROR) return st;
    out->append(block, 0, got);
    if (state != WQS_STREAM_MORE || got == 0) break;
  }
  return NOERROR;
}

std::string Notices(const ICMSGSTATE& m) {
  std::string text;
  if (m.originator_invalid != 0)
    text += "Note: The originator address of this message has a syntax error.\r\n";
  if (m.recipients_dropped != 0)
    text += "Note: Some recipients of this message could not be delivered.\r\n";
  if (m.split != 0 || m.truncate != 0)
    text += "Note: Some recipients have been dropped due to Quillon summary item limits.\r\n";
  return text;
}

}  // namespace

QSTATUS ICConvertBody(ICHSTATE* h, WQMSG* msg, QDBNote note) {
  ICMSGSTATE& m = h->m;
  QSTATUS st = NOERROR;
  const std::string notices = Notices(m);
  if (!notices.empty()) {
    st = ICCnvToRichText(h, note, notices.data(), notices.size(), "Body", nullptr);
    if (st != NOERROR) return st;
  }
  const i32 option = h->cf->SMTP822HeaderOption;
  if (option != 3 && m.header_length > 0) {
    std::string header;
    st = ReadStream(msg, 0, m.header_length < kHeaderBlockMax ? m.header_length : kHeaderBlockMax,
                    &header);
    if (st != NOERROR) return st;
    const std::size_t end = header.rfind("\r\n");
    header.resize(end == std::string::npos ? 0 : end);
    if (option == 2) {
      // The platform's line separator in text items is a NUL.
      std::string text;
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '\r' && i + 1 < header.size() && header[i + 1] == '\n') {
          text += " ";
          text += '\0';
          ++i;
        } else {
          text += header[i];
        }
      }
      st = QDBItemAppend(note, 0, "$AdditionalHeaders", QDB_TYPE_TEXT, text.data(),
                         static_cast<u32>(text.size()));
    } else if (!header.empty()) {
      st = ICCnvToRichText(h, note, header.data(), header.size(), "$AdditionalHeaders",
                           "us-ascii", "SMTP Headers (60k max)");
    }
    if (st != NOERROR) return st;
  }
  const u32 stream_total = msg->Streams[WQ_BODY].dwTotal;
  const u32 size = stream_total > m.body_start ? stream_total - m.body_start : 0;
  std::string body;
  st = ReadStream(msg, m.body_start, size, &body);
  if (st != NOERROR) return st;
  if (!body.empty()) st = ICCnvToRichText(h, note, body.data(), body.size(), "Body", nullptr);
  return st;
}
