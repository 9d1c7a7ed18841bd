#!/usr/bin/env python3
"""The live page in a headless browser: a stream of three transmissions fed at 10x real time to
`Tolvane-demod-decode --listen - --http 127.0.0.1:0`; the page must show the three transmissions
with their outcomes and the three files (the hostile file name as text), and a file downloaded
through the page's link must equal the file on disk. A screenshot of the page is kept.

Usage: browser_test.py --build DIR --shot FILE.png
Exit 77 (skipped) with the reason when Chromium, its driver or Selenium is missing.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_stream  # noqa: E402

SKIP = 77


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def find_browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        p = shutil.which(name)
        if p:
            return p
    return None


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--shot", required=True)
    a = ap.parse_args()
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
    except ImportError:
        skip("python3-selenium is not installed")
    browser, driver_bin = find_browser(), shutil.which("chromedriver")
    if not browser or not driver_bin:
        skip("chromium or chromium-driver is not installed")

    work = tempfile.mkdtemp(prefix="tolvane-live-page-")
    procs = []
    drv = None
    try:
        stream, sent = live_stream.make_stream(a.build, work)
        out = os.path.join(work, "out")
        downloads = os.path.join(work, "downloads")
        os.makedirs(out)
        os.makedirs(downloads)
        err_path = os.path.join(work, "stderr")
        err = open(err_path, "wb")
        rx = subprocess.Popen([os.path.join(a.build, "Tolvane-demod-decode"), "-q", "--listen", "-",
                               "--http", "127.0.0.1:0", "-o", out],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
        procs.append(rx)

        def url():
            with open(err_path, "rb") as f:
                m = re.search(rb"live page at (http://127\.0\.0\.1:\d+/)", f.read())
            return m and m.group(1).decode()

        page = wait_for(url, 30, "the live page's address")

        opts = webdriver.ChromeOptions()
        opts.binary_location = browser
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1400",
                     "--user-data-dir=" + os.path.join(work, "profile")):
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.add_experimental_option("prefs", {"download.default_directory": downloads,
                                               "download.prompt_for_download": False})
        drv = webdriver.Chrome(service=Service(driver_bin), options=opts)
        drv.set_page_load_timeout(30)
        drv.get(page)
        title = drv.title
        wait_for(lambda: drv.find_element(By.ID, "conn").text == "live", 30, "the event stream")

        # The recording at ten times real time; stdin is kept open afterwards, so that the page
        # is still served while it is looked at.
        with open(stream, "rb") as f:
            data = f.read()
        step = 2 * 11025 // 50  # 20 ms of audio every 2 ms

        def feed():
            for at in range(0, len(data), step):
                rx.stdin.write(data[at:at + step])
                rx.stdin.flush()
                time.sleep(0.002)

        feeder = threading.Thread(target=feed)
        feeder.start()

        def done_rows():
            rows = drv.find_elements(By.CSS_SELECTOR, "#transmissions tbody tr")
            states = [r.get_attribute("data-state") for r in rows]
            return len(rows) == 3 and all(s in ("intact", "damaged", "failed") for s in states)

        wait_for(done_rows, 180, "three transmissions with their outcomes")
        feeder.join()
        rows = drv.find_elements(By.CSS_SELECTOR, "#transmissions tbody tr")
        assert [r.get_attribute("data-state") for r in rows] == ["intact"] * 3
        for r in rows:
            outcome = r.find_element(By.CSS_SELECTOR, "td.outcome").text
            assert "complete" in outcome or "decoded" in outcome or "exit value 0" in outcome, outcome
        wait_for(lambda: len(drv.find_elements(By.CSS_SELECTOR, "#files tbody tr")) == 3, 30,
                 "three files")
        names = [e.text for e in drv.find_elements(By.CSS_SELECTOR, "#files tbody td.name")]
        assert names == [n for n, _ in sent], names
        # The hostile name is text: no element was made of it and no script of it ran.
        assert drv.find_elements(By.CSS_SELECTOR, "#files img, #messages img") == []
        assert drv.title == title, drv.title
        assert drv.find_element(By.ID, "leveltext").text.startswith("peak ")

        # The third file, through its link, into the download folder.
        link = drv.find_elements(By.CSS_SELECTOR, "#files tbody tr a.download")[2]
        link.click()

        with open(os.path.join(out, sent[2][0]), "rb") as f:
            on_disk = f.read()

        def downloaded():
            # Done once the browser has renamed its partial file and the whole length is there.
            names = os.listdir(downloads)
            if not names or any(n.endswith(".crdownload") for n in names):
                return None
            path = os.path.join(downloads, names[0])
            return path if os.path.getsize(path) >= len(on_disk) else None

        got = wait_for(downloaded, 30, "the download")
        with open(got, "rb") as f:
            body = f.read()
        assert body == on_disk, "downloaded %d bytes, %d on disk" % (len(body), len(on_disk))
        assert body == sent[2][1]
        drv.save_screenshot(a.shot)

        rx.stdin.close()
        assert rx.wait(60) == 0
        for name, b in sent:
            with open(os.path.join(out, name), "rb") as f:
                assert f.read() == b, name
        print("ok: three transmissions and files shown, download identical, screenshot " + a.shot)
        return 0
    finally:
        if drv:
            drv.quit()
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
