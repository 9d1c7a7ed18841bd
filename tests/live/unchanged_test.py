#!/usr/bin/env python3
"""The live page changes nothing of the decoding: a stream of three transmissions listened to with
and without `--http`, the first time with 50 clients that ask for the events and never read, gives
the same files, the same report, the same messages (but the line with the page's address; in any
order, since two threads write them as they happen) and the same exit value. The page's default address is 127.0.0.1 alone.

Usage: unchanged_test.py --build DIR
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_stream  # noqa: E402


def listen(rx, stream, out, http, clients=0):
    """Feeds the stream to rx --listen - in `out`; returns (exit, report, messages, files)."""
    cmd = [rx, "--listen", "-", "--threads", "2"] + (["--http", http] if http else [])
    err_path = out + ".stderr"
    with open(err_path, "wb") as err, open(out + ".stdout", "wb") as so:
        p = subprocess.Popen(cmd, cwd=out, stdin=subprocess.PIPE, stdout=so, stderr=err)
        socks = []
        if http:
            port = None
            for _ in range(300):
                with open(err_path, "rb") as f:
                    m = re.search(rb"live page at http://127\.0\.0\.1:(\d+)/", f.read())
                if m:
                    port = int(m.group(1))
                    break
                time.sleep(0.1)
            assert port, "no live page address"
            # Not on another address of this machine.
            other = socket.socket()
            other.settimeout(5)
            assert other.connect_ex(("127.0.0.2", port)) != 0
            other.close()
            for _ in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
                s.connect(("127.0.0.1", port))
                s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
        with open(stream, "rb") as f:
            p.stdin.write(f.read())
        p.stdin.close()
        rc = p.wait(600)
        for s in socks:
            s.close()
    with open(out + ".stdout", "rb") as f:
        report = f.read()
    with open(err_path, "rb") as f:
        messages = re.sub(rb"live page at [^\n]*\n", b"", f.read())
    files = {n: open(os.path.join(out, n), "rb").read() for n in sorted(os.listdir(out))}
    return rc, report, messages, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    a = ap.parse_args()
    rx = os.path.abspath(os.path.join(a.build, "Tolvane-demod-decode"))
    work = tempfile.mkdtemp(prefix="tolvane-live-same-")
    try:
        stream, sent = live_stream.make_stream(a.build, work)
        runs = []
        for label, http, clients in (("plain", None, 0), ("page", "0", 50)):
            out = os.path.join(work, label)
            os.makedirs(out)
            runs.append(listen(rx, stream, out, http, clients))
        plain, page = runs
        assert plain[0] == 0, plain[2].decode(errors="replace")
        assert plain[3] == {n: b for n, b in sent}, sorted(plain[3])
        for what, i in (("exit value", 0), ("report", 1), ("files", 3)):
            assert page[i] == plain[i], "the %s differs with --http" % what
        # The messages of a decode and the listening's own lines ("leader at ...") come from two
        # threads as they happen, so their interleaving follows the machine's load: the same
        # lines, in any order.
        lines = [sorted(r[2].splitlines()) for r in (plain, page)]
        assert lines[0] == lines[1], "the messages differ with --http:\n%s\n---\n%s" % (
            plain[2].decode(errors="replace"), page[2].decode(errors="replace"))
        print("ok: the same exit value, report, messages and files with --http and 50 stalled clients")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
