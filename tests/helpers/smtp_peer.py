"""A scripted SMTP server for the outbound tests, run with Debian's /usr/bin/python3 (aiosmtpd).

    smtp_peer.py --listen 127.0.0.2:25 --spool DIR [--mode smtp|endless|close]
                 [--rcpt GLOB=REPLY ...] [--mail REPLY] [--data REPLY] [--dot REPLY]
                 [--stall-dot SECONDS[:COUNT]] [--max-seconds S]

Modes:
  smtp     (default) an aiosmtpd server. Each message it answers with a 2xx after the final "."
           is stored in DIR byte for byte as it came after dot-unstuffing: msg-N.eml (the text)
           and msg-N.env (lines "from A", "rcpt A" per recipient accepted, "helo NAME",
           "client IP"), .env written last.
  endless  after the connection, "220-" lines without end (until the client goes or the
           time runs out).
  close    every connection is accepted and closed at once, without a greeting.

Scripting (smtp mode):
  --rcpt GLOB=REPLY   a recipient matching the glob (fnmatch on the whole address, case
                      ignored; first match wins) gets REPLY, e.g. 'r452*=452 4.2.2 full'.
                      Others get "250 OK". Only recipients answered 2xx are in msg-N.env.
  --mail REPLY        the reply to MAIL FROM (default 250 OK).
  --data REPLY        the reply to DATA instead of 354.
  --dot REPLY         the reply after the final "." (default "250 2.0.0 stored"); a non-2xx
                      reply stores nothing.
  --stall-dot S[:N[:F]]  N transactions (default 1) from the F-th on (default the first)
                      wait S seconds before the reply to "."; a connection lost meanwhile
                      stores nothing.
EHLO also offers ETRN; ETRN is answered "250 OK, queuing for node <arg> started".

DIR/events.log gets one line per event, flushed as it happens: "connect <ip>", "helo <name>",
"mail <addr>", "rcpt <addr> <code>", "data", "stall", "stored <n>", "refused <code>",
"lost", "etrn <arg>", "quit". The script prints "ready" on stdout once it listens. It ends by
itself after --max-seconds (default 600).
"""
import argparse
import asyncio
import fnmatch
import os
import signal
import socket
import sys
import time

EVENTS = None


def event(text):
    EVENTS.write(text + "\n")
    EVENTS.flush()


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--spool", required=True)
    p.add_argument("--mode", default="smtp", choices=["smtp", "endless", "close"])
    p.add_argument("--rcpt", action="append", default=[])
    p.add_argument("--mail", default="250 OK")
    p.add_argument("--data", default="")
    p.add_argument("--dot", default="250 2.0.0 stored")
    p.add_argument("--stall-dot", default="")
    p.add_argument("--max-seconds", type=float, default=600)
    return p.parse_args()


def code_of(reply):
    return reply[:3]


