// Mail router: next hops for domains and names, answered from the directory documents of
// names.qdb.
//
// Documents read (through the directory views, keys always passed as values):
//   ($Domains)    DomainName, DomainType, NextDomain, ForeignDomainMailServer, MailFile,
//                 RelayHost, MailServer, InternetDomain, OtherDomainName
//   $Connections  Source (this server), Destination, DestinationDomain, Enabled
//   $Servers      ServerName, Domain
//   $Users        FullName/ShortName/ListName, MailServer, MailFile, MailDomain, ForwardAddress
//
// A domain is reached, in this order: it is this server's domain (or one of the other names
// of the global domain documents); a connection document of this server names it as
// DestinationDomain; its domain document gives a next domain (followed), a relay host or a
// mail server; a foreign SMTP domain document (DomainType "SMTPDomain") leads on to its next
// domain, else to its ForeignDomainMailServer. A dotted Internet domain without a document of
// its own is carried by the foreign SMTP domain documents whose InternetDomain list matches
// it (no list: every Internet domain), those served by this server first. So an Internet
// recipient reaches this MTA, or the relay its foreign domain document routes to.
//
// Server names compare in abbreviated form without case ("CN=Hub/O=Org" = "hub/org").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/common/status.h"
#include "platform/db/db.h"

using RTRouter = u32;
inline constexpr RTRouter RT_NONE = 0;

inline constexpr std::size_t RT_TEXT_SIZE = 257;  // every text output, terminator included
inline constexpr std::size_t RT_MAX_ROUTERS = 8;  // open at once in one process
inline constexpr i32 RT_MAX_HOPS = 8;            // domain documents followed in one lookup

// How a hop carries the mail on.
inline constexpr i32 RT_HOP_SERVER = 1;  // a mail server of the platform takes it
inline constexpr i32 RT_HOP_VIA = 2;     // a server of this site's lists, reached via another
inline constexpr i32 RT_HOP_RELAY = 3;   // the domain document names a relay host

struct RTHOP {
  i32 kind = 0;
  char server[RT_TEXT_SIZE] = {};  // the next-hop server, as its document writes it
  char host[RT_TEXT_SIZE] = {};    // relay host, when the route names one
  char domain[RT_TEXT_SIZE] = {};  // the last domain the lookup resolved
  i32 number = 0;                 // domain documents followed
};

// Delivery kinds of a name.
inline constexpr i32 RT_DELIVER_MAILFILE = 1;  // into the mail file on the server
inline constexpr i32 RT_DELIVER_FORWARD = 2;   // to the person's forwarding address
inline constexpr i32 RT_DELIVER_GROUP = 3;     // a group: expanded on the server
inline constexpr i32 RT_DELIVER_DOMAIN = 4;    // to another domain (server is its hop)

struct RTNAMEHOP {
  i32 kind = 0;
  char server[RT_TEXT_SIZE] = {};
  char mailFile[RT_TEXT_SIZE] = {};
  char forward[RT_TEXT_SIZE] = {};
  char reason[RT_TEXT_SIZE] = {};  // why the lookup failed, readable
  i32 notListed = 0;              // 1: the directory does not list the name
};

// What a domain document of ($Domains) says.
struct RTDOMAININFO {
  QBOOL foreignSMTP = FALSE;             // DomainType "SMTPDomain" or a ForeignDomainMailServer
  char type[RT_TEXT_SIZE] = {};         // DomainType
  char nextDomain[RT_TEXT_SIZE] = {};   // NextDomain
  char mailServer[RT_TEXT_SIZE] = {};   // ForeignDomainMailServer, else MailServer
  char mailFile[RT_TEXT_SIZE] = {};     // MailFile
  char relayHost[RT_TEXT_SIZE] = {};    // RelayHost
};

// Starts a router over an open directory database (which must stay open while the router
// runs) for this server (any case, either name form) in its mail domain. The routing name
// and the two words are kept for the caller. ERR_BAD_ARGUMENT for a null handle or an empty
// server or domain; ERR_ROUTER_TABLE_FULL when RT_MAX_ROUTERS run.
QSTATUS RTStart(QDBDatabase directory, const char* server, const char* mail_domain,
               const char* routing_name, u32 word1, u32 word2, RTRouter* retrouter);
// Reads the other names of this server's domain again (after a configuration change).
QSTATUS RTReInit(RTRouter router);
QSTATUS RTStop(RTRouter router);
// Stops every router of this process.
void RTTerm();

// TRUE when the quillon.ini number Log_MailRouting is 40 or more.
QBOOL RTTraceOn(RTRouter router);
// This server's mail domain, or one of the other names of the global domain documents.
QBOOL RTIsLocalDomain(RTRouter router, const char* domain);
// The other names of this server's domain (OtherDomainName of the global domain documents).
QSTATUS RTGetLocalDomainNames(RTRouter router, std::vector<std::string>* names);
// TRUE when both name one server.
QBOOL RTSameServer(const char* a, const char* b);

// The next hop for a domain. A router answers from this server's domain; from_domain is
// taken for the callers that name it and not read.
// ERR_ROUTER_NO_ROUTE, ERR_ROUTER_NO_SERVER_ROUTE (a foreign domain without a server),
// ERR_ROUTER_LOOP, or a directory status. Answers are kept per router until the directory's
// modified time moves (any store by any process; under VIEWHoldModifiedTime of the directory,
// the held time) or RTReInit; directory failures are not kept.
QSTATUS RTFindDomainHop(RTRouter router, const char* from_domain, const char* domain, RTHOP* hop);
// The route to a server: this server, or the destination of a connection document of this
// server; ERR_ROUTER_NO_SERVER_ROUTE.
QSTATUS RTRouteToServer(RTRouter router, const char* server, RTHOP* hop);
// The document of a domain in ($Domains); ERR_NO_SUCH_ENTRY when there is none.
QSTATUS RTLookupDomain(RTRouter router, const char* domain, RTDOMAININFO* info);

// The next hop for a name ("person", "person @ domain ..."): a name in a foreign domain goes
// by that domain's hop; a name of this domain is looked up in $Users. ERR_ROUTER_NOT_LISTED
// (notListed 1) when the directory does not list it.
QSTATUS RTFindNameHop(RTRouter router, const char* from_domain, const char* name,
                     RTNAMEHOP* hop);
