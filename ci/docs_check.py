"""The built site, opened in headless Chromium: ci/docs_check.py build/docs/html

Serves the folder on a free loopback port and drives Chromium over its
DevTools protocol (on a pipe: --remote-debugging-pipe, so no socket and no
extra package). It opens every page reachable from the home page and fails
when
  - a page or anything it loads (stylesheet, script, image) answers >= 400
    or fails to load, or an image does not render,
  - an internal link points to a missing page or to an anchor that the
    page it names does not have,
  - a page logs a console error or throws,
  - the search page finds nothing for a word the site uses on many pages,
  - the home page's screenshot does not show the theme's stylesheet: the
    sidebar's background colour, which an unstyled page lacks (checked on
    the same page with its stylesheets removed, so the check can fail).
Screenshots go to build/docs/screenshots/ (home, home-unstyled, search,
and the concepts page with its plot).
"""

from __future__ import annotations

import base64
import functools
import http.server
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path
from typing import Any
from urllib.parse import urldefrag, urlparse

SEARCH_WORD = "GCRA"
TIMEOUT = 30.0


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args: Any) -> None:
        pass


class Browser:
    """Headless Chromium with one page, spoken to over the DevTools pipe."""

    def __init__(self, profile: str) -> None:
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        if exe is None:
            sys.exit("docs-check: chromium is not installed (./dev docs-check installs it)")
        to_child, self._write = os.pipe()
        self._read, from_child = os.pipe()

        def fds() -> None:  # the pipe's ends as the browser expects them: 3 in, 4 out
            a, b = os.dup(to_child), os.dup(from_child)
            os.dup2(a, 3)
            os.dup2(b, 4)

        # --no-sandbox: CI runs as root, where Chromium's sandbox will not start
        self.proc = subprocess.Popen(
            [exe, "--headless", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars", f"--user-data-dir={profile}",
             "--window-size=1280,900", "about:blank"],
            preexec_fn=fds, close_fds=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child)
        os.close(from_child)
        self._next = 0
        self._replies: dict[int, queue.Queue[dict[str, Any]]] = {}
        self.events: queue.Queue[dict[str, Any]] = queue.Queue()
        self._lock = threading.Lock()
        threading.Thread(target=self._reader, daemon=True).start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(f"{domain}.enable", session=True)
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=1280, height=900,
                  deviceScaleFactor=1, mobile=False)

    def _reader(self) -> None:
        buffer = b""
        while chunk := os.read(self._read, 1 << 16):
            buffer += chunk
            *messages, buffer = buffer.split(b"\0")
            for raw in messages:
                message = json.loads(raw)
                if "id" in message:
                    self._replies[message["id"]].put(message)
                else:
                    self.events.put(message)

    def call(self, method: str, session: bool = False, **params: Any) -> dict[str, Any]:
        with self._lock:
            self._next += 1
            ident = self._next
            self._replies[ident] = queue.Queue()
        message: dict[str, Any] = {"id": ident, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self._write, json.dumps(message).encode() + b"\0")
        reply = self._replies[ident].get(timeout=TIMEOUT)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def evaluate(self, expression: str) -> Any:
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def drain(self) -> list[dict[str, Any]]:
        out = []
        while True:
            try:
                out.append(self.events.get_nowait())
            except queue.Empty:
                return out

    def open(self, url: str) -> list[str]:
        """Loads the page; the problems its load showed."""
        self.drain()
        self.call("Page.navigate", session=True, url=url)
        problems: list[str] = []
        deadline = time.monotonic() + TIMEOUT
        loaded = False
        events: list[dict[str, Any]] = []
        while not loaded:
            try:
                event = self.events.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                return [f"{url}: did not load within {TIMEOUT:.0f} s"]
            events.append(event)
            loaded = event.get("method") == "Page.loadEventFired"
        self.evaluate("new Promise(r => setTimeout(r, 300))")  # what the page's scripts do after load
        events += self.drain()
        for event in events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Network.responseReceived" and params["response"]["status"] >= 400:
                problems.append(f"{url}: {params['response']['url']} answered {params['response']['status']}")
            elif method == "Network.loadingFailed" and not params.get("canceled"):
                problems.append(f"{url}: loading failed ({params.get('errorText')})")
            elif method == "Runtime.exceptionThrown":
                problems.append(f"{url}: exception: {params['exceptionDetails'].get('text')}")
            elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
                problems.append(f"{url}: console.{params['type']}: {params['args']}")
            elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
                problems.append(f"{url}: {params['entry']['text']} ({params['entry'].get('url', '')})")
        return problems

    def screenshot(self, path: Path) -> bytes:
        png = base64.b64decode(self.call("Page.captureScreenshot", session=True, format="png")["data"])
        path.write_bytes(png)
        return png

    def close(self) -> None:
        try:
            self.call("Browser.close")
        except (RuntimeError, queue.Empty, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def pixels(png: bytes) -> tuple[int, int, list[bytes]]:
    """Width, height and rows of RGB(A) bytes of an 8-bit, non-interlaced PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = data
        elif kind == b"IDAT":
            idat += data
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", header)
    assert depth == 8 and colour in (2, 6) and interlace == 0, "an 8-bit RGB(A) PNG"
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows: list[bytes] = []
    prev = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line) if bpp == 3 else bytes(v for i, v in enumerate(line) if i % 4 != 3))
        prev = line
    return width, height, rows


def sidebar_share(png: bytes, colour: tuple[int, int, int]) -> float:
    """The share of the left fifth of the screenshot painted in `colour`."""
    width, height, rows = pixels(png)
    target = bytes(colour)
    hits = total = 0
    for row in rows[height // 4: height * 3 // 4: 4]:
        for x in range(0, width // 5, 4):
            total += 1
            hits += row[3 * x:3 * x + 3] == target
    return hits / total


def hex_colour(css: str) -> tuple[int, int, int]:
    # getComputedStyle gives "rgb(r, g, b)"
    r, g, b = (int(v) for v in css[css.index("(") + 1:css.index(")")].split(",")[:3])
    return r, g, b


def main(site: Path) -> int:
    if not (site / "index.html").is_file():
        sys.exit(f"docs-check: {site}/index.html not found: build the site first (./dev docs)")
    shots = site.parent / "screenshots"
    shots.mkdir(exist_ok=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(site)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_port}/"
    problems: list[str] = []
    profile = tempfile.mkdtemp(prefix="vorn-docs-check-")
    browser = Browser(profile)
    try:
        # every page reachable from the home page, with the anchors each has
        seen: dict[str, set[str]] = {}
        links: list[tuple[str, str]] = []
        todo = [base + "index.html"]
        while todo:
            url = todo.pop()
            if url in seen:
                continue
            problems += browser.open(url)
            seen[url] = set(browser.evaluate("[...document.querySelectorAll('[id]')].map(e => e.id)"))
            broken = browser.evaluate("[...document.images].filter(i => !(i.complete && i.naturalWidth > 0))"
                                      ".map(i => i.src)")
            problems += [f"{url}: image not shown: {src}" for src in broken]
            for href in browser.evaluate("[...document.querySelectorAll('a[href]')].map(a => a.href)"):
                if not href.startswith(base):
                    continue
                page, fragment = urldefrag(href)
                path = urlparse(page).path
                if path.endswith("/"):
                    page += "index.html"
                links.append((url, href))
                if page.endswith(".html") and page not in seen and not (site / path.lstrip("/")).is_dir():
                    if (site / urlparse(page).path.lstrip("/")).is_file():
                        todo.append(page)
                    else:
                        problems.append(f"{url}: link to a missing page: {href}")
        for url, href in links:
            page, fragment = urldefrag(href)
            if urlparse(page).path.endswith("/"):
                page += "index.html"
            if fragment and page in seen and fragment not in seen[page]:
                problems.append(f"{url}: link to a missing anchor: {href}")
        print(f"docs-check: {len(seen)} pages opened, {len(links)} internal links followed")
        expected = {p.relative_to(site).as_posix() for p in site.rglob("*.html")
                    if not p.relative_to(site).as_posix().startswith("_")} - {"genindex.html", "search.html"}
        unreached = expected - {urlparse(u).path.lstrip("/") for u in seen}
        problems += [f"page not linked from the site: {p}" for p in sorted(unreached)]

        # the search finds a word every page has
        problems += browser.open(f"{base}search.html?q={SEARCH_WORD}")
        found = 0
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and not found:
            found = browser.evaluate("document.querySelectorAll('#search-results ul.search li').length")
            if not found:
                time.sleep(0.2)
        print(f"docs-check: searching {SEARCH_WORD!r} found {found} pages")
        if not found:
            problems.append(f"search.html: no result for {SEARCH_WORD!r}")
        browser.screenshot(shots / "search.png")
        problems += browser.open(base + "concepts/rules.html")
        browser.screenshot(shots / "concepts-rules.png")

        # the theme's stylesheet: the sidebar's colour on the home page, gone without styles
        problems += browser.open(base + "index.html")
        css = browser.evaluate("getComputedStyle(document.querySelector('.sidebar-drawer')).backgroundColor")
        colour = hex_colour(css)
        styled = sidebar_share(browser.screenshot(shots / "home.png"), colour)
        browser.evaluate("document.querySelectorAll('link[rel=stylesheet], style').forEach(e => e.remove())")
        browser.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        unstyled = sidebar_share(browser.screenshot(shots / "home-unstyled.png"), colour)
        print(f"docs-check: sidebar colour rgb{colour} covers {styled:.0%} of the home page's left fifth "
              f"({unstyled:.0%} without stylesheets)")
        if colour == (255, 255, 255) or styled < 0.5 or unstyled > 0.1:
            problems.append(f"index.html: the screenshot does not show the theme's sidebar (rgb{colour}: "
                            f"{styled:.0%} styled, {unstyled:.0%} unstyled)")
    finally:
        browser.close()
        server.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    for problem in problems:
        print(f"docs-check: {problem}")
    print(f"docs-check: screenshots in {shots}")
    print("docs-check: " + ("failed" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else "build/docs/html")))
