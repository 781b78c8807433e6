#!/usr/bin/python3
"""The firmware page (server/ui) in headless Chromium, driven by Selenium,
against a real zokfwd on a simulated chassis. Every check reads the page's
DOM; screenshots of the main states land in BUILD/browser-shots/.

    ZOKFW_BUILD_DIR=build /usr/bin/python3 tests/browser/test_page.py [PageTest.test_x]
"""

import os
import sys
import tempfile
import shutil
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chassis import PACKAGE_USER, USERS, Chassis, Daemon, PackageServer  # noqa: E402

BUILD = os.path.abspath(os.environ.get("ZOKFW_BUILD_DIR", "build"))
UI_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "ui")
SHOTS = os.path.join(BUILD, "browser-shots")

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage",
    # zokfwd made itself a self-signed certificate at first start.
    "--ignore-certificate-errors",
]

# Markup in names from the chassis and in a package's file name: shown as
# the characters they are, never turned into elements or run.
MARKUP_COMPONENT = '<img src=x onerror="window.pwned=1">NIC & <b>Co</b>'
MARKUP_FILE = "<img src=x onerror=window.pwned=2> & <b>bold.zok"


def with_chassis(**options):
    """Options for the simulated chassis of one test."""
    def mark(fn):
        fn.chassis_options = options
        return fn
    return mark


