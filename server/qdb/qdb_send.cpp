// qdb send: a mail note in DIR/smtp.box, as the router deposits mail for the SMTP side.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/mail/mail.h"
#include "server/qdb/qdb.h"

namespace {

struct SendArgs {
  std::string dir;
  std::string from;
  std::vector<std::string> to, cc, bcc;
  std::string subject;
  std::string body;
  bool has_subject = false;
  int bodies = 0;  // --body and --body-file given
  std::string body_file;
};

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
    } else {
      *error = "unknown option " + opt;
      return false;
    }
  }
  if (s->from.empty() || s->to.empty() || !s->has_subject || s->bodies != 1) {
    *error = "--from, --to, --subject and one of --body or --body-file are needed";
    return false;
  }
  return true;
}

bool read_file(const std::string& name, std::string* text) {
  const std::string path = QdbAbsolute(name);
  if (!QdbIsFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  *text = all.str();
  return static_cast<bool>(in) || in.eof();
}

QSTATUS add_list(QDBNote msg, u16 code, const char* name,
                const std::vector<std::string>& entries) {
  if (entries.empty()) return NOERROR;
  std::vector<u8> value;
  if (!QdbTextList(entries, &value)) return ERR_LIST_FULL;
  const auto length = static_cast<u32>(value.size());
  if (name == nullptr) return MailAddHeaderItem(msg, code, value.data(), length);
  return QDBItemAppend(msg, QDB_ITEM_SUMMARY, name, QDB_TYPE_TEXT_LIST, value.data(), length);
}

QSTATUS fill(QDBNote msg, const SendArgs& s) {
  std::vector<std::string> all(s.to);
  all.insert(all.end(), s.cc.begin(), s.cc.end());
  all.insert(all.end(), s.bcc.begin(), s.bcc.end());
  QSTATUS st =
      MailAddHeaderItem(msg, MAIL_ITEM_FROM, s.from.data(), static_cast<u32>(s.from.size()));
  if (st == NOERROR) st = add_list(msg, MAIL_ITEM_SENDTO, nullptr, s.to);
  if (st == NOERROR) st = add_list(msg, 0, "CopyTo", s.cc);
  if (st == NOERROR) st = add_list(msg, 0, "BlindCopyTo", s.bcc);
  if (st == NOERROR) st = add_list(msg, MAIL_ITEM_RECIPIENTS, nullptr, all);
  if (st == NOERROR) {
    st = MailAddHeaderItem(msg, MAIL_ITEM_SUBJECT, s.subject.data(),
                           static_cast<u32>(s.subject.size()));
  }
  // A plain text body: there is no rich-text record writer yet.
  if (st == NOERROR) {
    st = QDBItemAppend(msg, 0, "Body", QDB_TYPE_TEXT, s.body.data(), static_cast<u32>(s.body.size()));
  }
  return st;
}

}  // namespace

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
    if (st == NOERROR) st = MailDepositMessage(msg);
    QDBNoteId id = 0;
    QDBNoteGetInfo(msg, QDB_NOTE_ID, &id);
    MailCloseMessage(msg);
    if (st == NOERROR)
      std::printf("posted note %u to %s\n", static_cast<unsigned>(id), box.c_str());
  }
  MailCloseMessageFile(file);
  return st == NOERROR ? QDB_EXIT_OK : QdbFailStatus(box, st);
}
