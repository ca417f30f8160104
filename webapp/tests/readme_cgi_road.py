#!/usr/bin/python3
"""Runs the README's road for the CGI program as an administrator of a fresh machine follows it.

    /usr/bin/python3 webapp/tests/readme_cgi_road.py BUILD_DIR

Takes the shell commands of the README's "Under a web server" paragraph and the web server's
SetEnv line, exactly as written, moves the system folders they name (/usr, /var, /srv) under a
temporary folder and the tree's build/ to BUILD_DIR, and runs the commands as root with bash -e from
the top of the tree, typing a non-ASCII administrator password where they ask for one. Then Python's
CGI server, run as www-data with the SetEnv variable in place of Apache and laid out as Apache is on
Debian (files from /var/www/html, /cgi-bin/ from /usr/lib/cgi-bin), serves the installed program and
the console's static folder: the style sheet and link bars must be served, the logon page must name
the README's command for this road, the password must log on (the settings the road stored are the
web server's to read), the manager must show the stored work folder, its form must switch the hidden
paths off as the README says, and a report in the work folder must convert. Needs root, the account
www-data and runuser; exits 77 (skipped) without them. Everything it starts is stopped, and every
wait is bounded.
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "P\u00e4ssw\u00f6rd-\u00fc2"
SETTINGS_KEY = "software/ormand.kest/tabulon"
WAIT = 120  # seconds for any one step (a ceiling: a busy machine may be slow)

# Python's CGI server with Apache's layout on Debian: DocumentRoot /var/www/html, and
# ScriptAlias /cgi-bin/ /usr/lib/cgi-bin/. Arguments: the moved system root; prints its port.
APACHE_LIKE_SERVER = r"""
import functools, http.server, os, sys, urllib.parse
root = sys.argv[1]
class Handler(http.server.CGIHTTPRequestHandler):
    def translate_path(self, path):
        plain = urllib.parse.unquote(path.split("?", 1)[0].split("#", 1)[0])
        if plain == "/cgi-bin" or plain.startswith("/cgi-bin/"):
            return os.path.normpath(os.path.join(root, "usr/lib", plain.lstrip("/")))
        return super().translate_path(path)
server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Handler, directory=os.path.join(root, "var/www/html")))
print("Serving HTTP on 127.0.0.1 port %d" % server.server_address[1], flush=True)
server.serve_forever()
"""


class RoadFailure(Exception):
    pass


def readme_road():
    """The commands (continuation lines joined) and the SetEnv line of the README's paragraph."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    start = text.index("**Under a web server.**")
    end = text.index("\n**", start + 1)
    blocks, block = [], []
    for line in text[start:end].split("\n"):
        if line.startswith("    "):
            block.append(line[4:])
        elif block:
            blocks.append(block)
            block = []
    if block:
        blocks.append(block)
    commands = "\n".join(blocks[0]).replace("\\\n", " ")
    setenv = [line for b in blocks[1:] for line in b if line.startswith("SetEnv ")]
    if not setenv:
        raise RoadFailure("the README names no SetEnv line for the web server")
    return commands, setenv[0].split()[1:3]


def moved(text, root, build):
    """The system folders under `root`, the tree's build/ as `build`."""
    text = re.sub(r"(?<![\w./-])/(usr|var|srv)/", lambda m: root + "/" + m.group(1) + "/", text)
    return re.sub(r"(?<![\w./-])build/", build + "/", text)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, timeout=WAIT, **kwargs)