class PageTest(unittest.TestCase):

    def setUp(self):
        options = getattr(getattr(self, self._testMethodName), "chassis_options", {})
        self.chassis = Chassis(BUILD, **options)
        self.addCleanup(self.chassis.remove)
        self.daemon = Daemon(self.chassis, UI_DIR)
        self.addCleanup(self.daemon.stop)
        self.packages = PackageServer(self.chassis)
        self.addCleanup(self.packages.stop)
        self.profile = tempfile.mkdtemp(prefix="zokfw-chromium-")
        self.addCleanup(shutil.rmtree, self.profile, True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS:
            opts.add_argument(flag)
        opts.add_argument("--user-data-dir=" + self.profile)
        opts.add_argument("--window-size=1200,1000")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.addCleanup(self.driver.quit)
        self.addCleanup(self.check_console)
        self.driver.get(self.daemon.base + "/ui/")
        os.makedirs(SHOTS, exist_ok=True)

    def check_console(self):
        # A blocked inline script or style, or a script error, shows up here.
        bad = [e["message"] for e in self.driver.get_log("browser")
               if "Content Security Policy" in e["message"] or "Uncaught" in e["message"]]
        self.assertEqual(bad, [], "browser console")

    # --- helpers ------------------------------------------------------------

    def by_id(self, id_):
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.by_id(id_).text

    def wait(self, cond, what, timeout=20):
        def probe(_):
            try:
                return cond()
            except StaleElementReferenceException:
                return False
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(probe)
        except TimeoutException:
            self.shot("timeout-" + self._testMethodName)
            self.fail(f"timed out waiting for {what}; zokfwd log:\n{self.daemon.log_text()}")

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def login(self, user):
        self.wait(lambda: self.by_id("login-view").is_displayed(), "the login form")
        self.by_id("login-user").send_keys(user)
        self.by_id("login-pass").send_keys(USERS[user][1], Keys.ENTER)
        self.wait(lambda: self.by_id("who").is_displayed(), "the signed-in user")

    def set_filter(self, text):
        box = self.by_id("inv-filter")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(Keys.DELETE)
        if text:
            box.send_keys(text)

    def rows(self, tbody):
        """The table's rows as lists of cell texts."""
        # Read in one go inside the page: the status and task tables are
        # redrawn while they are watched, so element handles would go stale.
        return self.driver.execute_script(
            "return [...document.querySelectorAll('#' + arguments[0] + ' tr')]"
            ".map(tr => [...tr.cells].map(td => td.innerText.trim()));", tbody)

    def inventory(self):
        self.wait(lambda: len(self.rows("inv-body")) == 6, "six inventory rows")
        return self.rows("inv-body")

    def check_url(self, path):
        """Checks the package by its URL on the package server, with the
        server's credentials."""
        self.by_id("tab-package").click()
        self.by_id("src-url").click()
        details = self.driver.find_element(By.CSS_SELECTOR, "#src-url-fields details")
        if details.get_attribute("open") is None:
            details.find_element(By.TAG_NAME, "summary").click()
            self.wait(lambda: self.by_id("pkg-user").is_displayed(), "the credential fields")
        for field, value in (("pkg-url", self.packages.url(path)), ("pkg-user", PACKAGE_USER[0]),
                             ("pkg-pass", PACKAGE_USER[1])):
            box = self.by_id(field)
            box.clear()
            box.send_keys(value)
        self.by_id("pkg-check").click()
        self.wait(lambda: self.by_id("check-result").is_displayed()
                  and self.text("pkg-name").endswith(os.path.basename(path)), "the check result")

    def check_upload(self, path):
        self.by_id("tab-package").click()
        self.by_id("src-file").click()
        self.by_id("pkg-file").send_keys(path)
        self.by_id("pkg-check").click()
        self.wait(lambda: self.by_id("check-result").is_displayed()
                  and self.text("pkg-name") == os.path.basename(path), "the check result")

    def check_rows(self):
        """FQDD -> (installed → package, applies?) of the check table."""
        return {r[1]: (r[3], r[5]) for r in self.rows("check-body")}

    def task_rows(self):
        return {r[0]: {"step": r[2], "elapsed": r[4], "result": r[5]} for r in self.rows("task-body")}

    def assert_fits_narrow_screen(self, shot):
        """On a phone-sized window the tables turn into cards and nothing
        runs off the side."""
        self.driver.set_window_size(400, 900)
        try:
            overflow = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
            self.shot(shot)
            self.assertLessEqual(overflow, 0)
        finally:
            self.driver.set_window_size(1200, 1000)

    def session_storage(self, key):
        return self.driver.execute_script("return window.sessionStorage.getItem(arguments[0]);", key)

    # --- tests --------------------------------------------------------------

    def test_login_inventory_logout(self):
        self.shot("01-login")
        # A wrong password keeps the login form and says why.
        self.by_id("login-user").send_keys("admin")
        self.by_id("login-pass").send_keys("not-the-password", Keys.ENTER)
        self.wait(lambda: self.by_id("notice").is_displayed(), "the refusal")
        self.assertTrue(self.by_id("login-view").is_displayed())
        self.assertIsNone(self.session_storage("zokfw.token"))
        self.by_id("login-user").clear()

        self.login("admin")
        self.assertEqual(self.text("who-name"), "admin")
        self.assertEqual(self.text("who-role"), "Administrator")
        token = self.session_storage("zokfw.token")
        self.assertTrue(token)
        self.assertEqual(self.driver.get_cookies(), [])

        rows = self.inventory()
        by_fqdd = {r[0]: r for r in rows}
        self.assertEqual(by_fqdd["BIOS.Setup.1-1"][1:4], ["System BIOS", "2.4.1", "0"])
        self.assertEqual(by_fqdd["System.Chassis.Fan.1"][1:4], ["Fan Controller", "1.00", "chassis"])
        self.assertIn("blades-off", by_fqdd["System.Chassis.Fan.1"][4])
        self.assertEqual(by_fqdd["RAID.Integrated.1-1"][3], "kolv-rom")
        self.assertIn("none", by_fqdd["BIOS.Setup.1-1"][4])
        self.shot("02-inventory")

        # Sorted by FQDD at first; a heading sorts by its column, twice reverses.
        self.assertEqual([r[0] for r in rows], sorted(r[0] for r in rows))
        self.driver.find_element(By.CSS_SELECTOR, "th[data-key=version] button").click()
        versions = [r[2] for r in self.rows("inv-body")]
        self.assertEqual(versions, ["0.90", "1.00", "1.30", "2.4.1", "18.5.17", "25.5.9"])
        # The keyboard does the same: the heading is a button.
        self.driver.find_element(By.CSS_SELECTOR, "th[data-key=version] button").send_keys(Keys.ENTER)
        self.assertEqual([r[2] for r in self.rows("inv-body")], versions[::-1])
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, "th[data-key=version]")
                         .get_attribute("aria-sort"), "descending")

        self.set_filter("system.chassis")
        self.wait(lambda: len(self.rows("inv-body")) == 3, "three chassis rows")
        self.assertTrue(all(r[0].startswith("System.Chassis.") for r in self.rows("inv-body")))
        self.assertEqual(self.text("inv-count"), "3 of 6 components match.")
        self.set_filter("raid")
        self.wait(lambda: [r[0] for r in self.rows("inv-body")] == ["RAID.Integrated.1-1"],
                  "the RAID row alone")

        self.set_filter("")
        self.wait(lambda: len(self.rows("inv-body")) == 6, "all rows again")
        self.assert_fits_narrow_screen("03-inventory-narrow")

        # A reload keeps the session; logging out ends it on the manager too.
        self.driver.refresh()
        self.wait(lambda: self.by_id("who").is_displayed(), "the session after a reload")
        self.inventory()
        self.by_id("logout").click()
        self.wait(lambda: self.by_id("login-view").is_displayed(), "the login form after logout")
        self.assertIsNone(self.session_storage("zokfw.token"))
        self.assertEqual(self.daemon.request("GET", "/redfish/v1/UpdateService", token), 401)
        self.driver.refresh()
        self.wait(lambda: self.by_id("login-view").is_displayed(), "the login form after a reload")

    def test_check_by_url_update_by_upload(self):
        self.login("admin")
        self.inventory()
        self.check_url(self.chassis.chassis_pkg)
        rows = self.check_rows()
        self.assertEqual(rows["System.Chassis.Fan.1"], ("1.00 → 2.10", "Yes"))
        self.assertEqual(rows["System.Chassis.Midplane.1"], ("0.90 → 1.10", "Yes"))
        # The PSU's 1.30 is installed: its GT policy makes it force-only,
        # applicable only with Force, as an update of all components sees it.
        psu_version, psu_applies = rows["System.Chassis.PSU.1"]
        self.assertEqual(psu_version, "1.30 → 1.30")
        self.assertTrue(psu_applies.startswith("Only with Force\n"), psu_applies)
        self.assertIn("ForceUpdate", psu_applies)
        self.assertIn("2 of", self.text("check-summary"))
        # The pre-flight's verdict: nothing stops the update now.
        self.assertTrue(self.text("check-verdict").startswith("Go"), self.text("check-verdict"))
        # The package server's password is never shown back.
        self.assertNotIn(PACKAGE_USER[1], self.driver.find_element(By.TAG_NAME, "body").text)
        # Force-only: no tick box to choose until Force is set.
        psu_box = self.driver.find_element(By.CSS_SELECTOR, "input.pick[data-fqdd='System.Chassis.PSU.1']")
        self.assertFalse(psu_box.is_enabled())
        self.by_id("opt-force").click()
        self.assertTrue(psu_box.is_enabled())
        self.by_id("opt-force").click()
        self.assertFalse(psu_box.is_enabled())
        self.assertTrue(self.by_id("update-start").is_displayed())
        # Every control, the tick boxes made from the answer included, has a label.
        unlabelled = self.driver.execute_script(
            "return [...document.querySelectorAll('input, select, textarea, progress')]"
            ".filter(e => e.labels.length === 0 && !e.getAttribute('aria-label'))"
            ".map(e => e.id || e.outerHTML);")
        self.assertEqual(unlabelled, [])
        self.shot("04-check-url")

        self.check_upload(self.chassis.bios)
        rows = self.check_rows()
        self.assertEqual(rows["BIOS.Setup.1-1"], ("2.4.1 → 2.5.0", "Yes"))
        self.assertEqual(self.text("pkg-version"), "2.5.0")
        self.assertIn("signature is valid", self.text("pkg-signature"))
        self.assertIn("1 of", self.text("check-summary"))
        self.shot("05-check-upload")

        # The uploaded file is the one installed (multipart push).
        self.by_id("update-start").click()
        self.wait(lambda: self.task_rows().get("BIOS.Setup.1-1", {}).get("result") == "Updated",
                  "the BIOS updated from the upload", timeout=60)
        self.assertEqual(set(self.task_rows()), {"BIOS.Setup.1-1"})
        self.by_id("tab-inventory").click()
        self.wait(lambda: {r[0]: r[2] for r in self.rows("inv-body")}.get("BIOS.Setup.1-1") == "2.5.0",
                  "the new BIOS version")

    # Long enough per component that the reload lands while it runs, even
    # on a busy machine.
    @with_chassis(delay_ms=4000)
    def test_update_two_components_survives_reload(self):
        self.login("admin")
        self.inventory()
        self.check_url(self.chassis.chassis_pkg)
        self.by_id("scope-picked").click()
        self.by_id("update-start").click()
        self.wait(lambda: self.by_id("task-view").is_displayed()
                  and len(self.task_rows()) == 2, "the task with two components")
        task_id = self.text("task-id")
        self.assertEqual(set(self.task_rows()), {"System.Chassis.Fan.1", "System.Chassis.Midplane.1"})
        self.wait(lambda: any(r["result"] == "Running" for r in self.task_rows().values()),
                  "a component running")
        self.shot("06-update-running")

        # A reload in the middle: the page finds the task again and follows it.
        self.driver.refresh()
        self.wait(lambda: self.by_id("task-view").is_displayed() and self.text("task-id") == task_id,
                  "the same task after the reload")
        self.assertNotEqual(self.text("task-state").split(":")[0], "Finished")
        steps = set()

        def both_done():
            rows = self.task_rows()
            for r in rows.values():
                steps.add(r["step"])
            return len(rows) == 2 and all(r["result"] == "Updated" for r in rows.values())
        self.wait(both_done, "both components updated", timeout=60)
        # The steps shown while it ran are the status words, not raw codes.
        self.assertTrue(steps & {"preparing", "in progress", "in-progress", "downloading"}, steps)
        # The task ends a moment after its last component (the power lock
        # and the history come after the flash).
        self.wait(lambda: self.text("task-state") == "Finished: every component was updated",
                  "the task finished")
        self.assertEqual(self.by_id("task-progress").get_attribute("value"), "100")
        # The package came over HTTP: the task tells its download.
        self.assertRegex(self.text("task-download"), r"^[\d.]+ (bytes|KiB|MiB) of [\d.]+ "
                         r"(bytes|KiB|MiB) \(100 %\), done$")
        for r in self.task_rows().values():
            self.assertRegex(r["elapsed"], r"^\d+ s$|min")
        self.shot("07-update-done")
        self.assert_fits_narrow_screen("07-update-done-narrow")

        # The inventory shows the new versions.
        self.by_id("tab-inventory").click()
        self.wait(lambda: {r[0]: r[2] for r in self.rows("inv-body")}.get("System.Chassis.Fan.1") == "2.10",
                  "the new fan version")
        self.assertEqual({r[0]: r[2] for r in self.rows("inv-body")}["System.Chassis.Midplane.1"], "1.10")

        # The status page shows the slots as zokfwctl status does.
        self.by_id("tab-status").click()
        self.wait(lambda: len(self.rows("slot-body")) == 10, "ten slots")
        slots = {r[1]: r[2] for r in self.rows("slot-body")}
        self.assertIn("System.Chassis.Fan.1", slots)
        self.assertIn(slots["System.Chassis.Fan.1"], ("complete", "done"))
        self.assertIn(self.text("st-step"), ("complete", "done"))
        self.shot("08-status")

    @with_chassis(blades_on=True)
    def test_failed_update_shows_reason(self):
        self.login("admin")
        self.inventory()
        self.check_url(self.chassis.chassis_pkg)
        # The pre-flight already says why: the blade is on.
        self.assertTrue(self.text("check-verdict").startswith("No-go"), self.text("check-verdict"))
        self.assertRegex(self.text("check-reasons"), r"blade \d+ is on")
        self.by_id("update-start").click()   # all applicable
        self.wait(lambda: self.by_id("task-dismiss").is_displayed(), "the task's end", timeout=60)
        self.shot("09-update-failed")
        self.assertIn("failed", self.text("task-state").lower())
        self.assertIn("state-failed", self.by_id("task-state").get_attribute("class"))
        # The reason in words: on each component the chassis refused, or on
        # the task when it refused before any component started.
        rows = self.task_rows()
        reasons = [r["result"].split("\n", 1)[1] for r in rows.values()
                   if r["result"].startswith("Failed\n")]
        if self.by_id("task-why").is_displayed():
            reasons.append(self.text("task-why"))
        self.assertTrue(reasons, rows)
        self.assertTrue(any("blade" in r.lower() for r in reasons), reasons)
        self.assertNotIn("No reason was given.", reasons)
        self.assertFalse(any(r["result"] == "Updated" for r in rows.values()), rows)

    def test_readonly_user_sees_no_update_button(self):
        self.login("viewer")
        self.assertEqual(self.text("who-role"), "ReadOnly")
        self.inventory()
        self.by_id("tab-package").click()
        self.assertTrue(self.by_id("pkg-readonly").is_displayed())
        self.assertFalse(self.by_id("pkg-form").is_displayed())
        self.assertFalse(self.by_id("update-start").is_displayed())
        self.assertFalse(self.by_id("update-form").is_displayed())
        self.assertEqual([b.text for b in self.driver.find_elements(By.TAG_NAME, "button")
                          if b.is_displayed() and "start" in b.text.lower()], [])
        self.shot("10-readonly")

    # A device component: chassis components are matched to a package by name.
    @with_chassis(names={"NIC.Integrated.1-1": MARKUP_COMPONENT})
    def test_markup_in_names_is_shown_literally(self):
        self.login("admin")
        rows = {r[0]: r for r in self.inventory()}
        self.assertEqual(rows["NIC.Integrated.1-1"][1], MARKUP_COMPONENT)
        pkg = self.chassis.copy_package(self.chassis.bios, MARKUP_FILE)
        self.check_upload(pkg)
        self.assertEqual(self.text("pkg-name"), MARKUP_FILE)
        self.shot("11-markup-package")
        self.check_url(self.chassis.chassis_pkg)
        self.assertEqual(self.check_rows()["System.Chassis.Fan.1"][0], "1.00 → 2.10")
        names = {r[1]: r[2] for r in self.rows("check-body")}
        self.assertEqual(names["NIC.Integrated.1-1"], MARKUP_COMPONENT)
        # Nothing became an element, nothing ran.
        self.assertEqual(self.driver.execute_script(
            "return document.querySelectorAll('main img, main b').length;"), 0)
        self.assertIsNone(self.driver.execute_script("return window.pwned;"))
        self.by_id("tab-inventory").click()
        self.shot("12-markup-inventory")


if __name__ == "__main__":
    unittest.main(verbosity=2)
