"""A recording SMTP peer for tests: smtp_server.py <config.json>.

Writes every accepted message as msg-N.eml (the exact DATA bytes) and
msg-N.json (envelope), each MAIL, RCPT and DATA command to events.log, then
"ready" once listening. Refuses, defers, stalls, limits and authenticates as
the configuration says.
"""
import asyncio
import json
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

cfg = json.load(open(sys.argv[1]))
out = cfg["dir"]


def publish(name, data):
    tmp = os.path.join(out, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(out, name))


def log_event(line):
    with open(os.path.join(out, "events.log"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


# What a strict server (Postfix) answers to a non-ASCII address that came
# without SMTPUTF8 on MAIL FROM.
UNDECLARED_UTF8 = "553 5.6.7 Must declare SMTPUTF8 to send unicode address"


class Handler:
    def __init__(self):
        self.count = 0
        self.deferred = set()

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not cfg.get("eight_bit_mime", True):
            responses = [r for r in responses if r != "250-8BITMIME"]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        log_event("MAIL " + address + " " + " ".join(mail_options))
        if not address.isascii() and "SMTPUTF8" not in mail_options:
            return UNDECLARED_UTF8
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        log_event("RCPT " + address)
        if not address.isascii() and "SMTPUTF8" not in envelope.mail_options:
            return UNDECLARED_UTF8
        if address in cfg.get("refuse", []):
            return "550 5.1.1 <%s>: mailbox unavailable" % address
        if address in cfg.get("defer", []) and not (cfg.get("defer_once") and address in self.deferred):
            self.deferred.add(address)
            return "450 4.2.0 <%s>: Recipient address rejected: Greylisted, try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        log_event("DATA")
        if cfg.get("stall_data"):
            publish("stalled", b"")
            await asyncio.sleep(3600)
        if cfg.get("data_reply"):
            return cfg["data_reply"]
        self.count += 1
        login = getattr(session, "test_login", None)
        publish("msg-%d.eml" % self.count, envelope.original_content)
        publish("msg-%d.json" % self.count, json.dumps({
            "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "login": login, "tls": session.ssl is not None
            or server.transport.get_extra_info("sslcontext") is not None}).encode())
        return "250 2.0.0 Ok: queued as %d" % self.count


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (auth_data.login.decode() == cfg["auth_user"] and auth_data.password.decode() == cfg["auth_password"])
    if ok:
        session.test_login = cfg["auth_user"]
    return AuthResult(success=ok, handled=False)


kwargs = {"enable_SMTPUTF8": cfg.get("smtputf8", False)}
if cfg.get("size_limit"):
    kwargs["data_size_limit"] = cfg["size_limit"]
if cfg.get("auth_user"):
    kwargs.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
if cfg.get("starttls"):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cfg["cert"], cfg["key"])
    kwargs["tls_context"] = ctx

if cfg.get("implicit_tls"):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cfg["cert"], cfg["key"])
    kwargs.update(ssl_context=ctx, server_hostname="localhost")
controller = Controller(Handler(), hostname="127.0.0.1", port=cfg["port"], **kwargs)
controller.start()
publish("ready", b"")
signal.signal(signal.SIGTERM, lambda *a: (controller.stop(), os._exit(0)))
while True:
    signal.pause()
