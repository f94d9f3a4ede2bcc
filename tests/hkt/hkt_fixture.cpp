/*
 * Runs hkt's passes inside the test process and turns what they leave behind into plain strings a
 * test can compare. SetUp fills the shared configuration, writes the directory and the mail files
 * and then starts hkt, so a change to the configuration defaults belongs before that start. A test
 * makes queue messages or smtp.box notes, keeps the ids it gets back, runs a pass and hands the
 * ids to the readers. The smtp.box and mail.box handles opened in SetUp are shared by the makers
 * and readers and stay open until TearDown.
 */
#include "tests/hkt/hkt_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtaipc.h"
#include "platform/log/log.h"
#include "platform/mail/mail.h"
#include "tests/helpers/directory.h"

namespace hkttest {

namespace {

// Looks the item up by name and renders it by its type. An absent item and an empty text both give
// "", so a test that must tell them apart has to check whether the name is in the map. A type
// without a rendering gives "<type N>", which keeps the item visible in the map.
std::string value_text(QDBNote note, const char* name) {
  u16 type = 0;
  QDBItemBlock value{};
  u32 length = 0;
  if (QDBItemInfo(note, name, nullptr, &type, &value, &length) != NOERROR) return "";
  if (type == QDB_TYPE_TEXT_LIST) {
    u16 count = 0;
    QDBItemGetTextListEntries(note, name, &count);
    std::string out;
    for (u16 i = 0; i < count; ++i) {
      // The buffer is zeroed for each entry, so a shorter entry still ends in a null byte when it
      // is appended as a C string.
      char buf[2048] = {};
      u32 got = 0;
      QDBItemGetTextListEntry(note, name, i, buf, sizeof buf, &got);
      if (i != 0) out += "|";
      out += buf;
    }
    return out;
  }
  if (type == QDB_TYPE_TEXT) {
    char buf[4096] = {};
    u32 got = 0;
    QDBItemGetText(note, name, buf, sizeof buf, &got);
    return buf;
  }
  if (type == QDB_TYPE_NUMBER) {
    double d = 0;
    QDBItemGetNumber(note, name, &d);
    // The fraction is cut off, not rounded: 1.0 gives "1" and 2.9 gives "2".
    return std::to_string(static_cast<long>(d));
  }
  return "<type " + std::to_string(type) + ">";
}

// Walks the note's items and asks value_text for each new name. Since value_text reads by name, a
// repeated item would add nothing, and the first occurrence settles the entry.
Items items_of(QDBNote note) {
  Items out;
  QDBItemBlock item{};
  for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR; st = QDBItemNext(note, item, &item)) {
    char name[256] = {};
    QDBItemQuery(note, item, name, sizeof name, nullptr, nullptr, nullptr, nullptr);
    if (out.count(name) == 0) out[name] = value_text(note, name);
  }
  return out;
}

}  // namespace

std::vector<Items> NotesOfForm(const std::string& path, const std::string& form) {
  std::vector<Items> out;
  QDBDatabase box = QDB_NONE;
  if (QDBDbOpen(path.c_str(), &box) != NOERROR) return out;
  // The scan only gathers ids and the notes are opened after it has ended. A note deleted between
  // the two steps fails to open and is skipped, which is what lets a server write to the file
  // meanwhile.
  std::vector<QDBNoteId> ids;
  QDBDbScanSummary(box, 0xFFFF, [](void* p, const QDBSummary* n) -> QSTATUS {
    static_cast<std::vector<QDBNoteId>*>(p)->push_back(n->id);
    return NOERROR;
  }, &ids);
  for (QDBNoteId id : ids) {
    QDBNote note = 0;
    if (QDBNoteOpen(box, id, 0, &note) != NOERROR) continue;
    Items items = items_of(note);
    QDBNoteClose(note);
    if (form.empty() || items["Form"] == form) out.push_back(items);
  }
  QDBDbClose(box);
  return out;
}

