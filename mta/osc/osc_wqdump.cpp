// The "<DEBUG>" dump of the domain index (KESTREL_DEBUG_WQ=1), one server log line each.
#include <cstdio>
#include <string>

#include "mta/osc/osc_wq_internal.h"
#include "platform/log/log.h"

namespace {

using namespace oscwq;

template <typename... A>
void Line(const char* format, const A&... a) {
  // The extra empty LogArg keeps the array from having zero length when a line has no arguments.
  // The count passed on is sizeof...(A), which leaves it out.
  const LogArg args[] = {LogArg(a)..., LogArg()};
  LogAddText(LOG_TYPE_NORMAL, 0, format, args, sizeof...(A));
}

void DumpMessage(WQMREC* m) {
  Line("<DEBUG> --------------------------");
  Line("<DEBUG>   MsgID     : %lu", static_cast<unsigned long>(m->MsgID));
  Line("<DEBUG>   Handle    : %lu", static_cast<unsigned long>(m->Handle));
  Line("<DEBUG>   TryXmit   : %lu", static_cast<unsigned long>(m->TryXmit));
  Line("<DEBUG>   OSHLock   : %lu", static_cast<unsigned long>(WQMRecGetLock(m)));
  Line("<DEBUG>   Done      : %lu", static_cast<unsigned long>(WQMRecGetDone(m)));
  Line("<DEBUG>   ErrorCode : %lu", static_cast<unsigned long>(m->ErrorCode));
  Line("<DEBUG>   Retries   : %lu", static_cast<unsigned long>(m->Retries));
  // NextRetry holds a time only once a merge has booked a retry and set RetryTimeSet, so until
  // then the text stands in for a number.
  std::string secs = "First Time";
  if (m->RetryTimeSet != 0) {
    TIMEDATE now{};
    TimeNow(&now);
    TIMEDATE next = m->NextRetry;
    secs = std::to_string(static_cast<long>(TimeDifference(&next, &now)));
  }
  Line("<DEBUG>   SecsTillNextRetry : %s", secs);
  std::string indexes;
  // A merge that books a retry drops the sent and failed recipients from this array, so after one
  // only those still waiting are listed.
  DARRAY* recips = Recips(m->hRecipArray);
  for (u32 k = 0; k < DAGetCount(recips); ++k) {
    const auto* e = static_cast<const WQMRECRECIP*>(DAGetEntry(recips, static_cast<u16>(k)));
    // Each index brings its own comma: recipients 3 and 7 print as "3,7,", and an empty array
    // prints nothing.
    indexes += std::to_string(e->RecipIndex) + ",";
  }
  Line("<DEBUG>   RecipIndex: %s", indexes);
}

}  // namespace

void WQOutbDumpDomainList(const WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  Line("<DEBUG>  Domain List Dump");
  Line("<DEBUG> ------------------");
  bool any = false;
  // A list whose bucket array is null skips the walk and is reported as empty, like one whose
  // buckets hold no records.
  for (u32 b = 0; list->Buckets != nullptr && b < WQ_DOMAIN_BUCKETS; ++b) {
    for (WQDREC* d = DRec(list->Buckets[b]); d != nullptr; d = DRec(d->Next)) {
      any = true;
      const char* name = Name(d);
      // The name is taken by its stored length, not up to a terminator; a null name prints as
      // empty text.
      const std::string text = name != nullptr ? std::string(name, d->NameLength) : std::string();
      Line("<DEBUG> DomainName: %s", text);
      Line("<DEBUG> Flags     : %lux", static_cast<unsigned long>(d->Flags));
      Line("<DEBUG> HashValue : %lu", static_cast<unsigned long>(d->HashValue));
      // The merge looks a record up in bucket HashValue % WQ_DOMAIN_BUCKETS, so this number must
      // equal that remainder for the record to be found.
      Line("<DEBUG> Bucket    : %lu", static_cast<unsigned long>(b));
      Line("<DEBUG> Handle    : %lu", static_cast<unsigned long>(d->Handle));
      Line("<DEBUG> OSHLock   : %lu", static_cast<unsigned long>(WQDRecGetLock(d)));
      for (WQMREC* m = MRec(d->hFirstMsg); m != nullptr; m = MRec(m->hNext)) DumpMessage(m);
      Line("<DEBUG>   -------------------------");
    }
  }
  if (!any) Line("<DEBUG> List Empty");
  Line("<DEBUG>\n");
}
