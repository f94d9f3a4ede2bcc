// The domain-name table: every platform domain name address services know, with the
// canonical name it stands for. The other names of this server's domain stand for it.
#include <cstring>
#include <string>
#include <vector>

#include "address/asroute.h"
#include "mta/runtime/mtautil.h"

namespace {

std::vector<ASDOMAINNAME> g_names;

void Add(const char* canonical, const char* name, i32 flag) {
  if (name == nullptr || name[0] == '\0') return;
  for (const ASDOMAINNAME& e : g_names)
    if (MTAUtilStrICmp(e.name, name) == 0) return;  // the first spelling stays
  ASDOMAINNAME entry;
  ASCopyBounded(entry.canonical, sizeof entry.canonical, canonical);
  ASCopyBounded(entry.name, sizeof entry.name, name);
  entry.nameLength = static_cast<u16>(std::strlen(entry.name));
  entry.flag = flag;
  g_names.push_back(entry);
}

}  // namespace

const std::vector<ASDOMAINNAME>& ASDomainNameTable() { return g_names; }

void ASFreeDomainNameTable() { g_names.clear(); }

void ASBuildDomainNameTable() {
  g_names.clear();
  const ASCONFIG* cfg = ASGetConfig();
  Add(cfg->quillonDomain, cfg->quillonDomain, 1);
  std::vector<std::string> others;
  const RTRouter router = ASGetRouterState()->router;
  if (router != RT_NONE && RTGetLocalDomainNames(router, &others) == NOERROR)
    for (const std::string& name : others) Add(cfg->quillonDomain, name.c_str(), 1);
  for (i32 i = 0; cfg->domainList != nullptr && i < cfg->domainListCount; ++i)
    Add(cfg->domainList[i].left, cfg->domainList[i].left, 0);
  // Foreign domains served here are in the platform-domain table under their keys.
  for (const ASDOMAINNODE* n = ASPlatformDomainTable()->firstChild; n != nullptr;
       n = n->nextSibling)
    if (n->flag == 1) Add(n->label, n->label, 1);
}
