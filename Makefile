# make demo   runs the main job on the built-in simulated host
# make test   installs what the tests need, builds the modules in place and runs the tests
# make stubtest  checks the stubs (.pyi) against the built modules with mypy's stubtest
# make sanitize  builds the modules with AddressSanitizer and UBSan into build/sanitize-<tag>
#              (never in place) and runs the whole test suite against them
# make windows-check  cross-compiles every native source for 64-bit Windows (mingw-w64) against
#              this interpreter's headers, warnings as errors, and configures CMake for Windows;
#              `make test` runs it too, and skips it with one line when the cross compiler is missing
#
# PYTHON picks the interpreter (default python3); each one gets its own virtual environment
# and build folder, and its own in-place extension files (their names carry the ABI tag).

PYTHON ?= python3
PYTAG := $(shell $(PYTHON) -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
VENV := .venv/$(PYTAG)
VPY := $(abspath $(VENV))/bin/python
BUILD := build/$(PYTAG)
SANITIZE_BUILD := build/sanitize-$(PYTAG)
SANITIZE_LIMIT ?= 1800
# Debug adds pybind11's check that the GIL is held on every reference count change.
SANITIZE_TYPE ?= RelWithDebInfo
PYTEST_ARGS ?=
CONFIGURE = $(VENV)/bin/cmake -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
  -DPython_EXECUTABLE=$(VPY) -Dpybind11_DIR=$$($(VPY) -m pybind11 --cmakedir)

.PHONY: all build demo test stubtest sanitize-build sanitize windows-check clean

all: build

$(VENV)/.ready: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	touch $@

$(BUILD)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(CONFIGURE) -B $(BUILD) $(CMAKE_ARGS)

build: $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD)

demo: build
	rm -rf fbx_out
	$(VPY) -m vornik_batch -o fbx_out --report-json fbx_out/report.json --report-html fbx_out/report.html

WINDOWS_CHECK = $(VPY) tools/windows_check.py --python $(VPY) --cmake $(VENV)/bin/cmake --ninja $(VENV)/bin/ninja

test: build
	$(VPY) -m pytest $(PYTEST_ARGS)
	$(WINDOWS_CHECK) --if-available

windows-check: $(VENV)/.ready
	$(WINDOWS_CHECK)

# The shipped stubs against the built modules (the simulated host stands in for Maya and winreg).
stubtest: build
	cd src && PYTHONPATH=$(abspath standins) MYPYPATH=. MYPY_CACHE_DIR=$(abspath $(BUILD))/mypy-cache \
	  $(VPY) -m mypy.stubtest --mypy-config-file /dev/null vornik

$(SANITIZE_BUILD)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(CONFIGURE) -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=$(SANITIZE_TYPE) -DVORNIK_SANITIZE=ON \
	  -DVORNIK_OUTPUT_ROOT=$(abspath $(SANITIZE_BUILD))/modules $(CMAKE_ARGS)

sanitize-build: $(SANITIZE_BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(SANITIZE_BUILD)

sanitize: sanitize-build
	$(VPY) tools/sanitize.py --build $(SANITIZE_BUILD) --time-limit $(SANITIZE_LIMIT) -- $(PYTEST_ARGS)

clean:
	rm -rf build .venv
	find src tests -name '*.so' -delete
