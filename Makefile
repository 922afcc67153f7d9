# Quick start: `make run` and `make test` each set up everything they need.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD := build/dev
JOBS ?= $(shell nproc)
SYSTEM_PACKAGES := g++ make pkg-config python3-dev python3-venv libicu-dev libpcre2-dev libsimdjson-dev libgtest-dev unicode-data

.PHONY: run test setup system venv dev install wheel wheel-test vocab bench bench-scale sanitize sanitize-ci fuzz fuzz-smoke valgrind ci format clean

# The corpus job: Debian's fortune packages (installed when missing) tokenized
# with the default vocabulary into build/run/fortunes.bin and .idx, a sample
# decoded back, the summary printed. ARGS go to `quillstem-tools encode`.
RUN_CORPUS := build/corpus/fortunes
RUN_OUTPUT := build/run/fortunes
RUN_VOCAB := data/default_vocab.json

run: install $(RUN_CORPUS).ready
	@mkdir -p $(dir $(RUN_OUTPUT))
	$(VENV)/bin/quillstem-tools encode $(RUN_CORPUS) --split blank --vocab $(RUN_VOCAB) --output $(RUN_OUTPUT) $(ARGS)
	@echo "--- the first three documents, decoded back from $(RUN_OUTPUT).bin:"
	@$(VENV)/bin/quillstem-tools decode $(RUN_OUTPUT) --vocab $(RUN_VOCAB) --range 0:3
	@$(PY) scripts/check_round_trip.py $(RUN_CORPUS) --split blank --vocab $(RUN_VOCAB) --output $(RUN_OUTPUT) $(ARGS)

# Every fortune, one blank line between fortunes, one file per package.
$(RUN_CORPUS).ready: examples/fetch_corpus.py
	rm -rf $(RUN_CORPUS)
	$(PY) examples/fetch_corpus.py --install --budget 0 --output $(RUN_CORPUS)
	touch $@

test: install dev
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(PY) -m pytest -q tests/python

setup: system venv

# System packages from the distribution, installed only when missing.
system:
	@missing=""; for p in $(SYSTEM_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(VENV)/.ready: requirements-dev.txt
	python3 -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r requirements-dev.txt
	touch $@

venv: system $(VENV)/.ready

# The project installed into .venv from this checkout (this is what the Python
# tests import), built in build/wheel.
install: venv
	$(PIP) install -q --no-build-isolation --force-reinstall --no-deps .

# dist/: the sdist and a manylinux wheel that carries ICU, PCRE2 and simdjson
# (auditwheel repair), built in build/wheel like `install` (a rebuild after it
# only relinks).
wheel: venv
	JOBS=$(JOBS) scripts/build_wheel.sh $(PY)

# The wheel in dist/ installed into a fresh virtual environment and its smoke
# suite run with the system's ICU, PCRE2 and simdjson hidden.
wheel-test: wheel
	tests/wheel/run_smoke.sh

# The CMake build of the C++ tests, the C examples and libquillstem.
dev: venv
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja >/dev/null
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

# The default vocabulary (data/default_vocab.json), retrained from the corpus.
vocab: install
	scripts/make_vocab.sh

# Speed side by side with peer tokenizers; writes bench/RESULTS.md and bench/results.png,
# then bench/SCALE_RESULTS.md (bench-scale, arguments in SCALE_ARGS; SCALE=0 leaves it out,
# SCALE=quick runs its short form).
bench: venv
	scripts/bench.sh $(ARGS)
	[ "$(SCALE)" = 0 ] || scripts/bench_scale.sh $(if $(filter quick,$(SCALE)),--quick) $(SCALE_ARGS)

# Encoding at scale: a 120 MB corpus in many scripts and the fortunes as 8 KB documents,
# every tokenizer with a vocabulary it trained on them (cached in build/scale), cold and
# warm, one thread and all cores, resident memory, and the README's memory bound checked
# after 10^7 distinct words; writes bench/SCALE_RESULTS.md. ARGS=--quick: a short form.
bench-scale: venv
	scripts/bench_scale.sh $(ARGS)

# AddressSanitizer + UBSan over every suite, then ThreadSanitizer over the concurrency tests.
sanitize: venv
	scripts/sanitize.sh

sanitize-ci: venv
	scripts/sanitize.sh --ci

# libFuzzer targets (fuzz/fuzz_*.cpp, and the binding fuzzer fuzz/fuzz_binding.py),
# FUZZ_SECONDS each (default 60).
fuzz:
	scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

fuzz-smoke:
	scripts/fuzz.sh --smoke

valgrind: dev
	scripts/valgrind.sh

# What CI runs: every test, the wheel's, then every sanitizer suite and a short fuzz of each target.
ci: test wheel-test sanitize fuzz-smoke

# The C and C++ sources in the style of .clang-format (clang-format from PyPI, into .venv).
CLANG_FORMAT_VERSION := 19.1.7
format: venv
	@$(VENV)/bin/clang-format --version 2>/dev/null | grep -q $(CLANG_FORMAT_VERSION) || \
	  $(PIP) install -q clang-format==$(CLANG_FORMAT_VERSION)
	git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | xargs $(VENV)/bin/clang-format -i

clean:
	rm -rf build
