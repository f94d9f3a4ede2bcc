// qdb send: a mail note in DIR/smtp.box, as the router deposits mail for the SMTP side.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/charset/qmcs.h"
#include "platform/db/file_object.h"
#include "platform/db/item.h"
#include "platform/db/object.h"
#include "platform/mail/mail.h"
#include "platform/richtext/richtext.h"
#include "server/qdb/qdb.h"

namespace {

// Filled by parse_args and then only read, except that QdbSend loads `body` from `body_file` when
// that option was used. An empty string stands for an option that was not given, and fill writes
// no item for such a sender choice.
struct SendArgs {
  std::string dir;
  std::string from;
  std::string from_domain;
  std::string delivery_report;  // "B", "C" or "T": the sender asks for a delivery or trace report
  // The sender's own choices for the SMTP side, as a mail client stores them: the message
  // content (MailFormat), the transfer encoding of attachments (SMTPEncoding) and the form of
  // Macintosh files (MacFileConversion, "A" AppleDouble, "B" BinHex).
  std::string mail_format, encoding, mac_conversion;
  std::vector<std::string> to, cc, bcc;
  std::string subject;
  std::string body;
  // Kept apart from `subject` so that an empty subject given on purpose is accepted, while a
  // missing one is refused.
  bool has_subject = false;
  int bodies = 0;  // --body and --body-file given
  std::string body_file;
  // Files to attach, each with the resource fork that makes it a Macintosh file (or none).
  struct Attachment {
    std::string path;
    std::string resource_fork;
  };
  std::vector<Attachment> attachments;
};

// After the directory, arguments are read in pairs, so a value is taken as it stands even when it
// looks like an option: `--subject --to` makes the subject "--to". A repeated --to, --cc, --bcc or
// --attach adds an entry; a repeated --from, --subject or other single option replaces the earlier
// value. On false, `s` may be partly filled and only `error` is of use.
bool parse_args(const QdbArgs& args, SendArgs* s, std::string* error) {
  if (args.empty() || args[0].rfind("--", 0) == 0) {
    *error = "the data directory comes first";
    return false;
  }
  s->dir = args[0];
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) {
      *error = opt + " wants a value";
      return false;
    }
    const std::string& value = args[i + 1];
    if (opt == "--from") {
      s->from = value;
    } else if (opt == "--from-domain") {
      s->from_domain = value;
    } else if (opt == "--delivery-report") {
      if (value != "B" && value != "C" && value != "T") {
        *error = "--delivery-report takes B, C or T";
        return false;
      }
      s->delivery_report = value;
    } else if (opt == "--mail-format" || opt == "--encoding" || opt == "--mac-conversion") {
      const char* allowed = opt == "--mail-format" ? "ABET" : opt == "--encoding" ? "BQU" : "AB";
      // The size test has to come first: an empty value has the null character at value[0], and
      // strchr finds that at the end of `allowed`.
      if (value.size() != 1 || std::strchr(allowed, value[0]) == nullptr) {
        *error = opt + " takes one of " + allowed;
        return false;
      }
      (opt == "--mail-format" ? s->mail_format : opt == "--encoding" ? s->encoding : s->mac_conversion) = value;
    } else if (opt == "--to") {
      s->to.push_back(value);
    } else if (opt == "--cc") {
      s->cc.push_back(value);
    } else if (opt == "--bcc") {
      s->bcc.push_back(value);
    } else if (opt == "--subject") {
      s->subject = value;
      s->has_subject = true;
    } else if (opt == "--body") {
      s->body = value;
      ++s->bodies;
    } else if (opt == "--body-file") {
      s->body_file = value;
      ++s->bodies;
    } else if (opt == "--attach") {
      s->attachments.push_back({value, ""});
    } else if (opt == "--resource-fork") {
      if (s->attachments.empty()) {
        *error = "--resource-fork follows the --attach it belongs to";
        return false;
      }
      // The fork goes to the latest --attach, so the order of the options decides which file
      // becomes a Macintosh file.
      s->attachments.back().resource_fork = value;
    } else {
      *error = "unknown option " + opt;
      return false;
    }
  }
  // Counting the bodies catches none, both kinds together and one kind given twice: `--body a
  // --body b` counts 2 and is refused.
  if (s->from.empty() || s->to.empty() || !s->has_subject || s->bodies != 1) {
    *error = "--from, --to, --subject and one of --body or --body-file are needed";
    return false;
  }
  return true;
}

