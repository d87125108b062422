#!/usr/bin/python3
"""The web console in a real headless browser against the real supervisor.

A private bus, the supervisor program with stand-in instances and the soft
NVML, Debian's chromium driven through chromedriver: a wrong password shows
the API's message, a log-in shows the instances, a saved list brings a new
instance, a restart shows in the count, an instance's own log shows as text,
and the page asks no other host.
A screenshot of the instances view is left in the artefact folder.

Usage: console_browser_test.py BUILD_DIR ARTEFACT_DIR
Exit status 77 (skipped) when chromium, chromedriver or selenium is missing.
"""
import json
import os
import shutil
import sys
import tempfile
import urllib.request

from supervisor_rig import WAIT_S, Supervisor, wait_for

SKIP = 77
PASSWORD = "console-test-word"
LOG_LINES = ["first line", "<b>not markup</b>", "last line"]

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("python3-selenium is not installed")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if not CHROMIUM or not CHROMEDRIVER:
    print("chromium or chromedriver is not installed")
    sys.exit(SKIP)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # The machine's network is closed: nothing may reach out.
    for argument in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,1000", "--user-data-dir=" + profile]:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def rows(driver):
    """Instance name -> {"state", "pid", "restarts", "gpu", "stream"} as the table shows them (read at once: the
    table is redrawn every two seconds)."""
    return driver.execute_script("""
        const table = {};
        for (const row of document.querySelectorAll('#instances tbody tr')) {
          const cell = (name) => row.querySelector('td.' + name).textContent;
          table[row.dataset.name] = {state: cell('state'), pid: cell('pid'), restarts: cell('restarts'),
                                     gpu: cell('gpu'), stream: cell('stream')};
        }
        return table;""")


