// The inbound converter in this process on a data directory of its own: queue messages as
// inworker stores them, converted into mail.box, with their recipients' records, the queue
// statuses, the relayed copies in the outbound queue and the items of every note read back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "address/asroute.h"
#include "conversion/gncvs.h"
#include "mta/i18n/mtai18n.h"
#include "mta/ich/ich.h"
#include "platform/charset/charset.h"
#include "platform/charset/qmcs.h"
#include "platform/db/textlist.h"
#include "platform/db/wal_vfs.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mail/mail.h"
#include "platform/richtext/richtext.h"
#include "tests/helpers/directory.h"
#include "tests/wq/wq_fixture.h"

namespace {

using wqtest::Got;

constexpr const char* kServer = "CN=Hub/O=Kestrel";

struct Recip {
  std::string address;
  u32 value = 0;  // ICH_RECIP_RELAY_ALLOWED: taken from a client allowed to relay
};

struct Note {
  std::map<std::string, std::vector<std::string>> texts;  // text and text-list items
  std::string body;                                       // the text runs of every Body item
  int body_items = 0;
  TIMEDATE posted{};
};

class ConvertTest : public wqtest::WQTest {
 protected:
  void SetUp() override {
    WQTest::SetUp();
    ASSERT_TRUE(WriteTestDirectory(g_.dir, kServer, "Kestrel"));
    std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", g_.dir + "/mtatbls.qdb");
    AddPerson("CN=Ann Lee/O=Kestrel", "alee", 0);
    AddPerson("CN=Bob Stone/O=Kestrel", "bstone", 2);
    cf_ = std::make_unique<MTACFDATA>();
    std::memset(cf_.get(), 0, sizeof(MTACFDATA));
    std::snprintf(cf_->Domain, sizeof cf_->Domain, "Kestrel");
    std::snprintf(cf_->SMTPFullHostDomain, sizeof cf_->SMTPFullHostDomain, "mx.kestrel.test");
    std::snprintf(cf_->SMTPDomainSuffixes[0], sizeof cf_->SMTPDomainSuffixes[0], "kestrel.test");
    cf_->suffix_count = 1;
    std::snprintf(cf_->SMTPWork, sizeof cf_->SMTPWork, "%s", g_.dir.c_str());
    cf_->SMTP822HeaderOption = 3;
    cf_->SMTPRetryAttempts = 3;
    EnvSetString("Domain", "Kestrel");
  }
  void TearDown() override {
    if (started_) ICShutdown(&h_);
    WQTest::TearDown();
  }

  void Start() {
    std::snprintf(h_.server_name, sizeof h_.server_name, "%s", kServer);
    ASSERT_EQ(ICStartup(&h_, NULLTASKCONTEXT, *cf_), NOERROR);
    started_ = true;
  }

  void AddPerson(const char* full, const char* shortname, int storage) {
    QDBDatabase db = QDB_NONE;
    ASSERT_EQ(QDBDbOpen((g_.dir + "/names.qdb").c_str(), &db), NOERROR);
    QDBNote note = QDB_NONE;
    ASSERT_EQ(QDBNoteCreate(db, &note), NOERROR);
    auto text = [&](const char* name, const char* value) {
      QDBItemSetText(note, name, value, static_cast<u32>(std::strlen(value)));
    };
    text("Form", "Person");
    text("Type", "Person");
    QDBItemCreateTextList(note, "FullName", full, static_cast<u16>(std::strlen(full)));
    // The directory lists a person under the common name too.
    const std::string common = std::string(full).substr(3, std::string(full).find('/') - 3);
    QDBItemAppendTextList(note, "FullName", common.c_str(), static_cast<u16>(common.size()), TRUE);
    text("ShortName", shortname);
    text("MailDomain", "Kestrel");
    text("MailServer", kServer);
    text("MailFile", (std::string("mail/") + shortname).c_str());
    const double number = storage;
    QDBItemSetNumber(note, "MessageStorage", &number);
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
    QDBDbClose(db);
  }

  // A queue message as inworker stores it: WQFrom, the recipients, the whole text in WQBody.
  QDBNoteId Put(const std::string& from, const std::vector<Recip>& to, const std::string& text) {
    WQMSG msg{};
    EXPECT_EQ(WQCreateMessage(&in_, WQS_STORE_INBOUND, WQ_ORIGINATOR_SMTP, WQ_STATUS_INB_PENDING,
                              &msg),
              NOERROR);
    const char* id = nullptr;
    WQOutbSetMsgIDStr(&msg, &id);
    if (!from.empty()) {
      EXPECT_EQ(WQOutbAddFromItem(&msg, from.data(), static_cast<u32>(from.size())), NOERROR);
    }
    for (const Recip& r : to) {
      WQSRECIPIENT recip{};
      recip.pAddress = r.address.data();
      recip.wAddressLength = static_cast<u16>(r.address.size());
      recip.Data.dwStatus = WQ_STATUS_INB_PENDING;
      recip.Data.dwValue = r.value;
      EXPECT_EQ(WQSAppendRecipient(&msg, &recip), NOERROR);
    }
    EXPECT_EQ(WQAppendSMTPBody(&msg, text.data(), static_cast<u32>(text.size())), NOERROR);
    WQSetMsgStateInfo(&msg, 0, 0, 0, 0, 2, 0);
    EXPECT_EQ(WQCloseMessage(&msg), NOERROR);
    return msg.Info.State.NoteID;
  }

  void Run() { ASSERT_EQ(ICConvertQueuedMsgs(&h_, &in_), NOERROR); }

  // Every note of mail.box.
  std::vector<Note> Notes() {
    std::vector<Note> out;
    QDBDatabase db = QDB_NONE;
    if (QDBDbOpen((g_.dir + "/mail.box").c_str(), &db) != NOERROR) return out;
    const WQQUEUE q{db, 0, 0};
    for (QDBNoteId id : wqtest::Select(q, "@IsAvailable(Form)")) {
      QDBNote note = QDB_NONE;
      if (QDBNoteOpen(db, id, 0, &note) != NOERROR) continue;
      Note n;
      QDBItemBlock item{};
      for (QSTATUS st = QDBItemFirst(note, &item); st == NOERROR;
           st = QDBItemNext(note, item, &item)) {
        char name[256] = "";
        u16 flags = 0;
        u16 type = 0;
        QDBItemBlock value{};
        u32 length = 0;
        QDBItemQuery(note, item, name, sizeof name, &flags, &type, &value, &length);
        const u8* data = static_cast<const u8*>(OSLockBlock(value)) + 2;
        const u32 size = length >= 2 ? length - 2 : 0;
        if (type == QDB_TYPE_TEXT) {
          n.texts[name].emplace_back(reinterpret_cast<const char*>(data), size);
        } else if (type == QDB_TYPE_TEXT_LIST) {
          u16 count = 0;
          ListEntryCount(data, FALSE, size, &count);
          for (u16 i = 0; i < count; ++i) {
            const char* t = nullptr;
            u16 l = 0;
            ListGetText(data, FALSE, size, i, &t, &l);
            n.texts[name].emplace_back(t, l);
          }
        } else if (type == QDB_TYPE_TIME && std::strcmp(name, "PostedDate") == 0) {
          std::memcpy(&n.posted, data, sizeof n.posted);
        } else if (type == QDB_TYPE_RICHTEXT && std::strcmp(name, "Body") == 0) {
          ++n.body_items;
          RTREADER r;
          RTReaderInit(&r, data, size, 0);
          RTRECORD rec{};
          bool end = false;
          while (RTReadRecord(&r, &rec, &end) == RT_OK && !end) {
            RTTEXT run{};
            if (rec.signature == RT_TEXT && RTGetText(rec, &run) == RT_OK)
              n.body.append(reinterpret_cast<const char*>(run.text), run.length);
            if (rec.signature == RT_PARAGRAPH) n.body += "\n";
          }
        }
        OSUnlockBlock(value);
      }
      QDBNoteClose(note);
      out.push_back(n);
    }
    QDBDbClose(db);
    return out;
  }

  WQSRECIPDATA Record(QDBNoteId id, u16 index) {
    WQMSGLIST list = wqtest::ListOf(in_);
    WQMSG msg{};
    WQSRECIPDATA out{};
    if (WQSOpenMsg(&list, id, &msg) != NOERROR) return out;
    WQSRECIPDATA* data = nullptr;
    if (WQSGetRecipientData(&msg, index, &data) == NOERROR) out = *data;
    WQSCloseMsg(&msg);
    return out;
  }

