#!/usr/bin/python3
"""A real SMTP server on 127.0.0.1 for the mail tests (Debian's python3-aiosmtpd).

    smtp_server.py MAILDIR [--tls CERT KEY] [--auth USER PASSWORD] [--clear-auth] [--require-auth]

Listens on a port the system chooses and prints "READY <port>" on standard output once it accepts connections.
With --tls it offers STARTTLS with that certificate; with --auth it offers AUTH LOGIN and accepts
that user and password (only over TLS unless --clear-auth); --require-auth refuses mail from a
session that has not authenticated. Each accepted message is parsed with Python's email package and
stored in MAILDIR as <n>.eml (the data as received) plus <n>.txt, lines of "key<TAB>value":
  mailfrom, rcpt (one line each), subject (decoded), tls (yes/no), auth (the user or "-"),
  text (the text part, escaped), attachment (file name, then the decoded bytes in <n>.att<k>);
and as a mail reader reads it (email.policy.default): date (the Date header's instant, seconds since
the epoch, or "naive" when it names no zone), to (one line per address of the To header: display
name, TAB, address), charset and cte (the text part's charset, "-" when none, and transfer
encoding), body (the text part's decoded content, escaped).
Ends by itself after ten minutes, or on SIGTERM.
"""
import asyncio
import email
import email.header
import email.policy
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP


class Store:
    def __init__(self, maildir):
        self.maildir = maildir
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            n = self.count
            self.count += 1
        base = os.path.join(self.maildir, str(n))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        message = email.message_from_bytes(envelope.original_content or envelope.content,
                                           policy=email.policy.compat32)
        lines = ["mailfrom\t" + envelope.mail_from]
        lines += ["rcpt\t" + r for r in envelope.rcpt_tos]
        subject = message.get("Subject", "")
        decoded = "".join(
            part.decode(charset or "ascii") if isinstance(part, bytes) else part
            for part, charset in email.header.decode_header(subject))
        lines.append("subject\t" + decoded.encode("unicode_escape").decode("ascii"))
        lines.append("tls\t" + ("yes" if session.ssl else "no"))
        user = session.auth_data if session.authenticated else None
        lines.append("auth\t" + (user.decode() if isinstance(user, bytes) else "-"))
        k = 0
        for part in message.walk():
            if part.is_multipart():
                continue
            if part.get_filename() is not None or part.get_content_type() == "application/octet-stream":
                with open("%s.att%d" % (base, k), "wb") as f:
                    f.write(part.get_payload(decode=True) or b"")
                lines.append("attachment\t" + str(part.get_filename()))
                k += 1
            else:
                text = part.get_payload(decode=True) or b""
                lines.append("text\t" + text.decode("latin-1").encode("unicode_escape").decode("ascii"))
        lines += read_as_mail_reader(envelope.original_content or envelope.content)
        with open(base + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".tmp", base + ".txt")
        return "250 Message accepted for delivery"


def escaped(text):
    return text.encode("unicode_escape").decode("ascii")


def read_as_mail_reader(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    lines = []
    date = message["Date"]
    if date is not None:
        when = date.datetime
        lines.append("date\t" + ("naive" if when is None or when.tzinfo is None else "%d" % when.timestamp()))
    to = message["To"]
    if to is not None:
        for address in to.addresses:
            lines.append("to\t%s\t%s" % (escaped(address.display_name), escaped(address.addr_spec)))
    text = message.get_body(preferencelist=("plain",))
    if text is not None:
        lines.append("charset\t" + (text.get_content_charset() or "-"))
        lines.append("cte\t" + str(text.get("Content-Transfer-Encoding", "-")))
        lines.append("body\t" + escaped(text.get_content()))
    return lines


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        if auth_data.login == self.user and auth_data.password == self.password:
            return AuthResult(success=True, auth_data=self.user)
        return AuthResult(success=False, handled=False)


class RequireAuthSMTP(SMTP):
    require_auth = False

    async def smtp_MAIL(self, arg):
        if self.require_auth and not self.session.authenticated:
            await self.push("530 5.7.0 Authentication required")
            return
        await super().smtp_MAIL(arg)


def main():
    args = sys.argv[1:]
    maildir = args.pop(0)
    tls = auth = None
    clear_auth = require_auth = False
    while args:
        flag = args.pop(0)
        if flag == "--tls":
            tls = (args.pop(0), args.pop(0))
        elif flag == "--auth":
            auth = (args.pop(0), args.pop(0))
        elif flag == "--clear-auth":
            clear_auth = True
        elif flag == "--require-auth":
            require_auth = True
    kwargs = {"auth_require_tls": not clear_auth}
    if tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(tls[0], tls[1])
        kwargs["tls_context"] = context
    if auth:
        kwargs["authenticator"] = Authenticator(*auth)
    else:
        kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
    RequireAuthSMTP.require_auth = require_auth

    class Factory(Controller):
        def factory(self):
            return RequireAuthSMTP(self.handler, **self.SMTP_kwargs)

        def _trigger_server(self):
            # The listener is up on the port the system chose for it (port 0 was asked for).
            self.port = self.server.sockets[0].getsockname()[1]
            super()._trigger_server()

    # The server names itself in its greeting without looking up the machine's name, and waits for its
    # listener as long as a busy machine may need.
    controller = Factory(Store(maildir), hostname="127.0.0.1", server_hostname="localhost", port=0,
                         ready_timeout=120, **kwargs)
    controller.start()
    print("READY %d" % controller.port, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    done.wait(600)
    controller.stop()


if __name__ == "__main__":
    main()
