#!/usr/bin/python3
"""The web console in a real headless browser against the real supervisor.

A private bus, the supervisor program with stand-in instances and the soft
NVML, Debian's chromium driven through chromedriver: a wrong password shows
the API's message, a log-in shows the account and the instances, a saved list
brings a new instance, Validate and Save answer the supervisor's own refusal
beside them, one configuration object over a list is asked first, a restart
(asked first) shows in the count with its answer in its row, an instance's own
log shows as text, a supervisor that stops answering is said so, and the page
asks no other host. Screenshots are left in the artefact folder.

Usage: console_browser_test.py BUILD_DIR ARTEFACT_DIR
Exit status 77 (skipped) when chromium, chromedriver or selenium is missing.
"""
import json
import os
import re
import shutil
import signal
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
    """Instance name -> {"state", "pid", "restarts", "gpu", "stream", "answer"} as the table shows them (read at once: the
    table is redrawn every two seconds)."""
    return driver.execute_script("""
        const table = {};
        for (const row of document.querySelectorAll('#instances tbody tr')) {
          const cell = (name) => row.querySelector('td.' + name).textContent;
          table[row.dataset.name] = {state: cell('state'), pid: cell('pid'), restarts: cell('restarts'),
                                     gpu: cell('gpu'), stream: cell('stream'),
                                     answer: row.querySelector('.answer').textContent};
        }
        return table;""")


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def set_editor(driver, text):
    driver.execute_script("arguments[0].value = arguments[1];", driver.find_element(By.ID, "config-text"), text)


def beside(driver, answer_id, button_id):
    """The answer shows on the line of the button that caused it."""
    a, b = (driver.find_element(By.ID, i).rect for i in (answer_id, button_id))
    return abs((a["y"] + a["height"] / 2) - (b["y"] + b["height"] / 2)) < b["height"]