// Reads a whole file into memory, byte for byte. Anything that is not a regular file, a directory
// for example, is refused before it is opened.
bool read_file(const std::string& name, std::string* text) {
  const std::string path = QdbAbsolute(name);
  if (!QdbIsFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  *text = all.str();
  // The state of `in` tells whether the file could be opened. An empty file still succeeds with
  // empty text: inserting nothing sets the fail bit of `all`, not of `in`.
  return static_cast<bool>(in) || in.eof();
}

// Writes one text list in either of two ways: with a null `name` as the mail header item `code`,
// otherwise as a summary item called `name`, where `code` is ignored. An empty list leaves no item
// behind and counts as success, so a message without --cc has no CopyTo.
QSTATUS add_list(QDBNote msg, u16 code, const char* name,
                const std::vector<std::string>& entries) {
  if (entries.empty()) return NOERROR;
  std::vector<u8> value;
  if (!QdbTextList(entries, &value)) return ERR_LIST_FULL;
  const auto length = static_cast<u32>(value.size());
  if (name == nullptr) return MailAddHeaderItem(msg, code, value.data(), length);
  return QDBItemAppend(msg, QDB_ITEM_SUMMARY, name, QDB_TYPE_TEXT_LIST, value.data(), length);
}

// The name a file is attached under: its last path component.
std::string attach_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// A Macintosh file: both forks in one object, type and creator unknown ("????").
QSTATUS attach_mac(QDBNote msg, const std::string& name, const std::string& data,
                   const std::string& rsrc) {
  // The object is created first because the file record below has to carry its id.
  u32 id = 0;
  QSTATUS st = QDBNoteCreateObject(msg, data.data(), static_cast<u32>(data.size()), rsrc.data(),
                                   static_cast<u32>(rsrc.size()), 0, 0, &id);
  if (st != NOERROR) return st;
  QDBFileRecord rec{};
  rec.object_id = id;
  rec.host_type = QDB_FILE_HOST_MACINTOSH;
  // The size covers both forks: 100 bytes of data and 20 of resource fork give 120, while the
  // Macintosh record below keeps the two lengths apart. Both file times are the moment of
  // attaching, not those of the file on disk.
  rec.file_size = static_cast<u32>(data.size() + rsrc.size());
  TimeNow(&rec.file_created);
  rec.file_modified = rec.file_created;
  QDBMacFileRecord mac{{'?', '?', '?', '?'}, {'?', '?', '?', '?'}, static_cast<u32>(data.size()),
                       static_cast<u32>(rsrc.size()), 0, 0};
  const auto namelen = static_cast<u16>(name.size());
  std::vector<u8> value(FileObjectValueSize(namelen, true));
  st = QDBFileObjectEncode(&rec, name.data(), namelen, &mac, value.data(),
                           static_cast<u32>(value.size()), nullptr);
  if (st != NOERROR) return st;
  // The first two bytes of the encoded value are left out and the length is shortened to match;
  // the item type is passed as an argument of its own.
  return QDBItemAppend(msg, 0, "$FILE", QDB_TYPE_OBJECT, value.data() + 2,
                       static_cast<u32>(value.size() - 2));
}

// The body as rich text: a paragraph of platform text for each line, then a reference to
// each attached file, as a mail editor writes it.
QSTATUS rich_body(QDBNote msg, const SendArgs& s) {
  // The text is translated before it is split, so all offsets and lengths below count bytes of
  // platform text, not of UTF-8.
  std::string qmcs;
  QSTATUS st = QMCSFromUTF8(s.body.data(), static_cast<u32>(s.body.size()), QMCSScript::Default,
                            &qmcs, nullptr);
  if (st != NOERROR) return st;
  RTWRITER w;
  std::size_t at = 0;
  while (at < qmcs.size() && w.status == RT_OK) {
    // Lines may end in LF or CR LF, and the last needs no ending. "a\r\n\nb" gives three
    // paragraphs: "a" (end 2, stop 1), an empty one (end and stop 3) and "b" (end 5, the size). A
    // final newline adds no empty paragraph, because `at` then equals the size and the loop ends.
    std::size_t end = qmcs.find('\n', at);
    if (end == std::string::npos) end = qmcs.size();
    // The test `end > at` keeps an empty line from looking at the byte before its own start, which
    // on the first line would lie outside the string.
    std::size_t stop = end > at && qmcs[end - 1] == '\r' ? end - 1 : end;
    RTWriteParagraph(&w);
    // A long line goes out as several text runs within the same paragraph: 130000 bytes become
    // runs of 60000, 60000 and 10000. An empty line makes no run at all.
    for (std::size_t run = at; run < stop; run += 60000)
      RTWriteText(&w, RT_FONT_PLAIN, qmcs.data() + run,
                  static_cast<u32>(stop - run < 60000 ? stop - run : 60000));
    at = end + 1;
  }
  for (const SendArgs::Attachment& a : s.attachments) {
    const std::string name = attach_name(a.path);
    // The name goes in twice, each time with its null terminator, and size() counts both
    // terminators: "a.txt" gives 5 + 1 + 5 + 1 = 12 bytes.
    std::string texts = name + '\0' + name + '\0';
    RTWriteParagraph(&w);
    RTWriteRegion(&w, RT_ATTACHMENT, 0, 0, texts.data(), static_cast<u32>(texts.size()));
  }
  // A writer failure is reported here, before the append, so the note gets no Body item from a
  // writer that ended in error.
  if (w.status != RT_OK) return ERR_BAD_ARGUMENT;
  return QDBItemAppend(msg, 0, "Body", QDB_TYPE_RICHTEXT, w.bytes.data(),
                       static_cast<u32>(w.bytes.size()));
}

// Stores the files that rich_body refers to. Both take the name from attach_name, and they must go
// on doing so for reference and file to match. The first failure ends the loop, leaving earlier
// files in the note; the caller then does not deposit it.
QSTATUS attach_all(QDBNote msg, const SendArgs& s) {
  for (const SendArgs::Attachment& a : s.attachments) {
    const std::string path = QdbAbsolute(a.path);
    QSTATUS st = NOERROR;
    if (a.resource_fork.empty()) {
      st = QDBNoteAttachFile(msg, path.c_str(), attach_name(a.path).c_str());
    } else {
      std::string data, rsrc;
      if (!read_file(a.path, &data) || !read_file(a.resource_fork, &rsrc)) return ERR_FILE_IO;
      st = attach_mac(msg, attach_name(a.path), data, rsrc);
    }
    if (st != NOERROR) return st;
  }
  return NOERROR;
}

// Builds the whole note in memory. `st` carries the first failure through to the end: each later
// step runs only while it is NOERROR, so a new step needs the same test.
QSTATUS fill(QDBNote msg, const SendArgs& s) {
  // The recipients item joins To, Cc and Bcc in that order, besides the separate lists: two --to,
  // one --cc and one --bcc give four entries. An address given twice stays in twice.
  std::vector<std::string> all(s.to);
  all.insert(all.end(), s.cc.begin(), s.cc.end());
  all.insert(all.end(), s.bcc.begin(), s.bcc.end());
  QSTATUS st =
      MailAddHeaderItem(msg, MAIL_ITEM_FROM, s.from.data(), static_cast<u32>(s.from.size()));
  if (st == NOERROR && !s.from_domain.empty()) {
    st = MailAddHeaderItem(msg, MAIL_ITEM_FROMDOMAIN, s.from_domain.data(),
                           static_cast<u32>(s.from_domain.size()));
  }
  if (st == NOERROR && !s.delivery_report.empty()) {
    st = MailAddHeaderItem(msg, MAIL_ITEM_DELIVERYREPORT, s.delivery_report.data(),
                           static_cast<u32>(s.delivery_report.size()));
  }
  const std::pair<const char*, const std::string*> choices[] = {
      {"MailFormat", &s.mail_format}, {"SMTPEncoding", &s.encoding}, {"MacFileConversion", &s.mac_conversion}};
  for (const auto& [item, value] : choices) {
    if (st == NOERROR && !value->empty())
      st = QDBItemSetText(msg, item, value->data(), static_cast<u32>(value->size()));
  }
  if (st == NOERROR) st = add_list(msg, MAIL_ITEM_SENDTO, nullptr, s.to);
  if (st == NOERROR) st = add_list(msg, 0, "CopyTo", s.cc);
  if (st == NOERROR) st = add_list(msg, 0, "BlindCopyTo", s.bcc);
  if (st == NOERROR) st = add_list(msg, MAIL_ITEM_RECIPIENTS, nullptr, all);
  if (st == NOERROR) {
    st = MailAddHeaderItem(msg, MAIL_ITEM_SUBJECT, s.subject.data(),
                           static_cast<u32>(s.subject.size()));
  }
  // Without attachments the body stays a plain text item; with them it is rich text that
  // refers to each file.
  // Either way the text is platform text: the command line's UTF-8 is translated.
  if (st == NOERROR && s.attachments.empty()) {
    std::string qmcs;
    st = QMCSFromUTF8(s.body.data(), static_cast<u32>(s.body.size()), QMCSScript::Default, &qmcs,
                      nullptr);
    if (st == NOERROR)
      st = QDBItemAppend(msg, 0, "Body", QDB_TYPE_TEXT, qmcs.data(), static_cast<u32>(qmcs.size()));
  } else if (st == NOERROR) {
    st = rich_body(msg, s);
    if (st == NOERROR) st = attach_all(msg, s);
  }
  return st;
}

}  // namespace

