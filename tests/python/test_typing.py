"""What a type checker and a packaging tool see of the installed module:
mypy --strict finds the stubs (the "-stubs" package of PEP 561) and checks
real use against them; __version__ is the package's version."""
import importlib.metadata
import os
import pathlib
import subprocess
import sys

import pytest

import quillstem_core as qc

ROOT = pathlib.Path(__file__).resolve().parents[2]

USE = '''
import numpy as np
import numpy.typing as npt
import quillstem_core as qc

tok = qc.FastTokenizer([("a", -1.0, 1), ("\\u2581", -2.0, 2)])
ids, offsets = tok.encode_ids_buffer(["a a", ""])
arr: npt.NDArray[np.uint32] = np.frombuffer(ids, dtype=np.uint32)
starts: memoryview = memoryview(offsets)
count: int = len(ids) + tok.vocab_size
version: str = qc.__version__
spans: list[tuple[str, int | None, int, int]] = tok.encode_with_offsets("a a")
entry: tuple[str, float, int] = tok.get_vocab()[0]
found: int | None = tok.token_to_id("a")
token: str | None = tok.id_to_token(1)
tok.save("vocab.json")
'''
MISUSE = '''
import quillstem_core as qc

tok = qc.FastTokenizer()
n: str = tok.vocab_size
tok.token_to_id(5)
'''


def mypy(tmp_path, source):
    (tmp_path / "use.py").write_text(source)
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    # run outside the source tree, so that only the installed stubs can be found
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "use.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)


def test_mypy_strict_finds_the_installed_stubs(tmp_path):
    pytest.importorskip("mypy")
    if pathlib.Path(qc.__file__).parent == ROOT or os.environ.get("QUILLSTEM_BUILD_DIR"):
        pytest.skip("needs the installed wheel")
    ok = mypy(tmp_path, USE)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = mypy(tmp_path, MISUSE)
    assert bad.returncode == 1, bad.stdout
    assert 'Incompatible types in assignment (expression has type "int", variable has type "str")' in bad.stdout
    assert 'Argument 1 to "token_to_id" of "FastTokenizer" has incompatible type "int"' in bad.stdout


def test_stub_package_holds_the_source_stub():
    files = importlib.metadata.files("quillstem-core") or []
    stub = next((f for f in files if str(f) == "quillstem_core-stubs/__init__.pyi"), None)
    if stub is None:
        pytest.skip("needs the installed wheel")
    assert stub.read_text(encoding="utf-8") == (ROOT / "quillstem_core.pyi").read_text(encoding="utf-8")


def test_version_is_the_package_version():
    assert isinstance(qc.__version__, str) and qc.__version__
    assert qc.__version__ == importlib.metadata.version("quillstem-core")
    assert "__version__" not in qc.__all__
