// The denied-domain list: indispatch reads the file named by KESTREL_DENIED_DOMAINS once at
// start-up into a chain of shared-memory nodes and publishes the handle of the first node in
// the configuration record (`denied_domain_list`); the handlers follow the chain read-only.
// Nodes are linked by handle, so the chain reads the same in every process.
#pragma once

#include <cstddef>

#include "mta/runtime/mtagsm.h"
#include "platform/arena/arena.h"
#include "platform/common/qtypes.h"
#include "platform/common/status.h"

inline constexpr u32 ISC_DENIED_NODE_SIZE = 277;   // bytes allocated per node
inline constexpr u32 ISC_DENIED_DOMAIN_MAX = 255;  // characters of a domain line
// Lines read at most: a file that goes on is cut there (and the cut is logged).
inline constexpr u32 ISC_DENIED_MAX_ENTRIES = 10000;
inline constexpr u32 ISC_DENIED_PATH_MAX = 2047;
// The longest the start-up resolves the list; entries left then keep no address.
inline constexpr u32 ISC_DENIED_RESOLVE_BUDGET_MS = 120000;

#pragma pack(push, 1)
struct ISCDENIEDNODE {
  MEMID next;                            // handle of the next node, MEMID_NONE at the end
  char domain[ISC_DENIED_DOMAIN_MAX + 1];  // the line without its line end
  u32 address;                           // first IPv4 address, network order; 0: none
};
#pragma pack(pop)
static_assert(sizeof(ISCDENIEDNODE) == 264);
static_assert(offsetof(ISCDENIEDNODE, domain) == 4);
static_assert(offsetof(ISCDENIEDNODE, address) == 260);
static_assert(sizeof(ISCDENIEDNODE) <= ISC_DENIED_NODE_SIZE);

// The node of a handle in this process (the published head, or a node's `next`), locked; null
// for MEMID_NONE or a handle that names no block. The caller gives the lock back with
// OSUnlockObject(handle) once it has read the node.
inline const ISCDENIEDNODE* ISCDeniedNode(MEMID handle) {
  if (handle == MEMID_NONE) return nullptr;
  return static_cast<const ISCDENIEDNODE*>(MTALockGSM(handle));
}

struct ISCBLOCK;

// Reads the denied-domains file into a new chain (block->denied_head); lines beyond the
// domain size are refused whole, blank lines are skipped. Returns the node count.
u32 ISCLoadDeniedList(ISCBLOCK* block, i32 ctx, const char* path);
// Resolves each node's domain to its first IPv4 address; stops early when the task must end
// or the resolving budget is spent.
void ISCResolveDeniedList(ISCBLOCK* block, i32 ctx);
// Frees the chain and clears the published handle when it is still this chain's.
void ISCFreeDeniedList(ISCBLOCK* block, i32 ctx);
