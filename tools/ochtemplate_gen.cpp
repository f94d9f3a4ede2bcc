// Writes the outbound converter's templates:
//   smtpbox.qdt  the design of smtp.box, the box the router deposits SMTP mail in: database
//                information, an icon note and an access list. Notes are selected by formula,
//                so the box needs no views.
//   mail46.qdt   the design of the forms database mtaforms.qdb: the mail forms the router's
//                notes name in their Form item (Memo the default form), each with its title,
//                its fields in order and its layout ("$Body"): the mail-header fields with
//                their labels in a region hidden when "$HideMailHeader" is "yes", then what a
//                reader of the note sees (platform/compound/compound.h).
// The access lists give manager access to "LocalDomainServers" and none to "-Default-"; a
// database created from a template adds the names of ADMIN_ACCESS (else ADMIN) as managers.
//
//   ochtemplate_gen smtpbox|mail46 OUTPUT   builds OUTPUT.new, then puts it in OUTPUT's place
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/compound/compound.h"
#include "platform/db/db.h"
#include "platform/db/item.h"
#include "platform/richtext/richtext.h"

namespace {

constexpr const char* kManagers = "LocalDomainServers";
constexpr const char* kDefault = "-Default-";

// One paragraph of a layout: a label and the field that follows it (no label: the field alone).
struct layout_line {
  const char* label;
  const char* field;
};

struct form_design {
  const char* name;
  std::vector<const char*> fields;
  std::vector<layout_line> header;  // hidden when the mail header is
  std::vector<layout_line> shown;
};

struct template_design {
  const char* title;
  const char* template_name;
  std::vector<form_design> forms;  // the first is the default form
};

template_design smtpbox_design() { return {"SMTP Mail Box Template", "SMTPMailBox", {}}; }

template_design mail46_design() {
  const std::vector<const char*> mail = {"From", "SendTo", "CopyTo", "BlindCopyTo", "PostedDate",
                                         "Subject", "Body"};
  const std::vector<const char*> failed = {"From", "SendTo", "PostedDate", "Subject",
                                           "IntendedRecipient", "FailureReason", "Body"};
  const std::vector<const char*> delivered = {"From", "SendTo", "PostedDate", "Subject",
                                              "IntendedRecipient", "DeliveryDate", "Body"};
  const std::vector<const char*> unread = {"From", "SendTo", "PostedDate", "Subject", "IntendedRecipient", "Body"};
  // Blind copies are never laid out: a layout shown to every recipient must not name them.
  const std::vector<layout_line> mail_header = {
      {"From: ", "From"}, {"To: ", "SendTo"}, {"cc: ", "CopyTo"}, {"Date: ", "PostedDate"}, {"Subject: ", "Subject"}};
  const std::vector<layout_line> report_header = {
      {"From: ", "From"}, {"To: ", "SendTo"}, {"Date: ", "PostedDate"}, {"Subject: ", "Subject"}};
  // A mail's body is its Body alone, so that the text sent is the text written.
  const std::vector<layout_line> body = {{nullptr, "Body"}};
  return {"MTA Forms Template",
          "MTAForms",
          {{"Memo", mail, mail_header, body},
           {"Reply", mail, mail_header, body},
           {"NonDelivery Report", failed, report_header,
            {{"Your message was not delivered to: ", "IntendedRecipient"},
             {"because: ", "FailureReason"},
             {"", "Body"}}},
           {"Delivery Report", delivered, report_header,
            {{"Your message was delivered to: ", "IntendedRecipient"},
             {"Delivered on: ", "DeliveryDate"},
             {"", "Body"}}},
           {"ReturnNonReceipt", unread, report_header,
            {{"Your message was not read by: ", "IntendedRecipient"}, {"", "Body"}}}}};
}

void write_region(RTWRITER* w, u16 subtype, const std::string& text) {
  const std::string data = text + '\0';
  RTWriteRegion(w, RT_REGION, subtype, 0, data.data(), static_cast<u32>(data.size()));
}

// A line with a label (even an empty one) is a paragraph of its own; a field without one
// is put in as it comes, its own records starting its paragraphs.
void write_line(RTWRITER* w, const layout_line& line) {
  if (line.label != nullptr) {
    RTWriteParagraph(w);
    if (line.label[0] != 0) RTWriteText(w, RT_FONT_PLAIN, line.label, static_cast<u32>(std::strlen(line.label)));
  }
  write_region(w, CT_REGION_FIELD, line.field);
  RTWriteRecord(w, RT_REGION_END, nullptr, 0);
}

QSTATUS write_layout(QDBNote note, const form_design& f) {
  RTWRITER w;
  write_region(&w, CT_REGION_HIDE_WHEN, "$HideMailHeader = \"yes\"");
  for (const layout_line& line : f.header) write_line(&w, line);
  RTWriteRecord(&w, RT_REGION_END, nullptr, 0);
  for (const layout_line& line : f.shown) write_line(&w, line);
  if (w.status != RT_OK) return ERR_ITEM_VALUE;
  return QDBItemAppend(note, 0, "$Body", QDB_TYPE_RICHTEXT, w.bytes.data(), static_cast<u32>(w.bytes.size()));
}

QSTATUS write_info(QDBDatabase db, const template_design& d) {
  char info[QDB_INFO_SIZE] = {};
  QDBDbInfoModify(info, QDB_INFO_TITLE, d.title);
  QDBDbInfoModify(info, QDB_INFO_TEMPLATE, d.template_name);
  return QDBDbInfoSet(db, info);
}

QSTATUS write_note(QDBDatabase db, u16 note_class, const char* title,
                   const std::vector<const char*>& fields, const form_design* layout, QDBNoteId* retid) {
  QDBNote note = 0;
  QSTATUS st = QDBNoteCreate(db, &note);
  if (st != NOERROR) return st;
  st = QDBNoteSetInfo(note, QDB_NOTE_CLASS, &note_class);
  if (st == NOERROR) st = QDBItemSetText(note, "$TITLE", title, std::strlen(title));
  for (std::size_t i = 0; st == NOERROR && i < fields.size(); ++i) {
    st = i == 0 ? QDBItemCreateTextList(note, "$Fields", fields[i],
                                        static_cast<u16>(std::strlen(fields[i])))
                : QDBItemAppendTextList(note, "$Fields", fields[i],
                                        static_cast<u16>(std::strlen(fields[i])), FALSE);
  }
  if (st == NOERROR && layout != nullptr) st = write_layout(note, *layout);
  if (st == NOERROR) st = QDBNoteUpdate(note, 0);
  if (st == NOERROR && retid != nullptr) st = QDBNoteGetInfo(note, QDB_NOTE_ID, retid);
  QDBNoteClose(note);
  return st;
}

QSTATUS write_acl(QDBDatabase db) {
  QDBAcl acl = 0;
  QSTATUS st = QDBAclCreate(&acl);
  if (st != NOERROR) return st;
  st = QDBAclAddEntry(acl, kDefault, QDB_ACCESS_NONE, 0);
  if (st == NOERROR) st = QDBAclAddEntry(acl, kManagers, QDB_ACCESS_MANAGER, 0);
  if (st == NOERROR) st = QDBDbStoreACL(db, acl, 0);
  QDBAclFree(acl);
  return st;
}

QSTATUS build(const std::string& path, const template_design& d) {
  QSTATUS st = QDBDbCreate(path.c_str(), QDB_DBCLASS_ORDINARY, TRUE);
  if (st != NOERROR) return st;
  QDBDatabase db = 0;
  st = QDBDbOpen(path.c_str(), &db);
  if (st != NOERROR) return st;
  st = write_info(db, d);
  if (st == NOERROR) st = write_note(db, QDB_CLASS_ICON, d.title, {}, nullptr, nullptr);
  for (std::size_t i = 0; st == NOERROR && i < d.forms.size(); ++i) {
    QDBNoteId id = 0;
    st = write_note(db, QDB_CLASS_FORM, d.forms[i].name, d.forms[i].fields, &d.forms[i], &id);
    if (st == NOERROR && i == 0) {
      st = QDBDbSetSpecialNoteID(db, static_cast<u16>(QDB_SPECIAL_INDEX | QDB_CLASS_FORM), id);
    }
  }
  if (st == NOERROR) st = write_acl(db);
  const QSTATUS closed = QDBDbClose(db);
  return st != NOERROR ? st : closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "smtpbox") != 0 && std::strcmp(argv[1], "mail46") != 0)) {
    std::fprintf(stderr, "usage: ochtemplate_gen smtpbox|mail46 OUTPUT\n");
    return 2;
  }
  const template_design design = std::strcmp(argv[1], "smtpbox") == 0 ? smtpbox_design() : mail46_design();
  const std::string out = argv[2];
  const std::string part = out + ".new";
  QSTATUS st = build(part, design);
  if (st == NOERROR) {
    st = QDBDbDelete(out.c_str());
    if (st == ERR_FILE_MISSING) st = NOERROR;
  }
  std::error_code ec;
  if (st == NOERROR) std::filesystem::rename(part, out, ec);
  std::filesystem::remove(part + "-lck", ec);
  if (st != NOERROR || ec) {
    QDBDbDelete(part.c_str());
    std::fprintf(stderr, "ochtemplate_gen: %s not written (status 0x%04X%s%s)\n", out.c_str(),
                 static_cast<unsigned>(st), ec ? ", " : "", ec ? ec.message().c_str() : "");
    return 1;
  }
  return 0;
}
