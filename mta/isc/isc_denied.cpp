// Loading, resolving and freeing the denied-domain list.
#include "mta/isc/isc_denied.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "mta/isc/isc.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"
#include "platform/mq/mq.h"

namespace {

constexpr u32 kProgressEveryMs = 5000;

// The node of a handle for writing (this process made it).
ISCDENIEDNODE* node_at(MEMID handle) { return const_cast<ISCDENIEDNODE*>(ISCDeniedNode(handle)); }

// Reads one line into text (without its CR and LF). 0 at the end of the file, 1 for a line,
// -1 for a line longer than a domain, whose rest is skipped.
int read_line(std::FILE* f, char* text, std::size_t size) {
  std::size_t n = 0;
  bool over = false;
  int c = 0;
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
    if (n + 1 < size) {
      text[n++] = static_cast<char>(c);
    } else {
      over = true;
    }
  }
  text[n] = 0;
  if (c == EOF && n == 0 && !over) return 0;
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
  return over || n > ISC_DENIED_DOMAIN_MAX ? -1 : 1;
}

bool must_end(i32 ctx) { return MTAGetQuitNow(ctx) != 0 || MQIsQuitPending(MQID_NONE); }

u32 first_address(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  u32 address = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    break;
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace

u32 ISCLoadDeniedList(ISCBLOCK* block, i32 ctx, const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, "Denied Domain List file %s cannot be opened", path);
    return 0;
  }
  ISCDENIEDNODE* tail = nullptr;
  u32 count = 0;
  char line[ISC_DENIED_DOMAIN_MAX + 2];  // room for a CR after the longest domain
  for (;;) {
    const int got = read_line(f, line, sizeof line);
    if (got == 0) break;
    if (got < 0) {
      // Cut to 255 characters, the entry would deny another domain than the one listed.
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0,
                       "Denied Domain List entry longer than %d characters is ignored: %.40s...",
                       static_cast<int>(ISC_DENIED_DOMAIN_MAX), line);
      continue;
    }
    if (line[0] == 0) continue;  // an empty entry would match an empty domain
    if (count >= ISC_DENIED_MAX_ENTRIES) {
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0,
                       "Denied Domain List holds more than %d entries; the rest is ignored",
                       static_cast<int>(ISC_DENIED_MAX_ENTRIES));
      break;
    }
    auto* node = static_cast<ISCDENIEDNODE*>(
        MTAMallocGSM(ISC_DENIED_NODE_SIZE, NULLTASKCONTEXT, GSM_FLAGS_SHARED));
    if (node == nullptr) {
      SMLSQuickLog(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0, ISC_MSG_ALLOC_FAILED);
      break;
    }
    std::memcpy(node->domain, line, std::strlen(line) + 1);
    const MEMID handle = MTAGetGSMHandle(node);
    if (tail == nullptr) {
      block->denied_head = handle;
    } else {
      tail->next = handle;
    }
    tail = node;
    ++count;
  }
  std::fclose(f);
  block->denied_count = count;
  return count;
}

void ISCResolveDeniedList(ISCBLOCK* block, i32 ctx) {
  pp_sock_init();
  const std::uint64_t start = ISCNowMs();
  std::uint64_t last_line = start;
  u32 left = block->denied_count;
  for (MEMID h = block->denied_head; h != MEMID_NONE; --left) {
    if (must_end(ctx)) return;
    const std::uint64_t now = ISCNowMs();
    if (now - start > ISC_DENIED_RESOLVE_BUDGET_MS) {
      // The listener waits for the list: names a slow name server did not answer in time are
      // still denied at MAIL, only not by the client's address.
      SMLSQuickLogText(SMLS_FAILURE, SMLS_LEVEL_MINIMAL, ctx, 0,
                       "Denied Domain List: %d entries not resolved within %d seconds are matched "
                       "by name only",
                       static_cast<int>(left),
                       static_cast<int>(ISC_DENIED_RESOLVE_BUDGET_MS / 1000));
      return;
    }
    if (now - last_line > kProgressEveryMs) {
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0, "Denied Domain List processing underway");
      last_line = now;
    }
    ISCDENIEDNODE* node = node_at(h);
    if (node == nullptr) return;
    node->address = first_address(node->domain);
    if (node->address == 0) {
      SMLSQuickLogText(SMLS_PLAIN, SMLS_LEVEL_MINIMAL, ctx, 0,
                       "Denied Domain List entry's IP Address unavailable: %s", node->domain);
    }
    const MEMID next = node->next;
    OSUnlockObject(h);
    h = next;
  }
}

void ISCFreeDeniedList(ISCBLOCK* block, i32 ctx) {
  if (block->denied_head == MEMID_NONE) return;
  MTAGLOBCTX* g = MTAReturnGlobal(ctx);
  if (g != nullptr && static_cast<MEMID>(g->cfdata.denied_domain_list) == block->denied_head) {
    g->cfdata.denied_domain_list = 0;
  }
  for (MEMID h = block->denied_head; h != MEMID_NONE;) {
    ISCDENIEDNODE* node = node_at(h);
    if (node == nullptr) break;
    h = node->next;
    MTAFreeGSM(node, NULLTASKCONTEXT);
  }
  block->denied_head = MEMID_NONE;
  block->denied_count = 0;
}
