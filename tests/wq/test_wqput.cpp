// wqput: files stored as outbound and inbound queue messages of a data directory, read back
// with the store readers; and the refusals of bad input, as the function and as the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/helpers/peer.h"
#include "tests/wq/wq_fixture.h"
#include "tools/wqput.h"

namespace wqtest {
namespace {

// Holds copies, so a recipient outlives the message it was read from. An absent next hop or PO is
// left as an empty string and cannot be told from a zero-length one.
struct StoredRecipient {
  std::string address, hop, po;
  WQSRECIPDATA data;
};

// Calls the parser and the store step in-process on the fixture's directory, then reads the result
// through in_ and out_, which the fixture already has open on the same queues.
class WQPutTest : public WQTest {
 protected:
  // Binary mode keeps CR LF and bare LF exactly as given. The temporary stream is closed at the
  // end of its statement, so the file is complete before its path is used. Writing a name again
  // replaces the old content.
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = g_.dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // For arguments that must be accepted. The checks are not fatal, so after a failure the caller
  // goes on with whatever the result holds, and the error text is in the failure output.
  WQPutResult Put(const std::vector<std::string>& args) {
    WQPutRequest r;
    std::string error;
    EXPECT_TRUE(WQPutParseArgs(args, &r, &error)) << error;
    WQPutResult result;
    EXPECT_EQ(WQPutStore(r, &result, &error), WQPUT_EXIT_OK) << error;
    return result;
  }

  std::vector<StoredRecipient> Recipients(const WQQUEUE& q, QDBNoteId id) {
    std::vector<StoredRecipient> all;
    WQMSGLIST list = ListOf(q);
    WQMSG msg{};
    EXPECT_EQ(WQSOpenMsg(&list, id, &msg), NOERROR);
    // A failed open leaves hNote at 0 and skips the loop. A fatal assertion cannot be used here
    // because the function returns a value.
    for (u16 i = 0; msg.hNote != 0 && i < msg.Info.State.wRecipients; ++i) {
      WQSRECIPIENT r{};
      EXPECT_EQ(WQSGetRecipient(&msg, i, &r), NOERROR);
      StoredRecipient s;
      s.address.assign(r.pAddress, r.wAddressLength);
      if (r.pNextHop != nullptr) s.hop.assign(r.pNextHop, r.wNextHopLength);
      if (r.pPO != nullptr) s.po.assign(r.pPO, r.wPOLength);
      s.data = r.Data;
      all.push_back(s);
    }
    WQSCloseMsg(&msg);
    return all;
  }

  // A missing item and an item without data both give an empty string.
  std::string Text(const WQQUEUE& q, QDBNoteId id, const char* item) {
    const std::vector<u8> v = ItemData(q, id, item);
    return std::string(v.begin(), v.end());
  }
};

TEST_F(WQPutTest, AnOutboundMessageIsPendingWithEachRecipientsDomainAsItsNextHop) {
  const std::string header = "From: a@x.test\r\nSubject: s\r\n\r\n";
  // The leading dot, the bare line feed and the 300000 pseudo-random bytes would each show a
  // change made on the way in, such as dot doubling or line-end conversion. At 300026 bytes the
  // body also takes many 8192-byte reads to come back.
  const std::string body = ".dot line\nbare line feed\r\n" + Bytes(300000, 7);
  const std::string file = File("m.eml", header + body);
  // The three recipients differ on purpose: plain, in angle brackets, and with a domain that
  // differs from the first only in case. The brackets must go, while D.test must keep its capital
  // and stay a recipient of its own.
  const WQPutResult r = Put({g_.dir, "--outbound", "--from", "<a@x.test>", "--to", "u@d.test",
                             "--to", "<v@e.test>", "--to", "w@D.test", file});
  EXPECT_EQ(r.queue, g_.dir + "/smtpobwq.qdb");
  EXPECT_EQ(r.status, WQ_STATUS_OUTB_PENDING);
  EXPECT_EQ(NoteStatus(out_, r.note), 1);
  EXPECT_EQ(Text(out_, r.note, WQMsgID), r.msgid);
  EXPECT_EQ(r.msgid.size(), 17u);
  EXPECT_EQ(Text(out_, r.note, WQFrom), "a@x.test");
  const std::vector<std::string> streams = ReadMessage(out_, r.note, 8192);
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0], "");
  EXPECT_EQ(streams[1], header);
  // Compared as a bool so that a mismatch does not print 300 KB of binary data.
  EXPECT_TRUE(streams[2] == body) << "the body differs";
  const std::vector<StoredRecipient> recips = Recipients(out_, r.note);
  ASSERT_EQ(recips.size(), 3u);
  const char* addresses[] = {"u@d.test", "v@e.test", "w@D.test"};
  const char* hops[] = {"d.test", "e.test", "D.test"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(addresses[i]);
    EXPECT_EQ(recips[i].address, addresses[i]);
    EXPECT_EQ(recips[i].hop, hops[i]);
    EXPECT_EQ(recips[i].po, addresses[i]);
    EXPECT_EQ(Got(recips[i].data.dwStatus), WQ_STATUS_OUTB_PENDING);
    EXPECT_EQ(Got(recips[i].data.dwValue), 2u);
    EXPECT_EQ(Got(recips[i].data.dwReason), 0u);
    EXPECT_EQ(Got(recips[i].data.wRetriesLeft), WQPUT_DEFAULT_RETRIES);
  }
}

