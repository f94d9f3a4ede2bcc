// The handlers' journals of what their peers took (mta/osc/oscsent.h), on outdispatch's side:
// stored in the queue before a new index takes anything up, and emptied once merged.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mta/osc/osc_wq_internal.h"
#include "mta/osc/oscsent.h"
#include "platform/db/db.h"

namespace {

std::string QueuePath(const WQQUEUE& queue) {
  char path[1024] = "";
  return QDBDbPathName(queue.hDB, path, sizeof path) == NOERROR ? std::string(path) : std::string();
}

bool IsJournal(const std::string& name) {
  const std::string prefix = OSC_HANDLER_TASK;
  const std::string suffix = OSC_SENT_JOURNAL_SUFFIX;
  return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The records of a journal by message: whole records whose check holds; anything else (a
// torn or zeroed tail after a power cut) is stepped over byte by byte.
void ReadJournal(const std::string& path, std::map<u32, std::vector<u16>>* sent) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at + sizeof(OSCSENTREC) <= bytes.size()) {
    OSCSENTREC r{};
    std::memcpy(&r, bytes.data() + at, sizeof r);
    if (r.Magic != OSC_SENT_MAGIC || r.Check != OSCSentCheck(r)) {
      ++at;
      continue;
    }
    (*sent)[r.NoteID].push_back(r.RecipIndex);
    at += sizeof r;
  }
}

}  // namespace

QSTATUS WQOutbReplaySentJournals(WQDOMAINLIST* list) {
  OSC_ASSERT(list != nullptr);
  const std::string queue = QueuePath(list->hQueue);
  if (queue.empty()) return NOERROR;
  const std::string dir = OSCSentJournalDir(queue);
  std::vector<std::string> journals;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (IsJournal(e->d_name)) journals.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::map<u32, std::vector<u16>> sent;
  for (const std::string& path : journals) ReadJournal(path, &sent);
  QSTATUS first = NOERROR;
  for (const auto& [id, indexes] : sent) {
    QSTATUS st = WQSStoreRecipientsSent(&list->hQueue, 0, id, indexes.data(),
                                        static_cast<u32>(indexes.size()));
    // A message purged since is done with.
    if (st == ERR_INVALID_NOTE || st == ERR_DELETED_NOTE) st = NOERROR;
    if (first == NOERROR) first = st;
  }
  if (!sent.empty()) {
    const QSTATUS synced = QDBDbSync(list->hQueue.hDB);
    if (first == NOERROR) first = synced;
  }
  // Only what is in the queue, and on the disk, goes from the journals.
  if (first != NOERROR) return first;
  for (const std::string& path : journals) truncate(path.c_str(), 0);
  return NOERROR;
}

void OSCEmptySentJournal(const WQQUEUE* queue, const char* task_name) {
  const std::string path = QueuePath(*queue);
  if (path.empty() || task_name == nullptr) return;
  truncate(OSCSentJournalPath(path, task_name).c_str(), 0);
}