// The assertions return from this helper alone, so the caller runs on after a failed one, though
// the test is already marked as failed.
void AddForeignSmtpDomain(const std::string& dir) {
  QDBDatabase names = QDB_NONE;
  ASSERT_EQ(QDBDbOpen((dir + "/names.qdb").c_str(), &names), NOERROR);
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteCreate(names, &note), NOERROR);
  const char* items[][2] = {{"Form", "Domain"},           {"DomainType", "SMTPDomain"},
                            {"Domain", "Internet"},       {"InternetDomain", "*"},
                            {"MailServer", "CN=test/O=Kestrel"}, {"MailFile", "smtp.box"}};
  for (const auto& item : items) {
    QDBItemSetText(note, item[0], item[1], static_cast<u32>(std::strlen(item[1])));
  }
  EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
  QDBDbClose(names);
}

void HktTest::SetUp() {
  WQTest::SetUp();
  HKTUmnLimitReset();
  // hkt works from this shared configuration, so it is filled before HKTStartup. One administrator
  // is set, and its name is the one kAdmin gives to tests that look for notices.
  MTACFDATA& cf = g_.global->cfdata;
  std::snprintf(cf.Domain, sizeof cf.Domain, "KestrelDom");
  std::snprintf(cf.SMTPFullHostDomain, sizeof cf.SMTPFullHostDomain, "%s", kHost);
  cf.administrator_count = 1;
  std::snprintf(cf.SMTPAdministrator[0], sizeof cf.SMTPAdministrator[0], "%s", kAdmin);
  cf.SMTPPollingPeriod = 1;
  cf.SMTPRetryAttempts = 3;
  cf.SMTPQuillonDomainSepChar = '@';
  cf.SMTPMessageContent = 1;
  ASSERT_TRUE(WriteTestDirectory(g_.dir, "CN=test/O=Kestrel", "KestrelDom"));
  AddForeignSmtpDomain(g_.dir);
  std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/" + MTS_DEFAULT_DB, g_.dir + "/" + MTS_DEFAULT_DB,
                             std::filesystem::copy_options::overwrite_existing);
  // smtp.box starts out empty here, so a test finds just the notes it made with SmtpBoxNote.
  ASSERT_EQ(QDBDbCreate((g_.dir + "/smtp.box").c_str(), QDB_DBCLASS_ORDINARY, FALSE), NOERROR);
  ASSERT_EQ(QDBDbOpen((g_.dir + "/smtp.box").c_str(), &smtpbox_), NOERROR);
  ASSERT_EQ(MailOpenMessageFile("mail.box", &mailbox_), NOERROR);
  ASSERT_EQ(HKTStartup(kCtx), NOERROR);
  cb_ = HKTGetCntrl(kCtx);
  ASSERT_NE(cb_, nullptr);
}

// hkt is shut down while the instance still exists, and the base class takes the instance away
// last. The handles are tested because a failed assertion in SetUp can leave them unopened.
void HktTest::TearDown() {
  HKTShutdown(kCtx, 1, false);
  if (smtpbox_ != QDB_NONE) QDBDbClose(smtpbox_);
  if (mailbox_ != QDB_NONE) QDBDbClose(mailbox_);
  WQTest::TearDown();
}

QDBNoteId HktTest::Inbound(u32 status, const char* from, const std::vector<Rcpt>& rcpts, u32 fail_reason,
                           const std::string& body) {
  WQMSG msg{};
  EXPECT_EQ(WQCreateMessage(&in_, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, status, &msg), NOERROR);
  if (from != nullptr) {
    EXPECT_EQ(WQOutbAddFromItem(&msg, from, static_cast<u32>(std::strlen(from))), NOERROR);
  }
  for (const Rcpt& r : rcpts) {
    WQSRECIPIENT rec{};
    // The record points into the caller's string, so the Rcpt must stay alive and unchanged until
    // the recipient is appended.
    rec.pAddress = r.address.data();
    rec.wAddressLength = static_cast<u16>(r.address.size());
    // State 0 in a Rcpt means pending here, so a test names a state only for recipients that
    // already failed or finished.
    rec.Data.dwStatus = r.state != 0 ? r.state : WQ_STATUS_INB_PENDING;
    rec.Data.dwReason = r.reason;
    EXPECT_EQ(WQSAppendRecipient(&msg, &rec), NOERROR);
  }
  msg.Info.State.dwFailReason = fail_reason;
  EXPECT_EQ(WQAppendSMTPBody(&msg, body.data(), static_cast<u32>(body.size())), NOERROR);
  EXPECT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
  EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
  return msg.Info.State.NoteID;
}