class Road:
    def __init__(self, build):
        self.build = build
        self.root = tempfile.mkdtemp(prefix="tabulon-road-")
        os.chmod(self.root, 0o755)  # the web server's account walks through it, as through /
        # What a fresh Debian 12 with a web server has: these folders exist.
        for folder in ("usr/lib/cgi-bin", "usr/local/bin", "var/lib", "var/www/html", "srv"):
            os.makedirs(os.path.join(self.root, folder))
        self.server = None

    def stop(self):
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def follow(self):
        commands, (name, value) = readme_road()
        script = os.path.join(self.root, "road.sh")
        with open(script, "w") as out:
            out.write("set -e\n" + moved(commands, self.root, self.build) + "\n")
        # The road asks for the password once: typed, as at the terminal, in UTF-8.
        result = run(["/bin/bash", script], cwd=SOURCE, input=(PASSWORD + "\n").encode(),
                     env=dict(os.environ, LANG="C.UTF-8"))
        if result.returncode != 0:
            raise RoadFailure("the README's commands failed (%d):\n%s\n%s\n%s" % (
                result.returncode, commands, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace")))
        settings = moved(value, self.root, self.build)
        stored = os.path.join(settings, SETTINGS_KEY, "adinpwd")
        if not os.path.exists(stored) or pwd.getpwuid(os.stat(stored).st_uid).pw_name != "www-data":
            raise RoadFailure("no administrator password of www-data's was stored at %s" % stored)
        return name, settings

    def serve(self, name, settings):
        """Python's CGI server as www-data, laid out as Apache is; its port."""
        self.server_log = os.path.join(self.root, "server.log")
        log = open(self.server_log, "wb")
        self.server = subprocess.Popen(
            ["runuser", "-u", "www-data", "--", "env", "%s=%s" % (name, settings), "HOME=/var/www",
             "timeout", "600", "python3", "-u", "-c", APACHE_LIKE_SERVER, self.root],
            cwd=self.root, stdout=subprocess.PIPE, stderr=log)
        deadline = time.time() + WAIT
        banner = b""
        while time.time() < deadline:
            line = self.server.stdout.readline()
            if not line:
                break
            banner += line
            found = re.search(rb"port (\d+)", banner)
            if found:
                return int(found.group(1))
        raise RoadFailure("the CGI server did not start: %r" % banner)

    def check(self, port):
        url = "http://127.0.0.1:%d/cgi-bin/tabulon.exe" % port
        opener = urllib.request.build_opener(urllib.request.HTTPRedirectHandler())

        def request(data=None, cookie=None, query=""):
            req = urllib.request.Request(url + query, data=data)
            if cookie:
                req.add_header("Cookie", cookie)
            req.add_header("Origin", "http://127.0.0.1:%d" % port)
            with opener.open(req, timeout=WAIT) as answer:
                return answer.headers, answer.read()

        # The console's style sheet and link bars come from the web root, where the road put them.
        for static in ("/tbnweb/css/style.css", "/tbnweb/links.xml"):
            try:
                with opener.open("http://127.0.0.1:%d%s" % (port, static), timeout=WAIT) as answer:
                    served = answer.status == 200 and len(answer.read()) > 0
            except urllib.error.HTTPError:
                served = False
            if not served:
                raise RoadFailure("the web server does not serve %s" % static)
        # The logon page tells how to set a forgotten password on this road: as the web server's account.
        _, logon = request(query="?job=getwebpage&pagename=setup")
        if b'var v_reset_command = "runuser -u ' not in logon or b"tabulon --setpwd:" not in logon:
            raise RoadFailure("the logon page does not name the README's command: %s" % logon[:3000])
        # The logon page posts UTF-8: the password typed at the terminal logs on.
        form = urllib.parse.urlencode({"job": "logon", "password": PASSWORD, "nextpage": "/"}, encoding="utf-8")
        headers, body = request(form.encode("ascii"))
        cookie = headers.get("Set-Cookie", "")
        if "tabulontoauth=" not in cookie:
            raise RoadFailure("the README's password did not log on: %s" % body[:600])
        cookie = cookie.split(";")[0]
        _, manager = request(cookie=cookie, query="?job=getwebpage&pagename=setup")
        work = os.path.join(self.root, "srv/tabulon/cache")
        if b"Common settings" not in manager or ('var v_basedir = "%s"' % work).encode() not in manager:
            raise RoadFailure("the manager does not show the stored work folder: %s" % manager[:2000])
        # As the README says next: the manager's form switches the hidden paths off.
        csrf = re.search(rb'var v_csrf = "([0-9a-f]+)"', manager)
        if csrf is None:
            raise RoadFailure("the manager page carries no form token")
        form = urllib.parse.urlencode({"job": "setbasedir", "basedir": work, "csrftoken": csrf.group(1).decode()})
        _, saved = request(form.encode("ascii"), cookie=cookie)
        if b"Setup completed" not in saved:
            raise RoadFailure("the manager's form was not saved: %s" % saved[:600])
        # A report in the work folder converts.
        report = os.path.join(work, "sales_by_region.htm")
        shutil.copy(os.path.join(SOURCE, "examples", "sales_by_region.htm"), report)
        os.chmod(report, 0o644)
        query = "?" + urllib.parse.urlencode({"filepath": "file:" + report, "fileformat": "delimited",
                                              "disposition": "attachment"})
        headers, workbook = request(cookie=cookie, query=query)
        if b"Quarterly Sales by Region" not in workbook:
            raise RoadFailure("the report did not convert: %s %s" % (headers, workbook[:600]))


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    try:
        pwd.getpwnam("www-data")
    except KeyError:
        print("skipped: no account www-data")
        return 77
    if os.geteuid() != 0 or shutil.which("runuser") is None:
        print("skipped: the README's road runs as root with runuser")
        return 77
    road = Road(os.path.abspath(sys.argv[1]))
    try:
        name, settings = road.follow()
        road.check(road.serve(name, settings))
    except Exception as failure:
        log = getattr(road, "server_log", None)
        if log and os.path.exists(log):
            with open(log, "rb") as text:
                sys.stderr.write(text.read()[-3000:].decode(errors="replace"))
        print("the README's CGI road failed: %s" % failure)
        road.stop()
        return 1
    road.stop()
    print("the README's CGI road works as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