  long Status(QDBNoteId id) { return wqtest::NoteStatus(in_, id); }
  std::vector<QDBNoteId> Outbound() { return wqtest::Select(out_, "WQMsgStatus = 1"); }

  std::unique_ptr<MTACFDATA> cf_;
  ICHSTATE h_;
  bool started_ = false;
};

const char* const kPlain =
    "Received: from client.example ([127.0.0.9]) by mx.kestrel.test; Mon, 28 Dec 2026 06:00:00 +0000\r\n"
    "From: Carl Sender <carl@remote.example>\r\n"
    "To: Ann Lee <alee@kestrel.test>\r\n"
    "Cc: friend@remote.example\r\n"
    "Subject: =?utf-8?q?caf=C3=A9_hours?=\r\n"
    "Date: Tue, 10 Jun 98 14:03:12 -0400\r\n"
    "Message-ID: <m1@remote.example>\r\n"
    "\r\n"
    "First line of the body.\r\n"
    "Second line.\r\n";

TEST_F(ConvertTest, ALocalRecipientGetsAMailNoteWithItsHeaderItemsAndBody) {
  Start();
  const QDBNoteId id = Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_EQ(Got(Record(id, 0).dwStatus), WQ_STATUS_INB_PENDING);  // the message status says it
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  const Note& n = notes[0];
  auto first = [&](const char* item) {
    auto it = n.texts.find(item);
    return it == n.texts.end() || it->second.empty() ? std::string("<none>") : it->second[0];
  };
  EXPECT_EQ(first("Form"), "Memo");
  EXPECT_EQ(first("From"), "Carl Sender <carl@remote.example>");
  EXPECT_EQ(first("SendTo"), "CN=Ann Lee/O=Kestrel");
  EXPECT_EQ(first("CopyTo"), "friend@remote.example");
  EXPECT_EQ(first("Recipients"), "CN=Ann Lee/O=Kestrel");
  EXPECT_EQ(first("SMTPOriginator"), "carl@remote.example");
  EXPECT_EQ(first("$MessageID"), "<m1@remote.example>");
  EXPECT_EQ(first("$MessageStorage"), "0");
  std::string subject;
  ASSERT_EQ(QMCSToUTF8(first("Subject").data(), static_cast<u32>(first("Subject").size()), &subject,
                       nullptr),
            NOERROR);
  EXPECT_EQ(subject, "caf\xc3\xa9 hours");  // the encoded word decoded
  TimeParts t{};
  t.gmt = n.posted;
  ASSERT_EQ(TimeGmtToParts(&t), NOERROR);
  EXPECT_EQ(t.year, 1998);
  EXPECT_EQ(t.hour, 18);  // 14:03:12 -0400 in UTC
  EXPECT_EQ(t.minute, 3);
  EXPECT_NE(n.body.find("First line of the body."), std::string::npos);
  EXPECT_NE(n.body.find("Second line."), std::string::npos);
}

TEST_F(ConvertTest, ForeignRecipientsAreRelayedOnlyWhenInworkerTookThemFromAnAllowedClient) {
  struct Case {
    const char* name;
    u32 value;
    bool reject_setting;
    long status;
    u32 record_state;
    u32 record_code;
    std::size_t outbound;
  } const cases[] = {
      {"unlisted client", 0, false, WQ_STATUS_FAILED, WQ_STATUS_FAILED_REASON, 14218, 0},
      {"listed client", ICH_RECIP_RELAY_ALLOWED, false, WQ_STATUS_INB_CONVERTED,
       WQ_STATUS_INB_CONVERTED, 0, 1},
      {"relays refused", ICH_RECIP_RELAY_ALLOWED, true, WQ_STATUS_FAILED,
       WQ_STATUS_FAILED_REASON, 14218, 0},
  };
  Start();
  std::size_t relayed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvSetNumber("KESTREL_REJECT_RELAYS", c.reject_setting ? 1 : 0);
    const QDBNoteId id = Put("carl@remote.example", {{"far@remote.example", c.value}}, kPlain);
    Run();
    EXPECT_EQ(Status(id), c.status);
    const WQSRECIPDATA r = Record(id, 0);
    EXPECT_EQ(Got(r.dwStatus), c.record_state);
    EXPECT_EQ(Got(r.dwReason), c.record_code);
    relayed += c.outbound;
    EXPECT_EQ(Outbound().size(), relayed);
  }
  EXPECT_TRUE(Notes().empty());
  // The relayed copy: status 1, the retries the configuration gives plus one, the originator.
  const std::vector<QDBNoteId> out = Outbound();
  ASSERT_EQ(out.size(), 1u);
  WQMSGLIST list = wqtest::ListOf(out_);
  WQMSG msg{};
  ASSERT_EQ(WQSOpenMsg(&list, out[0], &msg), NOERROR);
  EXPECT_EQ(Got(msg.Info.State.wRetriesLeft), 4);
  WQSRECIPIENT recip{};
  ASSERT_EQ(WQSGetRecipient(&msg, 0, &recip), NOERROR);
  EXPECT_EQ(std::string(recip.pAddress, recip.wAddressLength), "far@remote.example");
  EXPECT_EQ(std::string(recip.pNextHop, recip.wNextHopLength), "remote.example");
  WQSCloseMsg(&msg);
}

