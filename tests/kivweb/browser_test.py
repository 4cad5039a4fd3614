#!/usr/bin/python3
"""kivweb's page in headless Chromium, one browser session for every case.

A fresh store holds kivctl's demo network and two devices whose DHCP host names are
markup; kivweb serves it on a free loopback port. The cases run in order: log in, the demo
devices appear, hostile names stay text, a rename in the page reaches the store, a report
by another process appears without a reload, block/allow, the detail panel and removal,
the keyboard, the ACL switch both ways, the household's history (a new device's notice and
the event list, a removed device under "Seen before" until forgotten, a device's history in
its panel; with kivhistory following the store), the phone width. Any dialog or console error fails
the run, also one that comes late. Screenshots and the time to the first full table go to
--artifacts.

Exit 77 (skipped) when Selenium, Chromium or its driver is missing.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                            StaleElementReferenceException, TimeoutException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as missing:
    print(f"skipped: Python Selenium is missing ({missing}); scripts/install-deps.sh installs python3-selenium")
    sys.exit(77)

SERVICE_USER = 65534
PASSWORD = "correct horse battery"
TV = "64:95:6C:2A:40:05"
CONSOLE = "00:D9:D1:7C:2E:0B"
GARDEN_CAM = "EC:71:DB:55:0C:08"
HOSTILE = {
    "02:00:00:00:0B:01": "<img src=x onerror=alert(1)>",
    "02:00:00:00:0B:02": "</script><script>alert(2)</script>",
}
LATE = "02:00:00:00:0B:03"
PHONE = "00:16:3E:00:0D:01"  # global: a new private MAC waits for its evidence
PHONE_NAME = "<b>Pixel</b> 8"

args = None


def copy_for_user(work):
    """kivctl (with the project's libraries) and the page files copied into `work`: the
    build tree may be closed to the service user (a clone under a 0700 directory). Returns
    the words that run kivctl and the page files' directory."""
    script = args.copy_for_user
    printed = subprocess.run(["bash", script, "program", args.kivctl, os.path.join(work, "bin")],
                             check=True, text=True, capture_output=True).stdout
    data_dir = os.path.join(work, "www")
    subprocess.run(["bash", script, "files", args.data_dir, data_dir], check=True)
    return printed.split(), data_dir


def cannot_run_kivctl():
    """Why the service user cannot run kivctl even so (a cross build's emulator script,
    which is not copied, in a closed build tree), or None."""
    if os.geteuid() != 0:
        return None
    work = tempfile.mkdtemp(prefix="kivweb_browser_check.")
    try:
        os.chmod(work, 0o755)
        words, _ = copy_for_user(work)
        done = subprocess.run(as_owner() + words + ["--version"], capture_output=True)
        return None if done.returncode == 0 else \
            f"the service user cannot run {' '.join(words)} (a build tree under a directory closed to other users)"
    finally:
        shutil.rmtree(work)


def as_owner():
    return ["setpriv", f"--reuid={SERVICE_USER}", f"--regid={SERVICE_USER}", "--clear-groups",
            "--pdeathsig", "KILL", "--"] \
        if os.geteuid() == 0 else []


class Page(unittest.TestCase):
    """The cases share one store, one kivweb and one browser; they run in name order."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kivweb_browser.")
        os.chmod(cls.work, 0o755)
        # What the service user runs and reads, where it can reach them (see main).
        cls.kivctl_words, cls.data_dir = copy_for_user(cls.work)
        if os.geteuid() == 0:
            os.chown(cls.work, SERVICE_USER, SERVICE_USER)
        cls.store = os.path.join(cls.work, "store")
        cls.kivctl("demo")
        cls.history_service = cls.start_history()
        for mac, name in HOSTILE.items():
            cls.kivctl("report", "signature", "--mac", mac, "--ip", "192.168.1.9" + mac[-1], "--state", "UP",
                       "--dhcp-hostname", name)
        password_file = os.path.join(cls.work, "password")
        subprocess.run([args.kivweb, "--set-password", "--password-file", password_file], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
        cls.server = subprocess.Popen([args.kivweb, "--listen", "127.0.0.1:0", "--store", cls.store, "--data-dir",
                                       cls.data_dir, "--password-file", password_file],
                                      stderr=subprocess.PIPE, text=True)
        line = cls.server.stderr.readline()
        match = re.search(r"serving (http://127\.0\.0\.1:\d+/)", line)
        if not match:
            cls.server.kill()
            raise RuntimeError("kivweb did not start: " + line + cls.server.stderr.read())
        cls.base = match.group(1)

        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for flag in ("--headless=new", "--disable-gpu", "--window-size=1280,900", "--no-first-run",
                     "--disable-extensions", "--disable-background-networking", "--disable-dev-shm-usage",
                     f"--user-data-dir={os.path.join(cls.work, 'chromium')}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox does not run as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        options.set_capability("unhandledPromptBehavior", "ignore")
        cls.browser = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        cls.wait = WebDriverWait(cls.browser, 10)
        os.makedirs(args.artifacts, exist_ok=True)
        cls.timings = {}

    @classmethod
    def start_history(cls):
        """The history service over the store, as its owner; None when it is not built."""
        if not args.kivhistory or not os.access(args.kivhistory, os.X_OK):
            return None
        printed = subprocess.run(["bash", args.copy_for_user, "program", args.kivhistory,
                                  os.path.join(cls.work, "history-bin")], check=True, text=True,
                                 capture_output=True).stdout
        with open(os.path.join(cls.work, "kivhistory.log"), "w") as log:
            service = subprocess.Popen(as_owner() + printed.split(), env={**os.environ, "Q7_STORE_DIR": cls.store},
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        # It has read the list once it keeps the demo's devices.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and service.poll() is None and not cls.kivctl("history").count("\n") > 12:
            time.sleep(0.1)
        # 126, 127: it cannot run here as the store's owner (a cross build's emulator in a
        # closed tree): the history's cases skip, saying so. Anything else is a fault.
        if service.poll() in (126, 127):
            return None
        if service.poll() is not None or cls.kivctl("history").count("\n") <= 12:
            if service.poll() is None:
                service.kill()
            status = service.wait()
            with open(os.path.join(cls.work, "kivhistory.log")) as said:
                text = said.read()
            shutil.rmtree(cls.work, ignore_errors=True)  # tearDownClass does not run after this
            raise RuntimeError(f"kivhistory did not bring the history up to date (exit {status}): {text}")
        return service

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.quit()
        finally:
            if cls.history_service:
                cls.history_service.terminate()
                try:
                    cls.history_service.wait(10)
                except subprocess.TimeoutExpired:
                    cls.history_service.kill()
            cls.server.terminate()
            try:
                cls.server.wait(10)
            except subprocess.TimeoutExpired:
                cls.server.kill()
            with open(os.path.join(args.artifacts, "timings.json"), "w") as out:
                json.dump(cls.timings, out, indent=2)
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def kivctl(cls, *words):
        done = subprocess.run(as_owner() + cls.kivctl_words + [*words], env={**os.environ, "Q7_STORE_DIR": cls.store},
                              text=True, capture_output=True)
        if done.returncode != 0:
            raise AssertionError(f"kivctl {' '.join(words)}: {done.stdout}{done.stderr}")
        return done.stdout

    @classmethod
    def record(cls, mac):
        return json.loads(cls.kivctl("show", "--json", mac))

    # ------------------------------------------------------------ checks after every case

    def tearDown(self):
        try:
            alert = self.browser.switch_to.alert
            text = alert.text
            alert.dismiss()
            self.fail(f"a dialog opened: {text!r}")
        except NoAlertPresentException:
            pass
        errors = [entry for entry in self.browser.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [], "console errors")

    # ------------------------------------------------------------ helpers

    def rows(self):
        return self.browser.find_elements(By.CSS_SELECTOR, "#device-rows tr")

    def row(self, mac):
        return self.browser.find_element(By.CSS_SELECTOR, f'#device-rows tr[data-mac="{mac}"]')

    def until(self, condition, what, timeout=10):
        try:
            # A live update may replace a row while the condition looks at it: look again.
            return WebDriverWait(self.browser, timeout, poll_frequency=0.02,
                                 ignored_exceptions=[StaleElementReferenceException]).until(lambda _: condition())
        except TimeoutException:
            self.fail("timed out waiting: " + what)

    def click(self, mac, css="td.ip"):
        """Clicks a part of a device's row (the IP cell opens the detail panel), again when a
        live update replaced the row meanwhile."""
        for _ in range(20):
            try:
                self.row(mac).find_element(By.CSS_SELECTOR, css).click()
                return
            except StaleElementReferenceException:
                time.sleep(0.05)
        self.fail(f"the row of {mac} kept changing")

    def name_of(self, mac):
        return self.row(mac).find_element(By.CSS_SELECTOR, "td.name .value").text

    def message(self):
        return self.browser.find_element(By.ID, "message").text

    # ------------------------------------------------------------ cases

    def test_01_log_in(self):
        self.browser.get(self.base)
        password = self.until(lambda: self.browser.find_element(By.ID, "password").is_displayed()
                              and self.browser.find_element(By.ID, "password"), "the login form")
        password.send_keys(PASSWORD + Keys.ENTER)
        self.until(lambda: len(self.rows()) == 14, "the device table")
        self.until(lambda: self.browser.find_element(By.ID, "live").text == "live", "the live indicator")

    def test_02_demo_devices_appear(self):
        names = {row.get_attribute("data-mac"): row.find_element(By.CSS_SELECTOR, "td.name .value").text
                 for row in self.rows()}
        self.assertEqual(names[TV], "Living room TV")
        self.assertEqual(len([n for n in names.values() if n]), 14)
        self.assertIn("blocked", self.row(CONSOLE).get_attribute("class"))
        counts = self.browser.find_element(By.ID, "counts").text
        self.assertIn("14", counts)
        cells = self.browser.find_elements(By.CSS_SELECTOR, "#slot-grid .slot")
        self.assertEqual(len(cells), 256)
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#slot-grid .slot.free")), 242)
        private = self.row("DA:A1:19:6E:52:0C").find_elements(By.CSS_SELECTOR, ".badge")
        self.assertEqual([b.text.lower() for b in private], ["private"])
        # The rates under a heading with their unit; a device no producer gave a rate shows none.
        heading = self.browser.find_element(By.CSS_SELECTOR, "th.traffic").text.replace("\n", " ").lower()
        self.assertEqual(heading, "traffic (kbit/s)")
        self.assertEqual(self.row("3C:22:FB:41:7A:01").find_element(By.CSS_SELECTOR, "td.traffic").text.split("\n"),
                         ["down 120", "up 24"])
        self.assertEqual(self.row(CONSOLE).find_element(By.CSS_SELECTOR, "td.traffic").text.split("\n"),
                         ["down –", "up –"])

    def test_03_hostile_names_stay_text(self):
        for mac, name in HOSTILE.items():
            self.assertEqual(self.name_of(mac), name)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "main img, main script"), [])
        # Their detail panel shows every field as text too.
        self.click("02:00:00:00:0B:01")
        panel = self.until(lambda: self.browser.find_element(By.ID, "detail").is_displayed()
                           and self.browser.find_element(By.ID, "detail"), "the detail panel")
        self.assertEqual(panel.find_element(By.ID, "detail-title").text, HOSTILE["02:00:00:00:0B:01"])
        self.assertIn(HOSTILE["02:00:00:00:0B:01"], panel.find_element(By.ID, "detail-fields").text)
        self.assertEqual(panel.find_elements(By.CSS_SELECTOR, "img, script"), [])
        panel.find_element(By.ID, "detail-close").click()
        self.assertEqual(self.browser.execute_script("return document.scripts.length"), 1)

    def test_04_rename_and_retype_in_the_table_reach_the_store(self):
        self.click(TV, 'button[data-edit="name"]')
        editor = self.until(lambda: self.row(TV).find_element(By.CSS_SELECTOR, "input.inline-edit"), "the editor")
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys("Den TV" + Keys.ENTER)
        self.until(lambda: self.record(TV)["display_name_custom"] == "Den TV", "kivctl show to give the new name")
        self.until(lambda: self.name_of(TV) == "Den TV", "the new name in the table")
        self.assertIn("update_device_displayname: done", self.message())
        # Retyped the same way, in its own column.
        self.click(TV, 'button[data-edit="type"]')
        editor = self.until(lambda: self.row(TV).find_element(By.CSS_SELECTOR, "input.inline-edit"), "the type editor")
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys("Television" + Keys.ENTER)
        self.until(lambda: self.record(TV)["device_type_custom"] == "Television", "kivctl show to give the new type")
        self.until(lambda: self.row(TV).find_element(By.CSS_SELECTOR, "td.type .value").text == "Television",
                   "the new type in the table")
        self.assertIn("update_device_displaytype: done", self.message())

    def test_05_a_report_by_another_process_appears_without_reload(self):
        self.browser.execute_script("window.kivwebTestMarker = 1")
        self.kivctl("report", "signature", "--mac", LATE, "--ip", "192.168.1.99", "--state", "UP",
                    "--dhcp-hostname", "late-arrival")
        reported = time.monotonic()
        self.until(lambda: self.browser.find_elements(By.CSS_SELECTOR, f'tr[data-mac="{LATE}"]'), "the new row", 5)
        self.timings["report_to_row_ms"] = round((time.monotonic() - reported) * 1000)
        # The report is several changes; the row may be drawn again as the last ones come.
        self.until(lambda: self.name_of(LATE) == "late-arrival", "the new row's name", 5)
        self.assertEqual(self.browser.execute_script("return window.kivwebTestMarker"), 1, "the page reloaded")

    def test_06_block_and_allow_round_trip(self):
        self.assertTrue(self.row(TV).find_element(By.CSS_SELECTOR, "input[data-access]").is_selected())
        self.click(TV, "input[data-access]")
        self.until(lambda: self.record(TV)["allow_or_block"] == "block", "the store to say block")
        self.until(lambda: "blocked" in self.row(TV).get_attribute("class"), "the row to show blocked")
        self.click(TV, "input[data-access]")
        self.until(lambda: self.record(TV)["allow_or_block"] == "allow", "the store to say allow")
        self.until(lambda: "blocked" not in self.row(TV).get_attribute("class"), "the row to show allowed")

    def test_07_detail_panel_retype_and_remove(self):
        self.click(GARDEN_CAM)
        panel = self.until(lambda: self.browser.find_element(By.ID, "detail").is_displayed()
                           and self.browser.find_element(By.ID, "detail"), "the detail panel")
        fields = panel.find_elements(By.CSS_SELECTOR, "#detail-fields dt")
        record = self.record(GARDEN_CAM)
        # Every field of the record, in plain words; the store's names behind a switch.
        self.assertEqual([f.get_attribute("data-key") for f in fields], list(record))
        shown = {f.get_attribute("data-key"): (f.text, f.find_element(By.XPATH, "following-sibling::dd").text)
                 for f in fields}
        self.assertEqual(shown["mac"], ("MAC address", GARDEN_CAM))
        self.assertEqual(shown["device_dhcp_hostname"][0], "DHCP host name")
        self.assertTrue(shown["last_update"][1].endswith(f"({record['last_update']})"), shown["last_update"])
        self.assertNotIn("_", "".join(label for label, _ in shown.values()), "a store name among the labels")
        panel.find_element(By.CSS_SELECTOR, "label:has(#raw-keys)").click()
        self.until(lambda: [f.text for f in panel.find_elements(By.CSS_SELECTOR, "#detail-fields dt")] == list(record),
                   "the store's names")
        panel.find_element(By.CSS_SELECTOR, "label:has(#raw-keys)").click()
        # The edit boxes hold the values shown now, and say where they came from.
        for box, key in (("custom-name", "display_name"), ("custom-type", "type")):
            self.assertEqual(panel.find_element(By.ID, box).get_attribute("value"), record[key], box)
            self.assertTrue(panel.find_element(By.ID, box + "-from").text.startswith("now: "), box)
        self.assertEqual(panel.find_element(By.ID, "custom-brand").get_attribute("value"), record["device_brand"])
        kind = panel.find_element(By.ID, "custom-type")
        kind.clear()
        kind.send_keys("Garden camera" + Keys.ENTER)
        self.until(lambda: self.record(GARDEN_CAM)["device_type_custom"] == "Garden camera", "the custom type")
        self.browser.save_screenshot(os.path.join(args.artifacts, "detail.png"))
        remove = panel.find_element(By.ID, "detail-remove")
        self.assertTrue(remove.is_enabled())
        remove.click()
        self.until(lambda: not self.browser.find_elements(By.CSS_SELECTOR, f'tr[data-mac="{GARDEN_CAM}"]'),
                   "the row to go")
        done = subprocess.run(as_owner() + self.kivctl_words + ["show", GARDEN_CAM], capture_output=True,
                              env={**os.environ, "Q7_STORE_DIR": self.store})
        self.assertNotEqual(done.returncode, 0)
        # An online device offers no removal.
        self.click(TV)
        self.until(lambda: not self.browser.find_element(By.ID, "detail-remove").is_enabled(), "removal disabled")
        self.browser.find_element(By.ID, "detail-close").click()

    def test_08_keyboard_filter_and_sort(self):
        rows = self.rows()
        rows[0].send_keys(Keys.ARROW_DOWN)
        focused = self.browser.switch_to.active_element
        self.assertEqual(focused.get_attribute("data-mac"), rows[1].get_attribute("data-mac"))
        focused.send_keys(Keys.ENTER)
        self.until(lambda: self.browser.find_element(By.ID, "detail").is_displayed(), "detail by keyboard")
        self.browser.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.until(lambda: not self.browser.find_element(By.ID, "detail").is_displayed(), "detail closed by Escape")

        search = self.browser.find_element(By.ID, "filter-text")
        search.send_keys("192.168.1.3")
        self.until(lambda: len(self.rows()) == 2, "the text filter")
        search.clear()
        search.send_keys(Keys.BACKSPACE)
        state = self.browser.find_element(By.ID, "filter-state")
        state.send_keys("Offline")
        self.until(lambda: all("offline" in r.get_attribute("class") for r in self.rows()), "the state filter")
        self.browser.execute_script("arguments[0].value = 'all'; arguments[0].dispatchEvent(new Event('change'))", state)
        self.until(lambda: len(self.rows()) == 14, "all rows again")

        self.browser.find_element(By.CSS_SELECTOR, 'th[data-key="label"] button').click()
        names = [r.find_element(By.CSS_SELECTOR, "td.name .value").text.lower() for r in self.rows()]
        self.assertEqual(names, sorted(names))

    def test_09_acl_switch_both_ways(self):
        switch = self.browser.find_element(By.ID, "acl")
        self.assertFalse(switch.is_selected())
        switch.send_keys(Keys.SPACE)  # by keyboard, as the switch has the focus
        self.until(lambda: self.kivctl("acl") == "acl on\n", "kivctl acl to say on")
        self.until(lambda: "kiv_set_ACL: done" in self.message(), "the call's answer")
        # Switched off by another process, the open page follows.
        self.kivctl("acl", "off")
        self.until(lambda: not self.browser.find_element(By.ID, "acl").is_selected(), "the switch to go off", 5)

    def screenshot(self, name):
        path = os.path.join(args.artifacts, name)
        self.browser.save_screenshot(path)
        print(f"\n  screenshot: {path}", end="", flush=True)

    # Whether the page, the table or one of its texts is wider than its box.
    OVERFLOW = """
        const cut = [...document.querySelectorAll('#device-rows td.name, #device-rows td.type, #device-rows td.vendor')]
          .filter((td) => td.scrollWidth > td.clientWidth + 1).map((td) => td.textContent);
        const wrap = document.querySelector('.table-wrap');
        return { page: document.documentElement.scrollWidth - window.innerWidth,
                 table: wrap.scrollWidth - wrap.clientWidth, cut };"""

    def rules(self):
        return json.loads(self.kivctl("schedule", "list", "--json"))

    def click_css(self, css):
        """Clicks the element `css` names, again when a live update replaced it meanwhile."""
        for _ in range(100):
            try:
                self.browser.find_element(By.CSS_SELECTOR, css).click()
                return
            except (StaleElementReferenceException, NoSuchElementException):
                time.sleep(0.05)
        self.fail(f"no lasting {css} to click")

    def test_09b_time_rules_pause_for_and_the_rules_view(self):
        self.click(TV)
        self.until(lambda: self.browser.find_element(By.ID, "detail").is_displayed(), "the detail panel")
        self.assertIn("No time rule", self.browser.find_element(By.ID, "detail-rules").text)
        self.browser.find_element(By.ID, "pause-button").click()
        self.until(lambda: [r["name"] for r in self.rules()] == [f"pause {TV}"], "kivctl to list the pause")
        self.until(lambda: f"pause {TV}" in self.browser.find_element(By.ID, "detail-rules").text,
                   "the panel to show the pause")
        self.browser.find_element(By.ID, "detail-close").click()

        self.browser.find_element(By.ID, "rule-name").send_keys("homework <b>")
        Select(self.browser.find_element(By.ID, "rule-devices")).select_by_value(TV)
        self.browser.find_element(By.ID, "rule-windows").send_keys("00:00-24:00")
        self.browser.find_element(By.ID, "rule-days").send_keys("daily" + Keys.ENTER)
        self.until(lambda: "homework <b>" in [r["name"] for r in self.rules()], "kivctl to list the rule")
        name_cell = '#rule-rows tr[data-rule="homework <b>"] td'
        self.until(lambda: self.browser.find_element(By.CSS_SELECTOR, name_cell).text == "homework <b>",
                   "the rule's name, as text and not markup")
        self.until(lambda: "blocking" in self.browser.find_element(
            By.CSS_SELECTOR, '#rule-rows tr[data-rule="homework <b>"]').text, "the rule to block now")
        self.click_css('#rule-rows button[data-bonus="homework <b>"]')
        self.until(lambda: next(r for r in self.rules() if r["name"] == "homework <b>")["bonus_until"] is not None,
                   "the bonus in the store")
        for name in ("homework <b>", f"pause {TV}"):
            self.click_css(f'#rule-rows button[data-remove-rule="{name}"]')
            self.until(lambda: name not in [r["name"] for r in self.rules()], "the rule to go")
        self.until(lambda: self.browser.find_element(By.ID, "no-rules").is_displayed(), "no rules left")

    # ------------------------------------------------------------ the household's history

    def history_of(self, mac):
        done = subprocess.run(as_owner() + self.kivctl_words + ["history", "--json", mac], text=True,
                              capture_output=True, env={**os.environ, "Q7_STORE_DIR": self.store})
        return json.loads(done.stdout) if done.returncode == 0 else None

    def need_history(self):
        if not self.history_service:
            self.skipTest("kivhistory is not built or cannot run here as the store's owner: no household events")

    def test_09c_a_new_device_shows_as_a_notice_and_in_the_event_list(self):
        self.need_history()
        self.kivctl("report", "signature", "--mac", PHONE, "--ip", "192.168.1.41", "--state", "UP",
                    "--dhcp-hostname", PHONE_NAME)
        # kivhistory may read the device before its report's last commit: the "new" event then
        # has the view of its first ones, and a "renamed" one follows with its name.
        # Read in one step: a burst of events may push the notice out at any moment. A notice
        # takes no click: what is under it does.
        seen = self.until(lambda: self.browser.execute_script("""
            const notice = document.querySelector(
              '#notices .notice[data-kind="new"][data-mac="' + arguments[0] + '"]');
            if (!notice) return null;
            const r = notice.getBoundingClientRect();
            const under = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { words: notice.textContent, markup: notice.querySelectorAll('b, img, script').length,
                     shown: r.width > 0 && r.height > 0, takes_clicks: !!(under && under.closest('#notices')) };""",
                                                         PHONE), "the notice of the new device")
        self.screenshot("notice.png")
        words = seen["words"]
        self.assertTrue(words.startswith("New device: "), words)
        self.assertTrue(words.endswith(", 192.168.1.41") or words.endswith(", 0.0.0.0"), words)
        self.assertTrue(seen["shown"])
        self.assertEqual(seen["markup"], 0, "a name as markup")
        self.assertFalse(seen["takes_clicks"], "the notice takes the clicks on it")
        self.until(lambda: any(words in li.text for li in self.browser.find_elements(By.CSS_SELECTOR,
                                                                                    "#event-list li")),
                   "the event in the list of recent events")
        # The device's name, markup as it is, shows as text in the events (new or renamed).
        self.until(lambda: any(PHONE_NAME in li.text for li in self.browser.find_elements(By.CSS_SELECTOR,
                                                                                         "#event-list li")),
                   "the device's name in the events")
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#event-list b, #notices b"), [], "markup")

    def test_09d_a_removed_device_is_seen_before_with_its_macs_until_forgotten(self):
        self.need_history()
        self.kivctl("set", PHONE, "Devicestate", "DOWN")
        self.kivctl("remove", PHONE)
        self.until(lambda: not self.browser.find_elements(By.CSS_SELECTOR, f'tr[data-mac="{PHONE}"]'), "the row to go")
        record = self.history_of(PHONE)
        self.assertIsNotNone(record, "kivctl history keeps the removed device")
        row_css = f'#seen-rows tr[data-device="{record["id"]}"]'
        row = self.until(lambda: self.browser.find_elements(By.CSS_SELECTOR, row_css), "the device under Seen before")[0]
        cells = [td.text for td in row.find_elements(By.CSS_SELECTOR, "td")]
        self.assertEqual(cells[0], PHONE_NAME)
        self.assertIn(PHONE, cells[4])
        self.assertEqual(row.find_elements(By.CSS_SELECTOR, "b, img, script"), [], "a name as markup")
        self.assertTrue(self.browser.find_element(By.ID, "no-seen").get_attribute("hidden") is not None)
        self.browser.execute_script("document.getElementById('seen-before').scrollIntoView()")
        self.screenshot("seen-before.png")
        self.click_css(row_css + " button[data-forget]")
        self.until(lambda: not self.browser.find_elements(By.CSS_SELECTOR, row_css), "the forgotten device to go")
        self.until(lambda: self.history_of(PHONE) is None, "kivctl history to know it no more")

    def test_09e_the_detail_panel_shows_the_history_of_the_device(self):
        self.need_history()
        record = self.until(lambda: self.history_of(TV), "the history of the TV")
        self.click(TV)
        section = self.until(lambda: self.browser.find_element(By.ID, "detail-history").is_displayed()
                             and self.browser.find_element(By.ID, "detail-history"), "the history in the panel")
        self.assertIn(f"Device #{record['id']}", section.find_element(By.ID, "history-facts").text)
        macs = [li.get_attribute("data-mac") for li in section.find_elements(By.CSS_SELECTOR, "#detail-macs li")]
        self.assertEqual(macs, [m["mac"] for m in record["macs"]])
        # Each MAC with the slot it holds now.
        for li, m in zip(section.find_elements(By.CSS_SELECTOR, "#detail-macs li"), record["macs"]):
            self.assertIn("no slot" if m["slot"] is None else f"slot {m['slot']}", li.text)
        # The sessions come from the one device's read (the list leaves them out).
        sessions = self.until(lambda: [li for li in section.find_elements(By.CSS_SELECTOR, "#detail-sessions li")
                                       if "Reading" not in li.text], "the device's sessions in the panel")
        self.assertEqual(len(sessions), max(1, len(record["sessions"])))
        if record["sessions"]:
            self.assertNotIn("No session", sessions[0].text)
        self.browser.find_element(By.ID, "detail-close").click()

    def test_10_a_household_network_fits_desktop_and_phone(self):
        # A household's worth of devices, with the long names and types they come with.
        for i in range(20):
            self.kivctl("report", "signature", "--mac", f"02:00:00:00:0C:{i:02X}", "--ip", f"192.168.1.{150 + i}",
                        "--state", "UP" if i % 3 else "DOWN", "--dhcp-hostname",
                        ["Galaxy-Tab-S9-FE-Kinderzimmer", "HP-LaserJet-Pro-MFP-M428fdw-Buero", "ESP_3F2A1B",
                         "Living-Room-Sonos-Arc-Ultra", "android-8f3c2e1d9b7a6f54"][i % 5] + f"-{i}")
            if i % 4 == 0:
                self.kivctl("report", "detail", "--mac", f"02:00:00:00:0C:{i:02X}", "--type", "NETWORK_PRINTER",
                            "--brand", "Hewlett Packard Enterprise", "--model", "LaserJet Pro MFP M428fdw")
        self.kivctl("report", "signature", "--mac", "02:00:00:00:0C:99", "--ip", "192.168.1.199", "--state", "UP",
                    "--dhcp-hostname", "evil\u202egnp.exe")
        self.until(lambda: len(self.rows()) == 35, "a household of devices")
        self.assertEqual(self.name_of("02:00:00:00:0C:99"), "evil<U+202E>gnp.exe", "a bidi override shown visibly")
        for width in (1366, 1280):
            self.browser.set_window_size(width, 900)
            time.sleep(0.2)
            overflow = self.browser.execute_script(self.OVERFLOW)
            self.assertLessEqual(overflow["page"], 0, f"horizontal scrolling at {width} px")
            self.assertLessEqual(overflow["table"], 0, f"the table scrolls at {width} px")
            self.assertEqual(overflow["cut"], [], f"texts cut at {width} px")
            self.screenshot(f"page-{width}.png")

        self.browser.set_window_size(390, 844)
        time.sleep(0.2)
        self.browser.execute_script("document.querySelector('.filters').scrollIntoView()")
        self.screenshot("page-phone.png")
        overflow = self.browser.execute_script(self.OVERFLOW)
        self.assertLessEqual(overflow["page"], 0, "the page is wider than a phone")
        cards = self.browser.execute_script("""
            return [...document.querySelectorAll('#device-rows tr')].map((tr) => {
              const r = tr.getBoundingClientRect();
              return [getComputedStyle(tr).display, r.left >= 0 && r.right <= window.innerWidth];
            });""")
        self.assertEqual(set(map(tuple, cards)), {("grid", True)}, "a card per device within the phone's width")
        # The phone's detail view: its boxes hold the current values.
        printer = "02:00:00:00:0C:04"
        self.click(printer, "td.name")
        panel = self.until(lambda: self.browser.find_element(By.ID, "detail").is_displayed()
                           and self.browser.find_element(By.ID, "detail"), "the detail panel on a phone")
        record = self.record(printer)
        values = {box: panel.find_element(By.ID, box).get_attribute("value")
                  for box in ("custom-name", "custom-type", "custom-model", "custom-brand")}
        self.assertEqual(values, {"custom-name": record["display_name"], "custom-type": record["type"],
                                  "custom-model": record["device_model"], "custom-brand": record["device_brand"]})
        self.assertLessEqual(self.browser.execute_script(self.OVERFLOW)["page"], 0, "the detail view on a phone")
        self.screenshot("detail-phone.png")
        panel.find_element(By.ID, "detail-close").click()
        self.browser.set_window_size(1280, 900)

    def test_11_first_table_time(self):
        self.browser.refresh()
        self.until(lambda: len(self.rows()) == 35, "the table after a reload")
        self.timings["first_full_table_ms"] = int(
            self.browser.execute_script("return document.documentElement.dataset.firstTableMs"))
        self.screenshot("page.png")

    def test_12_nothing_runs_late(self):
        # A script started by the last reload (a timer, a late event) still gets its chance
        # to open a dialog or log an error before the checks after this case.
        time.sleep(2)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--kivweb", required=True)
    parser.add_argument("--kivctl", required=True)
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--copy-for-user", required=True)
    parser.add_argument("--kivhistory", default="")
    args, rest = parser.parse_known_args()
    for program in ("chromium", "chromedriver"):
        if not shutil.which(program):
            print(f"skipped: {program} is missing; scripts/install-deps.sh installs chromium and chromium-driver")
            return 77
    if os.geteuid() == 0 and not shutil.which("setpriv"):
        print("skipped: setpriv is missing, so the store cannot be given to a service user")
        return 77
    reason = cannot_run_kivctl()
    if reason:
        print("skipped: " + reason)
        return 77
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    print("timings:", json.dumps(Page.timings if hasattr(Page, "timings") else {}))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
