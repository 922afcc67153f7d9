"""The one abi3 build imports under every CPython 3.11+ found on this machine."""
import glob
import os
import shutil
import subprocess
import sys

import pytest

import quillstem_core as qc


def interpreters():
    found = {}
    candidates = [shutil.which(f"python3.{minor}") for minor in range(11, 20)]
    candidates += glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    candidates += glob.glob("/usr/bin/python3.*") + glob.glob("/usr/local/bin/python3.*")
    for exe in filter(None, candidates):
        try:
            out = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] >= (3, 11), sys.version)"],
                                 capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.startswith("True"):
            found.setdefault(out.stdout.split(" ", 1)[1].strip(), exe)
    return sorted(found.values())


def test_module_is_an_abi3_build():
    assert os.path.basename(qc.__file__) == "quillstem_core.abi3.so"


@pytest.mark.parametrize("exe", interpreters() or [sys.executable])
def test_imports_under_interpreter(exe):
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import quillstem_core as qc;"
        "t = qc.FastPrefixTrie(); t.insert('ab', -1.0, 3);"
        "assert t.common_prefix_search('abc') == [('ab', 3, -1.0, 2)];"
        "assert len(qc.__all__) == 19; print('ok')"
    )
    out = subprocess.run([exe, "-I", "-c", code, os.path.dirname(qc.__file__)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