// inxlat killed after it stored the relay copy and before it booked the inbound message: the
// message is pending again for the next inxlat, which must not relay it a second time.
TEST_F(ConvertTest, ARelayCopyMadeBeforeACrashIsNotMadeAgainByTheNextInxlat) {
  Start();
  const QDBNoteId id = Put("carl@remote.example",
                           {{"alee@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED}},
                           kPlain);
  Run();
  ASSERT_EQ(Outbound().size(), 1u);
  ASSERT_EQ(Notes().size(), 1u);
  // The booking undone, as the dead inxlat left it.
  {
    WQMSGLIST list = wqtest::ListOf(in_);
    WQMSG msg{};
    ASSERT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
    for (u16 r = 0; r < 2; ++r) {
      WQSRECIPDATA* data = nullptr;
      ASSERT_EQ(WQSGetRecipientData(&msg, r, &data), NOERROR);
      data->dwStatus = WQ_STATUS_INB_PENDING;
    }
    ASSERT_EQ(WQSSetDWORD(&msg, 1, WQMsgStatus, WQ_STATUS_INB_PENDING), NOERROR);
    msg.fChanged = 1;
    ASSERT_EQ(WQSUpdateAndCloseMsg(&msg), NOERROR);
  }
  ASSERT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_PENDING));
  // The next inxlat: a process of its own, with nothing remembered.
  ICShutdown(&h_);
  started_ = false;
  h_.~ICHSTATE();
  new (&h_) ICHSTATE();
  Start();
  Run();
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_EQ(Got(Record(id, 1).dwStatus), WQ_STATUS_INB_CONVERTED);
  EXPECT_EQ(Outbound().size(), 1u) << "relayed twice";
  // A message that was never relayed still is.
  Put("carl@remote.example", {{"other@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
  Run();
  EXPECT_EQ(Outbound().size(), 2u);
}

// A relay copy that outdispatch could send before its inbound message is booked could also be
// sent and purged before an inxlat killed in between has a successor, which would then find
// no trace of it and relay the message again. So the copy is held until the booking, and the
// next inxlat settles a held copy by the state of its message.
TEST_F(ConvertTest, ARelayCopyIsHeldUntilItsMessageIsBookedAndTheNextInxlatSettlesIt) {
  Start();
  const QDBNoteId id =
      Put("carl@remote.example", {{"far@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
  auto held = [&] { return wqtest::Select(out_, "WQMsgStatus = 14"); };
  auto next_inxlat = [&] {
    ICShutdown(&h_);
    started_ = false;
    h_.~ICHSTATE();
    new (&h_) ICHSTATE();
    Start();
  };
  // The steps of one conversion, up to the booking, where this inxlat dies.
  QDBDatabase mail = QDB_NONE;
  ASSERT_EQ(MailOpenMessageFile("MAIL.BOX", &mail), NOERROR);
  h_.m.mail_file = mail;
  h_.m.queue = &in_;
  WQMSGLIST list{};
  u16 count = 0;
  ASSERT_EQ(WQInbCreateMessageList(&in_, &list, &count), NOERROR);
  ASSERT_EQ(count, 1);
  h_.m.list = &list;
  h_.m.count = count;
  WQMSG msg{};
  h_.m.msg = &msg;
  ASSERT_EQ(ICInitMsg(&h_), NOERROR);
  EXPECT_EQ(ICConvertMsg(&h_), NOERROR);
  EXPECT_TRUE(Outbound().empty()) << "a copy outdispatch may send before the booking";
  ASSERT_EQ(held().size(), 1u);
  const QDBNoteId first_copy = held()[0];
  for (auto& stream : msg.Streams) WQSCloseDataStream(&stream);
  WQSCloseMsg(&msg);
  WQInbFreeMessageList(&list);
  h_.m = ICMSGSTATE{};
  MailCloseMessageFile(mail);
  ASSERT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_PENDING));

  // Its successor drops the copy and converts the message again: one copy, handed on.
  next_inxlat();
  Run();
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_TRUE(held().empty());
  ASSERT_EQ(Outbound().size(), 1u);
  EXPECT_NE(Outbound()[0], first_copy);

  // Killed after the booking and before the hand-on: the successor hands the copy on.
  const QDBNoteId copy = Outbound()[0];
  {
    WQMSGLIST ml = wqtest::ListOf(out_);
    WQMSG c{};
    ASSERT_EQ(WQSOpenMsg(&ml, copy, &c), NOERROR);
    ASSERT_EQ(WQSSetDWORD(&c, 1, WQMsgStatus, WQ_STATUS_BUILDING), NOERROR);
    ASSERT_EQ(WQSUpdateAndCloseMsg(&c), NOERROR);
  }
  next_inxlat();
  Run();
  EXPECT_EQ(Outbound(), std::vector<QDBNoteId>{copy});
  EXPECT_TRUE(held().empty());

  // Killed inside the copy, after the clone stored its placeholder: the placeholder goes, and
  // the message is relayed by a copy of its own.
  const QDBNoteId again =
      Put("carl@remote.example", {{"other@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
  {
    WQMSGLIST ml{};
    u16 pending = 0;
    ASSERT_EQ(WQInbCreateMessageList(&in_, &ml, &pending), NOERROR);
    ASSERT_EQ(pending, 1);
    WQMSG inbound{};
    ASSERT_EQ(WQInbOpenMessage(&ml, 0, &inbound), NOERROR);
    char qid[WQ_MSGID_MAX + 1] = "";
    u32 length = 0;
    ASSERT_EQ(WQSGetText(&inbound, WQMsgID, qid, sizeof qid, &length), NOERROR);
    ASSERT_EQ(WQSAddText(&inbound, 1, ICH_ITEM_RELAY_SOURCE, qid, length), NOERROR);
    WQQUEUE outq{};
    ASSERT_EQ(WQOutbOpenMessageQueue(&outq), NOERROR);
    WQMSG partial{};
    ASSERT_EQ(WQMoveInbMsgToOutbQueueExt(&in_, &outq, &inbound, 0, 1, &partial), NOERROR);
    WQSCloseMsg(&partial);
    for (auto& stream : inbound.Streams) WQSCloseDataStream(&stream);
    WQSCloseMsg(&inbound);
    WQInbFreeMessageList(&ml);
    WQOutbCloseMessageQueue(&outq);
  }
  ASSERT_EQ(held().size(), 1u);
  next_inxlat();
  Run();
  EXPECT_EQ(Status(again), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(Outbound().size(), 2u);
}

TEST_F(ConvertTest, AMixedEnvelopeDeliversRelaysAndFailsEachRecipientOnItsOwn) {
  Start();
  const QDBNoteId id = Put("carl@remote.example",
                           {{"alee@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED},
                            {"bad<<"}},
                           kPlain);
  Run();
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_EQ(Got(Record(id, 0).dwStatus), WQ_STATUS_INB_PENDING);
  EXPECT_EQ(Got(Record(id, 1).dwStatus), WQ_STATUS_INB_CONVERTED);
  EXPECT_EQ(Got(Record(id, 2).dwStatus), WQ_STATUS_FAILED_REASON);
  EXPECT_EQ(Got(Record(id, 2).dwReason), 14227u);
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_FAILED));
  EXPECT_EQ(Outbound().size(), 1u);
}

TEST_F(ConvertTest, MoreReceivedHeadersThanTheHopLimitGiveNoNoteAndNoRelay) {
  Start();
  for (int hops : {30, 31}) {
    SCOPED_TRACE(hops);
    std::string text;
    for (int i = 0; i < hops; ++i) text += "Received: from h" + std::to_string(i) + ".example\r\n";
    text += "Subject: loop\r\n\r\nbody\r\n";
    const std::size_t notes_before = Notes().size();
    const std::size_t out_before = Outbound().size();
    const QDBNoteId id = Put("carl@remote.example",
                             {{"alee@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED}},
                             text);
    Run();
    if (hops == 30) {
      EXPECT_EQ(Notes().size(), notes_before + 1);
      EXPECT_EQ(Outbound().size(), out_before + 1);
      EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    } else {
      EXPECT_EQ(Notes().size(), notes_before);
      EXPECT_EQ(Outbound().size(), out_before);
      EXPECT_EQ(Got(Record(id, 1).dwReason), 14222u);
      EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_FAILED));
    }
  }
  // A message with relay recipients only counts its hops too.
  std::string text;
  for (int i = 0; i < 31; ++i) text += "Received: from h.example\r\n";
  text += "\r\nbody\r\n";
  const std::size_t out_before = Outbound().size();
  Put("carl@remote.example", {{"far@remote.example", ICH_RECIP_RELAY_ALLOWED}}, text);
  Run();
  EXPECT_EQ(Outbound().size(), out_before);
}

TEST_F(ConvertTest, TheSizeLimitTakesExactlyItsBytesAndRefusesOneMore) {
  Start();
  EnvSetNumber("KESTREL_IBMAX_MSG_SIZE", 1);
  for (std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(size);
    std::string text = "Subject: size\r\n\r\n";
    text += std::string(size - text.size() - 2, 'x') + "\r\n";
    const QDBNoteId id = Put("carl@remote.example", {{"alee@kestrel.test"}}, text);
    Run();
    WQMSGLIST list = wqtest::ListOf(in_);
    WQMSG msg{};
    ASSERT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
    u32 stored = 0;
    WQGetMsgInfo(&msg, nullptr, nullptr, nullptr, &stored, nullptr, nullptr);
    const u32 reason = msg.Info.State.dwFailReason;
    WQSCloseMsg(&msg);
    ASSERT_EQ(stored, size);
    if (size == 1000) {
      EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    } else {
      EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_FAILED_REASON));
      EXPECT_EQ(reason, 14257u);
    }
  }
  EXPECT_EQ(Notes().size(), 1u);
}

TEST_F(ConvertTest, HeaderListsAccumulateAndDatesFallBack) {
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}},
      "To: one@remote.example\r\nTo: two@remote.example, three@remote.example\r\n"
      "Date: Jun 10 1998\r\nPosted-Date: 1 Feb 2001 10:00:00 GMT\r\n\r\nbody\r\n");
  Run();
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].texts.at("SendTo"),
            (std::vector<std::string>{"one@remote.example", "two@remote.example",
                                      "three@remote.example"}));
  TimeParts t{};
  t.gmt = notes[0].posted;
  ASSERT_EQ(TimeGmtToParts(&t), NOERROR);
  EXPECT_EQ(t.year, 2001);  // the Date did not parse: the valid Posted-Date
  EXPECT_EQ(t.hour, 10);
}

TEST_F(ConvertTest, AReturnReceiptIsAskedForOnlyByTheOriginatorAndOnlyWhenEnabled) {
  struct Case {
    i32 enabled;
    const char* header;
    bool wanted;
  } const cases[] = {
      {1, "Return-Receipt-To: <carl@REMOTE.example>", true},
      {1, "Disposition-Notification-To: Carl <carl@remote.example>", true},
      {1, "Return-Receipt-To: other@remote.example", false},
      {0, "Return-Receipt-To: carl@remote.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    cf_->SMTPReturnReceipts = c.enabled;
    if (started_) ICShutdown(&h_);
    h_ = ICHSTATE{};
    Start();
    Put("carl@remote.example", {{"alee@kestrel.test"}},
        std::string("From: carl@remote.example\r\n") + c.header + "\r\n\r\nbody\r\n");
    Run();
    const std::vector<Note> notes = Notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().texts.count("ReturnReceipt") == 1, c.wanted);
  }
}

