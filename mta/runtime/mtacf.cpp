// The loader's start, quillon.ini switches, first load, reload and change test.
#include "mta/runtime/mtacf.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "mta/runtime/mtactx.h"
#include "mta/runtime/mtacf_state.h"
#include "mta/runtime/smls.h"
#include "platform/db/db.h"
#include "platform/env/env.h"

namespace mtacf {

// Builds the configuration in a private record and copies it out to the caller. MTACFinit must
// come first, since the load and reload calls refuse to run without its record. They fill that
// record from quillon.ini and names.qdb, and copy_out hands it over, through MTACFPublish when the
// target is the global context's own record. Tasks then read it with MTACFCopyFromGlobal, which
// checks the same sequence word. MTACFChkConfigChanged compares the sources' times with stamps
// kept in the loader and tells the caller which source to reload.
Loader& loader() {
  static Loader state;
  return state;
}

// Other tasks may be copying the global record at this moment, so that target is written under the
// sequence word; a caller's own record needs only a plain copy.
void copy_out(MTACFDATA* out) {
  Loader& l = loader();
  if (l.global != nullptr && out == &l.global->cfdata) {
    MTACFPublish(l.global, l.record.get());
  } else {
    std::memcpy(out, l.record.get(), sizeof *out);
  }
}

// Falls back to the data directory when the configured path is empty or stat fails on it. The
// length is bounded by strnlen because the source field may have no terminating NUL.
void check_work_dir() {
  MTACFDATA* cf = loader().record.get();
  struct stat st{};
  if (cf->SMTPWork[0] == 0 || stat(cf->SMTPWork, &st) != 0) {
    const MTAGLOBCTX* g = loader().global;
    std::snprintf(cf->SMTPWork, sizeof cf->SMTPWork, "%.*s",
                  static_cast<int>(strnlen(g->data_directory, sizeof g->data_directory)),
                  g->data_directory);
  }
}

}  // namespace mtacf

using namespace mtacf;

namespace {

// The directory counts as read up to its own last change: the database's modified time runs
// ahead of the clock when stores come faster than its resolution.
void stamp_names_read() {
  // Call this before close_names(), while l.db is still open; without a database time the current
  // time is used.
  Loader& l = loader();
  if (l.db == QDB_NONE || QDBDbModifiedTime(l.db, &l.names_read, nullptr) != NOERROR) {
    TimeNow(&l.names_read);
  }
}

// With the controller name KESTREL, the suffix "_HELO_DOMAIN_VERIFY" gives
// KESTREL_HELO_DOMAIN_VERIFY.
std::string ini_name(const char* suffix) {
  const MTAGLOBCTX* g = loader().global;
  std::string name(g->controller_name, strnlen(g->controller_name, sizeof g->controller_name));
  return name + suffix;
}

QBOOL read_switch(const char* suffix, char* value, u16 size) {
  return EnvGetString(ini_name(suffix).c_str(), value, size);
}

bool have_record(MTACFDATA* out, const char* where) {
  if (out != nullptr && loader().record != nullptr) return true;
  SMLSTraceError(kTrace, NULLTASKCONTEXT, ERR_MTA_BAD_ARGUMENTS, where, __LINE__, __FILE__);
  return false;
}

// The three switches every reload reads again, and the denied-domain reset.
QBOOL read_reloadable_switches(MTACFDATA* cf) {
  char value[ENV_MAX_VALUE + 1];
  read_switch("_SPACE_REPL_CHAR", value, sizeof value);
  // Only a leading '.' selects the dot; any other value gives an underscore.
  cf->space_repl_char = value[0] == '.' ? '.' : '_';
  read_switch("_ENABLE_DIALUP", value, sizeof value);
  cf->dialup_enabled = std::strcmp(value, "1") == 0 ? 1 : 0;
  QBOOL helo = read_switch("_HELO_DOMAIN_VERIFY", value, sizeof value);
  cf->helo_domain_verify = std::strcmp(value, "1") == 0 ? 1 : 0;
  // The denied-domain list belongs to indispatch, which stores its handle again after a load.
  cf->denied_domain_list = 0;
  return helo;
}

}  // namespace

