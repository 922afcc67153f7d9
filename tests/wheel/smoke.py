"""The installed wheel's smoke suite: run by a fresh virtual environment's
interpreter, outside the checkout, usually with the system's ICU, PCRE2 and
simdjson hidden (tests/wheel/run_smoke.sh). Encodes, decodes, batches, the
flat interface, and quillstem-tools on a small corpus. Exits non-zero on the
first failure."""

import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HIDDEN = os.environ.get("QUILLSTEM_SMOKE_HIDDEN") == "1"
SYSTEM_LIBS = ("libicuuc.so.72", "libpcre2-8.so.0", "libsimdjson.so.14")


def check(cond, what):
    if not cond:
        sys.exit(f"wheel smoke: FAILED: {what}")


def main(corpus):
    here = pathlib.Path.cwd()
    check(not (here / "python" / "quillstem_tools").exists(), "runs outside the checkout")
    if HIDDEN:
        for name in SYSTEM_LIBS:
            try:
                ctypes.CDLL(name)
            except OSError:
                continue
            check(False, f"{name} is still loadable: the system libraries are not hidden")

    import quillstem_core as qc
    import quillstem_tools

    check("site-packages" in qc.__file__, f"quillstem_core from the wheel ({qc.__file__})")
    maps = pathlib.Path("/proc/self/maps").read_text()
    bundled = sorted({line.split("/")[-1] for line in maps.splitlines() if "quillstem_core.libs" in line})
    check(any(n.startswith("libicuuc") for n in bundled), f"ICU from the wheel (mapped: {bundled})")

    vocab = [["<|unk|>", 0.0, 0], ["\u2581", -3.0, 1], ["Hello", -2.0, 2], ["\u2581world", -2.0, 3],
             ["!", -4.0, 4]] + [[f"<0x{b:02X}>", -9.0, 5 + b] for b in range(256)]
    work = pathlib.Path(tempfile.mkdtemp())
    vocab_path = work / "vocab.json"
    vocab_path.write_text(json.dumps(vocab, ensure_ascii=False), encoding="utf-8")

    tok = qc.FastTokenizer.from_file(str(vocab_path))
    ids = tok.encode_ids("Hello world!")
    check(ids == [2, 3, 4], f"encode_ids gave {ids}")
    check(tok.decode(ids) == "Hello world!", "decode round trip")
    texts = ["Hello world!", "", "naïve Ωμέγα 東京 🙂", "Hello " * 1000]
    check(tok.encode_ids_batch(texts) == [tok.encode_ids(t) for t in texts], "encode_ids_batch")
    check(tok.decode_batch(tok.encode_ids_batch(texts)) == [tok.decode(tok.encode_ids(t)) for t in texts],
          "decode_batch")
    check(qc.fast_normalize("ﬁ\u00a0x") == "fi\u2581x", "NFKC normalization through the bundled ICU")

    # The flat interface, exported by the module itself.
    lib = ctypes.CDLL(qc.__file__)
    lib.quillstem_version.restype = ctypes.c_char_p
    check(lib.quillstem_version().decode() == qc.__version__, "quillstem_version")

    # The corpus tool: encode a small corpus, decode it back.
    out = work / "out"
    tool = pathlib.Path(sys.executable).with_name("quillstem-tools")
    run = subprocess.run([str(tool), "encode", corpus, "--split", "line", "--vocab", str(vocab_path),
                          "--output", str(out), "--quiet"], capture_output=True, text=True)
    check(run.returncode == 0, f"quillstem-tools encode: {run.stderr}")
    back = subprocess.run([str(tool), "decode", str(out), "--vocab", str(vocab_path), "--range", "0:3", "--quiet"],
                          capture_output=True, text=True)
    check(back.returncode == 0 and back.stdout.count("\n") == 3, f"quillstem-tools decode: {back.stderr}")
    hf = subprocess.run([str(tool), "export-hf", str(vocab_path), str(work / "hf")], capture_output=True, text=True)
    check(hf.returncode == 0 and (work / "hf" / "tokenizer.json").is_file(), f"export-hf: {hf.stderr}")
    print(f"wheel smoke: ok (quillstem_core {qc.__version__}, quillstem_tools {quillstem_tools.__version__}, "
          f"bundled {', '.join(bundled)}; system libraries {'hidden' if HIDDEN else 'NOT hidden'})")


if __name__ == "__main__":
    main(sys.argv[1])