TEST_F(WQPutTest, InboundNullSenderAndHeaderOnlyFilesAreStoredAsTheyCame) {
  // The status also picks the queue: 6 is read back from in_, anything else from out_. The retries
  // value is compared only for status 1, so the 0 in the inbound row is not checked.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string text;
    long status;
    std::string header, body;  // the streams WQBodyHeader and WQBody
    bool has_from;
    u16 retries;
  };
  const std::string mail = "Subject: in\r\n\r\nline\r\n";
  // An inbound file goes whole into the body stream and leaves the header stream empty. An
  // outbound file is split after its first blank line, which stays with the header: "S: h\n\nb\n"
  // gives "S: h\n\n" and "b\n". Without a blank line all of it is header and the body is empty. A
  // null sender, written as an empty string or as <>, leaves no sender data.
  const std::vector<Case> cases = {
      {"inbound", {"--inbound", "--from", "a@x.test"}, mail, 6, "", mail, true, 0},
      {"null sender", {"--outbound", "--from", "", "--retries", "1"}, mail, 1,
       "Subject: in\r\n\r\n", "line\r\n", false, 1},
      {"angle-bracket null sender", {"--outbound", "--from", "<>"}, mail, 1,
       "Subject: in\r\n\r\n", "line\r\n", false, WQPUT_DEFAULT_RETRIES},
      {"header only, LF", {"--outbound", "--from", "a@x.test"}, "Subject: h\nX: y\n", 1,
       "Subject: h\nX: y\n", "", true, WQPUT_DEFAULT_RETRIES},
      {"LF blank line", {"--outbound", "--from", "a@x.test"}, "S: h\n\nb\n", 1, "S: h\n\n", "b\n",
       true, WQPUT_DEFAULT_RETRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {g_.dir};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Each pass rewrites c.eml, which works because the message has its own copy of the text once
    // it is stored.
    args.insert(args.end(), {"--to", "u@d.test", File("c.eml", c.text)});
    const WQPutResult r = Put(args);
    const WQQUEUE& q = c.status == 6 ? in_ : out_;
    EXPECT_EQ(NoteStatus(q, r.note), c.status);
    const std::vector<std::string> streams = ReadMessage(q, r.note, 4096);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[1], c.header);
    EXPECT_EQ(streams[2], c.body);
    // ItemData is empty for a missing item as well as for an empty one, so has_from = false
    // accepts both.
    EXPECT_EQ(!ItemData(q, r.note, WQFrom).empty(), c.has_from);
    const std::vector<StoredRecipient> recips = Recipients(q, r.note);
    ASSERT_EQ(recips.size(), 1u);
    EXPECT_EQ(Got(recips[0].data.dwStatus), static_cast<u32>(c.status));
    if (c.status == 1) {
      EXPECT_EQ(Got(recips[0].data.wRetriesLeft), c.retries);
    }
  }
}

