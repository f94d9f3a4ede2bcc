// The relay rule at RCPT: a recipient whose domain inbound routing would relay is refused with
// "550" unless the client lies in KESTREL_RELAY_NETWORKS, so that nothing is accepted only to
// be bounced later. The domain step is inxlat's own (mta/ich/ich_route.h), on this process's
// copy of the configuration, loaded at the first RCPT; no directory lookup is made here.
#include <cstring>
#include <memory>

#include "mta/ich/ich_route.h"
#include "mta/isc/ish.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"

namespace {

// The configuration the address tables point into.
std::unique_ptr<MTACFDATA> g_routing_cf;

bool LoadRouting(ISHBLOCK* b) {
  MTAGLOBCTX* g = MTAReturnGlobal(b->ctx);
  if (g == nullptr) return false;
  g_routing_cf = std::make_unique<MTACFDATA>(g->cfdata);
  // The tables come from the record; a directory that cannot be read only leaves out the
  // foreign domains served here, which never stop a relay check.
  ASCfgFromRecord(g_routing_cf.get(), g->server_name, MTAGetTaskI18nSession(b->ctx));
  return true;
}

}  // namespace

int ish_relay_check(ISHBLOCK* b, const char* address, u32* value) {
  *value = 0;
  if (b->relay_tables == 0) b->relay_tables = LoadRouting(b) ? 1 : 2;
  // Without a configuration of its own domains this server cannot tell a relay; inxlat still
  // relays nothing that was not taken from an allowed client.
  if (b->relay_tables != 1 || ASLocalDomainTable()->firstChild == nullptr) return ISH_OK;
  if (ASInbRecipientDomainRoute(address) != ERR_AS_RELAYING) return ISH_OK;
  const char* client = b->slot != nullptr ? b->slot->peer_address : "";
  if (ASRelayClientAllowed(client)) {
    *value = ICH_RECIP_RELAY_ALLOWED;
    return ISH_OK;
  }
  SMLSQuickLogText(SMLS_NORMAL, SMLS_LEVEL_NORMAL, b->ctx, 0,
                   "Relaying to %s refused for the client [%s]", address, client);
  netreply(b, "550 This MTA does not accept relays.");
  return ISH_FAILED;
}
