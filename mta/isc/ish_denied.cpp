// The denied-domain list as the handler applies it: indispatch's chain of shared-memory
// nodes, followed read-only by handle.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "mta/isc/isc_denied.h"
#include "mta/isc/ish.h"
#include "mta/runtime/mtautil.h"
#include "platform/arena/arena.h"

namespace {

// Walks the chain; stops when match says so. A chain longer than the file can be is
// cut there, so a damaged link never loops for ever.
template <typename F>
bool any_node(MEMID head, F match) {
  MEMID h = head;
  for (u32 n = 0; h != MEMID_NONE && n < ISC_DENIED_MAX_ENTRIES; ++n) {
    const ISCDENIEDNODE* node = ISCDeniedNode(h);
    if (node == nullptr) return false;
    const bool hit = match(*node);
    const MEMID next = node->next;
    OSUnlockObject(h);
    if (hit) return true;
    h = next;
  }
  return false;
}

}  // namespace

bool ish_denied_address(const ISHBLOCK* b, const char* dotted) {
  if (dotted == nullptr || *dotted == 0) return false;
  return any_node(b->denied, [dotted](const ISCDENIEDNODE& node) {
    if (node.address == 0) return false;
    in_addr a{};
    a.s_addr = node.address;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::strcmp(text, dotted) == 0;
  });
}

bool ish_denied_domain(const ISHBLOCK* b, const char* domain) {
  if (domain == nullptr) return false;
  return any_node(b->denied, [domain](const ISCDENIEDNODE& node) {
    char text[ISC_DENIED_DOMAIN_MAX + 1];
    std::memcpy(text, node.domain, sizeof text);
    text[ISC_DENIED_DOMAIN_MAX] = 0;
    return MTAStricmp(text, domain) == 0;
  });
}
