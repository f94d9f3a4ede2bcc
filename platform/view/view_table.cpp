// The standard views: which documents each one shows and what it is keyed by.
//
// The directory views of names.qdb select by Form. The MTA tables views select by the item
// their reader needs, since the forms of table documents are named nowhere; each table
// document is one entry, so $MTACharSet is keyed by the preferred (first) name only.
#include <array>

#include "platform/view/view_internal.h"

namespace qview {

namespace {

using enum KeyKind;

const std::array kViews = {
    ViewDef{{"($Servers)", "$Servers"}, {"Server", nullptr}, nullptr,
            {{"ServerName", Name, false}}},
    ViewDef{{"$Connections", nullptr}, {"Connection", nullptr}, nullptr,
            {{"Source", Name, false}}},
    ViewDef{{"$Users", nullptr}, {"Person", "Group"}, nullptr,
            {{"FullName", Name, false},
             {"ShortName", Text, false},
             {"InternetAddress", Text, false},
             {"ListName", Name, false}}},
    ViewDef{{"($Domains)", "$Domains"}, {"Domain", nullptr}, nullptr,
            {{"DomainName", Text, false}}},
    ViewDef{{"$MTAFileID", nullptr}, {nullptr, nullptr}, "MTA_FileID_Value",
            {{"MTA_FileID_Value", Number, false}}},
    ViewDef{{"$MTACharSet", nullptr}, {nullptr, nullptr}, "MTA_CharSetID",
            {{"MTA_CharSetID", Text, true}}},
};

}  // namespace

std::size_t ViewCount() { return kViews.size(); }

const ViewDef& ViewAt(std::size_t index) { return kViews[index]; }

bool ViewFind(std::string_view name, std::size_t* index) {
  for (std::size_t i = 0; i < kViews.size(); ++i) {
    for (const char* title : kViews[i].names) {
      if (title != nullptr && ViewNameEquals(title, name)) {
        *index = i;
        return true;
      }
    }
  }
  return false;
}

}  // namespace qview