// Works in two phases: the message is written and closed the way a writer does it, then reopened
// if a recipient needs another state than the writer gave it.
QDBNoteId HktTest::Outbound(u32 status, u32 originator, QDBNoteId source, const std::vector<Rcpt>& rcpts,
                            u32 fail_reason, u32 report_flags, const char* from) {
  WQMSG msg{};
  EXPECT_EQ(WQCreateMessage(&out_, WQS_STORE_OUTBOUND, originator, status, &msg), NOERROR);
  WQSetMsgStateInfo(&msg, source, 0, 0, 0, 3, report_flags);
  msg.Info.State.dwFailReason = fail_reason;
  for (const Rcpt& r : rcpts) {
    const std::string hop = r.address.substr(r.address.rfind('@') + 1);
    EXPECT_EQ(WQOutbAppendRecipientsList(&msg, r.address.data(), static_cast<u16>(r.address.size()), hop.data(),
                                         static_cast<u16>(hop.size()), r.address.data(),
                                         static_cast<u16>(r.address.size()), 2, 0),
              NOERROR);
  }
  if (from != nullptr) {
    EXPECT_EQ(WQOutbAddFromItem(&msg, from, static_cast<u32>(std::strlen(from))), NOERROR);
  }
  const std::string header = "Subject: out\r\n\r\n";
  const std::string body = "outbound body\r\n";
  WQAppendSMTPHeader(&msg, header.data(), static_cast<u32>(header.size()));
  WQAppendSMTPBody(&msg, body.data(), static_cast<u32>(body.size()));
  EXPECT_EQ(WQSetMsgIDFromOID(&msg, nullptr), NOERROR);
  EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
  const QDBNoteId id = msg.Info.State.NoteID;
  // Recipient states as outdispatch's merge leaves them.
  bool any = false;
  for (const Rcpt& r : rcpts) any = any || r.state != 0;
  if (any) {
    WQMSGLIST list = wqtest::ListOf(out_);
    WQMSG m{};
    EXPECT_EQ(WQSOpenMsg(&list, id, &m), NOERROR);
    // Recipient i of the stored message is rcpts[i], because the loop above appended them in that
    // order.
    for (u16 i = 0; i < rcpts.size(); ++i) {
      WQSRECIPDATA* d = nullptr;
      EXPECT_EQ(WQSGetRecipientData(&m, i, &d), NOERROR);
      // State 0 keeps the status the writer stored, but the reason is written for each recipient,
      // 0 included.
      if (rcpts[i].state != 0) d->dwStatus = rcpts[i].state;
      d->dwReason = rcpts[i].reason;
    }
    // The recipient data was changed through a bare pointer, so the message is marked as changed
    // by hand before it is saved.
    m.fChanged = 1;
    EXPECT_EQ(WQSSaveAndCloseMsg(&m), NOERROR);
  }
  return id;
}

QDBNoteId HktTest::SmtpBoxNote(const char* from, const char* from_domain, const std::vector<std::string>& recipients,
                               int och_state, int copies, const char* form) {
  QDBNote note = 0;
  EXPECT_EQ(QDBNoteCreate(smtpbox_, &note), NOERROR);
  QDBItemSetText(note, "Form", form, static_cast<u32>(std::strlen(form)));
  if (from != nullptr) QDBItemSetText(note, "From", from, static_cast<u32>(std::strlen(from)));
  if (from_domain != nullptr) QDBItemSetText(note, "FromDomain", from_domain, static_cast<u32>(std::strlen(from_domain)));
  // The length is counted by hand and has to follow the text.
  QDBItemSetText(note, "Subject", "Quarterly", 9);
  for (const std::string& r : recipients) {
    QDBItemAppendTextList(note, "Recipients", r.data(), static_cast<u16>(r.size()), TRUE);
  }
  // A negative value leaves the item out, while 0 writes an item holding zero, so a test can have
  // either case.
  if (och_state >= 0) {
    const double v = och_state;
    QDBItemSetNumber(note, HKT_OUTBMSG_STATE, &v);
  }
  if (copies >= 0) {
    const double v = copies;
    QDBItemSetNumber(note, HKT_OUTBMSG_COPYCNT, &v);
  }
  EXPECT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteId id = 0;
  QDBNoteGetInfo(note, QDB_NOTE_ID, &id);
  QDBNoteClose(note);
  return id;
}

