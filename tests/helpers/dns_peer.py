"""A name server that never gives a usable answer, for the outbound tests (UDP and TCP).

    dns_peer.py --listen 127.0.0.1:53 --mode silent|servfail [--max-seconds S]

silent    reads every query and answers nothing (TCP connections are held open).
servfail  answers every query with its own id and question and the response code 2
          (SERVFAIL).
Prints "ready" once both sockets listen; ends by itself after --max-seconds (default 600).
Each query is logged to stderr as "query <id>".
"""
import argparse
import select
import socket
import struct
import sys
import time


def question_end(query):
    """Offset after the first question, or None when the query is malformed."""
    at = 12
    while at < len(query):
        n = query[at]
        if n == 0:
            return at + 5 if at + 5 <= len(query) else None
        if n & 0xC0:
            return None
        at += 1 + n
    return None


def servfail(query):
    if len(query) < 12:
        return None
    end = question_end(query)
    qid, flags = struct.unpack(">HH", query[:4])
    rd = flags & 0x0100
    header = struct.pack(">HHHHHH", qid, 0x8000 | rd | 0x0080 | 2, 1 if end else 0, 0, 0, 0)
    return header + (query[12:end] if end else b"")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1:53")
    p.add_argument("--mode", required=True, choices=["silent", "servfail"])
    p.add_argument("--max-seconds", type=float, default=600)
    args = p.parse_args()
    host, _, port = args.listen.rpartition(":")
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((host, int(port)))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((host, int(port)))
    tcp.listen(16)
    print("ready", flush=True)
    held = []
    deadline = time.time() + args.max_seconds
    while time.time() < deadline:
        ready, _, _ = select.select([udp, tcp] + held, [], [], 1.0)
        for s in ready:
            if s is udp:
                query, peer = udp.recvfrom(65535)
                print("query %d" % (struct.unpack(">H", query[:2])[0] if len(query) >= 2 else -1),
                      file=sys.stderr, flush=True)
                answer = servfail(query) if args.mode == "servfail" else None
                if answer:
                    udp.sendto(answer, peer)
            elif s is tcp:
                conn, _ = tcp.accept()
                held.append(conn)
            else:
                data = s.recv(65537)
                if not data:
                    held.remove(s)
                    s.close()
                    continue
                if args.mode == "servfail" and len(data) > 2:
                    answer = servfail(data[2:])
                    if answer:
                        s.sendall(struct.pack(">H", len(answer)) + answer)


if __name__ == "__main__":
    sys.exit(main())
