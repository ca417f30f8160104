#!/usr/bin/python3
"""A walk through the web console in headless Chromium, against the built TabulonSvr on a loopback port.

    /usr/bin/python3 scripts/console_walkthrough.py BUILD_DIR [SCREENSHOT_DIR]

Sets the first administrator password, one beyond ASCII, with `tabulon --setpwd:` (as the
administrator of a machine does, typing UTF-8 at the terminal), logs on with it in the browser, starts `TabulonSvr -startserver` on a free loopback port with its own settings, home and work
folders, then drives Chromium through chromedriver: logon, the work directory, the server's default
conversion settings, every other console page (the client computers, About, the change-password page
among them), the allowed path prefixes and the kinds of path they admit, a link from a page elsewhere
with markup in a file name (the name must show as text and no script may run), a conversion from the index
page of a small and of a large report (each workbook must arrive in the download folder, and the task
page must end saying that the conversion finished) and one from the upload page, an upload over the
size limit (the page must name the limit), a preview moved page by page with the navigator, the mail
account (stored through its form, reopened showing the stored values but never the password, saved
again with only the domains changed, then a test mail of Japanese text sent through a real SMTP
server, aiosmtpd on loopback, that requires AUTH with a password beyond ASCII), a change to a
40-character password, and logging off and on again with it. It saves a screenshot of every
page, and fails on any script error in the browser console. Everything it starts is stopped at the
end, and every wait is bounded.
"""

import html
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

PASSWORD = "P\u00e4ssw\u00f6rd-\u00fc2"  # set at the terminal in UTF-8, typed again in the browser
SMTP_PASSWORD = "s\u00e9same-\u00df"
JAPANESE = "\u65e5\u672c\u8a9e\u306e\u30c6\u30b9\u30c8"
LONG_PASSWORD = "forty-characters-of-password-for-a-logon"  # as long as the old logon field never took
WAIT = 120  # seconds for any one page or download (a ceiling: a busy machine may be slow)
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTINGS_KEY = "software/ormand.kest/tabulon"


class WalkFailure(Exception):
    pass


def page_wait(driver):
    """A wait of WAIT seconds that reads the page again when it changed under a check (a page that
    polls or navigates replaces the elements a check had found)."""
    return WebDriverWait(driver, WAIT, ignored_exceptions=(StaleElementReferenceException,))