TEST_F(ConvertTest, ImplicitBlindCopiesAreOffByDefaultAndNeverNameAnotherNotesRecipients) {
  Start();
  const std::string text = "To: someone@remote.example\r\nSubject: bcc\r\n\r\nbody\r\n";
  // Ann is stored rich text (group 0), Bob native only (group 2): two notes.
  Put("carl@remote.example", {{"alee@kestrel.test"}, {"bstone@kestrel.test"}}, text);
  Run();
  std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), 2u);
  for (const Note& n : notes) EXPECT_EQ(n.texts.count("BlindCopyTo"), 0u);
  EXPECT_EQ(notes[0].texts.at("$MessageStorage"), std::vector<std::string>{"0"});
  EXPECT_EQ(notes[0].texts.at("Recipients"), std::vector<std::string>{"CN=Ann Lee/O=Kestrel"});
  EXPECT_EQ(notes[1].texts.at("$MessageStorage"), std::vector<std::string>{"2"});
  EXPECT_EQ(notes[1].texts.at("Recipients"), std::vector<std::string>{"CN=Bob Stone/O=Kestrel"});

  EnvSetNumber("KESTREL_IMPLICIT_BCC", 1);
  Put("carl@remote.example", {{"alee@kestrel.test"}, {"bstone@kestrel.test"}}, text);
  Run();
  notes = Notes();
  ASSERT_EQ(notes.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Note& n = notes[i];
    ASSERT_EQ(n.texts.count("BlindCopyTo"), 1u);
    EXPECT_EQ(n.texts.at("BlindCopyTo"), n.texts.at("Recipients"));
  }
}

TEST_F(ConvertTest, TwoThousandRecipientsAreSplitWithinTheSummaryBudget) {
  Start();
  std::vector<Recip> to;
  for (int i = 0; i < 2000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "user%04dxxxxxxxxxxxx@kestrel.test", i);
    to.push_back({name});
  }
  const QDBNoteId id = Put("carl@remote.example", to,
                           "To: everyone@remote.example\r\nSubject: many\r\n\r\nsame body\r\n");
  Run();
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  const std::vector<Note> notes = Notes();
  ASSERT_GT(notes.size(), 1u);
  std::size_t total = 0;
  for (const Note& n : notes) {
    std::size_t bytes = 0;
    for (const std::string& r : n.texts.at("Recipients")) bytes += r.size();
    total += n.texts.at("Recipients").size();
    EXPECT_LE(bytes, static_cast<std::size_t>(ICH_SUMMARY_LIMIT));
    EXPECT_EQ(n.texts.count("SendTo"), 0u);
    EXPECT_NE(n.body.find("summary item limits"), std::string::npos);
    EXPECT_NE(n.body.find("same body"), std::string::npos);
  }
  EXPECT_EQ(total, 2000u);
}

TEST_F(ConvertTest, ASubjectLongerThanTheBudgetLeavesEveryRecipientANoteOfItsOwn) {
  Start();
  std::vector<Recip> to;
  for (int i = 0; i < 3; ++i) to.push_back({"user" + std::to_string(i) + "@kestrel.test"});
  const QDBNoteId id = Put("carl@remote.example", to,
                           "Subject: " + std::string(13000, 's') + "\r\n\r\nbody\r\n");
  Run();
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), 3u);
  for (const Note& n : notes) EXPECT_EQ(n.texts.at("Recipients").size(), 1u);
}

// Every stored note is tracked by a CONVERSION and a TRANSFERRED record, whole lines in the
// data directory's tracking file, the records of a message's notes side by side.
TEST_F(ConvertTest, EveryStoredNoteHasItsTwoTrackingRecordsInTheTrackingFile) {
  Start();
  std::vector<Recip> three;
  for (int i = 0; i < 3; ++i) three.push_back({"user" + std::to_string(i) + "@kestrel.test"});
  Put("carl@remote.example", three, "Subject: " + std::string(13000, 's') + "\r\n\r\nbody\r\n");
  Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();
  ASSERT_EQ(Notes().size(), 4u);
  std::vector<std::string> kinds;
  std::ifstream in(g_.dir + "/" + MSGTRACK_FILE);
  for (std::string line; std::getline(in, line);) {
    const bool whole = line.find("\t6\t13067\tKESTREL: <") != std::string::npos;
    if (whole && line.find(" CONVERSION") != std::string::npos) kinds.push_back("C");
    else if (whole && line.find(" TRANSFERRED") != std::string::npos) kinds.push_back("T");
    else kinds.push_back(line);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"C", "T", "C", "T", "C", "T", "C", "T"}));
}

TEST_F(ConvertTest, AHeaderLongerThanTheLineBufferIsReadInPiecesAndTheRestStillConverts) {
  Start();
  // A Subject of 40,000 bytes on one line, and a To of 70,000 bytes folded over many lines.
  const std::string subject = "Subject: " + std::string(40000, 'x') + " last-piece\r\n";
  std::string to = "To: ";
  for (int i = 0; to.size() < 70000; ++i) to += "u" + std::to_string(i) + "@remote.example,\r\n ";
  to += "final@remote.example\r\n";
  const QDBNoteId id =
      Put("carl@remote.example", {{"alee@kestrel.test"}},
          subject + to + "Message-ID: <after@remote.example>\r\n\r\nbody after\r\n");
  Run();
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  // A header in pieces keeps its last piece; the headers after the long ones are read.
  const std::string& kept = notes[0].texts.at("Subject")[0];
  EXPECT_NE(kept.find("last-piece"), std::string::npos);
  EXPECT_LT(kept.size(), 40000u - 32000u);
  EXPECT_EQ(notes[0].texts.at("$MessageID"), std::vector<std::string>{"<after@remote.example>"});
  // The To list passes the summary budget: SendTo is cut within it, and the body says so.
  std::size_t bytes = 0;
  for (const std::string& r : notes[0].texts.at("SendTo")) bytes += r.size();
  EXPECT_GT(bytes, 0u);
  EXPECT_LE(bytes + kept.size(), static_cast<std::size_t>(ICH_SUMMARY_LIMIT));
  EXPECT_NE(notes[0].body.find("summary item limits"), std::string::npos);
  EXPECT_NE(notes[0].body.find("body after"), std::string::npos);
}

TEST_F(ConvertTest, ResentHeadersWinOnlyWhenTheSettingAsksForThem) {
  Start();
  const std::string text =
      "From: carl@remote.example\r\nTo: to@remote.example\r\nResent-From: rf@remote.example\r\n"
      "Resent-To: rto@remote.example\r\nResent-Date: 1 Feb 2001 10:00:00 GMT\r\n"
      "Date: 1 Mar 2002 10:00:00 GMT\r\n\r\nbody\r\n";
  for (long setting : {0L, 1L}) {
    SCOPED_TRACE(setting);
    EnvSetNumber("KESTREL_IBIGNORE_RESENT", setting);
    Put("carl@remote.example", {{"alee@kestrel.test"}}, text);
    Run();
    const Note n = Notes().back();
    TimeParts t{};
    t.gmt = n.posted;
    ASSERT_EQ(TimeGmtToParts(&t), NOERROR);
    if (setting == 0) {
      EXPECT_EQ(n.texts.at("SendTo"), std::vector<std::string>{"to@remote.example"});
      EXPECT_EQ(n.texts.at("From"), std::vector<std::string>{"carl@remote.example"});
      EXPECT_EQ(t.year, 2002);
    } else {
      EXPECT_EQ(n.texts.at("SendTo"), std::vector<std::string>{"rto@remote.example"});
      EXPECT_EQ(n.texts.at("From"), std::vector<std::string>{"rf@remote.example"});
      EXPECT_EQ(t.year, 2001);
    }
  }
}

TEST_F(ConvertTest, AWorkDirectoryThatCannotBeWrittenFailsTheStartUp) {
  const std::string file = g_.dir + "/not-a-directory";
  std::ofstream(file) << "x";
  std::snprintf(cf_->SMTPWork, sizeof cf_->SMTPWork, "%s", file.c_str());
  std::snprintf(h_.server_name, sizeof h_.server_name, "%s", kServer);
  EXPECT_EQ(ICStartup(&h_, NULLTASKCONTEXT, *cf_), ICH_ERR_TEMPFILE);
  ICShutdown(&h_);
}