def run(driver, supervisor, artefacts):
    base = "http://127.0.0.1:%d" % supervisor.port
    driver.get(base + "/ui/")
    wait = WebDriverWait(driver, WAIT_S)
    wait.until(lambda d: d.find_element(By.ID, "login-view").is_displayed())

    # A wrong password: the API's own words.
    driver.find_element(By.ID, "login-user").send_keys("admin")
    driver.find_element(By.ID, "login-password").send_keys("wrong")
    driver.find_element(By.ID, "login-button").click()
    wait.until(lambda d: d.find_element(By.ID, "login-message").text == "Log in failed!")
    assert not driver.find_element(By.ID, "main-view").is_displayed()

    assert driver.find_element(By.ID, "login-password").get_attribute("value") == ""
    driver.find_element(By.ID, "login-password").send_keys(PASSWORD)
    driver.find_element(By.ID, "login-button").click()
    wait.until(lambda d: d.find_element(By.ID, "main-view").is_displayed())
    table = wait_for(lambda: (lambda t: t if all(t.get(n, {}).get("state") == "running"
                                                 for n in ("alpha", "beta")) else None)(rows(driver)),
                     "alpha and beta running")
    assert list(table) == ["alpha", "beta"], table
    # Each on one of the two soft GPUs.
    assert all(row["gpu"] in ("00000000:01:00.0", "00000000:02:00.0") for row in table.values()), table
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#gpus tbody tr")) == 2)

    # An instance's own log, as text only; one without files of its own says so.
    # (Clicked from script: the rows are redrawn every two seconds.)
    click = "document.querySelector('button.' + arguments[0] + '[data-name=\"' + arguments[1] + '\"]').click();"
    driver.execute_script(click, "log", "alpha")
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#log-files pre.log-file"))
    assert driver.find_element(By.ID, "log-name").text == "alpha"
    text = driver.execute_script("return document.querySelector('#log-files pre.log-file').textContent;")
    assert text == "\n".join(LOG_LINES), text
    assert not driver.find_elements(By.CSS_SELECTOR, "#log-files b")
    assert "Cannot be read: No such file or directory" in driver.find_element(By.ID, "log-files").text
    driver.save_screenshot(os.path.join(artefacts, "console-log.png"))
    driver.execute_script(click, "log", "beta")
    wait.until(lambda d: d.find_element(By.ID, "log-message").text.startswith(
        'Instance "beta" has no log file of its own'))
    assert not driver.find_elements(By.CSS_SELECTOR, "#log-files pre")
    driver.find_element(By.ID, "log-close").click()
    assert not driver.find_element(By.ID, "log-view").is_displayed()

    # Edit the list as JSON and save: the new instance appears.
    editor = driver.find_element(By.ID, "config-text")
    wait.until(lambda d: editor.get_attribute("value").strip().startswith("["))
    config = json.loads(editor.get_attribute("value"))
    # gamma reports statistics as the transcoder does: the table shows its stream.
    velk_stats = {"inputs": [{"state": "connected"}],
                  "outputs": [{"id": "hd", "fps": 25, "bitrate": 800000}, {"id": "sd", "fps": 24.96, "bitrate": 301400}]}
    config.append({"velk_name_id": "gamma", "velk_config": {"standin": {"statistics": velk_stats}}})
    driver.execute_script("arguments[0].value = arguments[1];", editor, json.dumps(config, indent=2))
    driver.find_element(By.ID, "config-save").click()
    wait.until(lambda d: "gamma" in d.find_element(By.ID, "launch-status").text)
    launch = json.loads(driver.find_element(By.ID, "launch-status").text)
    assert set(launch) == {"alpha", "beta", "gamma"} and all(isinstance(v, int) and v > 0
                                                             for v in launch.values()), launch
    wait_for(lambda: rows(driver).get("gamma", {}).get("state") == "running", "gamma running")
    wait_for(lambda: rows(driver)["gamma"]["stream"] == "input connected, hd 25.0 fps 800 kbit/s, sd 25.0 fps 301 kbit/s",
             "gamma's stream shown")

    # A list that does not validate is not sent.
    driver.execute_script("arguments[0].value = arguments[1];", editor, '[{"velk_config": {}}]')
    driver.find_element(By.ID, "config-save").click()
    wait.until(lambda d: d.find_element(By.ID, "config-message").text == 'Instance 1 needs a "velk_name_id" text.')

    # Restart one instance: a new process and one restart.
    before = rows(driver)["alpha"]
    driver.execute_script(click, "restart", "alpha")
    wait_for(lambda: (lambda r: r["restarts"] == "1" and r["pid"] not in ("", before["pid"]))(rows(driver)["alpha"]),
             "alpha restarted")
    wait_for(lambda: rows(driver)["alpha"]["state"] == "running", "alpha running again")

    driver.execute_script("window.scrollTo(0, 0);")
    shot = os.path.join(artefacts, "console-instances.png")
    assert driver.save_screenshot(shot), "no screenshot"
    print("screenshot: " + shot)

    # The playlist link downloads what the API answers (no output is configured here).
    link = driver.find_element(By.ID, "m3u-link")
    assert link.get_attribute("download") == "velk_all.m3u"
    playlist = driver.execute_script("return fetch(arguments[0]).then(r => r.text());", link.get_attribute("href"))
    assert playlist == "#EXTM3U\n", playlist

    # A new account shows in the list; reboot stays disabled until it is typed out (never clicked here).
    driver.find_element(By.ID, "user-login").send_keys("operator")
    driver.find_element(By.ID, "user-password").send_keys("operator-word")
    driver.find_element(By.ID, "user-save").click()
    wait.until(lambda d: "operator" in d.find_element(By.ID, "users").text)
    reboot = driver.find_element(By.ID, "reboot-button")
    assert not reboot.is_enabled()
    driver.find_element(By.ID, "reboot-confirm").send_keys("reboo")
    assert not reboot.is_enabled()
    driver.find_element(By.ID, "reboot-confirm").send_keys("t")
    assert reboot.is_enabled()
    driver.find_element(By.ID, "reboot-confirm").clear()
    driver.execute_script("window.scrollTo(0, document.body.scrollHeight);")
    driver.save_screenshot(os.path.join(artefacts, "console-accounts.png"))

    # Nothing but this host was asked, and the page logged no error.
    asked = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name);")
    others = [url for url in asked if not url.startswith(base + "/")]
    assert not others, others
    severe = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert not severe, severe

    # Logging out ends the session: the log-in comes back and the API refuses the old token.
    token = driver.get_cookie("token")["value"]
    driver.find_element(By.ID, "logout-button").click()
    wait.until(lambda d: d.find_element(By.ID, "login-view").is_displayed())
    request = urllib.request.Request(base + "/?mode=status", headers={"Cookie": "token=" + token})
    with urllib.request.urlopen(request, timeout=WAIT_S) as reply:
        answer = json.loads(reply.read())
    assert answer == {"code": 401, "response": "Unauthorized", "success": False}, answer


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    build_dir, artefacts = sys.argv[1], sys.argv[2]
    os.makedirs(artefacts, exist_ok=True)
    root = tempfile.mkdtemp(prefix="velk-console.")
    supervisor = None
    driver = None
    try:
        with open(os.path.join(root, "alpha.log"), "w") as f:
            f.write("\n".join(LOG_LINES) + "\n")
        alpha = {"velk_name_id": "alpha", "velk_config": {}, "velk_log_file_enable": True,
                 "velk_log_file_path": os.path.join(root, "alpha.log"),
                 "velk_error_file_path": os.path.join(root, "alpha.err")}
        supervisor = Supervisor(build_dir, root, [alpha, "beta"], PASSWORD)
        driver = browser(os.path.join(root, "profile"))
        run(driver, supervisor, artefacts)
        print("console test passed")
        return 0
    except Exception:
        if driver is not None:
            driver.save_screenshot(os.path.join(artefacts, "console-failure.png"))
        if os.path.exists(os.path.join(root, "supervisor.log")):
            with open(os.path.join(root, "supervisor.log")) as f:
                sys.stderr.write(f.read()[-4000:])
        raise
    finally:
        if driver is not None:
            driver.quit()
        if supervisor is not None:
            supervisor.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