QSTATUS MTACFinit(MTAGLOBCTX* global) {
  if (global == nullptr) return ERR_MTA_BAD_ARGUMENTS;
  Loader& l = loader();
  // Drops the record, stamps and names of an earlier start. The reference l stays valid because
  // the state is assigned in place.
  MTACFTerm();
  l.global = global;
  l.record = std::make_unique<MTACFDATA>();
  MTACFSetDefaults(l.record.get());
  l.record->connection_count = 0;
  l.record->fsmtp_domain_count = 0;
  l.record->dialup_enabled = 0;
  std::snprintf(l.record->SMTPWork, sizeof l.record->SMTPWork, "%.*s",
                static_cast<int>(strnlen(global->data_directory, sizeof global->data_directory)),
                global->data_directory);
  global->cfdata.SMTPLogLevel = 1;
  // quillon.ini is the platform's own file; its path does not come from PATH here.
  l.ini_path = EnvIniPath();
  l.server_name.assign(global->server_name, strnlen(global->server_name, sizeof global->server_name));
  l.mail_domain.assign(global->mail_domain, strnlen(global->mail_domain, sizeof global->mail_domain));
  // Both stamps start at the present, so that a later check reports only changes made after this
  // point.
  TimeNow(&l.names_read);
  l.ini_read = std::time(nullptr);
  return NOERROR;
}

int MTACFGetConfigDataQUILLONINI(MTACFDATA* record) {
  if (!have_record(record, "MTACFGetConfigDataQUILLONINI()")) return 0;
  MTACFDATA* cf = loader().record.get();
  read_reloadable_switches(cf);
  char value[ENV_MAX_VALUE + 1];
  QBOOL mime = read_switch("_MIME_ITEM_CHECK", value, sizeof value);
  cf->mime_item_check = std::strcmp(value, "1") == 0 ? 1 : 0;
  copy_out(record);
  return mime ? 1 : 0;
}

int MTACFReloadConfigQUILLONINI(MTACFDATA* record) {
  if (!have_record(record, "MTACFReloadConfigQUILLONINI()")) return 0;
  QBOOL helo = read_reloadable_switches(loader().record.get());
  loader().ini_read = std::time(nullptr);
  copy_out(record);
  return helo ? 1 : 0;
}

QSTATUS MTACFGetConfigData(MTACFDATA* record) {
  if (!have_record(record, "MTACFGetConfigData()")) return ERR_MTA_BAD_ARGUMENTS;
  // A missing _MIME_ITEM_CHECK switch is traced but does not stop the load, as the record already
  // holds a value for it.
  if (MTACFGetConfigDataQUILLONINI(record) == 0) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, 13087, "MTACFGetConfigData()", __LINE__, __FILE__);
  }
  QSTATUS s = open_names();
  if (s != NOERROR) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, s, "MTACFOpen()", __LINE__, __FILE__);
    return s;
  }
  s = read_server_note();
  if (s == NOERROR) s = read_domain_note();
  // The ini switches have to be read before this test, because dialup_enabled decides whether the
  // connection and foreign domain documents are read at all.
  if (s == NOERROR && loader().record->dialup_enabled != 0) {
    s = read_server_connections();
    if (s == NOERROR) s = read_fsmtp_domains();
  }
  if (s != NOERROR) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, s, "MTACFGetConfigData()", __LINE__, __FILE__);
    close_names();
    // Even a failed first load hands over what the private record holds so far, unlike a failed
    // reload.
    copy_out(record);
    return s;
  }
  stamp_names_read();
  close_names();
  check_work_dir();
  copy_out(record);
  return NOERROR;
}