TEST_F(ConvertTest, AMessageThatCannotBeOpenedStaysWaitingAndTheRunEnds) {
  Start();
  const QDBNoteId broken = Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  wqtest::ChangeNote(in_, broken, [](QDBNote note) { QDBItemDelete(note, "WQSRecipData"); });
  const QDBNoteId good = Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();  // returns: the broken message is not taken again and again
  EXPECT_EQ(Status(broken), static_cast<long>(WQ_STATUS_INB_PENDING));
  EXPECT_EQ(Status(good), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_EQ(Notes().size(), 1u);
}

// A run takes the queue list by list, each going on after the last id of the one before: a
// full list of messages left waiting does not end the run before the messages after it, and a
// message left waiting is taken up by the next run.
TEST_F(ConvertTest, ARunTakesEveryMessageBehindAFullListLeftWaitingAndTheNextRunRetriesThem) {
  Start();
  // Hides a message's recipients under another name, so that it cannot be opened, and back.
  auto rename_item = [&](QDBNoteId id, const char* from, const char* to) {
    wqtest::ChangeNote(in_, id, [&](QDBNote note) { wqtest::PatchItem(note, from, [](auto&) {}, to); });
  };
  constexpr int kWaiting = 100;  // one whole list
  constexpr int kGood = 130;
  std::vector<QDBNoteId> waiting;
  std::vector<QDBNoteId> good;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain));
    rename_item(waiting.back(), "WQSRecipData", "WQSRecipDataHidden");
  }
  for (int i = 0; i < kGood; ++i) {
    good.push_back(Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain));
  }
  Run();
  for (QDBNoteId id : good) {
    ASSERT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED)) << id;
  }
  for (QDBNoteId id : waiting) ASSERT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_PENDING));
  EXPECT_EQ(Notes().size(), static_cast<std::size_t>(kGood)) << "each converted exactly once";

  for (QDBNoteId id : waiting) rename_item(id, "WQSRecipDataHidden", "WQSRecipData");
  Run();
  for (QDBNoteId id : waiting) {
    ASSERT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED)) << id;
  }
  EXPECT_EQ(Notes().size(), static_cast<std::size_t>(kWaiting + kGood));
}

TEST_F(ConvertTest, ALongPlainBodyIsStoredInChunksOfTheEngine) {
  Start();
  std::string body;
  while (body.size() < 40000) body += "a short line of plain text\r\n";
  Put("carl@remote.example", {{"alee@kestrel.test"}}, "Subject: long\r\n\r\n" + body);
  Run();
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_GE(notes[0].body_items, 3);
}

// A chunk ends at 15,360 bytes or before its 900th CR LF, whichever comes first; each is one
// more Body item, and none loses or doubles a line.
TEST_F(ConvertTest, ABodyIsCutIntoChunksAtTheirByteOrLineLimit) {
  struct Case {
    const char* name;
    int lines;
    std::string line;
    int chunks;  // Body items beyond those of a one-line body
  } const cases[] = {
      {"899 short lines: one chunk", 899, "ab", 0},
      {"900 short lines: the 900th CR LF cuts", 901, "ab", 1},
      {"2700 short lines: three chunks of 900", 2700, "ab", 2},
      {"long lines: cut by bytes first", 600, std::string(60, 'x'), 2},
  };
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}}, "Subject: one\r\n\r\nab\r\n");
  for (const Case& c : cases) {
    std::string body;
    for (int i = 0; i < c.lines; ++i) body += c.line + "\r\n";
    Put("carl@remote.example", {{"alee@kestrel.test"}}, std::string("Subject: ") + c.name + "\r\n\r\n" + body);
  }
  Run();
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(notes.size(), std::size(cases) + 1);
  auto subject = [](const Note& n) {
    return n.texts.count("Subject") != 0 ? n.texts.at("Subject")[0] : std::string();
  };
  int base = -1;
  for (const Note& n : notes)
    if (subject(n) == "one") base = n.body_items;
  ASSERT_GE(base, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Note* found = nullptr;
    for (const Note& n : notes)
      if (subject(n) == c.name) found = &n;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->body_items, base + c.chunks);
    std::size_t lines = 0;
    for (std::size_t p = found->body.find(c.line); p != std::string::npos; p = found->body.find(c.line, p + c.line.size()))
      ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(c.lines));
  }
}

TEST_F(ConvertTest, EncodedWordsInAddressPhrasesAndCommentsAreDecoded) {
  struct Case {
    const char* from;
    const char* expected;  // the From item, in UTF-8
  } const cases[] = {
      {"=?utf-8?q?Carl_S=C3=A9nder?= <carl@remote.example>", "Carl S\xc3\xa9nder <carl@remote.example>"},
      {"=?iso-8859-1?b?Sm9y5w==?= <jorc@remote.example>", "Jor\xc3\xa7 <jorc@remote.example>"},
      {"carl@remote.example (=?utf-8?q?Carl_S=C3=A9nder?=)", "carl@remote.example (Carl S\xc3\xa9nder)"},
      {"Plain Name <plain@remote.example>", "Plain Name <plain@remote.example>"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Put("carl@remote.example", {{"alee@kestrel.test"}},
        std::string("From: ") + c.from + "\r\nTo: alee@kestrel.test\r\n\r\nbody\r\n");
  }
  Run();
  std::vector<std::string> got;
  for (const Note& n : Notes()) {
    ASSERT_EQ(n.texts.count("From"), 1u);
    std::string from;
    const std::string& raw = n.texts.at("From")[0];
    ASSERT_EQ(QMCSToUTF8(raw.data(), static_cast<u32>(raw.size()), &from, nullptr), NOERROR);
    got.push_back(from);
  }
  ASSERT_EQ(got.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_NE(std::find(got.begin(), got.end(), c.expected), got.end());
  }
}

TEST_F(ConvertTest, TheEngineTakesTheCountryAndLanguageOfTheLanguageSession) {
  struct Case {
    const char* enable;     // SMTP_ENABLE_I18N
    const char* languages;  // the one language parameter, or ""
    const char* country;
    const char* language;
  } const cases[] = {
      {"", "", "US", "en"},
      {"", "us/countryID=GB", "GB", "en"},
      {"Disable", "us/countryID=GB", "US", "**"},  // the engine's own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enable) + "|" + c.languages);
    EnvSetString("SMTP_ENABLE_I18N", c.enable);
    cf_->language_param_count = c.languages[0] != 0 ? 1 : 0;
    std::snprintf(cf_->SMTPLanguageParam[0], sizeof cf_->SMTPLanguageParam[0], "%s", c.languages);
    Start();
    char country[8] = {}, language[8] = {};
    ASSERT_EQ(gnCVSQueryConfig(h_.cvs_session, gnkCVSSELCountry, sizeof country, country), 0u);
    ASSERT_EQ(gnCVSQueryConfig(h_.cvs_session, gnkCVSSELLanguage, sizeof language, language), 0u);
    EXPECT_STREQ(country, c.country);
    EXPECT_STREQ(language, c.language);
    ICShutdown(&h_);
    h_ = ICHSTATE{};
    started_ = false;
  }
  EnvSetString("SMTP_ENABLE_I18N", "");
}

}  // namespace

