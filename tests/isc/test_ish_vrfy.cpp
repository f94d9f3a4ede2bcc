// VRFY and EXPN answered from names.qdb, once switched on: the transcripts of a person, a
// group, local and foreign addresses, and client text that tries to act on the look-up.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "address/asparse.h"
#include "address/asroute.h"
#include "platform/charset/qmcs.h"
#include "platform/db/db.h"
#include "platform/env/env.h"
#include "tests/helpers/directory.h"
#include "tests/isc/test_ish_fixture.h"

namespace ishtest {
namespace {

// A directory document to be written: item names with their values, kept in the order given. Every
// value becomes one entry of the item's text list.
struct Doc {
  std::vector<std::pair<const char*, std::vector<std::string>>> items;
};

// Gives each test its own small directory. A test sets KESTREL_VRFY and KESTREL_EXPN itself before
// it starts a session; SetUp leaves them alone and TearDown empties them.
class IshVrfyTest : public IshTest {
 protected:
  void SetUp() override {
    IshTest::SetUp();
    MTACFDATA& cf = g_.global->cfdata;
    std::snprintf(cf.Domain, sizeof cf.Domain, "Kestrel");
    std::snprintf(cf.SMTPFullHostDomain, sizeof cf.SMTPFullHostDomain, "%s", kHost);
    cf.suffix_count = 1;
    std::snprintf(cf.SMTPDomainSuffixes[0], sizeof cf.SMTPDomainSuffixes[0], "kestrel.test");
    // Has to come before the Add calls below, which open names.qdb in this same directory.
    ASSERT_TRUE(WriteTestDirectory(g_.dir, "CN=test/O=Kestrel", "Kestrel"));
    // This form of copy_file throws on failure, also when the target already exists.
    std::filesystem::copy_file(std::string(TEST_BIN_DIR) + "/mtatbls.qdb", g_.dir + "/mtatbls.qdb");
    // The person can be found by the plain second FullName, "Jane Doe", as well as by the short
    // name "jdoe"; the tests use both.
    Add({{{"Form", {"Person"}}, {"Type", {"Person"}}, {"FullName", {"CN=Jane Doe/O=Kestrel", "Jane Doe"}},
          {"ShortName", {"jdoe"}}}});
    // The mail address lies in a foreign domain, which turns the answer for this person from 250
    // into 252.
    Add({{{"Form", {"Person"}}, {"Type", {"Person"}}, {"FullName", {"CN=Max Far/O=Kestrel", "Max Far"}},
          {"MailAddress", {"max@elsewhere.test"}}}});
    // The order of the members matters: EXPN is expected to list them just so.
    Add({{{"Form", {"Group"}}, {"Type", {"Group"}}, {"ListName", {"staff"}},
          {"Members", {"ann@example.org", "bob@example.org", "cy@example.org"}}}});
    // Without a Members item, this group gives the case where EXPN finds the group but has nobody
    // to list.
    Add({{{"Form", {"Group"}}, {"Type", {"Group"}}, {"ListName", {"empty"}}}});
    // Found by its short name, but with no name the router could deliver to.
    Add({{{"Form", {"Person"}}, {"Type", {"Person"}}, {"ShortName", {"nameless"}}}});
    // The two full names differ only in the organisation, and the shared "Sam Twin" makes a
    // look-up by that name ambiguous.
    for (const char* twin : {"CN=Sam Twin/O=Kestrel", "CN=Sam Twin/O=Other"}) {
      Add({{{"Form", {"Person"}}, {"Type", {"Person"}}, {"FullName", {twin, "Sam Twin"}}}});
    }
  }

  void TearDown() override {
    // The address services outlive a session, so they are closed here, before the base class takes
    // its context down. Emptying the two switches keeps them from leaking into a later test that
    // expects the commands to be off.
    ish_vrfy_reset();
    EnvSetString("KESTREL_VRFY", "");
    EnvSetString("KESTREL_EXPN", "");
    IshTest::TearDown();
  }

