#!/usr/bin/python3
"""Checks in a real browser that a thumbnail the user's own page has shown is
not shown to a page of another server on 127.0.0.1 from the browser's cache.

It starts the agent (tiny generated models, a temporary data folder) on a free
port with a page that shows thumbnail 1, and a second server on another port
whose page asks the agent for the same thumbnail. Headless Chromium opens the
agent's page, which then goes on to the other page; that page reports the width
it got. Every 127.0.0.1 port is one site to the browser, so only the answer's
"Vary: Sec-Fetch-Site" keeps the cached picture from the other page.

Needs the agent built (default build-release/quorvin-agent, or give its path),
Debian's chromium (apt-get install chromium) and ffmpeg. Prints both widths;
exits 0 when the own page showed the picture and the other page did not.
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(port, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read())


def main():
    agent_binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release", "quorvin-agent")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not os.access(agent_binary, os.X_OK):
        sys.exit(f"check-picture-cache: no agent at {agent_binary}")
    if not chromium:
        sys.exit("check-picture-cache: chromium is not installed (apt-get install chromium)")

    work = tempfile.mkdtemp(prefix="quorvin-cache-check-")
    agent = browser = None
    try:
        models = os.path.join(work, "models")
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "make_test_models.py"), "--out", models],
                       check=True, stdout=subprocess.DEVNULL)
        photos = os.path.join(work, "photos")
        os.makedirs(photos)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=640x480",
                        "-frames:v", "1", os.path.join(photos, "private.jpg")], check=True)

        agent_port, other_port = free_port(), free_port()
        ui = os.path.join(work, "ui", "index.html")
        os.makedirs(os.path.dirname(ui))
        with open(ui, "w") as page:
            # The agent's own page shows the thumbnail, then goes to the other page.
            page.write(f"""<!doctype html><img src="/thumb?i=1"
 onload="location.href='http://127.0.0.1:{other_port}/probe.html?own='+this.naturalWidth"
 onerror="location.href='http://127.0.0.1:{other_port}/probe.html?own=0'">""")

        env = {"HOME": os.path.join(work, "home"), "PATH": os.environ.get("PATH", ""),
               "QUORVIN_MODELS": models, "QUORVIN_PORT": str(agent_port), "QUORVIN_UI": ui,
               "QUORVIN_CATALOG": os.path.join(work, "data", "catalog.sqlite"), "QUORVIN_NO_OCR": "1"}
        agent = subprocess.Popen([agent_binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in agent.stderr:
            if "listening on" in line:
                break
        else:
            sys.exit("check-picture-cache: the agent ended before listening")
        threading.Thread(target=lambda: [None for _ in agent.stderr], daemon=True).start()
        ask(agent_port, "POST", "/index", {"folder": photos})
        deadline = time.time() + 120
        while True:
            status = ask(agent_port, "GET", "/status")
            if status["state"] != "indexing" and status["files"] == 1:
                break
            if time.time() > deadline:
                sys.exit(f"check-picture-cache: the photo was not indexed: {status}")
            time.sleep(0.2)

        results = {}
        done = threading.Event()

        class Other(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                query = urllib.parse.parse_qs(url.query)
                if url.path == "/probe.html":
                    results["own"] = int(query.get("own", ["0"])[0])
                    body = f"""<!doctype html><img src="http://127.0.0.1:{agent_port}/thumb?i=1"
 onload="fetch('/result?w='+this.naturalWidth)" onerror="fetch('/result?w=0')">""".encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                else:
                    if url.path == "/result":
                        results["other"] = int(query.get("w", ["0"])[0])
                        done.set()
                    body = b""
                    self.send_response(204)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        other = http.server.ThreadingHTTPServer(("127.0.0.1", other_port), Other)
        threading.Thread(target=other.serve_forever, daemon=True).start()

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + os.path.join(work, "profile")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium will not start as root otherwise
        browser = subprocess.Popen([chromium, *flags, f"http://127.0.0.1:{agent_port}/"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not done.wait(90):
            sys.exit(f"check-picture-cache: the pages did not report: {results}")
        other.shutdown()
        print(f"own page: thumbnail {results['own']} px wide; page of another port: {results['other']} px wide")
        ok = results["own"] > 0 and results["other"] == 0
        print("check-picture-cache: " + ("the other page was not shown the picture" if ok else "LEAKED or not shown"))
        return 0 if ok else 1
    finally:
        for process in (browser, agent):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