namespace {

TEST_F(ConvertTest, RecipientsRouteToPersonsTheirNameVariantsAndThePostmaster) {
  cf_->administrator_count = 1;
  std::snprintf(cf_->SMTPAdministrator[0], sizeof cf_->SMTPAdministrator[0], "CN=Bob Stone/O=Kestrel");
  Start();
  struct Case {
    const char* address;
    QSTATUS status;
    const char* name;
  } const cases[] = {
      {"alee@kestrel.test", NOERROR, "CN=Ann Lee/O=Kestrel"},
      {"ALEE@Kestrel.Test", NOERROR, "CN=Ann Lee/O=Kestrel"},
      {"alee@mx.kestrel.test", NOERROR, "CN=Ann Lee/O=Kestrel"},
      {"Ann_Lee@kestrel.test", NOERROR, "CN=Ann Lee/O=Kestrel"},
      {"Ann.Lee@kestrel.test", NOERROR, "CN=Ann Lee/O=Kestrel"},
      {"postmaster@kestrel.test", NOERROR, "CN=Bob Stone/O=Kestrel"},
      {"nobody@kestrel.test", NOERROR, "nobody"},  // mail.box reports it
      {"x@foreign.example", ERR_AS_RELAYING, ""},
      {"x@test", ERR_AS_RELAYING, ""},
      {"x@other.mx.kestrel.test", ERR_AS_RELAYING, ""},
      {"<<>>", ERR_AS_PARSE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASINBROUTE route;
    EXPECT_EQ(ASRouteSMTPInbRecipient(h_.route, true, c.address, &route), c.status);
    if (c.status == NOERROR) {
      EXPECT_STREQ(route.platformName, c.name);
    }
  }
  ASINBROUTE route;
  ASSERT_EQ(ASRouteSMTPInbRecipient(h_.route, true, "bstone@kestrel.test", &route), NOERROR);
  EXPECT_EQ(route.messageStorage, 2);
}

TEST_F(ConvertTest, AMessagesKeptRoutesAnswerAsTheRoutingDoesForEitherPostmasterRule) {
  cf_->administrator_count = 1;
  std::snprintf(cf_->SMTPAdministrator[0], sizeof cf_->SMTPAdministrator[0], "CN=Bob Stone/O=Kestrel");
  Start();
  ASSERT_NE(h_.route.memo, nullptr);
  ASROUTECTX plain = h_.route;
  plain.memo = nullptr;
  // Each address routed first with one rule, then with the other, then again: every answer
  // from the kept routes is the routing's own.
  const char* const addresses[] = {"alee@kestrel.test", "Ann.Lee@kestrel.test",  "postmaster@kestrel.test",
                                   "PostMaster@kestrel.test", "nobody@kestrel.test", "x@foreign.example",
                                   "<<>>"};
  for (const bool first : {true, false}) {
    h_.route_memo.entries.clear();
    for (const char* address : addresses) {
      for (const bool rule : {first, !first, first}) {
        SCOPED_TRACE(std::string(address) + (rule ? " with" : " without") + " the postmaster rule, " +
                     (first ? "with" : "without") + " it first");
        ASINBROUTE kept;
        ASINBROUTE fresh;
        EXPECT_EQ(ASRouteSMTPInbRecipient(h_.route, rule, address, &kept),
                  ASRouteSMTPInbRecipient(plain, rule, address, &fresh));
        EXPECT_STREQ(kept.platformName, fresh.platformName);
        EXPECT_EQ(kept.platformStatus, fresh.platformStatus);
        EXPECT_EQ(kept.messageStorage, fresh.messageStorage);
      }
    }
  }
  ASINBROUTE route;
  h_.route_memo.entries.clear();
  ASSERT_EQ(ASRouteSMTPInbRecipient(h_.route, true, "postmaster@kestrel.test", &route), NOERROR);
  EXPECT_STREQ(route.platformName, "CN=Bob Stone/O=Kestrel");
  ASRouteSMTPInbRecipient(h_.route, false, "postmaster@kestrel.test", &route);
  EXPECT_STRNE(route.platformName, "CN=Bob Stone/O=Kestrel");
}

}  // namespace

namespace {

// The queue id of an inbound message (what its notes and relay copy name as their source).
std::string QueueId(const WQQUEUE& q, QDBNoteId id) {
  const std::vector<u8> data = wqtest::ItemData(q, id, WQMsgID);
  return std::string(data.begin(), data.end());
}

bool EndsWith(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

class BatchTest : public ConvertTest {
 protected:
  // Mail notes per source message (ICH_ITEM_NOTE_SOURCE up to its '#').
  std::map<std::string, int> NotesBySource() {
    std::map<std::string, int> out;
    for (const Note& n : Notes()) {
      auto it = n.texts.find(ICH_ITEM_NOTE_SOURCE);
      const std::string source = it == n.texts.end() || it->second.empty() ? "" : it->second[0];
      ++out[source.substr(0, source.rfind('#'))];
    }
    return out;
  }
  // Relay copies in the outbound queue per source message.
  std::map<std::string, int> CopiesBySource() {
    std::map<std::string, int> out;
    for (QDBNoteId id : wqtest::Select(out_, "@IsAvailable(ICHRelaySource)")) {
      const std::vector<u8> data = wqtest::ItemData(out_, id, ICH_ITEM_RELAY_SOURCE);
      ++out[std::string(data.begin(), data.end())];
    }
    return out;
  }
  // One mail note for each of with_note and one relay copy for each of with_copy: nothing
  // lost, nothing stored twice.
  void ExpectStoredOnce(const std::vector<QDBNoteId>& with_note,
                        const std::vector<QDBNoteId>& with_copy) {
    const std::map<std::string, int> notes = NotesBySource();
    const std::map<std::string, int> copies = CopiesBySource();
    const auto count = [this](const std::map<std::string, int>& of, QDBNoteId id) {
      auto it = of.find(QueueId(in_, id));
      return it == of.end() ? 0 : it->second;
    };
    for (QDBNoteId id : with_note) EXPECT_EQ(count(notes, id), 1) << "mail notes of message " << id;
    for (QDBNoteId id : with_copy) EXPECT_EQ(count(copies, id), 1) << "relay copies of message " << id;
  }
  // The queues opened anew: a handle whose sync failed takes no more writes until then.
  void ReopenQueues() {
    WQCloseQueueDb(&in_);
    WQCloseQueueDb(&out_);
    WQDBDESC desc;
    WQLoadQueueDesc(FALSE, &desc);
    ASSERT_EQ(WQOpenQueueDb(&desc, 1, &in_), NOERROR);
    WQLoadQueueDesc(TRUE, &desc);
    ASSERT_EQ(WQOpenQueueDb(&desc, 1, &out_), NOERROR);
  }
  // count messages, each with a local and a relay recipient.
  std::vector<QDBNoteId> PutMixed(int count) {
    std::vector<QDBNoteId> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(Put("carl@remote.example",
                        {{"alee@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED}},
                        kPlain));
    }
    return ids;
  }
  // A converter of its own in a child, as a killed inxlat leaves the disk: its writes lost from
  // the nth on. The exit code: 0 nothing lost, 1 writes lost, 2 the child could not start, -1
  // no child; *writes is how many writes it made.
  int ConvertInChildLosingWritesFrom(std::uint64_t nth, std::uint64_t* writes = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      // The parent's handles are not used here, and the child never shuts down.
      close(fds[0]);
      int code = 2;
      WQQUEUE queue{};
      auto* h = new ICHSTATE();
      std::snprintf(h->server_name, sizeof h->server_name, "%s", kServer);
      if (WQInbOpenMessageQueue(&queue) == NOERROR &&
          ICStartup(h, NULLTASKCONTEXT, *cf_) == NOERROR) {
        qdb::WalFaultArm(qdb::WalFault::Write, nth, true);
        ICConvertQueuedMsgs(h, &queue);
        code = qdb::WalFaultFired(qdb::WalFault::Write) > 0 ? 1 : 0;
        const std::uint64_t seen = qdb::WalFaultSeen(qdb::WalFault::Write);
        if (write(fds[1], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) code = 2;
      }
      _exit(code);
    }
    close(fds[1]);
    std::uint64_t made = 0;
    if (read(fds[0], &made, sizeof made) != static_cast<ssize_t>(sizeof made)) made = 0;
    close(fds[0]);
    if (writes != nullptr) *writes = made;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // A converter of its own, as a new process would start it.
  void Restart() {
    if (started_) ICShutdown(&h_);
    started_ = false;
    h_.~ICHSTATE();
    new (&h_) ICHSTATE();
    Start();
  }
};

// A kill at any moment of a batch, as the disk sees it: every write from the nth on is lost
// (the child's files are what a killed inxlat leaves), for each n until the batch completes
// within its writes. The next inxlat books every message, with one mail note per note and
// one relay copy, whatever the moment was.
TEST_F(BatchTest, AnInxlatCutOffAtAnyWriteLeavesNothingLostAndNothingStoredTwice) {
  int completed = 0;
  for (std::uint64_t nth = 1; completed == 0 && nth < 200; ++nth) {
    SCOPED_TRACE("writes lost from the " + std::to_string(nth) + "th on");
    const QDBNoteId local = Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
    const QDBNoteId mixed =
        Put("carl@remote.example",
            {{"alee@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
    const QDBNoteId relayed =
        Put("carl@remote.example", {{"other@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
    const int code = ConvertInChildLosingWritesFrom(nth);
    ASSERT_GE(code, 0);
    ASSERT_NE(code, 2) << "the child could not start";
    completed = code == 0 ? 1 : 0;
    Restart();
    Run();
    for (QDBNoteId id : {local, mixed, relayed})
      EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    const std::map<std::string, int> notes = NotesBySource();
    EXPECT_EQ(notes.count(""), 0u) << "a note without its source";
    EXPECT_EQ(notes.count(QueueId(in_, relayed)), 0u);
    EXPECT_EQ(CopiesBySource().count(QueueId(in_, local)), 0u);
    ExpectStoredOnce({local, mixed}, {mixed, relayed});
    ICShutdown(&h_);
    started_ = false;
    if (HasFailure()) break;
  }
  EXPECT_EQ(completed, 1) << "the batch never completed";
}

// A sync that fails, and every one after it, at any point of a run (a disk that stops
// taking writes): what the run stored is not booked unless it is durable, and once the disk
// is back the same process books every message with one mail note per note and one relay
// copy.
TEST_F(BatchTest, SyncsFailingFromAnyPointOfARunLeaveNothingLostAndNothingStoredTwice) {
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();  // mail.box made
  bool reached_end = false;
  for (std::uint64_t nth = 1; !reached_end && nth < 100; ++nth) {
    SCOPED_TRACE("syncs failing from the " + std::to_string(nth) + "th on");
    const QDBNoteId local = Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
    const QDBNoteId mixed =
        Put("carl@remote.example",
            {{"bstone@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
    qdb::WalFaultArm(qdb::WalFault::Sync, nth, true);
    ICConvertQueuedMsgs(&h_, &in_);
    reached_end = qdb::WalFaultFired(qdb::WalFault::Sync) == 0;
    qdb::WalFaultReset();
    ReopenQueues();
    Run();
    EXPECT_EQ(Status(local), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    EXPECT_EQ(Status(mixed), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    ExpectStoredOnce({local, mixed}, {mixed});
    if (HasFailure()) break;
  }
  EXPECT_TRUE(reached_end);
}

// The order a power cut relies on: when a status reaches the inbound queue's file, every
// mail note and relay copy stored before it is synced already.
TEST_F(BatchTest, NoStatusReachesTheDiskBeforeTheNotesAndCopiesOfItsBatch) {
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();  // mail.box made
  for (int i = 0; i < 3; ++i) {
    Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
    Put("carl@remote.example",
        {{"bstone@kestrel.test"}, {"far@remote.example", ICH_RECIP_RELAY_ALLOWED}}, kPlain);
  }
  struct Record {
    std::mutex mutex;
    std::set<std::string> unsynced;  // files written since their last sync
    int status_writes = 0;
    std::vector<std::string> early;  // unsynced files at a write of a status
  } record;
  qdb::WalTraceSet(
      [](void* arg, qdb::WalTraceKind kind, const char* path, std::int64_t, const void*, int) {
        auto* r = static_cast<Record*>(arg);
        const std::string file = path;
        std::lock_guard lock(r->mutex);
        if (EndsWith(file, "mail.box-wal") || EndsWith(file, "smtpobwq.qdb-wal")) {
          if (kind == qdb::WalTraceKind::Write) r->unsynced.insert(file);
          if (kind == qdb::WalTraceKind::Sync) r->unsynced.erase(file);
        } else if (EndsWith(file, "smtpibwq.qdb-wal") && kind == qdb::WalTraceKind::Write) {
          ++r->status_writes;
          for (const std::string& f : r->unsynced) r->early.push_back(f);
        }
      },
      &record);
  Run();
  qdb::WalTraceSet(nullptr, nullptr);
  EXPECT_GT(record.status_writes, 0);
  EXPECT_TRUE(record.early.empty())
      << "a status was written before " << (record.early.empty() ? "" : record.early.front())
      << " was synced";
  EXPECT_EQ(NotesBySource().size(), 7u);
}

// A run of more than one list: each message with a local and a relay recipient, so that
// every list stores mail notes and relay copies (a list is at most ICH_BATCH messages).
constexpr int kTwoLists = ICH_BATCH + 4;

// While a list is booked the next one converts: when a status of a list reaches the inbound
// queue's file, every mail note and relay copy stored before that list's booking began is
// synced already (what the next list stores meanwhile may not be).
TEST_F(BatchTest, NoStatusOfAListReachesTheDiskBeforeTheNotesAndCopiesStoredBeforeItsBooking) {
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();  // mail.box made
  const std::vector<QDBNoteId> ids = PutMixed(kTwoLists);
  struct Record {
    std::mutex mutex;
    std::uint64_t events = 0;
    std::map<std::string, std::uint64_t> unsynced;  // file: its first write since its last sync
    int status_writers = 0;  // threads that wrote statuses
    std::vector<std::string> early;  // files written before a booking and unsynced at its status
  } record;
  qdb::WalTraceSet(
      [](void* arg, qdb::WalTraceKind kind, const char* path, std::int64_t, const void*, int) {
        auto* r = static_cast<Record*>(arg);
        const std::string file = path;
        std::lock_guard lock(r->mutex);
        const std::uint64_t at = ++r->events;
        // Each booking runs on a new thread (whose id may be an earlier one's again).
        static thread_local std::uint64_t started = 0;
        static thread_local bool counted = false;
        if (started == 0) started = at;
        if (EndsWith(file, "mail.box-wal") || EndsWith(file, "smtpobwq.qdb-wal")) {
          if (kind == qdb::WalTraceKind::Write) r->unsynced.emplace(file, at);
          if (kind == qdb::WalTraceKind::Sync) r->unsynced.erase(file);
        } else if (EndsWith(file, "smtpibwq.qdb-wal") && kind == qdb::WalTraceKind::Write) {
          if (!counted) ++r->status_writers;
          counted = true;
          for (const auto& [f, first] : r->unsynced)
            if (first < started) r->early.push_back(f);
        }
      },
      &record);
  Run();
  qdb::WalTraceSet(nullptr, nullptr);
  EXPECT_GE(record.status_writers, 2) << "each list is booked by a thread of its own";
  EXPECT_TRUE(record.early.empty())
      << "a status was written before " << (record.early.empty() ? "" : record.early.front())
      << " was synced";
  for (QDBNoteId id : ids) EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_EQ(NotesBySource().size(), ids.size() + 1);
}

// Syncs failing from any point of a run of two lists, the booking of the first included,
// which goes on while the second converts: no message of a list whose syncs failed is marked
// converted, the run ends there, and the next run books every message left waiting with one
// mail note per note and one relay copy.
TEST_F(BatchTest, SyncsFailingWhileAListIsBookedLeaveItsMessagesAndTheNextListsWaiting) {
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();  // mail.box made
  bool reached_end = false;
  for (std::uint64_t nth = 1; !reached_end && nth < 40; ++nth) {
    SCOPED_TRACE("syncs failing from the " + std::to_string(nth) + "th on");
    const std::vector<QDBNoteId> ids = PutMixed(kTwoLists);
    qdb::WalFaultArm(qdb::WalFault::Sync, nth, true);
    ICConvertQueuedMsgs(&h_, &in_);
    reached_end = qdb::WalFaultFired(qdb::WalFault::Sync) == 0;
    qdb::WalFaultReset();
    // Whole lists are booked, the first (its messages have the lowest ids) before the second.
    std::size_t booked = 0;
    while (booked < ids.size() && Status(ids[booked]) == static_cast<long>(WQ_STATUS_INB_CONVERTED))
      ++booked;
    for (std::size_t i = booked; i < ids.size(); ++i)
      EXPECT_EQ(Status(ids[i]), static_cast<long>(WQ_STATUS_INB_PENDING)) << "message " << i;
    EXPECT_TRUE(booked == 0 || booked == ICH_BATCH || booked == ids.size()) << booked << " booked";
    ReopenQueues();
    Run();
    for (QDBNoteId id : ids) EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    ExpectStoredOnce(ids, ids);
    if (HasFailure()) break;
  }
  EXPECT_TRUE(reached_end);
}

// A kill at any moment of a run of two lists (every write from the nth on lost): the next
// inxlat books every message with one mail note per note and one relay copy. The moments are
// taken densely over the run's last quarter, where the first list is booked while the second
// converts, and sparsely before it (a run of one list is cut off at every write above).
TEST_F(BatchTest, AnInxlatCutOffWhileAListIsBookedAndTheNextConvertsLosesAndDoublesNothing) {
  auto check_booked_once = [this](const std::vector<QDBNoteId>& ids) {
    Restart();
    Run();
    for (QDBNoteId id : ids) EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
    ExpectStoredOnce(ids, ids);
    ICShutdown(&h_);
    started_ = false;
  };
  Start();
  Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();  // mail.box made
  ICShutdown(&h_);
  started_ = false;
  std::uint64_t total = 0;
  const std::vector<QDBNoteId> measured = PutMixed(kTwoLists);
  ASSERT_EQ(ConvertInChildLosingWritesFrom(~std::uint64_t{0}, &total), 0) << "a run that loses nothing";
  ASSERT_GT(total, 40u);
  check_booked_once(measured);
  std::vector<std::uint64_t> moments = {1, total / 4, total / 2};
  for (std::uint64_t nth = total * 3 / 4; nth <= total + total / 4; nth += 1 + total / 60)
    moments.push_back(nth);
  int completed = 0;
  for (std::uint64_t nth : moments) {
    SCOPED_TRACE("writes lost from the " + std::to_string(nth) + "th on, of about " +
                 std::to_string(total));
    const std::vector<QDBNoteId> ids = PutMixed(kTwoLists);
    std::uint64_t writes = 0;
    const int code = ConvertInChildLosingWritesFrom(nth, &writes);
    ASSERT_TRUE(code == 0 || code == 1) << "the child could not start";
    completed += code == 0 ? 1 : 0;
    check_booked_once(ids);
    if (HasFailure() || code == 0) break;
  }
  EXPECT_EQ(completed, 1) << "no run completed within the moments taken";
}

// Messages waiting after an inxlat that died are found in mail.box by the next one, which
// books them without storing their notes again; a clean shut-down leaves no such search.
TEST_F(BatchTest, OnlyAStartAfterAnUncleanEndLooksForNotesStoredBefore) {
  Start();
  EXPECT_FALSE(h_.recover);
  const QDBNoteId id = Put("carl@remote.example", {{"alee@kestrel.test"}}, kPlain);
  Run();
  ASSERT_EQ(NotesBySource().at(QueueId(in_, id)), 1);
  // The booking undone, as an inxlat killed before it leaves it, and its marker left.
  wqtest::ChangeNote(in_, id, [](QDBNote note) {
    const double pending = WQ_STATUS_INB_PENDING;
    QDBItemSetNumber(note, WQMsgStatus, &pending);
  });
  Restart();
  EXPECT_FALSE(h_.recover) << "a clean shut-down removes the marker";
  const std::string marker = h_.run_marker;
  ICShutdown(&h_);
  started_ = false;
  std::FILE* f = std::fopen(marker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  Restart();
  EXPECT_TRUE(h_.recover);
  Run();
  EXPECT_FALSE(h_.recover);
  EXPECT_EQ(Status(id), static_cast<long>(WQ_STATUS_INB_CONVERTED));
  EXPECT_EQ(NotesBySource().at(QueueId(in_, id)), 1);
  // A marker another inxlat took over since is its own: this shut-down leaves it.
  std::ofstream(marker, std::ios::trunc) << "1";
  ICShutdown(&h_);
  started_ = false;
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

}  // namespace

namespace {

// "Hello " and five Japanese characters, in UTF-8, Shift-JIS and ISO-2022-JP.
const char* const kHelloUtf8 =
    "Hello \xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF";
const char* const kHelloSjis = "Hello \x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD";
const char* const kHelloJis = "Hello \x1B$B$3$s$K$A$O\x1B(B";

class LanguageTest : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    I18nSetPluginDirectory(TEST_BIN_DIR);
    I18nSetLanguageInfoDirectory(g_.dir.c_str());
    auto lif = [&](const char* file, const char* text) {
      std::ofstream(g_.dir + "/" + file) << text;
    };
    // An info-file language whose charset only the Japanese language's converter reads.
    lif("xlangjis.lif", "langName = js\ncharsetName = iso-2022-jp\nIANAregistered = YES\nbodyEncoding = THRU\n"
                        "headerEncoding = BASE64\ngnStrId = 0\n");
    lif("xlangl2.lif", "langName = l2\ncharsetName = ISO-8859-2\nIANAregistered = YES\nbodyEncoding = QPRINT\n"
                       "headerEncoding = QPRINT\ngnStrId = 33\n");
  }
  void TearDown() override {
    ConvertTest::TearDown();
    I18nSetPluginDirectory("");
    I18nSetLanguageInfoDirectory("");
  }
  void Languages(const std::vector<const char*>& codes, i32 detect) {
    cf_->language_param_count = static_cast<i32>(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
      std::snprintf(cf_->SMTPLanguageParam[i], sizeof cf_->SMTPLanguageParam[i], "%s", codes[i]);
    cf_->SMTPCharSetDetect = detect;
  }
  void Restart() {
    if (started_) ICShutdown(&h_);
    h_ = ICHSTATE{};
    started_ = false;
    Start();
  }
  // The body text (UTF-8) of the note with this subject.
  std::string BodyOf(const std::string& subject) {
    for (const Note& n : Notes()) {
      auto s = n.texts.find("Subject");
      if (s == n.texts.end() || s->second.empty() || s->second[0] != subject) continue;
      std::string utf8;
      EXPECT_EQ(QMCSToUTF8(n.body.data(), static_cast<u32>(n.body.size()), &utf8, nullptr), NOERROR);
      return utf8;
    }
    return "(no note)";
  }
  std::string Message(const std::string& subject, const std::string& headers, const std::string& body) {
    return "From: carl@remote.example\r\nTo: alee@kestrel.test\r\nSubject: " + subject + "\r\n" +
           headers + "\r\n" + body + "\r\n";
  }
};

TEST_F(LanguageTest, ABodysCharsetIsChosenByTheLanguagesAndReachesMailBoxAsItsText) {
  const std::string mime_unknown =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=x-unknown-charset\r\n";
  const std::string mime_latin2 =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-8859-2\r\n";
  struct Case {
    const char* what;
    std::vector<const char*> languages;
    i32 detect;
    std::string headers;
    std::string body;
    std::string text;  // UTF-8 expected in the note's body
  } const cases[] = {
      {"unlabelled Shift-JIS, detected", {"jp"}, 1, "", kHelloSjis, kHelloUtf8},
      {"unlabelled ISO-2022-JP, detected", {"jp"}, 1, "", kHelloJis, kHelloUtf8},
      {"a charset only a language's converter reads", {"@jis", "jp"}, 0, "", kHelloJis, kHelloUtf8},
      {"unknown declared, detection off: the languages' default", {"@l2"}, 0, mime_unknown,
       "z\xB1z", "z\xC4\x85z"},
      {"a declared charset the platform knows", {}, 0, mime_latin2, "z\xB1z", "z\xC4\x85z"},
      {"unlabelled ASCII with the built-in language", {}, 1, "", "plain words", "plain words"},
      {"unlabelled UTF-8 with the built-in language", {}, 0, "", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"unlabelled Latin-1 with the built-in language", {}, 1, "", "caf\xE9", "caf\xC3\xA9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Languages(c.languages, c.detect);
    Restart();
    const std::string subject = "case " + std::to_string(++n);
    Put("carl@remote.example", {{"alee@kestrel.test"}}, Message(subject, c.headers, c.body));
    Run();
    EXPECT_NE(BodyOf(subject).find(c.text), std::string::npos) << BodyOf(subject);
  }
}

TEST_F(LanguageTest, AnInformationFileLanguageFirstStartsWithTheEnginesOwnLocale) {
  Languages({"@l2"}, 0);
  Restart();
  ASSERT_TRUE(started_);
  char country[8] = {}, language[8] = {};
  ASSERT_EQ(gnCVSQueryConfig(h_.cvs_session, gnkCVSSELCountry, sizeof country, country), 0u);
  ASSERT_EQ(gnCVSQueryConfig(h_.cvs_session, gnkCVSSELLanguage, sizeof language, language), 0u);
  EXPECT_STREQ(country, "US");
  EXPECT_STREQ(language, "**");
}

TEST_F(LanguageTest, AFailedCharsetChoiceIsLoggedAndTheTextReadAsUsAscii) {
  Languages({}, 1);
  Restart();
  // A session whose languages are gone cannot detect.
  const i32 loaded = h_.i18n->languageCount;
  h_.i18n->languageCount = 0;
  Console();
  const std::string text = "plain words";
  const char* p = text.data();
  std::size_t length = text.size();
  u16 set = 0;
  void* converted = nullptr;
  ICDetectTextCharset(&h_, nullptr, &p, &length, &set, &converted);
  EXPECT_EQ(set, CS_US_ASCII);
  EXPECT_EQ(converted, nullptr);
  EXPECT_EQ(p, text.data());
  bool logged = false;
  for (const std::string& line : Console())
    logged = logged || line.find("Default charset undefined -- assuming US-ASCII") != std::string::npos;
  EXPECT_TRUE(logged);
  h_.i18n->languageCount = loaded;
}

}  // namespace
