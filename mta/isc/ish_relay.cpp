// The relay rule at RCPT: a recipient that inbound routing would relay is refused with "550"
// unless the client lies in KESTREL_RELAY_NETWORKS, so that nothing is accepted only to be
// bounced later. The routing is inxlat's own (mta/ich/ich_route.h), on this process's copy of
// the configuration, loaded at the first RCPT.
#include <cstring>
#include <memory>

#include "address/asroute.h"
#include "mta/ich/ich_route.h"
#include "mta/isc/ish.h"
#include "mta/runtime/mtactx.h"
#include "mta/runtime/smls.h"

namespace {

struct ISHROUTING {
  std::unique_ptr<MTACFDATA> cf;  // the tables point into it
  ASROUTECTX rc;
  RTRouter router = RT_NONE;
  QDBDatabase directory = QDB_NONE;
  char domain[MTACF_DOMAIN_TEXT] = {};
};
ISHROUTING g_routing;

bool LoadRouting(ISHBLOCK* b) {
  MTAGLOBCTX* g = MTAReturnGlobal(b->ctx);
  if (g == nullptr) return false;
  g_routing.cf = std::make_unique<MTACFDATA>(g->cfdata);
  // The tables come from the record; a directory that cannot be read only leaves out the
  // foreign domains served here, which never stop a relay check.
  ASCfgFromRecord(g_routing.cf.get(), g->server_name, 0);
  std::snprintf(g_routing.domain, sizeof g_routing.domain, "%s", g_routing.cf->Domain);
  if (ASSMTPInit("names.qdb", g->server_name, g_routing.domain, &g_routing.router,
                 &g_routing.directory) != NOERROR) {
    g_routing.router = RT_NONE;
    g_routing.directory = QDB_NONE;
  }
  g_routing.rc.router = g_routing.router;
  g_routing.rc.directory = g_routing.directory;
  g_routing.rc.mail_domain = g_routing.domain;
  return true;
}

}  // namespace

int ish_relay_check(ISHBLOCK* b, const char* address, u32* value) {
  *value = 0;
  if (b->as_ready == 0) b->as_ready = LoadRouting(b) ? 1 : 2;
  // Without a configuration of its own domains this server cannot tell a relay; inxlat still
  // relays nothing that was not taken from an allowed client.
  if (b->as_ready != 1 || ASLocalDomainTable()->firstChild == nullptr) return ISH_OK;
  ASINBROUTE route;
  if (ASRouteSMTPInbRecipient(g_routing.rc, false, address, &route) != ERR_AS_RELAYING)
    return ISH_OK;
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
