#!/usr/bin/env python3
"""tools/check-layout on the source tree (must pass) and on small trees that break each rule
(must fail and name the fault)."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                      "check-layout")

# name, {file: includes}, expected exit, text the failure must name
CASES = [
    ("layered tree", {"driver/d.cpp": ["blocks/b.h"], "blocks/b.h": ["coding/c.h"],
                      "apps/main.cpp": ["driver/d.h", "listen/l.h"],
                      "listen/l.h": ["driver/d.h"], "live/s.h": ["listen/l.h"]}, 0, ""),
    ("cycle between stages", {"sync/s.cpp": ["blocks/b.h"], "blocks/b.cpp": ["sync/s.h"]}, 1,
     "cycle: blocks -> sync -> blocks"),
    ("stage includes the driver", {"demod/d.cpp": ["driver/status.h"]}, 1,
     "demod/d.cpp:1: includes driver/status.h: a stage includes"),
    ("driver includes listen", {"driver/d.cpp": ["listen/session.h"]}, 1,
     "only apps/ may include listen/"),
    ("driver includes plots", {"driver/d.cpp": ["plots/plot.h"]}, 1,
     "only apps/ may include plots/"),
    ("archive includes apps", {"archive/a.cpp": ["apps/x.h"]}, 1, "only apps/ may include apps/"),
    ("codes include the tracks", {"coding/m.h": ["demod/track.h"]}, 1,
     "the codes include the signal side"),
    ("a .cpp included", {"apps/channel.cpp": ["transmit/wav.cpp"]}, 1, "includes transmit/wav.cpp"),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, includes in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                for inc in includes:
                    f.write(f'#include "{inc}"\n')
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


def main():
    failed = 0
    for name, files, want, text in CASES:
        rc, out = run(files)
        if rc != want or text not in out:
            print(f"FAIL {name}: exit {rc} (want {want}), output:\n{out}")
            failed += 1
    # The project's own tree.
    p = subprocess.run([sys.executable, SCRIPT, os.path.join(os.path.dirname(SCRIPT), "..")],
                       capture_output=True, text=True)
    if p.returncode != 0:
        print("FAIL the source tree:\n" + p.stdout + p.stderr)
        failed += 1
    else:
        print(p.stdout, end="")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