def confirm(driver, wait, expected_start, yes):
    """Answers the console's question, which must start with `expected_start`."""
    dialog = driver.find_element(By.ID, "confirm-dialog")
    wait.until(lambda d: dialog.is_displayed())
    question = text_of(driver, "confirm-text")
    assert question.startswith(expected_start), question
    driver.find_element(By.ID, "confirm-yes" if yes else "confirm-no").click()
    wait.until(lambda d: not dialog.is_displayed())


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
    wait.until(lambda d: text_of(d, "account") == "Logged in as admin")
    table = wait_for(lambda: (lambda t: t if all(t.get(n, {}).get("state") == "running"
                                                 for n in ("alpha", "beta")) else None)(rows(driver)),
                     "alpha and beta running")
    assert list(table) == ["alpha", "beta"], table
    # Each on one of the two soft GPUs, named.
    assert all(row["gpu"] in ("Qarn Soft GPU (00000000:01:00.0)", "Qarn Soft GPU (00000000:02:00.0)")
               for row in table.values()), table
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#gpus tbody tr")) == 2)
    memory = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#gpus tbody td:nth-child(n+6)")]
    assert memory == ["0 B", "8.0 GiB", "0 B", "8.0 GiB"], memory
    assert re.fullmatch(r"Figures from .+, refreshed every 2 s\.", text_of(driver, "refreshed"))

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

    # The editor shows each instance's name first.
    editor = driver.find_element(By.ID, "config-text")
    wait.until(lambda d: editor.get_attribute("value").strip().startswith("["))
    shown = json.loads(editor.get_attribute("value"), object_pairs_hook=lambda pairs: pairs)
    assert [instance[0][0] for instance in shown] == ["velk_name_id", "velk_name_id"], shown

    # Edit the list as JSON and save: the new instance appears.
    config = json.loads(editor.get_attribute("value"))
    # gamma reports statistics as the transcoder does: the table shows its stream.
    # Its processor has its first backup on air: the cell says so and stands out.
    velk_stats = {"inputs": [{"state": "standby"}, {"state": "connected"}],
                  "outputs": [{"id": "hd", "fps": 25, "bitrate": 800000}, {"id": "sd", "fps": 24.96, "bitrate": 301400}],
                  "processors": [{"id": 0, "on_air": 1, "switches": 1}]}
    config.append({"velk_name_id": "gamma",
                   "velk_config": {"stream_processors": [{"input": 0, "backup_inputs": [1]}],
                                   "standin": {"statistics": velk_stats}}})
    set_editor(driver, json.dumps(config, indent=2))
    driver.find_element(By.ID, "config-save").click()
    wait.until(lambda d: "gamma" in d.find_element(By.ID, "launch-status").text)
    launch = json.loads(driver.find_element(By.ID, "launch-status").text)
    assert set(launch) == {"alpha", "beta", "gamma"} and all(isinstance(v, int) and v > 0
                                                             for v in launch.values()), launch
    wait.until(lambda d: text_of(d, "config-message").startswith("Saved and applied at "))
    wait_for(lambda: rows(driver).get("gamma", {}).get("state") == "running", "gamma running")
    wait_for(lambda: rows(driver)["gamma"]["stream"] == "input standby, input connected, hd 25.0 fps 800 kbit/s, "
             "sd 25.0 fps 301 kbit/s, on air: backup 1", "gamma's stream shown")
    assert "on-backup" in driver.find_element(
        By.CSS_SELECTOR, "#instances tr[data-name='gamma'] td.stream").get_attribute("class")
    stored = supervisor.api({"mode": "getConfigHash"})

    # Validate and Save give the supervisor's own refusal, beside the buttons; nothing is stored.
    rule = ': 1 to 200 ASCII letters, digits, "_" or "-", not starting with a digit'
    for text, refusal in [('[{"velk_name_id": "tv 1", "velk_config": {}}]',
                           'Invalid instance name "tv 1" (element 1)' + rule),
                          ('[{"velk_config": {}}]', 'Instance without a readable "velk_name_id" (element 1)'),
                          ('[{"velk_name_id": "a"}, {"velk_name_id": "a"}]', 'Duplicate instance name "a" (element 2)'),
                          ('[{"velk_name_id": "a"', "The list is not valid JSON: "),
                          # A typo in a channel that runs the transcoder: its own words and the member's path.
                          ('[{"velk_name_id": "tv1", "path_to_binary": "velk", "velk_config": {"inputs": [{"url": '
                           '"udp://127.0.0.1:5000"}], "stream_processors": [{"input": 0, "outputs": [{"id": "o", '
                           '"output_codec": {"engine": "nvidia", "codec": "h246"}}]}], "output_muxers": [{"url": '
                           '"udp://127.0.0.1:5001", "outputs": ["o"]}]}}]',
                           '"config"[0]."velk_config"."stream_processors"[0]."outputs"[0]."output_codec"."codec": '
                           'must be "h264", "hevc" or "av1"'),
                          ('[{"velk_name_id": "tv1", "max_rss_memory": -1}]',
                           '"config"[0]."max_rss_memory": must be a whole number of bytes'),
                          ('5', "Root element must be an array or an object type")]:
        set_editor(driver, text)
        for button in ("config-validate", "config-save"):
            driver.find_element(By.ID, button).click()
            wait.until(lambda d: text_of(d, "config-message").startswith(refusal))
            assert "error" in driver.find_element(By.ID, "config-message").get_attribute("class")
            assert beside(driver, "config-message", button)
            driver.execute_script("document.getElementById('config-message').textContent = '';")
    assert supervisor.api({"mode": "getConfigHash"}) == stored
    # What save accepts, validate accepts: comments included.
    set_editor(driver, '[{"velk_name_id": "a"} // no "velk_config": a null document\n]')
    driver.find_element(By.ID, "config-validate").click()
    wait.until(lambda d: text_of(d, "config-message") == "Valid: 1 instance(s) (a).")

    # One configuration object over a list: asked first; no means nothing is stored.
    set_editor(driver, '{"inputs": []}')
    driver.find_element(By.ID, "config-validate").click()
    wait.until(lambda d: text_of(d, "config-message") ==
               'Valid: one transcoder configuration, run as the single instance "transcoder".')
    driver.find_element(By.ID, "config-save").click()
    confirm(driver, wait, "This is one transcoder configuration, not a list of instances. Saving it stops "
            "every instance of the stored list (3 now)", False)
    wait.until(lambda d: text_of(d, "config-message") == "Not saved.")
    assert supervisor.api({"mode": "getConfigHash"}) == stored
    driver.find_element(By.ID, "config-reload").click()
    wait.until(lambda d: text_of(d, "config-message") == "Loaded the stored list.")
    assert [i["velk_name_id"] for i in json.loads(editor.get_attribute("value"))] == ["alpha", "beta", "gamma"]

    # Someone else saves after this editor loaded: its save is refused, nothing of theirs is lost,
    # and the console offers the stored list.
    theirs = json.loads(editor.get_attribute("value"))
    theirs[2]["note"] = "edited elsewhere"
    supervisor.api({"mode": "save", "data": json.dumps({"config": theirs})}, True)
    stored = supervisor.api({"mode": "getConfigHash"})
    driver.find_element(By.ID, "config-save").click()
    confirm(driver, wait, "Someone saved the list after you loaded it.", True)
    wait.until(lambda d: text_of(d, "config-message") == "Loaded the stored list.")
    assert json.loads(editor.get_attribute("value"))[2].get("note") == "edited elsewhere"
    assert supervisor.api({"mode": "getConfigHash"}) == stored

    # Restart one instance after the question: its answer beside it, a new process and one restart.
    before = rows(driver)["alpha"]
    driver.execute_script(click, "restart", "alpha")
    confirm(driver, wait, 'Restart "alpha"?', True)
    wait_for(lambda: (lambda r: r["restarts"] == "1" and r["pid"] not in ("", before["pid"]))(rows(driver)["alpha"]),
             "alpha restarted")
    wait_for(lambda: rows(driver)["alpha"]["state"] == "running", "alpha running again")
    assert rows(driver)["alpha"]["answer"].startswith("Restart requested at "), rows(driver)["alpha"]
    assert rows(driver)["beta"]["answer"] == ""

    driver.execute_script("window.scrollTo(0, 0);")
    shot = os.path.join(artefacts, "console-instances.png")
    assert driver.save_screenshot(shot), "no screenshot"
    print("screenshot: " + shot)

    # The playlist link downloads what the API answers (no output is configured here).
    link = driver.find_element(By.ID, "m3u-link")
    assert link.get_attribute("download") == "velk_all.m3u"
    playlist = driver.execute_script("return fetch(arguments[0]).then(r => r.text());", link.get_attribute("href"))
    assert playlist == "#EXTM3U\n", playlist

    # A new account shows in the list, with the answer beside the form; removing it is asked first.
    driver.find_element(By.ID, "user-login").send_keys("operator")
    driver.find_element(By.ID, "user-password").send_keys("operator-word")
    driver.find_element(By.ID, "user-save").click()
    wait.until(lambda d: "operator" in d.find_element(By.ID, "users").text)
    wait.until(lambda d: text_of(d, "user-message") == 'The account "operator" was added.')
    assert beside(driver, "user-message", "user-save")
    driver.find_element(By.CSS_SELECTOR, 'button.remove-user[data-login="operator"]').click()
    confirm(driver, wait, 'Remove the account "operator"?', False)
    assert "operator" in text_of(driver, "users")
    driver.find_element(By.CSS_SELECTOR, 'button.remove-user[data-login="operator"]').click()
    confirm(driver, wait, 'Remove the account "operator"?', True)
    wait.until(lambda d: text_of(d, "user-message") == 'The account "operator" was removed.')
    assert "operator" not in text_of(driver, "users")
    # Reboot stays disabled until it is typed out (never clicked here).
    reboot = driver.find_element(By.ID, "reboot-button")
    assert not reboot.is_enabled()
    driver.find_element(By.ID, "reboot-confirm").send_keys("reboo")
    assert not reboot.is_enabled()
    driver.find_element(By.ID, "reboot-confirm").send_keys("t")
    assert reboot.is_enabled()
    driver.find_element(By.ID, "reboot-confirm").clear()
    driver.execute_script("window.scrollTo(0, document.body.scrollHeight);")
    driver.save_screenshot(os.path.join(artefacts, "console-accounts.png"))

    # The supervisor's log says who did what from where.
    with open(supervisor.log) as f:
        log = f.read()
    for line in ['Login as "admin" from 127.0.0.1', 'Restart of "alpha" requested by "admin" from 127.0.0.1',
                 'Account "operator" (id 1) added by "admin" from 127.0.0.1',
                 'Account "operator" (id 1) removed by "admin" from 127.0.0.1']:
        assert "] " + line + "\n" in log, line
    assert re.search(r'\] Configuration saved by "admin" from 127\.0\.0\.1, applying it \(md5=[0-9a-f]{32}\)\n', log)

    # Nothing but this host was asked, and the page logged no error.
    asked = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name);")
    others = [url for url in asked if not url.startswith(base + "/")]
    assert not others, others
    # The refused save above is answered with HTTP 409, which the browser logs as a failed load.
    severe = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"
              and not entry["message"].endswith("Failed to load resource: the server responded with a status of 409 (OK)")]
    assert not severe, severe

    # A supervisor that stops answering is said so plainly, with the age of the figures; then it recovers.
    supervisor.process.send_signal(signal.SIGSTOP)
    try:
        wait.until(lambda d: d.find_element(By.ID, "message").is_displayed())
        message = text_of(driver, "message")
        assert re.fullmatch(r"The supervisor is not answering since .+ \(no answer within 5 s\); the figures "
                            r"below are from .+\.", message), message
        assert "stale" in driver.find_element(By.ID, "instances").get_attribute("class")
        driver.execute_script("window.scrollTo(0, 0);")
        driver.save_screenshot(os.path.join(artefacts, "console-not-answering.png"))
    finally:
        supervisor.process.send_signal(signal.SIGCONT)
    wait.until(lambda d: not d.find_element(By.ID, "message").is_displayed())
    wait.until(lambda d: text_of(d, "refreshed").startswith("Figures from "))
    assert "stale" not in driver.find_element(By.ID, "instances").get_attribute("class")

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