def held_port():
    """A loopback port held for the server: bound with SO_REUSEADDR but never listened on, so that the
    system gives it to no other socket (no test running beside this one takes it) while the server,
    which binds with SO_REUSEADDR too, may listen on it."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 0))
    return holder


def put_dword(root, name, value):
    key = os.path.join(root, SETTINGS_KEY)
    os.makedirs(key, mode=0o700, exist_ok=True)
    with open(os.path.join(key, name), "wb") as out:
        out.write(b"dword\n" + struct.pack("<I", value))


def read_value(root, name):
    path = os.path.join(root, SETTINGS_KEY, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as value:
        return value.read().split(b"\n", 1)[1]


def wait_for_port(port, process, deadline):
    while time.time() < deadline:
        if process.poll() is not None:
            raise WalkFailure("TabulonSvr ended at start-up with code %d" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise WalkFailure("TabulonSvr did not listen on port %d in time" % port)


class Walk:
    def __init__(self, build, shots):
        self.build = build
        self.shots = shots
        self.step = 0
        self.root = tempfile.mkdtemp(prefix="tabulon-walk-")
        self.settings = os.path.join(self.root, "settings")
        self.home = os.path.join(self.root, "home")
        self.work = os.path.join(self.root, "work")
        self.downloads = os.path.join(self.root, "downloads")
        for folder in (self.settings, self.work, self.downloads, os.path.join(self.root, "tmp")):
            os.makedirs(folder)
        shutil.copytree(os.path.join(build, "server", "wwwroot"), os.path.join(self.home, "wwwroot"))
        self.report = os.path.join(self.work, "sales_by_region.htm")
        shutil.copy(os.path.join(SOURCE, "examples", "sales_by_region.htm"), self.report)
        self.env = dict(os.environ)
        self.env.update({
            "TABULON_SYSTEM_SETTINGS_DIR": self.settings,
            "TABULON_USER_SETTINGS_DIR": self.settings,
            "TABULON_SERVER_HOME": self.home,
            "TABULON_SERVER_BIND": "127.0.0.1",
            "TMPDIR": os.path.join(self.root, "tmp"),
        })
        self.server = None
        self.smtp = None
        self.driver = None
        self.held = held_port()
        self.port = self.held.getsockname()[1]
        self.base = "http://127.0.0.1:%d/" % self.port

    # --- the machine side ---------------------------------------------------------------------

    def set_first_password(self):
        result = subprocess.run([os.path.join(self.build, "console", "tabulon"), "--setpwd:"],
                                input=(PASSWORD + "\n").encode("utf-8"), env=dict(self.env, LANG="C.UTF-8"),
                                capture_output=True, timeout=WAIT)
        if result.returncode != 0:
            raise WalkFailure("tabulon --setpwd: failed: %s %s" % (result.stdout, result.stderr))
        if not (read_value(self.settings, "adinpwd") or b"").startswith(b"$y$"):
            raise WalkFailure("the password was not stored as a hash")

    def start_server(self):
        put_dword(self.settings, "http_port", self.port)
        self.server_log = open(os.path.join(self.root, "server.log"), "wb")
        self.server = subprocess.Popen([os.path.join(self.build, "server", "TabulonSvr"), "-startserver"],
                                       env=self.env, stdout=self.server_log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.server, time.time() + WAIT)

    def start_browser(self):
        options = webdriver.ChromeOptions()
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     # The browser's own services resolve no name and reach no host: only the loopback
                     # server is visited.
                     "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                     "--user-data-dir=" + os.path.join(self.root, "profile"), "--window-size=1100,900"):
            options.add_argument(flag)
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
            "safebrowsing.enabled": False,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.set_capability("unhandledPromptBehavior", "ignore")
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver",
                          log_path=os.path.join(self.root, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(WAIT)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})

    def stop(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.smtp is not None and self.smtp.poll() is None:
            self.smtp.kill()
            self.smtp.wait()
        if self.server is not None and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(timeout=40)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        self.held.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- browser helpers ----------------------------------------------------------------------

    def open(self, path):
        self.driver.get(self.base + path)

    def accept_alerts(self, expected=None):
        """Accepts the alerts a page shows; returns their texts. A page shows its alert as it loads, so
        a short look suffices unless one is `expected`, which is waited for."""
        texts = []
        deadline = time.time() + (WAIT if expected is not None else 0.3)
        while time.time() < deadline:
            try:
                alert = self.driver.switch_to.alert
                texts.append(alert.text)
                alert.accept()
                if expected is not None and expected in texts[-1]:
                    deadline = min(deadline, time.time() + 0.3)
            except NoAlertPresentException:
                time.sleep(0.05)
        if expected is not None and not any(expected in text for text in texts):
            raise WalkFailure("expected an alert with %r, got %r" % (expected, texts))
        return texts

    def check_console(self, what, expected_status=None):
        """Fails on any error in the browser's console. `expected_status` is the HTTP status of a page
        that the step asked for on purpose, which the browser reports as a failed load."""
        errors = []
        for entry in self.driver.get_log("browser"):
            if entry["level"] != "SEVERE":
                continue
            if "favicon.ico" in entry["message"]:
                continue  # the browser's own guess, not a page of the console
            if expected_status and "the server responded with a status of %d" % expected_status in entry["message"]:
                continue
            errors.append(entry["message"])
        if errors:
            raise WalkFailure("script errors on %s: %s" % (what, errors))

    def shot(self, name, expected_status=None):
        self.step += 1
        if self.shots:
            self.driver.save_screenshot(os.path.join(self.shots, "%02d-%s.png" % (self.step, name)))
        self.check_console(name, expected_status)

    def wait_text(self, text):
        try:
            page_wait(self.driver).until(
                lambda driver: text in driver.find_element(By.TAG_NAME, "body").text)
        except TimeoutException:
            raise WalkFailure("the page never showed %r; it shows %r" %
                              (text, self.driver.find_element(By.TAG_NAME, "body").text[:500]))

    def wait_download(self, count):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            files = [name for name in os.listdir(self.downloads) if not name.endswith(".crdownload")]
            partial = [name for name in os.listdir(self.downloads) if name.endswith(".crdownload")]
            if len(files) >= count and not partial:
                return sorted(files, key=lambda name: os.path.getmtime(os.path.join(self.downloads, name)))[-1]
            time.sleep(0.2)
        raise WalkFailure("no workbook arrived (downloads: %r)" % os.listdir(self.downloads))

    def set_radio(self, name, value):
        self.driver.find_element(By.CSS_SELECTOR, "input[name='%s'][value='%s']" % (name, value)).click()

    # --- the walk -----------------------------------------------------------------------------

    def log_on(self, password, landing):
        """Logs on at the logon page the manager leads to; `landing` is a text of the page after it."""
        self.open("tabulon.exe?job=getwebpage&pagename=setup")
        self.wait_text("Forgot the password")
        field = self.driver.find_element(By.NAME, "password")
        field.send_keys(password)
        if field.get_attribute("value") != password:
            raise WalkFailure("the logon field took %d of the %d characters typed" %
                              (len(field.get_attribute("value")), len(password)))
        self.driver.find_element(By.NAME, "logonbtn").click()
        self.wait_text(landing)
        self.accept_alerts()

    def wait_links(self):
        """Waits until the page's link bar is filled from /tbnweb/links.xml."""
        try:
            page_wait(self.driver).until(
                lambda driver: driver.find_elements(By.CSS_SELECTOR, "table#items a"))
        except TimeoutException:
            raise WalkFailure("the link bar of %s stayed empty" % self.driver.current_url)

    def visit_every_page(self):
        # Each console page, as the links of the manager and the link bars reach them: the page must
        # load, show what it is for and raise no script error.
        pages = [
            ("about", "Release Date:", False),
            ("iplist", "Client Computers", True),
            ("getuserinfo", "NameSamCompatible", False),
            ("setcookie", "Setting Default Parameter Values Of Current Client", True),
            ("testemail", "you have to setup the email account first", False),
            ("basedir", "Setup the \"basedir\" parameter", False),
            ("changeport", "Change Port", True),
            ("changepwd", "Change Password", True),
            ("setfilepathprefix", "Allowed File Path Prefixes", True),
            ("upload", "Upload a Report", True),
            ("index", "Converts a report page", True),
        ]
        for page, text, links in pages:
            self.open("tabulon.exe?job=getwebpage&pagename=" + page)
            self.wait_text(text)
            self.accept_alerts()
            self.check_console(page)  # a script that failed as the page loaded
            if links:
                self.wait_links()
            if page == "iplist":
                rows = self.driver.find_elements(By.CSS_SELECTOR, "table#clients tr")
                if len(rows) < 2 or not ("127.0.0.1" in rows[1].text or "localhost" in rows[1].text):
                    raise WalkFailure("the client list does not show this browser's computer: %r" %
                                      [row.text for row in rows])
            self.shot("page-" + page)

    def set_prefixes(self):
        # Something that is no prefix is refused; a file: prefix alone is stored, and the answer says
        # that pages of this server (/...) are no longer admitted.
        self.open("tabulon.exe?job=getwebpage&pagename=setfilepathprefix")
        self.wait_text("Allowed File Path Prefixes")
        self.accept_alerts()
        self.driver.find_element(By.NAME, "prefix1").send_keys("not a prefix at all")
        self.driver.find_element(By.NAME, "savebtn").click()
        texts = self.accept_alerts("is not a path prefix")
        self.wait_text("Allowed File Path Prefixes")
        if read_value(self.settings, "filepathprefix") not in (None, b""):
            raise WalkFailure("a refused prefix was stored: %r (%r)" % (read_value(self.settings, "filepathprefix"), texts))
        self.shot("prefix-refused")
        field = self.driver.find_element(By.NAME, "prefix1")
        field.clear()
        field.send_keys("file:" + self.work)
        self.driver.find_element(By.NAME, "savebtn").click()
        self.wait_text("Setup completed")
        body = self.driver.find_element(By.TAG_NAME, "body").text
        for expected in ("file:/... (files of this server): only under file:" + self.work,
                         "/... (pages of this web server): none: no prefix of this kind is stored"):
            if expected not in body:
                raise WalkFailure("the prefix answer does not say %r: %r" % (expected, body))
        if read_value(self.settings, "filepathprefix") != ("file:" + self.work + "\r\n").encode():
            raise WalkFailure("the prefix was not stored: %r" % read_value(self.settings, "filepathprefix"))
        self.shot("prefix-saved")

    def markup_in_a_file_name(self):
        """A page elsewhere links to the converter with markup in a file name while the administrator is
        logged on: every page the link leads to (the error page, or the task page and the conversion's
        error page) shows the name as text, and no script runs."""
        markup = "<svg onload=alert(document.domain)>"
        with open(os.path.join(self.work, markup + ".htm"), "w") as notes:
            notes.write("notes, no page at all\n")
        elsewhere = os.path.join(self.root, "elsewhere.html")
        links = [
            ("missing", markup + "-missing.htm", "The file %s-missing.htm does not exist" % markup, 404),
            ("no-report", markup + ".htm", "The file is not a html/web page!", 400),
        ]
        for label, name, text, status in links:
            target = self.base + "tabulon.exe?filepath=" + urllib.parse.quote("file:" + os.path.join(self.work, name), safe="")
            with open(elsewhere, "w") as page:
                page.write('<html><body><a id="go" href="%s">a report</a></body></html>\n' % html.escape(target, quote=True))
            self.driver.get("file://" + elsewhere)
            self.driver.find_element(By.ID, "go").click()
            self.wait_text(text)
            ran = self.accept_alerts()
            if ran:
                raise WalkFailure("markup in a file name ran script (%s): %r" % (label, ran))
            self.shot("markup-in-a-file-name-" + label, expected_status=status)

    def large_report(self):
        """The example report with its pages repeated: about 600 pages, 2 MB."""
        with open(self.report, "rb") as example:
            text = example.read()
        first = text.index(b"<!--9876543210_PageMark_Head-->")
        last = text.rindex(b"<!--9876543210_PageMark_Foot-->") + len(b"<!--9876543210_PageMark_Foot-->")
        path = os.path.join(self.work, "large_report.htm")
        with open(path, "wb") as report:
            report.write(text[:first] + text[first:last] * 200 + text[last:])
        return path

    def convert_on_the_task_page(self, report, downloads, label):
        """Converts `report` from the index page; the task page must end finished. Returns the
        workbook's name in the download folder."""
        self.open("tabulon.exe?job=getwebpage&pagename=index")
        self.wait_text("Converts a report page")
        self.accept_alerts()
        self.driver.find_element(By.NAME, "filepath").send_keys("file:" + report)
        self.shot("index-" + label)
        self.driver.find_element(By.NAME, "convertbtn").click()
        workbook = self.wait_download(downloads)

        def ended(driver):
            # Read in one go: the page's polling replaces the elements while the task runs.
            element = driver.find_element(By.ID, "taskstate")
            if element.get_attribute("data-state") == "running":
                return None
            return (element.get_attribute("data-state"), element.text, driver.find_element(By.TAG_NAME, "body").text,
                    driver.find_element(By.ID, "stopbtn").is_displayed())

        try:
            state, state_text, body, stop_shown = page_wait(self.driver).until(ended)
        except TimeoutException:
            raise WalkFailure("the task page of the %s report never ended: %r" %
                              (label, self.driver.find_element(By.TAG_NAME, "body").text))
        if state != "finished" or "has finished" not in state_text:
            raise WalkFailure("the task page of the %s report ended as %r: %r" % (label, state, body))
        if stop_shown or "loading..." in body:
            raise WalkFailure("the finished task page still offers Stop or says loading: %r" % body)
        if "Done 100 %" not in body:
            raise WalkFailure("the finished task page does not say 100 %%: %r" % body)
        self.shot("task-page-" + label)
        return workbook

    def upload_over_the_limit(self):
        # A report larger than an upload may be: the page says so and names the limit, as the upload
        # page did before.
        big = os.path.join(self.root, "big_report.htm")
        with open(big, "wb") as report:
            row = b"<tr><td>North</td><td>1,234.50</td><td>2003-12-31</td></tr>\n"
            report.write(b"<html><body><table>\n" + row * (18 * 1024 * 1024 // len(row)) + b"</table></body></html>\n")
        self.open("tabulon.exe?job=getwebpage&pagename=upload")
        self.wait_text("at most 16 MB (16,793,600 bytes)")
        self.accept_alerts()
        self.driver.find_element(By.NAME, "UploadFile").send_keys(big)
        self.driver.find_element(By.NAME, "uploadbtn").click()
        self.wait_text("(ErrorCode 2009) The file to be uploaded should not larger than 16M")
        self.shot("upload-over-the-limit", expected_status=413)

    def mail_account(self):
        """The mail account through its form and back, then a test mail through a real SMTP server."""
        maildir = os.path.join(self.root, "mail")
        os.makedirs(maildir)
        with open(os.path.join(self.root, "smtp.log"), "wb") as log:
            self.smtp = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "mail", "tests", "smtp_server.py"),
                                          maildir, "--auth", "mailer", SMTP_PASSWORD, "--clear-auth", "--require-auth"],
                                         stdout=subprocess.PIPE, stderr=log)
        ready = self.smtp.stdout.readline().split()
        if len(ready) != 2 or ready[0] != b"READY":
            raise WalkFailure("the SMTP server did not start: %r" % ready)
        server = "127.0.0.1:%d" % int(ready[1])
        d = self.driver

        def form(page):
            self.open("tabulon.exe?job=getwebpage&pagename=" + page)
            self.wait_text("Mail to domains" if page == "emailsetup" else "Test Email Account")
            self.accept_alerts()

        form("emailsetup")
        for name, value in (("emailaddr", "reports@example.com"), ("smtpsvr", server)):
            field = d.find_element(By.NAME, name)
            field.clear()
            field.send_keys(value)
        if not d.find_element(By.NAME, "authen").is_selected():
            d.find_element(By.NAME, "authen").click()
        d.find_element(By.NAME, "username").send_keys("mailer")
        d.find_element(By.NAME, "password").send_keys(SMTP_PASSWORD)
        d.find_element(By.NAME, "password2").send_keys(SMTP_PASSWORD)
        self.shot("email-account-typed")
        d.find_element(By.NAME, "savebtn").click()
        self.wait_text("Setup completed")
        password = read_value(self.settings, "password")

        # Reopened, the page shows what is stored, the password never; saved again with only the domains
        # changed, the account stays as it was.
        form("emailsetup")
        shown = {name: d.find_element(By.NAME, name).get_attribute("value")
                 for name in ("emailaddr", "smtpsvr", "username", "password", "password2")}
        expected = {"emailaddr": "reports@example.com", "smtpsvr": server, "username": "mailer", "password": "",
                    "password2": ""}
        if shown != expected or not d.find_element(By.NAME, "authen").is_selected():
            raise WalkFailure("the reopened mail-account page shows %r" % shown)
        self.shot("email-account-reopened")
        domains = d.find_element(By.NAME, "mailtodomains")
        domains.clear()
        domains.send_keys("example.com")
        d.find_element(By.NAME, "savebtn").click()
        self.wait_text("Setup completed")
        if read_value(self.settings, "smtpsvr") != server.encode() or read_value(self.settings, "password") != password:
            raise WalkFailure("saving the domains changed the account: %r" % read_value(self.settings, "smtpsvr"))

        # A test mail of Japanese text: the form posts UTF-8, the mail carries it as UTF-8, and the
        # password beyond ASCII logs on.
        form("testemail")
        d.find_element(By.NAME, "mailto").send_keys("ann@example.com")
        body = d.find_element(By.NAME, "mailbody")
        body.clear()
        body.send_keys(JAPANESE)
        d.find_element(By.NAME, "sendbtn").click()
        self.wait_text("The email has been sent to ann@example.com")
        self.shot("test-mail-sent")
        received = os.path.join(maildir, "0.txt")
        deadline = time.time() + WAIT
        while not os.path.exists(received) and time.time() < deadline:
            time.sleep(0.1)
        with open(received) as summary:
            lines = dict(line.rstrip("\n").split("\t", 1) for line in summary if "\t" in line)
        if lines.get("auth") != "mailer" or lines.get("charset") != "utf-8" or \
                lines.get("body", "").encode().decode("unicode_escape").strip() != JAPANESE:
            raise WalkFailure("the test mail arrived as %r" % lines)
        self.smtp.terminate()
        self.smtp.wait(timeout=WAIT)

    def change_password(self):
        # A 40-character password, then log off and on with it.
        self.open("tabulon.exe?job=getwebpage&pagename=changepwd")
        self.wait_text("Change Password")
        self.accept_alerts()
        self.driver.find_element(By.NAME, "oldpwd").send_keys(PASSWORD)
        self.driver.find_element(By.NAME, "password").send_keys(LONG_PASSWORD)
        self.driver.find_element(By.NAME, "password2").send_keys(LONG_PASSWORD)
        self.driver.find_element(By.NAME, "changebtn").click()
        self.wait_text("Setup completed")
        self.shot("password-changed")
        self.open("tabulon.exe?job=logoff")
        self.wait_text("You have logged off")
        self.log_on(LONG_PASSWORD, "Common settings")
        self.shot("logged-on-with-the-long-password")

    def run(self):
        self.set_first_password()
        self.start_server()
        self.start_browser()
        d = self.driver

        # The manager needs a logon: the logon page comes first, and leads back.
        self.open("tabulon.exe?job=getwebpage&pagename=setup")
        self.wait_text("Forgot the password")
        self.shot("logon")
        d.find_element(By.NAME, "password").send_keys(PASSWORD)
        d.find_element(By.NAME, "logonbtn").click()
        page_wait(d).until(expected_conditions.alert_is_present())
        self.accept_alerts("Please setup the Cache Directory!")
        self.wait_text("Common settings")
        self.wait_links()
        self.shot("manager")

        # The work directory.
        field = d.find_element(By.NAME, "basedir")
        field.clear()
        field.send_keys(self.work)
        d.find_element(By.NAME, "savebtn").click()
        self.wait_text("Setup completed")
        self.shot("workdir-saved")
        if read_value(self.settings, "basedir") != self.work.encode():
            raise WalkFailure("the work directory was not stored: %r" % read_value(self.settings, "basedir"))

        # The server's default conversion settings.
        self.open("tabulon.exe?job=getwebpage&pagename=setdfltvalue")
        self.wait_text("Default Conversion Settings of the Tabulon Server")
        self.accept_alerts()
        self.set_radio("fileformat", "xml")
        self.set_radio("disposition", "attachment")
        self.shot("default-settings")
        d.find_element(By.NAME, "savebtn").click()
        self.wait_text("Setup completed")
        style = read_value(self.settings, "style") or b""
        if b"B:4," not in style or b"D:1," not in style or read_value(self.settings, "enablestyle") != b"\x01\0\0\0":
            raise WalkFailure("the default settings were not stored: %r" % style)
        self.shot("default-settings-saved")

        # The mail-account page shows the stored values that its form saves with the account.
        put_dword(self.settings, "smtpclearauth", 1)
        self.open("tabulon.exe?job=getwebpage&pagename=emailsetup")
        self.wait_text("Mail to domains")
        self.accept_alerts()
        if not d.find_element(By.NAME, "smtpclearauth").is_selected():
            raise WalkFailure("the mail-account page does not show the stored smtpclearauth")
        self.shot("email-account")

        self.visit_every_page()
        self.set_prefixes()
        self.markup_in_a_file_name()

        # Conversions from the index page, of a small and a large report: the workbook arrives, and
        # the task page ends saying so.
        first = self.convert_on_the_task_page(self.report, 1, "small")
        with open(os.path.join(self.downloads, first), "rb") as workbook:
            if b"urn:schemas-microsoft-com:office:spreadsheet" not in workbook.read(4096):
                raise WalkFailure("the index page's download is not an XML workbook: %s" % first)
        large = self.convert_on_the_task_page(self.large_report(), 2, "large")
        if os.path.getsize(os.path.join(self.downloads, large)) < 1024 * 1024:
            raise WalkFailure("the large report's workbook is only %d bytes" % os.path.getsize(os.path.join(self.downloads, large)))

        # A conversion from the upload page.
        self.open("tabulon.exe?job=getwebpage&pagename=upload")
        self.wait_text("Upload a Report")
        self.accept_alerts()
        d.find_element(By.NAME, "UploadFile").send_keys(self.report)
        self.shot("upload")
        d.find_element(By.NAME, "uploadbtn").click()
        self.wait_download(3)
        self.shot("upload-converted")
        self.upload_over_the_limit()

        # The preview, moved page by page with the navigator.
        self.open("tabulon.exe?job=getwebpage&pagename=index")
        self.wait_text("Converts a report page")
        self.accept_alerts()
        d.find_element(By.NAME, "filepath").send_keys("file:" + self.report)
        self.set_radio("job", "preview")
        d.find_element(By.NAME, "convertbtn").click()
        page_wait(d).until(lambda driver: len(driver.find_elements(By.TAG_NAME, "frame")) == 2)
        d.switch_to.frame("main")
        first_page = d.find_element(By.TAG_NAME, "body").text
        d.switch_to.default_content()
        self.shot("preview-page-1")
        d.switch_to.frame("header")
        d.find_element(By.NAME, "forwardbtn").click()
        d.switch_to.default_content()
        d.switch_to.frame("main")
        page_wait(d).until(lambda driver: driver.find_element(By.TAG_NAME, "body").text != first_page)
        d.switch_to.default_content()
        self.shot("preview-page-2")
        d.switch_to.frame("header")
        d.find_element(By.NAME, "firstbtn").click()
        d.switch_to.default_content()
        d.switch_to.frame("main")
        page_wait(d).until(lambda driver: driver.find_element(By.TAG_NAME, "body").text == first_page)
        d.switch_to.default_content()
        self.shot("preview-back-to-1")

        self.mail_account()
        self.change_password()

        # Log off: the manager asks for the password again.
        self.open("tabulon.exe?job=logoff")
        self.wait_text("You have logged off")
        self.shot("logged-off")
        self.open("tabulon.exe?job=getwebpage&pagename=setup")
        self.wait_text("Forgot the password")
        self.shot("logon-again")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    shots = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else ""
    if shots:
        os.makedirs(shots, exist_ok=True)
    walk = Walk(build, shots)
    try:
        walk.run()
    except Exception as failure:
        if walk.driver is not None and shots:
            try:
                walk.driver.save_screenshot(os.path.join(shots, "failure.png"))
            except Exception:
                pass
        log = os.path.join(walk.root, "server.log")
        if os.path.exists(log):
            with open(log, "rb") as text:
                sys.stderr.write(text.read()[-4000:].decode(errors="replace"))
        print("walk-through failed at step %d: %s" % (walk.step + 1, failure))
        walk.stop()
        return 1
    walk.stop()
    print("walk-through passed: %d pages" % walk.step)
    return 0


if __name__ == "__main__":
    sys.exit(main())