void HktTest::SetFrom(const WQQUEUE& q, QDBNoteId id, const std::string& from) {
  QDBNote note = 0;
  ASSERT_EQ(QDBNoteOpen(q.hDB, id, 0, &note), NOERROR);
  // The old item goes first, since appending would otherwise leave two WQFrom items. The result is
  // not checked, so a message that had no WQFrom can be given one.
  QDBItemDelete(note, WQFrom);
  ASSERT_EQ(QDBItemAppend(note, 0, WQFrom, QDB_TYPE_TEXT, from.data(), static_cast<u32>(from.size())), NOERROR);
  ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
  QDBNoteClose(note);
}

// A failed assertion returns at once and leaves hkt's databases open, so a test that expects
// errors uses PassQuietly.
void HktTest::Pass() {
  ASSERT_EQ(HKTOpenAllDbs(kCtx), NOERROR);
  ASSERT_EQ(HKTMainLoop(kCtx, QCMD_HKT_OUTBOUND, nullptr, 0), NOERROR);
  ASSERT_EQ(HKTMainLoop(kCtx, QCMD_HKT_INBOUND, nullptr, 0), NOERROR);
  ASSERT_EQ(HKTCloseAllDbs(kCtx), NOERROR);
}

void HktTest::PassQuietly() {
  if (HKTOpenAllDbs(kCtx) == NOERROR) {
    HKTMainLoop(kCtx, QCMD_HKT_OUTBOUND, nullptr, 0);
    HKTMainLoop(kCtx, QCMD_HKT_INBOUND, nullptr, 0);
  }
  // Closes even when opening failed, because some of the databases may have been opened before the
  // failure.
  HKTCloseAllDbs(kCtx);
}

std::vector<Items> HktTest::MailBox(const std::string& form) {
  std::vector<Items> out;
  struct Ctx {
    std::vector<QDBNoteId> ids;
  } c;
  QDBDbScanSummary(mailbox_, 0xFFFF, [](void* p, const QDBSummary* n) -> QSTATUS {
    static_cast<Ctx*>(p)->ids.push_back(n->id);
    return NOERROR;
  }, &c);
  for (QDBNoteId id : c.ids) {
    QDBNote note = 0;
    if (QDBNoteOpen(mailbox_, id, 0, &note) != NOERROR) continue;
    Items items = items_of(note);
    QDBNoteClose(note);
    // The lookup adds an empty "Form" to the local map when the note has none, so such a note
    // matches only an empty form.
    if (items["Form"] == form) out.push_back(items);
  }
  return out;
}

// A note that is gone gives an empty map; SmtpBoxHas tells that case apart.
Items HktTest::SmtpBoxItems(QDBNoteId id) {
  QDBNote note = 0;
  if (QDBNoteOpen(smtpbox_, id, 0, &note) != NOERROR) return {};
  Items items = items_of(note);
  QDBNoteClose(note);
  return items;
}

bool HktTest::SmtpBoxHas(QDBNoteId id) {
  QDBNote note = 0;
  if (QDBNoteOpen(smtpbox_, id, 0, &note) != NOERROR) return false;
  QDBNoteClose(note);
  return true;
}

std::vector<QDBNoteId> HktTest::OutboundOf(u32 status) {
  // Status 11 makes the formula "(WQMsgStatus = 11)".
  return wqtest::Select(out_, ("(WQMsgStatus = " + std::to_string(status) + ")").c_str());
}

std::string HktTest::Stream(const WQQUEUE& q, QDBNoteId id, int k) {
  const std::vector<std::string> streams = wqtest::ReadMessage(q, id, 4096);
  // The cast turns a negative k into a huge index, so it gives "" just as a k past the last stream
  // does.
  return streams.size() > static_cast<std::size_t>(k) ? streams[k] : "";
}

// The item's raw bytes, with nothing stripped, so a type or length prefix or an embedded null
// would show up in the string.
std::string HktTest::Text(const WQQUEUE& q, QDBNoteId id, const char* item) {
  const std::vector<u8> data = wqtest::ItemData(q, id, item);
  return std::string(data.begin(), data.end());
}

long long HktTest::Stat(const char* name) {
  long long v = 0;
  // A statistic that cannot be read counts as 0, so a test can compare values before and after a
  // pass without knowing whether it exists yet.
  return StatGet("MTA", name, &v) == NOERROR ? v : 0;
}

}  // namespace hkttest