class Script:
    def __init__(self, args):
        self.rules = []
        for r in args.rcpt:
            glob, _, reply = r.partition("=")
            self.rules.append((glob.lower(), reply))
        self.mail = args.mail
        self.data = args.data
        self.dot = args.dot
        self.stall_seconds = 0.0
        self.stall_left = 0
        self.stall_from = 1
        self.transactions = 0
        if args.stall_dot:
            parts = args.stall_dot.split(":")
            self.stall_seconds = float(parts[0])
            self.stall_left = int(parts[1]) if len(parts) > 1 and parts[1] else 1
            self.stall_from = int(parts[2]) if len(parts) > 2 and parts[2] else 1
        self.spool = args.spool
        self.stored = 0

    def rcpt_reply(self, address):
        for glob, reply in self.rules:
            if fnmatch.fnmatchcase(address.lower(), glob):
                return reply
        return "250 OK"

    def store(self, envelope, session):
        self.stored += 1
        n = self.stored
        base = os.path.join(self.spool, "msg-%d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        lines = ["from " + (envelope.mail_from or "")]
        lines += ["rcpt " + r for r in envelope.rcpt_tos]
        lines += ["helo " + (session.host_name or ""),
                  "client " + (session.peer[0] if session.peer else "")]
        with open(base + ".env.tmp", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.rename(base + ".env.tmp", base + ".env")
        return n


def run_smtp(args, host, port):
    from aiosmtpd.smtp import SMTP, syntax

    script = Script(args)

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            event("helo " + hostname)
            return responses[:-1] + ["250-ETRN", responses[-1]]

        async def handle_HELO(self, server, session, envelope, hostname):
            session.host_name = hostname
            event("helo " + hostname)
            return "250 {}".format(server.hostname)

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            event("mail " + address)
            if code_of(script.mail) != "250":
                event("refused " + code_of(script.mail))
                return script.mail
            envelope.mail_from = address
            envelope.mail_options.extend(mail_options)
            return script.mail

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            reply = script.rcpt_reply(address)
            event("rcpt %s %s" % (address, code_of(reply)))
            if reply.startswith("2"):
                envelope.rcpt_tos.append(address)
            return reply

        async def handle_DATA(self, server, session, envelope):
            script.transactions += 1
            if script.stall_left > 0 and script.transactions >= script.stall_from:
                script.stall_left -= 1
                event("stall")
                try:
                    await asyncio.sleep(script.stall_seconds)
                except asyncio.CancelledError:
                    event("lost")
                    raise
                if server.transport is None or server.transport.is_closing():
                    event("lost")
                    return script.dot
            if not script.dot.startswith("2"):
                event("refused " + code_of(script.dot))
                return script.dot
            event("stored %d" % script.store(envelope, session))
            return script.dot

    class Peer(SMTP):
        # Long lines are the client's business here: the tests look at what arrives.
        line_length_limit = 1 << 20

        def connection_made(self, transport):
            super().connection_made(transport)
            peer = transport.get_extra_info("peername")
            event("connect " + (peer[0] if peer else "?"))

        def connection_lost(self, error):
            if self.envelope is not None and self.envelope.rcpt_tos:
                event("lost")
            super().connection_lost(error)

        @syntax("DATA")
        async def smtp_DATA(self, arg):
            if script.data and self.envelope.rcpt_tos and not arg:
                event("data")
                event("refused " + code_of(script.data))
                await self.push(script.data)
                return
            if self.envelope.rcpt_tos:
                event("data")
            await super().smtp_DATA(arg)

        @syntax("ETRN domain")
        async def smtp_ETRN(self, arg):
            event("etrn " + (arg or ""))
            await self.push("250 OK, queuing for node %s started" % (arg or ""))

        async def smtp_QUIT(self, arg):
            event("quit")
            await super().smtp_QUIT(arg)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Handler()
    server = loop.run_until_complete(loop.create_server(
        lambda: Peer(handler, hostname="peer.test", decode_data=False, enable_SMTPUTF8=True,
                     data_size_limit=None, loop=loop),
        host=host, port=port, reuse_address=True))
    print("ready", flush=True)
    loop.call_later(args.max_seconds, loop.stop)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()
    server.close()


def run_raw(args, host, port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(16)
    print("ready", flush=True)
    deadline = time.time() + args.max_seconds
    listener.settimeout(1.0)
    while time.time() < deadline:
        try:
            conn, peer = listener.accept()
        except socket.timeout:
            continue
        event("connect " + peer[0])
        if args.mode == "close":
            conn.close()
            continue
        conn.settimeout(5.0)
        sent = 0
        try:
            while time.time() < deadline and sent < 50_000_000:
                conn.sendall(b"".join(b"220-endless line %d\r\n" % (sent + i) for i in range(100)))
                sent += 100
        except OSError:
            pass
        event("lost")
        conn.close()


def main():
    global EVENTS
    args = parse_args()
    os.makedirs(args.spool, exist_ok=True)
    EVENTS = open(os.path.join(args.spool, "events.log"), "a")
    host, _, port = args.listen.rpartition(":")
    if args.mode == "smtp":
        run_smtp(args, host, int(port))
    else:
        run_raw(args, host, int(port))


if __name__ == "__main__":
    sys.exit(main())
