// Access-control lists in memory and in the database.
#include <cstring>

#include "platform/db/db_internal.h"

using namespace qdb;

namespace {

// Hands out a shared reference, so the list stays alive for a caller still using it even when its
// handle is freed meanwhile. An unknown handle is reported through Fail here and comes back as
// null; callers then just return ERR_BAD_HANDLE.
std::shared_ptr<Acl> find_acl(QDBAcl h, const char* where) {
  auto a = std::static_pointer_cast<Acl>(RegistryFind(Kind::Acl, h));
  if (a == nullptr) Fail(ERR_BAD_HANDLE, where, "unknown ACL handle");
  return a;
}

}  // namespace

QSTATUS QDBAclCreate(QDBAcl* retacl) {
  if (retacl == nullptr) return Fail(ERR_BAD_ARGUMENT, "acl", "no handle pointer");
  return Guard("acl", [&] {
    *retacl = RegistryAdd(Kind::Acl, std::make_shared<Acl>());
    return NOERROR;
  });
}

// Only the registry's reference goes; a list already stored in a database is not touched.
QSTATUS QDBAclFree(QDBAcl h) {
  if (RegistryRemove(Kind::Acl, h) == nullptr) {
    return Fail(ERR_BAD_HANDLE, "acl", "unknown ACL handle");
  }
  return NOERROR;
}

QSTATUS QDBAclAddEntry(QDBAcl h, const char* name, u16 level, u16 flags) {
  // A null name counts as length 0, so one test refuses null and empty names alike; 255 bytes
  // pass, 256 do not.
  std::size_t n = name == nullptr ? 0 : std::strlen(name);
  if (n == 0 || n > QDB_ACL_MAX_NAME) {
    return Fail(ERR_BAD_ARGUMENT, "acl", "entry name empty or over 255 bytes");
  }
  if (level > QDB_ACCESS_MANAGER) return Fail(ERR_BAD_ARGUMENT, "acl", "access level over manager");
  return Guard("acl", [&]() -> QSTATUS {
    auto acl = find_acl(h, "acl");
    if (acl == nullptr) return ERR_BAD_HANDLE;
    // Keeps names unique within the list: with "Sales" present, "SALES" is refused and the
    // existing entry keeps its level and flags.
    for (const AclEntry& e : acl->entries) {
      if (EqualNoCase(e.name, name)) return ERR_ACL_DUPLICATE;
    }
    acl->entries.push_back(AclEntry{name, level, flags});
    return NOERROR;
  });
}

QSTATUS QDBAclEntryCount(QDBAcl h, u16* retcount) {
  if (retcount == nullptr) return Fail(ERR_BAD_ARGUMENT, "acl", "no result pointer");
  auto acl = find_acl(h, "acl");
  if (acl == nullptr) return ERR_BAD_HANDLE;
  *retcount = static_cast<u16>(acl->entries.size());
  return NOERROR;
}

QSTATUS QDBAclGetEntry(QDBAcl h, u16 index, char* retname, u16 namesize, u16* retlevel,
                      u16* retflags) {
  return Guard("acl", [&]() -> QSTATUS {
    auto acl = find_acl(h, "acl");
    if (acl == nullptr) return ERR_BAD_HANDLE;
    // Valid indexes run from 0 to size - 1, so an empty list refuses every index, and a refusal
    // leaves the outputs untouched.
    if (index >= acl->entries.size()) {
      return Fail(ERR_BAD_ARGUMENT, "acl", "no entry " + std::to_string(index));
    }
    const AclEntry& e = acl->entries[index];
    // A size of 0 skips the copy, since not even the terminating NUL would fit.
    if (retname != nullptr && namesize > 0) CopyBounded(e.name, retname, namesize);
    if (retlevel != nullptr) *retlevel = e.level;
    if (retflags != nullptr) *retflags = e.flags;
    return NOERROR;
  });
}

// Fills a fresh list and registers it only after a complete read, so on failure the caller holds
// QDB_NONE. Later changes to the list reach the database only through QDBDbStoreACL.
QSTATUS QDBDbReadACL(QDBDatabase h, QDBAcl* retacl) {
  if (retacl == nullptr) return Fail(ERR_BAD_ARGUMENT, "read acl", "no handle pointer");
  *retacl = QDB_NONE;
  return WithDb(h, "read acl", [&](Database& db) {
    auto acl = std::make_shared<Acl>();
    QSTATUS st = ReadTxn(db.conn, "read acl", [&]() -> QSTATUS {
      // Starting from an empty list lets this body run again without doubling rows.
      acl->entries.clear();
      Stmt s;
      QSTATUS s2 =
          Prepare(db.conn, "SELECT name, level, flags FROM acl ORDER BY pos", &s, "read acl");
      if (s2 != NOERROR) return s2;
      int rc;
      // Rows come by pos, which the store sets to each entry's index, so the order of adding
      // survives a round trip.
      while ((rc = s.Step()) == SQLITE_ROW) {
        acl->entries.push_back(AclEntry{std::string(s.ColText(0)), static_cast<u16>(s.ColInt(1)),
                                        static_cast<u16>(s.ColInt(2))});
      }
      // The loop ends on anything that is not a row; only SQLITE_DONE means the list is complete.
      return rc == SQLITE_DONE ? NOERROR : SqlStatus(db.conn, rc, "read acl");
    });
    if (st == NOERROR) *retacl = RegistryAdd(Kind::Acl, acl);
    return st;
  });
}

// Replaces the whole stored list: the old rows are deleted and the new ones inserted in the same
// transaction, so readers see either list but no mixture. Storing an empty list leaves no rows.
QSTATUS QDBDbStoreACL(QDBDatabase h, QDBAcl acl_handle, u32 /*options*/) {
  auto acl = find_acl(acl_handle, "store acl");
  if (acl == nullptr) return ERR_BAD_HANDLE;
  return WithDb(h, "store acl", [&](Database& db) {
    // The transaction writes from this copy, taken before it starts.
    std::vector<AclEntry> entries = acl->entries;
    return WriteTxn(db.conn, "store acl", [&]() -> QSTATUS {
      QSTATUS st = Exec(db.conn, "DELETE FROM acl", "store acl");
      // The status is part of the loop condition, so a failed DELETE or insert stops the writing
      // and reaches the return below.
      for (std::size_t i = 0; st == NOERROR && i < entries.size(); ++i) {
        Stmt s;
        st = Prepare(
            db.conn,
            "INSERT INTO acl(pos, name, name_lower, level, flags) VALUES(?1, ?2, ?3, ?4, ?5)", &s,
            "store acl");
        if (st != NOERROR) break;
        std::string lower = LowerAscii(entries[i].name);
        // Positions count from 0: three entries get 0, 1 and 2.
        s.Int(1, static_cast<std::int64_t>(i));
        s.Text(2, entries[i].name);
        s.Text(3, lower);
        s.Int(4, entries[i].level);
        s.Int(5, entries[i].flags);
        st = StepDone(db.conn, s, "store acl");
      }
      // Runs inside the transaction, so the new list and the modified time are committed together.
      return st == NOERROR ? BumpModified(db.conn, true, nullptr) : st;
    });
  });
}
