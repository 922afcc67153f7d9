"""One measured case in a fresh interpreter: its script prints a JSON object
(peak and starting resident memory, seconds, ...) on its last line."""
import json
import subprocess
import sys


def run_case(label, script, *args):
    """The case's JSON result, or None after printing why the child failed."""
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"{label}: failed: {done.stderr.strip().splitlines()[-1:]}")
        return None
    r = json.loads(done.stdout)
    r["grown_mb"] = r["peak_mb"] - r["before_mb"]
    return r
