/*
 * Packs an event into one record, an EventHeader followed directly by its data bytes, and puts it
 * on the named queue, opening and closing the queue on each call.
 */
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/mq/mq.h"

QSTATUS EventPost(const char* queue, const TIMEDATE* when, u16 type, u16 severity,
                     u16 data_form, const void* data, u16 length) {
  if (queue == nullptr || (data == nullptr && length > 0)) return ERR_BAD_ARGUMENT;
  if (length > EVENT_MAX_DATA) return ERR_BAD_ARGUMENT;
  EventHeader head{};
  if (when != nullptr) {
    head.when = *when;
  } else {
    TimeNow(&head.when);
  }
  head.type = type;
  head.severity = severity;
  head.data_form = data_form;
  head.length = length;
  // With length at most 2048 and a 16-byte header the record is at most 2064 bytes, so the u16
  // cast below loses nothing.
  std::vector<unsigned char> record(sizeof head + length);
  std::memcpy(record.data(), &head, sizeof head);
  if (length > 0) std::memcpy(record.data() + sizeof head, data, length);
  MQID q = MQID_NONE;
  QSTATUS s = MQOpen(queue, MQ_OPEN_OPTIONS, &q);
  if (s != NOERROR) return s;
  s = MQPut(q, 0, record.data(), static_cast<u16>(record.size()), 0);
  // The close result is dropped so that the caller gets the status of the put.
  MQClose(q, 0);
  return s;
}
