#!/usr/bin/env python3
"""Interrupts `scripts/demo.sh --console` as Ctrl+C on a terminal would (SIGINT
to its whole process group) once its servers run, and checks that it ends
with status 130, and that nginx and vsftpd (each in a session of its own,
out of the signal's reach) and any launcher it started are gone."""
import os
import signal
import subprocess
import sys
import tempfile
import time

bin_dir = os.environ["TESSARIL_BIN_DIR"]
source_dir = os.environ["TESSARIL_SOURCE_DIR"]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie no one reaps yet counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def launchers(client):
    exe = os.path.join(client, "Tessaril")
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.readlink(f"/proc/{name}/exe") == exe:
                    found.append(int(name))
            except OSError:
                pass
    return found


def main():
    with tempfile.TemporaryDirectory(prefix="tessaril-demo-int-") as tmp:
        work = os.path.join(tmp, "demo")
        log_path = os.path.join(tmp, "demo.out")
        env = dict(os.environ, LC_ALL="C")
        with open(log_path, "wb") as log:
            demo = subprocess.Popen(
                ["bash", os.path.join(source_dir, "scripts", "demo.sh"), "--console", "--work-dir", work],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                start_new_session=True,  # a group of its own, as a terminal's foreground job
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        pid_file = os.path.join(work, "servers.pid")
        deadline = time.monotonic() + 120
        servers = []
        while time.monotonic() < deadline and demo.poll() is None:
            if os.path.exists(pid_file):
                with open(pid_file) as f:
                    servers = [int(line) for line in f.read().split()]
                if len(servers) == 2:
                    break
            time.sleep(0.05)
        problems = []
        if len(servers) != 2:
            problems.append("the demo did not start its two servers")
        else:
            if not all(alive(pid) for pid in servers):
                problems.append("a server was not running when the demo was interrupted")
            os.killpg(demo.pid, signal.SIGINT)
        try:
            status = demo.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            status = demo.wait()
            problems.append("the demo did not end within 60 s of the interrupt")
        if servers and status != 130:
            problems.append(f"the demo ended with status {status}, expected 130")
        time.sleep(0.2)
        left = [pid for pid in servers if alive(pid)]
        if left:
            problems.append(f"servers still running: {left}")
            for pid in left:
                os.killpg(pid, signal.SIGKILL)
        left = launchers(os.path.join(work, "client"))
        if left:
            problems.append(f"launchers still running: {left}")
        with open(log_path, errors="replace") as f:
            output = f.read()
        if servers and "demo: interrupted" not in output:
            problems.append("the demo did not report the interrupt")
        for p in problems:
            print("FAILED:", p)
        if problems:
            print("--- demo output\n" + output)
            return 1
        print(f"ok: interrupted with servers {servers} running; status 130; nothing left running")
        return 0


if __name__ == "__main__":
    sys.exit(main())