// Arguments, directory and body file are checked before the box is touched, so a mistake in any of
// them does not create smtp.box. Attachments are read only in fill, when the box is already open.
int QdbSend(const QdbArgs& args) {
  SendArgs s;
  std::string error;
  if (!parse_args(args, &s, &error)) {
    std::fprintf(stderr, "qdb send: %s\n", error.c_str());
    return QdbUsage();
  }
  const std::string dir = QdbAbsolute(s.dir);
  if (!QdbIsDirectory(dir)) return QdbFail(s.dir, "no such directory");
  if (!s.body_file.empty() && !read_file(s.body_file, &s.body)) {
    return QdbFail(s.body_file, "cannot read the body file");
  }
  const std::string box = (std::filesystem::path(dir) / "smtp.box").lexically_normal().string();
  if (!QdbIsFile(box)) {
    QSTATUS st = QDBDbCreate(box.c_str(), QDB_DBCLASS_ORDINARY, FALSE);
    // Another process may create the box between the test above and this call; ERR_DB_EXISTS is
    // therefore no failure, and the box is simply opened below.
    if (st != NOERROR && st != ERR_DB_EXISTS) return QdbFailStatus(box, st);
    std::fprintf(stderr, "qdb: created %s\n", box.c_str());
  }
  QDBDatabase file = 0;
  QSTATUS st = MailOpenMessageFile(box.c_str(), &file);
  if (st != NOERROR) return QdbFailStatus(box, st);
  QDBNote msg = 0;
  st = MailCreateMessage(file, &msg);
  if (st == NOERROR) {
    st = fill(msg, s);
    // Only a completely filled note is deposited. After a failure in fill the message is closed
    // without being posted.
    if (st == NOERROR) st = MailDepositMessage(msg);
    QDBNoteId id = 0;
    // The id is fetched while the message handle is still open, since MailCloseMessage ends its
    // use. The close runs on success and failure alike, and before the file itself is closed.
    QDBNoteGetInfo(msg, QDB_NOTE_ID, &id);
    MailCloseMessage(msg);
    if (st == NOERROR)
      std::printf("posted note %u to %s\n", static_cast<unsigned>(id), box.c_str());
  }
  MailCloseMessageFile(file);
  return st == NOERROR ? QDB_EXIT_OK : QdbFailStatus(box, st);
}