  // Opens and closes the database for each document, so no handle of the test's is left open when
  // a session looks names up. The note must be updated before it is closed, or its items would not
  // be written.
  void Add(const Doc& doc) {
    QDBDatabase names = QDB_NONE;
    ASSERT_EQ(QDBDbOpen((g_.dir + "/names.qdb").c_str(), &names), NOERROR);
    QDBNote note = 0;
    ASSERT_EQ(QDBNoteCreate(names, &note), NOERROR);
    for (const auto& [name, values] : doc.items) {
      for (const std::string& v : values) {
        QDBItemAppendTextList(note, name, v.data(), static_cast<u16>(v.size()), TRUE);
      }
    }
    ASSERT_EQ(QDBNoteUpdate(note, 0), NOERROR);
    QDBNoteClose(note);
    QDBDbClose(names);
  }

  // Plays one whole session and compares every reply in full. The greeting and the answer to QUIT
  // are read but not compared. A reply of several lines arrives as one string with "\n" between
  // the lines and none at the end.
  void Transcript(const std::vector<std::pair<std::string, std::string>>& steps) {
    std::unique_ptr<Client> c = Start();
    c->Reply();
    for (const auto& [send, expect] : steps) {
      c->Send(send);
      EXPECT_EQ(c->Reply(), expect) << send;
    }
    c->Send("QUIT\r\n");
    c->Reply();
    c->Close();
    Finish();
  }
};

TEST_F(IshVrfyTest, TheCommandsStayOffUntilSwitchedOn) {
  Transcript({{"EHLO client.test\r\n", std::string("250-") + kHost + "\n250 SIZE 0"},
              {"VRFY Jane Doe\r\n", "502 Command implemented, but disabled"},
              {"EXPN staff\r\n", "502 Command implemented, but disabled"}});
}

TEST_F(IshVrfyTest, APersonAndAGroupAreAnsweredFromTheDirectory) {
  EnvSetString("KESTREL_VRFY", "1");
  EnvSetString("KESTREL_EXPN", "1");
  Transcript({
      {"EHLO client.test\r\n", std::string("250-") + kHost + "\n250-SIZE 0\n250 EXPN"},
      {"VRFY Jane Doe\r\n", "250 <Jane Doe@kestrel.test>"},
      {"VRFY jdoe@kestrel.test\r\n", "250 <jdoe@kestrel.test>"},
      {"VRFY Jane_Doe@mx.kestrel.test\r\n", "250 <Jane_Doe@mx.kestrel.test>"},
      {"VRFY Max Far\r\n", "252 Cannot VRFY Max Far, but will accept message and attempt delivery"},
      {"VRFY staff\r\n", "550 staff is a group not a user"},
      {"VRFY Sam Twin\r\n", "553 Sam Twin is not unique"},
      {"VRFY nobody@kestrel.test\r\n", "550 nobody@kestrel.test is not a valid user"},
      {"VRFY nameless\r\n", "550 nameless is not a valid user"},
      {"VRFY postmaster\r\n", "250 <postmaster@kestrel.test>"},
      {"VRFY someone@example.org\r\n",
       "252 Cannot VRFY someone@example.org, but will accept message and attempt delivery"},
      {"VRFY a@@b\r\n", "500 Syntax error in a@@b"},
      {"EXPN staff\r\n", "250-<ann@example.org>\n250-<bob@example.org>\n250 <cy@example.org>"},
      {"EXPN Jane Doe\r\n", "550 Jane Doe is not a valid group"},
      {"EXPN empty\r\n", "550 Could not get group members"},
      {"EXPN someone@example.org\r\n", "550 someone@example.org is not a valid group"},
      {"VRFY\r\n", "501 No argument in VRFY command received"},
  });
}

TEST_F(IshVrfyTest, TheAddressServicesOfVrfyDecodePhrasesThroughTheTasksLanguageSession) {
  EnvSetString("KESTREL_VRFY", "1");
  Transcript({{"EHLO client.test\r\n", std::string("250-") + kHost + "\n250 SIZE 0"},
              {"VRFY jdoe@kestrel.test\r\n", "250 <jdoe@kestrel.test>"}});
  // The session was opened by the VRFY above and is still there after the connection has ended;
  // only ish_vrfy_reset closes it.
  ASSERT_NE(ASParserSession(), nullptr);
  char out[256] = "";
  ASSERT_EQ(ParseRFC822Address(ASParserSession(), 1, "=?utf-8?q?J=C3=A4ne?= <jdoe@kestrel.test>", out,
                               sizeof out),
            NOERROR);
  // The parser's output is in the platform's own character set, so it is converted before the
  // comparison. The encoded word holds the UTF-8 bytes C3 A4, and the same two bytes must come
  // back.
  std::string utf8;
  ASSERT_EQ(QMCSToUTF8(out, static_cast<u32>(std::strlen(out)), &utf8, nullptr), NOERROR);
  EXPECT_EQ(utf8, "J\xc3\xa4ne <jdoe@kestrel.test>");
  ish_vrfy_reset();
  EXPECT_EQ(ASParserSession(), nullptr);  // closed with the services
}

TEST_F(IshVrfyTest, PlatformDomainPathsAreRoutedAsTheInboundConverterRoutesThem) {
  // Added on top of the directory from SetUp, before the session starts. East is the one other
  // platform domain the cases below can reach; West and Nowhere are deliberately not in the
  // directory.
  Add({{{"Form", {"Domain"}}, {"DomainType", {"AdjacentDomain"}}, {"DomainName", {"East"}},
        {"MailServer", {"CN=EastHub/O=Kestrel"}}}});
  EnvSetString("KESTREL_VRFY", "1");
  EnvSetString("KESTREL_EXPN", "1");
  const std::string accept = ", but will accept message and attempt delivery";
  struct Case {
    const char* command;
    std::string reply;
  } const cases[] = {
      // A platform domain the router reaches decides about its own users.
      {"VRFY jim%East@kestrel.test", "252 Cannot VRFY jim%East@kestrel.test" + accept},
      {"VRFY jim@east.kestrel.test", "252 Cannot VRFY jim@east.kestrel.test" + accept},
      {"VRFY Jim_Bo@East.Kestrel.Test", "252 Cannot VRFY Jim_Bo@East.Kestrel.Test" + accept},
      {"EXPN jim%East@kestrel.test", "550 jim%East@kestrel.test is not a valid group"},
      // A subdomain that names no platform domain is not ours.
      {"VRFY jim@west.kestrel.test", "252 Cannot VRFY jim@west.kestrel.test" + accept},
      {"EXPN jim@west.kestrel.test", "550 jim@west.kestrel.test is not a valid group"},
      // This server's own domain as the path leaves a local user.
      {"VRFY jdoe%Kestrel@kestrel.test", "250 <jdoe%Kestrel@kestrel.test>"},
      {"VRFY jdoe@kestrel.kestrel.test", "250 <jdoe@kestrel.kestrel.test>"},
      // "%" before a domain nobody routes is a local part like any other.
      {"VRFY jim%Nowhere@kestrel.test", "550 jim%Nowhere@kestrel.test is not a valid user"},
  };
  // The cases share one session, and no EHLO is sent: VRFY and EXPN are answered without it.
  std::unique_ptr<Client> c = Start();
  c->Reply();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    c->Send(std::string(k.command) + "\r\n");
    EXPECT_EQ(c->Reply(), k.reply);
  }
  c->Send("QUIT\r\n");
  c->Reply();
  c->Close();
  Finish();
}

TEST_F(IshVrfyTest, ClientTextIsOnlyEverALookupKey) {
  EnvSetString("KESTREL_VRFY", "1");
  // Quotes and comment marks that would end a string in a query, a formula function, and wildcards
  // that would match Jane Doe if the text were taken as a pattern.
  const char* injected[] = {"' OR 1=1 --", "Jane Doe' --", "@IsAvailable(FullName)", "*", "%", "Jane%"};
  std::unique_ptr<Client> c = Start();
  c->Reply();
  for (const char* arg : injected) {
    SCOPED_TRACE(arg);
    c->Send(std::string("VRFY ") + arg + "\r\n");
    const std::string reply = c->Reply();
    // Whatever the verdict on such text, it confirms nobody of the directory.
    EXPECT_NE(reply.substr(0, 3), "250") << reply;
    // The code alone is not enough: a refusal that quoted her address would also give away that
    // she exists.
    EXPECT_EQ(reply.find("<Jane"), std::string::npos) << reply;
  }
  c->Close();
  Finish();
}

}  // namespace
}  // namespace ishtest