TEST_F(WQPutTest, BadInputIsRefusedWithItsReasonAndStoresNothing) {
  const std::string good = File("good.eml", "Subject: s\r\n\r\nb\r\n");
  const std::string empty = File("empty.eml", "");
  const std::string plain = MakeTempDir("wqput-plain");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 2 where the arguments are at fault, 1 where the file or the directory is.
    int code;
    const char* reason;  // a part of the message
  };
  const std::string& d = g_.dir;
  // 250 + 7 = 257 characters, just over the limit of 254 that the message names.
  const std::string long_address = std::string(250, 'a') + "@d.test";
  // Each row has one fault and is otherwise valid, so the expected reason is the only one that
  // applies. That is why the bad retries row can pass an empty --from, which is a valid null
  // sender, and why the row with a valueless --to puts the file before it. A new row should keep
  // to this, or the reason found will depend on the order of the checks.
  const std::vector<Case> cases = {
      {"no --to", {d, "--outbound", "--from", "a@x.test", good}, 2, "at least one --to"},
      {"no direction", {d, "--from", "a@x.test", "--to", "u@d.test", good}, 2, "--outbound or"},
      {"both directions", {d, "--outbound", "--inbound", "--from", "a@x.test", "--to", "u@d.test",
                           good}, 2, "--outbound or"},
      {"no --from", {d, "--outbound", "--to", "u@d.test", good}, 2, "--from is needed"},
      {"no file", {d, "--outbound", "--from", "a@x.test", "--to", "u@d.test"}, 2, "1 names"},
      {"--to without value", {d, "--outbound", "--from", "a@x.test", good, "--to"}, 2,
       "--to wants a value"},
      {"unknown option", {d, "--sideways", "--from", "a@x.test", "--to", "u@d.test", good}, 2,
       "unknown option --sideways"},
      {"bad retries", {d, "--outbound", "--retries", "-1", "--from", "", "--to", "u@d.test", good},
       2, "--retries wants"},
      {"no @", {d, "--outbound", "--from", "a@x.test", "--to", "user", good}, 2,
       "is not local-part@domain"},
      {"empty domain", {d, "--outbound", "--from", "a@x.test", "--to", "u@", good}, 2,
       "is not local-part@domain"},
      {"empty local part", {d, "--outbound", "--from", "a@x.test", "--to", "@d.test", good}, 2,
       "is not local-part@domain"},
      {"CR in address", {d, "--outbound", "--from", "a@x.test", "--to", "u\r@d.test", good}, 2,
       "holds the byte 0x0D"},
      {"LF in sender", {d, "--outbound", "--from", "a@x.test\nRCPT TO:<e@f>", "--to", "u@d.test",
                        good}, 2, "holds the byte 0x0A"},
      {"blank in address", {d, "--outbound", "--from", "a@x.test", "--to", "u v@d.test", good}, 2,
       "holds the byte 0x20"},
      {"bad domain", {d, "--outbound", "--from", "a@x.test", "--to", "u@d..test", good}, 2,
       "is not local-part@domain"},
      {"too long", {d, "--outbound", "--from", "a@x.test", "--to", long_address, good}, 2,
       "longer than 254"},
      {"missing file", {d, "--outbound", "--from", "a@x.test", "--to", "u@d.test",
                        d + "/none.eml"}, 1, "no such file"},
      {"empty file", {d, "--outbound", "--from", "a@x.test", "--to", "u@d.test", empty}, 1,
       "the file is empty"},
      {"no directory", {d + "/nowhere", "--outbound", "--from", "a@x.test", "--to", "u@d.test",
                        good}, 1, "no such directory"},
      {"not a data directory", {plain, "--outbound", "--from", "a@x.test", "--to", "u@d.test",
                                good}, 1, "not a data directory"},
  };
  // Counted over both queues and compared once after the loop, so a stray note fails the test
  // without telling which row stored it.
  const std::size_t before = NoteCount(out_) + NoteCount(in_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WQPutRequest r;
    std::string error;
    // The parser only returns true or false, so its refusal counts as the usage code. When it
    // accepts, the code of the store step takes over.
    int code = WQPUT_EXIT_USAGE;
    if (WQPutParseArgs(c.args, &r, &error)) {
      WQPutResult result;
      code = WQPutStore(r, &result, &error);
    }
    EXPECT_EQ(code, c.code);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The bytes of a bad address are named, never echoed.
    EXPECT_EQ(error.find('\r'), std::string::npos);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  EXPECT_EQ(NoteCount(out_) + NoteCount(in_), before);
  // A refused directory must not be left with a new queue database in it.
  EXPECT_FALSE(std::filesystem::exists(plain + "/smtpobwq.qdb"));
  RemoveTree(plain);
}

// Runs the built program in a directory of its own, because the fixture's directory already has
// both queue databases and could not show that a missing one gets created.
TEST_F(WQPutTest, TheProgramMakesTheQueueFromTheTemplateAndSaysWhatItStored) {
  const std::string dir = MakeTempDir("wqput-dir");
  // This ini file is all the test puts in the directory. The previous test adds nothing to its
  // plain directory, and that one is refused as not a data directory.
  std::ofstream(dir + "/quillon.ini") << "[Quillon]\nDirectory=" << dir << "\n";
  const std::string file = File("p.eml", "Subject: p\r\n\r\nx\r\n");
  std::string out;
  EXPECT_EQ(RunPeer("wqput", {dir, "--outbound", "--from", "a@x.test", "--to", "u@d.test",
                              "--to", "v@d.test", file},
                    &out, true),
            0)
      << out;
  // rfind with position 0 matches only at the very start of the output. The note id that follows
  // is not fixed, so the rest of the line is checked separately from " in " onwards.
  EXPECT_EQ(out.rfind("stored note ", 0), 0u) << out;
  EXPECT_NE(out.find(" in " + dir + "/smtpobwq.qdb, status 1, 2 recipients\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::exists(dir + "/smtpobwq.qdb"));
  // The same call without --from must exit with 2 and print both the reason and the usage text.
  EXPECT_EQ(RunPeer("wqput", {dir, "--outbound", "--to", "u@d.test", file}, &out, true), 2);
  EXPECT_NE(out.find("wqput: --from is needed"), std::string::npos) << out;
  EXPECT_NE(out.find("usage: wqput DIR"), std::string::npos) << out;
  RemoveTree(dir);
}

}  // namespace
}  // namespace wqtest