QSTATUS MTACFReloadConfigNAB(MTACFDATA* record) {
  if (!have_record(record, "MTACFReloadConfigNAB()")) return ERR_MTA_BAD_ARGUMENTS;
  QSTATUS s = open_names();
  if (s == NOERROR) s = reread_documents();
  // This tests the value from the last ini read, so a changed dial-up switch takes effect here
  // only after MTACFReloadConfigQUILLONINI.
  if (s == NOERROR && loader().record->dialup_enabled != 0) {
    s = read_server_connections();
    if (s == NOERROR) s = read_fsmtp_domains();
  }
  if (s != NOERROR) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, s, "MTACFReloadConfigNAB()", __LINE__, __FILE__);
    close_names();
    // Returns without copy_out, so the caller's record keeps its previous configuration although
    // the private one may be partly updated.
    return s;
  }
  stamp_names_read();
  close_names();
  check_work_dir();
  copy_out(record);
  return NOERROR;
}

// Each detected change moves its stamp forward and is therefore reported once, so the caller must
// act on the result. The bits combine: 1 and 2 together give 3. If names.qdb cannot be opened,
// quillon.ini is still checked.
int MTACFChkConfigChanged() {
  Loader& l = loader();
  int changed = 0;
  QDBDatabase db = QDB_NONE;
  if (QDBDbOpen(MTACF_NAMES_DB, &db) != NOERROR) {
    SMLSTraceText(kTrace, NULLTASKCONTEXT, "MTACFChkConfigChanged(): cannot open %s",
                  MTACF_NAMES_DB);
  } else {
    TIMEDATE modified{};
    if (QDBDbModifiedTime(db, &modified, nullptr) != NOERROR) TimeNow(&modified);
    if (TimeCompare(&modified, &l.names_read) > 0) {
      l.names_read = modified;
      changed |= 1;
    }
    QDBDbClose(db);
  }
  struct stat st{};
  if (!l.ini_path.empty() && stat(l.ini_path.c_str(), &st) == 0 && st.st_mtime > l.ini_read) {
    l.ini_read = st.st_mtime;
    changed |= 2;
  }
  return changed;
}

int MTACFCleanup(MTACFDATA* record) {
  if (record == nullptr) {
    SMLSTraceError(kTrace, NULLTASKCONTEXT, ERR_MTA_BAD_ARGUMENTS, "MTACFCleanup()", __LINE__,
                   __FILE__);
    return 0;
  }
  // The private record and the stamps survive this call; only MTACFTerm discards them.
  close_names();
  return 1;
}

void MTACFTerm() {
  // Close first, because the reset below overwrites the database handle.
  close_names();
  loader() = Loader{};
}

// Writes the global record between two increments of the sequence word, for example 4 to 5 before
// the copy and 6 after it. Only one writer may run at a time: a second one would make the word
// even while both are still copying.
void MTACFPublish(MTAGLOBCTX* global, const MTACFDATA* record) {
  if (global == nullptr || record == nullptr) return;
  auto* seq = reinterpret_cast<u32*>(reinterpret_cast<u8*>(global) +
                                       offsetof(MTAGLOBCTX, reserved_flag));
  __atomic_fetch_add(seq, 1u, __ATOMIC_SEQ_CST);  // odd: a copy is being written
  std::memcpy(&global->cfdata, record, sizeof *record);
  __atomic_fetch_add(seq, 1u, __ATOMIC_SEQ_CST);
}

void MTACFCopyFromGlobal(const MTAGLOBCTX* global, MTACFDATA* out) {
  if (global == nullptr || out == nullptr) return;
  const auto* seq = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(global) +
                                                   offsetof(MTAGLOBCTX, reserved_flag));
  // Reading 4 before the copy and 6 after it means that a publish came between, so the copy is
  // repeated. The limit keeps a word that stays odd from holding the reader forever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    u32 before = __atomic_load_n(seq, __ATOMIC_SEQ_CST);
    if ((before & 1u) == 0) {
      std::memcpy(out, &global->cfdata, sizeof *out);
      // Keeps the reads of the copy ahead of the second look at the word; otherwise a change
      // during the copy could go unnoticed.
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      if (__atomic_load_n(seq, __ATOMIC_SEQ_CST) == before) return;
    }
    sched_yield();
  }
  std::memcpy(out, &global->cfdata, sizeof *out);  // a writer that died mid-copy
}
