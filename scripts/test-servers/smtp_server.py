"""A loopback SMTP server for the e-mail tests (Debian's python3-aiosmtpd).

One process serves several listeners on 127.0.0.1, one per behaviour:

  plain     no TLS, no authentication
  starttls  offers STARTTLS and accepts mail only after it
  tls       TLS from the first byte (like port 465)
  auth      offers STARTTLS, demands AUTH (LOGIN or PLAIN) with the fixed
            test user before any mail
  refuse    answers every RCPT TO with 550

On every listener, a recipient whose local part is "refused" gets 550.

Each delivered message is written to the mail folder as NNNN.eml (the bytes
received), NNNN.body (the decoded text body, UTF-8) and, last, NNNN.meta
(one "key: value" line each: listener, mail_from, rcpt, auth_user, tls,
from, to, subject, date, message_id), so a reader that sees the .meta file
sees a complete message.
"""

import argparse
import asyncio
import email
import email.policy
import os
import signal
import ssl
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, name, out_dir, refuse_all, counter):
        self.name = name
        self.out_dir = out_dir
        self.refuse_all = refuse_all
        self.counter = counter

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse_all or address.split("@")[0].lower() == "refused":
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        msg = email.message_from_bytes(data, policy=email.policy.default)
        try:
            body = msg.get_content()
        except Exception:  # a body the parser cannot decode is kept raw
            body = msg.get_payload()
        tls = False
        try:
            tls = server.transport.get_extra_info("ssl_object") is not None
        except Exception:
            pass
        user = getattr(session, "tw_user", "")

        def one_line(v):
            return " ".join(str(v if v is not None else "").split())

        meta = {
            "listener": self.name,
            "mail_from": envelope.mail_from,
            "rcpt": ",".join(envelope.rcpt_tos),
            "auth_user": user,
            "tls": "yes" if tls else "no",
            "from": one_line(msg["from"]),
            "to": one_line(msg["to"]),
            "subject": one_line(msg["subject"]),
            "date": one_line(msg["date"]),
            "message_id": one_line(msg["message-id"]),
        }
        n = self.counter()
        base = os.path.join(self.out_dir, "%04d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(data)
        with open(base + ".body", "wb") as f:
            f.write(body.encode("utf-8"))
        with open(base + ".meta.tmp", "w", encoding="utf-8") as f:
            for k, v in meta.items():
                f.write("%s: %s\n" % (k, v))
        os.rename(base + ".meta.tmp", base + ".meta")
        return "250 Message accepted"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    for name in ("plain", "starttls", "tls", "auth", "refuse"):
        ap.add_argument("--" + name, type=int, required=True)
    args = ap.parse_args()

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)

    lock = threading.Lock()
    state = {"n": 0}

    def counter():
        with lock:
            state["n"] += 1
            return state["n"]

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        if ok:
            session.tw_user = args.user
        return AuthResult(success=ok, handled=False)

    def factory(name, **kw):
        handler = Handler(name, args.out, name == "refuse", counter)
        return lambda: SMTP(handler, hostname="tidewell-test", **kw)

    listeners = [
        (args.plain, factory("plain"), None),
        (args.starttls, factory("starttls", tls_context=ctx, require_starttls=True), None),
        (args.tls, factory("tls"), ctx),
        (args.auth, factory("auth", tls_context=ctx, authenticator=authenticator,
                            auth_required=True, auth_require_tls=False), None),
        (args.refuse, factory("refuse"), None),
    ]

    # Every message is on disk before its 250 reply, so nothing is lost by
    # ending at once; an orderly asyncio shutdown takes over a second.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: os._exit(0))

    async def serve():
        loop = asyncio.get_running_loop()
        for port, make, ssl_ctx in listeners:
            await loop.create_server(make, "127.0.0.1", port, ssl=ssl_ctx, reuse_address=True)
        await asyncio.Event().wait()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
