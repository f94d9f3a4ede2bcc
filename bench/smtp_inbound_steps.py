#!/usr/bin/env python3
"""Per-message steps of kestrel's inworkers from `perf script -F comm,pid,time,event,trace`.

Record during a run of bench_smtp_inbound (as root), e.g. for 3 s:
  perf record -a -o steps.data -e syscalls:sys_enter_sendto,syscalls:sys_exit_recvfrom,\
syscalls:sys_enter_writev,syscalls:sys_enter_fdatasync,syscalls:sys_exit_fdatasync -- sleep 3
  perf script -i steps.data -F comm,pid,time,event,trace | bench/smtp_inbound_steps.py
A message runs from the "354" reply (45 bytes) to the "250" after its store (26 bytes); the
writev and fdatasync of the same descriptor are its object file's, any other fdatasync the
WAL's. Prints the mean, median and 90th percentile of each step in ms.
"""
import re
import statistics
import sys
from collections import defaultdict

REPLY_354, REPLY_250 = 45, 26


def events(lines):
    by_pid = defaultdict(list)
    for line in lines:
        p = line.split()
        if len(p) < 4 or p[0] != "ninworker":
            continue
        by_pid[p[1]].append((float(p[2].rstrip(":")), p[3].rstrip(":").split(":")[-1],
                             " ".join(p[4:])))
    return by_pid


def steps_of(by_pid):
    steps = defaultdict(list)
    for evs in by_pid.values():
        cur = None
        for t, e, rest in evs:
            if e == "sys_enter_sendto":
                n = int(re.search(r"len: (0x[0-9a-f]+)", rest).group(1), 16)
                if n == REPLY_354:
                    cur = {"start": t}
                elif n == REPLY_250 and cur is not None and "data_end" in cur:
                    add_message(steps, cur, t)
                    cur = None
            elif cur is None:
                continue
            elif e == "sys_exit_recvfrom" and "write" not in cur:
                if int(rest.split()[-1], 16) < (1 << 63):
                    cur["data_end"] = t
            elif e == "sys_enter_writev":
                cur["write"], cur["file_fd"] = t, rest.split(",")[0]
            elif e == "sys_enter_fdatasync":
                fd = rest.split(",")[0]
                if fd == cur.get("file_fd") and "file_synced" not in cur:
                    cur["file_sync"] = t
                else:
                    cur["wal_sync"] = t
            elif e == "sys_exit_fdatasync":
                if "file_sync" in cur and "file_synced" not in cur:
                    cur["file_synced"] = t
                elif "wal_sync" in cur:
                    cur["wal_synced"] = t
    return steps


def add_message(steps, m, reply):
    steps["1 DATA: 354 to the last byte read"].append(m["data_end"] - m["start"])
    since = m["data_end"]
    if "write" in m and "file_synced" in m:
        steps["2 to the object write"].append(m["write"] - since)
        steps["3 object file write and fdatasync"].append(m["file_synced"] - m["write"])
        since = m["file_synced"]
    own = m.get("wal_synced", 0) - m.get("wal_sync", 0)
    steps["4 store: gate, commit, wait for a WAL sync"].append(reply - since - own)
    steps["5 own WAL fdatasync (0 when another synced)"].append(own)
    steps["T last byte read to 250"].append(reply - m["data_end"])


def main():
    steps = steps_of(events(sys.stdin))
    for name in sorted(steps):
        v = sorted(steps[name])
        print("%-46s n=%6d mean %7.2f ms  median %7.2f  p90 %7.2f" % (
            name, len(v), 1000 * statistics.mean(v), 1000 * statistics.median(v),
            1000 * v[int(0.9 * len(v))]))


if __name__ == "__main__":
    main()
