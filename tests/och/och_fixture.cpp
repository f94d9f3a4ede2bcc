/*
 * Sets up a server on which the outbound converter can run, and lets tests feed it and look at the
 * result. SetUp prepares the directory, templates and configuration, and Start then brings the
 * converter up and opens smtp.box. From there a test deposits notes in the box, lets Pass process
 * what is pending, and reads the outcome from the queue with Queue or from the note with
 * BoxNumber. The last part is a small test language with two character sets, which AddTestLanguage
 * hooks into a language session through callbacks.
 */
#include "tests/och/och_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <strings.h>

#include <algorithm>

#include "mta/i18n/mtai18n.h"
#include "platform/charset/charset.h"
#include "platform/charset/qmcs.h"

#include "mta/runtime/mtactx.h"
#include "platform/env/env.h"
#include "tests/helpers/peer.h"

namespace ochtest {

namespace {

namespace fs = std::filesystem;

// The directory as text for the import, with a blank line between documents. Names tie the entries
// together: NextDomain of the Internet domain and DestinationDomain of the connection are both
// InternetGW, and CN=Hub01/O=Kestrel must stay equal to the server name that SetUp puts into the
// global context.
constexpr const char* kDirectory = R"(
Form: Server
Type: Server
ServerName: CN=Hub01/O=Kestrel
Domain: Kestrel
SMTPFullHostDomain: mta.example.com

Form: Domain
DomainType: GlobalDomain
DomainName: Kestrel Global Domain
OtherDomainName:list: Kestrel

Form: Domain
DomainType: SMTPDomain
DomainName: Internet
NextDomain: InternetGW
ForeignDomainMailServer: CN=Hub01/O=Kestrel
MailFile: smtp.box

Form: Domain
DomainType: SMTPDomain
DomainName: Direct
InternetDomain:list: *.test
ForeignDomainMailServer: CN=Hub01/O=Kestrel
MailFile: smtp.box

Form: Connection
Source: CN=Hub01/O=Kestrel
Destination: CN=Relay/O=Partner
DestinationDomain: InternetGW
ConnectionType: 4
Enabled: 1
PhoneNumber: 192.0.2.25
)";

// Takes the error code instead of letting copy_file throw, so that a missing file is reported as a
// test failure with its name.
void copy_beside(const std::string& name, const std::string& dir) {
  std::error_code ec;
  fs::copy_file(std::string(TEST_BIN_DIR) + "/" + name, dir + "/" + name,
                fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << name << ": " << ec.message();
}

// Writes a text list item: the first entry creates it, the others are appended, and the first
// error ends the loop and is returned. An empty vector creates no item at all and counts as
// success, which Deposit relies on for fields a test leaves out. Lengths are passed as 16 bits, so
// an entry must stay below 64 KB.
QSTATUS add_list(QDBNote note, const char* name, const std::vector<std::string>& entries) {
  QSTATUS s = NOERROR;
  for (std::size_t i = 0; s == NOERROR && i < entries.size(); ++i) {
    const auto n = static_cast<u16>(entries[i].size());
    s = i == 0 ? QDBItemCreateTextList(note, name, entries[i].data(), n)
               : QDBItemAppendTextList(note, name, entries[i].data(), n, TRUE);
  }
  if (s == NOERROR && !entries.empty()) {
    // Summary items, as the router stores them.
  }
  return s;
}

// The number k picks both the item name and the slot in msg->Streams, so the order of names has to
// follow the stream numbers. A stream that cannot be opened gives "<no stream>", which a test can
// tell from an empty one.
std::string read_stream(WQMSG* msg, int k) {
  const char* names[] = {WQPreHeader, WQBodyHeader, WQBody};
  if (WQSOpenDataStream(msg, names[k], &msg->Streams[k]) != NOERROR) return "<no stream>";
  return wqtest::ReadStream(msg, k, 4096);
}

}  // namespace

void OCTest::SetUp() {
  WQTest::SetUp();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the import below reads it.
  std::ofstream(g_.dir + "/names.txt") << kDirectory;
  std::string out;
  ASSERT_EQ(RunPeer("qdb", {"import", g_.dir + "/names.qdb", g_.dir + "/names.txt"}, &out, true), 0)
      << out;
  copy_beside("mtatbls.qdb", g_.dir);
  copy_beside("smtpbox.qdt", g_.dir);
  ASSERT_EQ(EnvSetString("Domain", "Kestrel"), NOERROR);
  std::snprintf(g_.global->server_name, sizeof g_.global->server_name, "CN=Hub01/O=Kestrel");
  MTACFDATA& cf = Config();
  // The defaults come first; called later, this would overwrite the values set below.
  MTACFSetDefaults(&cf);
  std::strcpy(cf.Domain, "Kestrel");
  std::strcpy(cf.SMTPFullHostDomain, "mta.example.com");
  cf.suffix_count = 1;
  std::strcpy(cf.SMTPDomainSuffixes[0], "kestrel.example");
  std::snprintf(cf.SMTPWork, sizeof cf.SMTPWork, "%s", g_.dir.c_str());
  cf.SMTPMessageContent = 1;
  cf.SMTPEncodingScheme = 4;
  ctx_ = InsertTestChild(g_, 1, "outxlat", MTA_FIRST_CTX);
}

// Kept apart from SetUp so that a test can still change the configuration or the directory before
// the converter starts. The box is opened only after OCStartup has succeeded.
void OCTest::Start() {
  ASSERT_EQ(OCMemInit(ctx_, &ts_), NOERROR);
  ASSERT_EQ(OCStartup(ts_), NOERROR);
  ASSERT_EQ(QDBDbOpen("smtp.box", &box_), NOERROR);
}

// Also works when Start was never called or gave up halfway: each handle is released only if it
// was obtained. The box is closed before the converter shuts down, and the base class goes last
// because both still need its context.
void OCTest::TearDown() {
  if (box_ != 0) QDBDbClose(box_);
  if (ts_ != nullptr) OCShutdown(ts_);
  WQTest::TearDown();
}

// Writes a note into the box as the spec describes it and returns its id. Fields left empty
// produce no item.
QDBNoteId OCTest::Deposit(const NoteSpec& spec) {
  QDBNote note = 0;
  EXPECT_EQ(QDBNoteCreate(box_, &note), NOERROR);
  std::vector<std::string> all = spec.recipients;
  // Without explicit recipients the three address fields are joined: SendTo {a}, CopyTo {b} and
  // BlindCopyTo {c} give Recipients {a, b, c}.
  if (all.empty()) {
    all = spec.sendTo;
    all.insert(all.end(), spec.copyTo.begin(), spec.copyTo.end());
    all.insert(all.end(), spec.blindCopyTo.begin(), spec.blindCopyTo.end());
  }
  EXPECT_EQ(add_list(note, "From", spec.from), NOERROR);
  EXPECT_EQ(add_list(note, "SendTo", spec.sendTo), NOERROR);
  EXPECT_EQ(add_list(note, "CopyTo", spec.copyTo), NOERROR);
  EXPECT_EQ(add_list(note, "BlindCopyTo", spec.blindCopyTo), NOERROR);
  if (!spec.noRecipients) {
    // An empty Recipients item and a missing one are different cases. Since add_list writes
    // nothing for an empty vector, the empty list is appended by hand, with its size given because
    // the data consists of zero bytes.
    if (all.empty()) {
      EXPECT_EQ(QDBItemAppend(note, QDB_ITEM_SUMMARY, "Recipients", QDB_TYPE_TEXT_LIST,
                              "\0\0", 2), NOERROR);
    } else {
      EXPECT_EQ(add_list(note, "Recipients", all), NOERROR);
    }
  }
  EXPECT_EQ(add_list(note, "Subject", spec.subject), NOERROR);
  EXPECT_EQ(add_list(note, "FromDomain", spec.fromDomain), NOERROR);
  EXPECT_EQ(add_list(note, "ReplyTo", spec.replyTo), NOERROR);
  EXPECT_EQ(add_list(note, "SMTPOriginator", spec.smtpOriginator), NOERROR);
  if (!spec.form.empty()) {
    EXPECT_EQ(QDBItemSetText(note, "Form", spec.form.data(), static_cast<u32>(spec.form.size())),
              NOERROR);
  }
  for (const auto& [name, value] : spec.texts) {
    EXPECT_EQ(QDBItemSetText(note, name.c_str(), value.data(), static_cast<u32>(value.size())),
              NOERROR);
  }
  if (spec.sealed) {
    EXPECT_EQ(QDBItemAppend(note, QDB_ITEM_SEALED, "$Seal", QDB_TYPE_TEXT, "x", 1), NOERROR);
  }
  // The rich text body wins if both are given; with neither, the note has no Body item.
  if (!spec.richBody.empty()) {
    EXPECT_EQ(QDBItemAppend(note, 0, "Body", QDB_TYPE_RICHTEXT, spec.richBody.data(),
                            static_cast<u32>(spec.richBody.size())),
              NOERROR);
  } else if (!spec.body.empty()) {
    EXPECT_EQ(QDBItemSetText(note, "Body", spec.body.data(), static_cast<u32>(spec.body.size())),
              NOERROR);
  }
  if (spec.posted) {
    TIMEDATE t = spec.postedDate;
    // A date left at zero means now. A test that compares dates has to set postedDate itself.
    if (t.date == 0 && t.time == 0) TimeNow(&t);
    EXPECT_EQ(QDBItemSetTime(note, "PostedDate", &t), NOERROR);
  }
  EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteId id = 0;
  // Read after the update and while the note is still open.
  QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  QDBNoteClose(note);
  return id;
}

QSTATUS OCTest::Pass() { return OCProcessPendingMsgs(ts_); }

// Takes a snapshot of every note in the outbound queue that has a message status. Everything is
// copied into the result, so it stays valid after the messages and lists are closed.
std::vector<QueueMsg> OCTest::Queue() {
  std::vector<QueueMsg> all;
  for (QDBNoteId id : wqtest::Select(out_, "@IsAvailable(WQMsgStatus)")) {
    QueueMsg q;
    q.id = id;
    q.status = wqtest::NoteStatus(out_, id);
    WQMSGLIST list = wqtest::ListOf(out_);
    WQMSG msg{};
    EXPECT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
    char text[1100] = {};
    u32 n = 0;
    WQSGetText(&msg, WQMsgID, text, sizeof text, &n);
    q.msgId = text;
    WQSGetText(&msg, WQFrom, text, sizeof text, &n);
    q.from = text;
    msg_state_block_t* st = nullptr;
    WQSGetMsgStateBlock(&msg, &st);
    if (st != nullptr) q.state = *st;
    for (u16 i = 0; i < q.state.wRecipients; ++i) {
      WQSRECIPIENT r{};
      if (WQSGetOutbRecipient(&msg, i, &r) != NOERROR) break;
      // The addresses come as pointer and length and are built from both. The four vectors grow
      // together, so the same index means the same recipient in each; if a recipient cannot be
      // read, the loop ends and they are shorter than the count in state.
      q.recipients.emplace_back(r.pAddress, r.wAddressLength);
      q.nextHops.emplace_back(r.pNextHop, r.wNextHopLength);
      q.notes.emplace_back(r.pPO, r.wPOLength);
      q.reasons.push_back(r.Data.dwReason);
    }
    q.header = read_stream(&msg, WQ_BODYHEADER);
    q.body = read_stream(&msg, WQ_BODY);
    WQSCloseMsg(&msg);
    WQFreeMessageList(&list);
    all.push_back(q);
  }
  return all;
}

// Returns -1 if the note cannot be opened or the item cannot be read as a number, so the result
// only tells something for items that are never -1 themselves.
double OCTest::BoxNumber(QDBNoteId id, const char* item) {
  QDBNote note = 0;
  if (QDBNoteOpen(box_, id, 0, &note) != NOERROR) return -1;
  double v = -1;
  if (QDBItemGetNumber(note, item, &v) != NOERROR) v = -1;
  QDBNoteClose(note);
  return v;
}

// Replaces what changes from run to run, so that headers can be compared as fixed text: an id such
// as 0A1B2C3D.00000001 becomes ID, and the date after " ; " becomes DATE. The date pattern
// includes the line end, so a date in the middle of a line is left as it is.
std::string Normalised(const std::string& header) {
  static const std::regex ids("[0-9A-F]{8}\\.[0-9A-F]{8}");
  static const std::regex received(
      " ; [A-Z][a-z]{2}, [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} [-+][0-9]{4}\r\n");
  return std::regex_replace(std::regex_replace(header, ids, "ID"), received, " ; DATE\r\n");
}

namespace {

MTAI18NCHARSET Entry(const char* name, i32 id, i32 header_encoding) {
  MTAI18NCHARSET c{};
  // The struct starts zeroed and one byte is held back, so the name is terminated even if it has
  // to be cut.
  std::strncpy(c.name, name, sizeof c.name - 1);
  c.defined = 1;
  c.ianaRegistered = 1;
  c.bodyEncoding = header_encoding;
  c.headerEncoding = header_encoding;
  c.platformCharsetId = id;
  c.countryCode = 1;
  std::memcpy(c.countryID, "US", 3);
  std::memcpy(c.languageID, "en", 3);
  return c;
}

const MTAI18NCHARSET kLatin = Entry("ISO-8859-1", CS_ISO_8859_1, MTAI18N_HEADER_Q);
const MTAI18NCHARSET kJapanese = Entry("ISO-2022-JP", CS_ISO_2022_JP, MTAI18N_HEADER_B);

enum class Run { None, Latin, Japanese };

// Classifies the character at p by its length and first byte: a single byte from 0x80 up is Latin,
// three bytes led by 0x10 are Japanese. ASCII and the terminating zero are neither, so a space is
// enough to end a run.
Run RunOf(const char* p) {
  const u32 step = QMCSNextChar(p, QMCS_NUL_TERMINATED, 0);
  if (step == 1 && static_cast<unsigned char>(*p) >= 0x80) return Run::Latin;
  if (step == 3 && *p == 0x10) return Run::Japanese;
  return Run::None;
}

// Takes the longest run of one kind from the cursor on. If the text there belongs to neither kind,
// the cursor stays where it is and the caller gets MTAi18nE_Undetermined.
int ScanFragment(void*, const char** cursor, MTAI18NFRAGMENT* out) {
  const Run run = RunOf(*cursor);
  if (run == Run::None) return MTAi18nE_Undetermined;
  const char* p = *cursor;
  while (*p != 0 && RunOf(p) == run) p += QMCSNextChar(p, QMCS_NUL_TERMINATED, 0);
  *out = MTAI18NFRAGMENT{};
  out->charset = run == Run::Latin ? kLatin : kJapanese;
  // Counted in bytes and taken before the cursor moves: two Japanese characters followed by "a"
  // give 6.
  out->length = static_cast<i32>(p - *cursor);
  *cursor = p;
  return MTAi18nE_Success;
}

int FindCharset(void*, const char* name, MTAI18NCHARSET* out) {
  for (const MTAI18NCHARSET* c : {&kLatin, &kJapanese}) {
    if (strcasecmp(c->name, name) == 0) {
      *out = *c;
      return MTAi18nE_Success;
    }
  }
  return MTAi18nE_UnsupportedCharset;
}

// Estimates how many bytes of text go into the rest of the line. With fold 76 and column 10 the
// room is 66: ISO-8859-1 gives 66 - 10 - 7 = 49, and ISO-2022-JP, reckoned at three bytes for four
// base64 characters, gives 49 - 11 - 7 = 31. The result never exceeds the text's length, and where
// no room is left it is 1, so that a caller still moves forward.
int EncodedLength(void*, i32, const MTAI18NCHARSET* charset, i32 column, i32 fold,
                  const char* text, i32* count, i32) {
  const i32 room = fold - column;
  const auto length = static_cast<i32>(std::strlen(text));
  const auto name = static_cast<i32>(std::strlen(charset->name));
  i32 n = charset->headerEncoding == MTAI18N_HEADER_B ? (3 * room) / 4 - name - 7
                                                       : room - name - 7;
  *count = n <= 0 ? 1 : std::min(n, length);
  return MTAi18nE_Success;
}

}  // namespace

// Appends the test language behind those the session already has, so there must be a free slot.
// The descriptor is cleared first, which leaves every callback not set here null, and the count is
// raised last, once the entry is complete.
void AddTestLanguage(MTAI18NSESSION* s) {
  ASSERT_NE(s, nullptr);
  ASSERT_LT(s->languageCount, MTAI18N_MAX_LANGUAGES);
  MTAI18NLANGDESC& d = s->languages[s->languageCount].desc;
  d = MTAI18NLANGDESC{};
  std::strcpy(d.code, "tl");
  d.kind = MTAI18N_KIND_RESIDENT;
  d.scanFragment = ScanFragment;
  d.findCharsetByName = FindCharset;
  d.encodedLength = EncodedLength;
  ++s->languageCount;
}

}  // namespace ochtest
