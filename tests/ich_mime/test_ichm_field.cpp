// MIME header fields into MIMEINFO: types and subtypes by keyword without regard to case,
// parameters with quoted values, the parse errors the callers tolerate, the name rules, and
// names from mail reduced to safe file names.
#include "tests/ich_mime/ichm_fixture.h"

#include "platform/charset/qmcs.h"

namespace {

using Fields = IchmTest;

// Each row gives a header value, the expected status and what is kept. A parse error does not
// discard what was read before it: with junk after charset=x the status is IC_MP_BAD_LIST, yet
// charset is still there.
TEST_F(Fields, ContentTypeGivesCodesParametersAndStatuses) {
  struct Case {
    const char* value;
    QSTATUS status;
    i32 type, subtype;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Type 8 and subtype 24 are the codes for words the tables do not know, so model/x-thing gives 8
  // and 24. A missing subtype gives 1 for text but 0 for image, and an empty value gives 4 and 9.
  const Case cases[] = {
      {"TEXT/Plain; Charset=\"us-ascii\"", 0, 1, 1, {{"charset", "us-ascii"}}},
      {"text", 0, 1, 1, {}},
      {"image", 0, 5, 0, {}},
      {"model/x-thing", 0, 8, 24, {}},
      {"Multipart/ALTERNATIVE; boundary=b1", 0, 2, 3, {{"boundary", "b1"}}},
      {"multipart/mixed", IC_MP_NO_BOUNDARY, 2, 2, {}},
      {"", IC_MP_NO_TYPE, 4, 9, {}},
      {"text/plain; name=\"a;b \\\"q\\\".txt\"", 0, 1, 1, {{"name", "a;b \"q\".txt"}}},
      {"text/plain; =x; charset=utf-8", 0, 1, 1, {{"charset", "utf-8"}}},
      {"text/plain; charset", IC_MP_NO_SEPARATOR, 1, 1, {}},
      {"text/plain (comment (nested)) ; charset=x", 0, 1, 1, {{"charset", "x"}}},
      {"text/plain; charset=x junk", IC_MP_BAD_LIST, 1, 1, {{"charset", "x"}}},
      {"application/pdf; x-mac-type=50444620; x-mac-creator=4341524F", 0, 4, 24,
       {{"x-mac-type", "50444620"}, {"x-mac-creator", "4341524F"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MIMEINFO mi;
    EXPECT_EQ(ICParseContentType(ctx.get(), c.value, &mi), c.status);
    EXPECT_EQ(mi.iType, c.type);
    EXPECT_EQ(mi.iSubtype, c.subtype);
    std::vector<std::pair<std::string, std::string>> got;
    for (const MIMEPARAM& p : mi.pMParam) got.emplace_back(p.pAttrName, p.pAttrValue);
    EXPECT_EQ(got, c.params);
  }
  MIMEINFO mac;
  ICParseContentType(ctx.get(), "application/pdf; x-mac-type=50444620; x-mac-creator=4341524F", &mac);
  // Eight hex digits become four bytes, first pair first: 50444620 gives 0x50 in byte 0, and
  // 4341524F gives 0x4F in byte 3.
  EXPECT_EQ(mac.macFileType[0], 0x50u);
  EXPECT_EQ(mac.macCreator[3], 0x4Fu);
}

TEST_F(Fields, BoundaryOnlyForMultipartAndEscapesStopAtTheEndOfTheValue) {
  MIMEINFO mi;
  EXPECT_EQ(ICParseContentType(ctx.get(), "text/plain; boundary=zz", &mi), 0);
  // pBoundary is a position in the parameter list, negative when there is none. A boundary on
  // text/plain raises no error; it is just not taken as one.
  EXPECT_LT(mi.pBoundary, 0);
  // A backslash or a multi-byte lead byte at the very end reads nothing past the value.
  for (const char* v : {"text/plain (\\", "text/plain; name=\"x\\", "text/plain; name=\x01", "text/\x11"}) {
    SCOPED_TRACE(v);
    MIMEINFO m;
    ICParseContentType(ctx.get(), v, &m);
  }
}

TEST_F(Fields, TransferEncodingDispositionAndTheNameRules) {
  MIMEINFO mi;
  EXPECT_EQ(ICParseContentTE(ctx.get(), "BASE64", &mi), 0);
  EXPECT_EQ(mi.iEncoding, 3);
  EXPECT_EQ(ICParseContentTE(ctx.get(), "x-uuencode", &mi), 0);
  EXPECT_EQ(mi.iEncoding, 6);
  MIMEINFO two;
  EXPECT_EQ(ICParseContentTE(ctx.get(), "base64 7bit", &two), IC_MP_TOO_MANY_TOKENS);
  // When a second token follows, the first is not used either, and iEncoding keeps its 0.
  EXPECT_EQ(two.iEncoding, 0);

  struct Case {
    const char* value;
    bool avoidSlash;
    const char* name;  // null: dropped
  };
  // A backslash path, or one with a drive letter, is cut to its last part; a plain forward-slash
  // path stays whole. With avoidSlash, C:/dir/file.txt loses the drive alone. A forbidden
  // character such as the less-than sign drops the whole name.
  const Case names[] = {
      {"text/plain; name=\"C:\\dir\\file.txt\"", false, "file.txt"},
      {"text/plain; name=\"a<b.txt\"", false, nullptr},
      {"text/plain; name=\"dir/file.txt\"", false, "dir/file.txt"},
      {"text/plain; name=\"C:/dir/file.txt\"", true, "/dir/file.txt"},
      {"text/plain; name=\"C:/dir/file.txt\"", false, "file.txt"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.value);
    ctx->cfg.avoidSlashProblem = c.avoidSlash;
    MIMEINFO m;
    ICParseContentType(ctx.get(), c.value, &m);
    const std::string* n = ICParamValue(&m, m.pName);
    if (c.name == nullptr) {
      EXPECT_EQ(n, nullptr);
    } else {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(*n, c.name);
    }
  }
  ctx->cfg.avoidSlashProblem = false;

  MIMEINFO d;
  ICParseContentType(ctx.get(), "application/octet-stream; name=ct.bin", &d);
  // The filename of the disposition wins over the name taken from Content-Type before; pName moves
  // to the new parameter.
  EXPECT_EQ(ICParseContentDisp(ctx.get(), "Attachment; filename=\"disp.bin\"", &d), 0);
  EXPECT_EQ(d.iDisposition, 2);
  EXPECT_EQ(*ICParamValue(&d, d.pName), "disp.bin");
  ICParseContentType(ctx.get(), "application/octet-stream", &d);  // a later Content-Type resets
  EXPECT_LT(d.pName, 0);
  MIMEINFO e;
  // Parsing stops at size, which has no equals sign, so the filename after it is not taken.
  EXPECT_EQ(ICParseContentDisp(ctx.get(), "attachment; size; filename=x", &e), IC_MP_NO_SEPARATOR);
  EXPECT_LT(e.pName, 0);
}

TEST_F(Fields, KeywordLookupFoldsAsciiOnly) {
  EXPECT_EQ(KeywordLookup("MULTIPART", IC_KW_TYPES), 2);
  EXPECT_EQ(KeywordLookup("x-UUE", IC_KW_ENCODINGS), 6);
  EXPECT_EQ(KeywordLookup("t\xc5xt", IC_KW_TYPES), 8);  // differs from "text" only by the high bit
  // An empty word counts as unknown: 24 for the subtypes, as for x-thing above.
  EXPECT_EQ(KeywordLookup("", IC_KW_SUBTYPES), 24);
}

TEST_F(Fields, NamesFromMailBecomeSafeFileNames) {
  // Directories and leading dots go, controls are deleted, trailing dots and spaces are cut, and a
  // reserved device name gets an underscore in front even with an extension. Characters such as
  // the bar, star and question mark become one underscore each, and a name of dots alone ends up
  // empty.
  const std::pair<const char*, const char*> cases[] = {
      {"report.txt", "report.txt"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Windows\\evil.exe", "evil.exe"},
      {"a\x01\x1f" "b\x7f.txt", "ab.txt"},
      {"CON.txt", "_CON.txt"},
      {"nul", "_nul"},
      {"...hidden", "hidden"},
      {"trailing. . ", "trailing"},
      {"..", ""},
      {"we|rd*na?me.txt", "we_rd_na_me.txt"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ICSafeName(in), out);
  }
  EXPECT_EQ(ICSafeName(std::string(400, 'n')).size(), IC_NAME_MAX);
}

TEST_F(Fields, NamesInThePlatformsSetKeepTheirMultiByteCharactersWhole) {
  // Decoded names are QMCS: a group sequence begins below 0x20, and the Shift-JIS trail byte
  // of ソ and 表 is '\\'. The cases are written in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.txt", "\xe3\x82\xbd\xe3\x83\x95\xe3\x83\x88.txt"},
      {"dir/\xe8\xa1\xa8.doc", "\xe8\xa1\xa8.doc"},
      {"a|\xe3\x82\xbd?.txt", "a_\xe3\x82\xbd_.txt"},
      {"\xf0\x9f\x98\x80.png", "\xf0\x9f\x98\x80.png"},  // a surrogate pair in the catch-all group
      {"x\by\xc2\x85z.txt", "xyz.txt"},                   // controls written in the catch-all group
      {"\xce\xb1\xce\xb2. .", "\xce\xb1\xce\xb2"},
      {"CON.\xe8\xa1\xa8", "_CON.\xe8\xa1\xa8"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    std::string qmcs, back;
    // The name makes a round trip: UTF-8 to QMCS, through ICSafeName, and back. The table can thus
    // be read in UTF-8 while the rule works on QMCS bytes.
    ASSERT_EQ(QMCSFromUTF8(in, QMCS_NUL_TERMINATED, QMCSScript::Japanese, &qmcs, nullptr), NOERROR);
    const std::string safe = ICSafeName(qmcs);
    ASSERT_EQ(QMCSToUTF8(safe.data(), static_cast<u32>(safe.size()), &back, nullptr), NOERROR);
    EXPECT_EQ(back, out);
  }
  // The name rule of the name parameter reads characters too: ポ ends in the byte '|'.
  const std::pair<const char*, const char*> params[] = {
      {"\xe3\x83\x9d\xe3\x82\xb9\xe3\x83\x88.txt", "\xe3\x83\x9d\xe3\x82\xb9\xe3\x83\x88.txt"},
      {"C:\\\xe3\x82\xbd\\\xe3\x83\x9d.txt", "\xe3\x83\x9d.txt"},
  };
  for (const auto& [in, out] : params) {
    SCOPED_TRACE(in);
    std::string qmcs, back;
    ASSERT_EQ(QMCSFromUTF8(in, QMCS_NUL_TERMINATED, QMCSScript::Japanese, &qmcs, nullptr), NOERROR);
    MIMEINFO m;
    // The parser and the name rule both see QMCS bytes here: ソ brings a byte equal to a backslash
    // and ポ one equal to a vertical bar, and neither may count as that character.
    ICParseContentType(ctx.get(), ("application/octet-stream; name=\"" + qmcs + "\"").c_str(), &m);
    const std::string* n = ICParamValue(&m, m.pName);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(QMCSToUTF8(n->data(), static_cast<u32>(n->size()), &back, nullptr), NOERROR);
    EXPECT_EQ(back, out);
  }
  // Cut to the name's length at a character's end.
  std::string japanese;
  for (int i = 0; i < 100; ++i) japanese += "\xe8\xa1\xa8";
  std::string qmcs;
  ASSERT_EQ(QMCSFromUTF8(japanese.c_str(), QMCS_NUL_TERMINATED, QMCSScript::Japanese, &qmcs, nullptr), NOERROR);
  const std::string cut = ICSafeName(qmcs);
  // Each 表 takes three bytes: the group byte and two of Shift-JIS. The 300 bytes are cut to the
  // largest multiple of three within the limit; a limit of 100 would leave 99 bytes, or 33
  // characters.
  EXPECT_EQ(cut.size(), IC_NAME_MAX / 3 * 3);
  EXPECT_EQ(QMCSCharCount(cut.data(), static_cast<u32>(cut.size())), IC_NAME_MAX / 3);
}

TEST_F(Fields, ACloneCopiesEverythingButTheMacintoshCodes) {
  MIMEINFO mi;
  ICParseContentType(ctx.get(), "multipart/mixed; boundary=q; x-mac-type=41424344", &mi);
  auto copy = ICCloneMimeInfo(&mi);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*ICParamValue(copy.get(), copy->pBoundary), "q");
  EXPECT_EQ(copy->macFileType[0], 0u);
  // Parameter 0 is the boundary. Changing it in the source after cloning must not reach the copy.
  mi.pMParam[0].pAttrValue = "changed";
  EXPECT_EQ(*ICParamValue(copy.get(), copy->pBoundary), "q");
}

}  // namespace
