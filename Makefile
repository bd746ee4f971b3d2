# The README's commands: `make` builds build/kivran and build/hmb, `make
# test` runs every test in a plain build and again under AddressSanitizer
# and UndefinedBehaviorSanitizer, `make demo` shows the program at work.
# Each first checks for the Debian packages it needs (tools/debian-packages);
# `make test` and `make demo`, run as root, install what is missing, and
# otherwise name the apt-get line to run.
# For developers: `make tidy` runs clang-tidy and looks for trailing blanks,
# CRs and sources missing from CMakeLists.txt; `make format-check` fails on
# any source clang-format would change (`make format` changes them);
# `make test-clang` builds and tests with clang; `make fuzz` runs every fuzz
# target of fuzz/ for FUZZ_TIME seconds (`make fuzz-smoke` for
# FUZZ_SMOKE_TIME); `make check` runs all of these, the smoke run included,
# and `make test`, as CI does; `make bench` and `make bench-peers` measure
# (HACKING.md).
# Windows: `make windows` cross-builds build-win/kivran.exe and hmb.exe with
# mingw-w64; `make test-windows` runs the tests and the sample BBS under wine
# (tools/wine_tests.sh); `make package-windows` writes the release zip.
BUILD ?= build
ASAN_BUILD ?= build-asan
TIDY_BUILD ?= build-tidy
CLANG_BUILD ?= build-clang
FUZZ_BUILD ?= build-fuzz
WIN_BUILD ?= build-win
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: package all test test-plain test-asan test-clang tidy format format-check \
  check demo install bench bench-peers clean fuzz fuzz-smoke fuzz-build windows \
  test-windows package-windows

NEED = tools/need-packages.sh --also "build test package"

# The programs only: GoogleTest is not needed (the tests are built once
# `make test` has turned them on in $(BUILD)).
all:
	@$(NEED) build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: test-plain test-asan

test-plain:
	@$(NEED) --install build test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRAN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	@$(NEED) --install build test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIVRAN_SANITIZE=ON \
	  -DKIVRAN_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# The same sources with clang, so that what one compiler lets pass and the
# other rejects shows at once.
CLANGXX ?= $(firstword $(shell command -v clang++-14 clang++))

test-clang:
	cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DKIVRAN_TESTS=ON
	cmake --build $(CLANG_BUILD) -j $(JOBS)
	cd $(CLANG_BUILD) && ctest --output-on-failure -j $(JOBS)

check: tidy format-check test test-clang fuzz-smoke test-windows

# The same sources for 64-bit Windows, with the Win32 host: kivran.exe and
# hmb.exe, linked statically (no DLL beside them).
WIN_CMAKE = cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

windows:
	@$(NEED) --install build windows
	$(WIN_CMAKE)
	cmake --build $(WIN_BUILD) -j $(JOBS) --target kivran hmb

# The test binary for Windows under wine, the sample BBS compared with a
# Linux run, and the base lock across the two (tools/wine_tests.sh).
test-windows:
	@$(NEED) --install build test windows
	$(WIN_CMAKE) -DKIVRAN_TESTS=ON
	cmake --build $(WIN_BUILD) -j $(JOBS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVRAN_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS) --target kivran hmb kivran_tests
	tools/wine_tests.sh $(WIN_BUILD) $(BUILD)

# The release for Windows: $(WIN_BUILD)/kivran-VERSION-win64.zip with
# kivran.exe, hmb.exe, the README and the license as text with CR LF.
package-windows:
	@$(NEED) --install build windows package
	@$(MAKE) --no-print-directory windows
	cd $(WIN_BUILD) && cpack -G ZIP

# The fuzz targets of fuzz/ (libFuzzer, clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer), their seeds made from sample BBSes laid out by
# hmb (fuzz/make-seeds.py), then each target for FUZZ_TIME seconds, up to
# JOBS at once (fuzz/run.sh says what each ran and keeps what failed in
# $(FUZZ_BUILD)/fuzz-artifacts). The corpora grow in $(FUZZ_BUILD) from one
# run to the next. FUZZ_TARGETS picks some of them.
FUZZ_TIME ?= 180
FUZZ_SMOKE_TIME ?= 30
FUZZ_TARGETS ?=

fuzz-build:
	@$(NEED) --install build fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DKIVRAN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	python3 fuzz/make-seeds.py $(FUZZ_BUILD)/hmb $(FUZZ_BUILD)/kivran \
	  $(FUZZ_BUILD)/fuzz-seeds

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME) $(JOBS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_TIME) $(JOBS) $(FUZZ_TARGETS)

# clang-tidy 14 with the checks of .clang-tidy, over every file of ours that
# the build compiles (GoogleTest and CLI11 are system headers, left alone);
# any finding fails. Only configuring is needed, for compile_commands.json.
CLANG_TIDY ?= $(firstword $(shell command -v clang-tidy-14 clang-tidy))
RUN_CLANG_TIDY ?= $(firstword $(shell command -v run-clang-tidy-14 run-clang-tidy))
SOURCE_DIRS = strutil host linelist sharing msgbase responder testing tools fuzz
SOURCE_FILES = CMakeLists.txt Makefile README.md ARCHITECTURE.md HACKING.md .clang-format .clang-tidy .ci man \
  systemd packaging
CC_FILES = $(sort $(wildcard $(addsuffix /*.cc,$(SOURCE_DIRS))))
FORMAT_FILES = $(sort $(wildcard $(addsuffix /*.cc,$(SOURCE_DIRS)) \
  $(addsuffix /*.h,$(SOURCE_DIRS))))
CLANG_FORMAT ?= $(firstword $(shell command -v clang-format-14 clang-format))

tidy:
	@if grep -rnIP '[ \t]$$|\r' $(SOURCE_DIRS) $(SOURCE_FILES); then \
	  echo "tidy: trailing blanks or CR characters in the lines above"; \
	  exit 1; \
	fi
	@missing=0; for f in $(CC_FILES); do \
	  grep -qE "(^|[ (])$$f([ )]|$$)" CMakeLists.txt || \
	    { echo "$$f"; missing=1; }; \
	done; if [ $$missing = 1 ]; then \
	  echo "tidy: the sources above are not listed in CMakeLists.txt"; \
	  exit 1; \
	fi
	cmake -S . -B $(TIDY_BUILD) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKIVRAN_TESTS=ON
	$(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(TIDY_BUILD) \
	  -j $(JOBS) -quiet '^$(CURDIR)/($(subst $() ,|,$(SOURCE_DIRS)))/'
	@# The fuzz targets build with clang only: their own compile commands.
	cmake -S . -B $(TIDY_BUILD)-fuzz -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=$(CLANGXX) -DKIVRAN_FUZZ=ON \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
	$(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(TIDY_BUILD)-fuzz \
	  -j $(JOBS) -quiet '^$(CURDIR)/fuzz/'

# clang-format 14 with the project's .clang-format over every source of
# ours; format-check changes nothing and fails on the first difference.
format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)

# DESTDIR (for packaging) puts the whole tree under it: make install
# DESTDIR=/tmp/stage PREFIX=/usr gives /tmp/stage/usr/bin/kivran.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# A sample BBS in $(DEMO), answered board by board from the directory that
# holds the templates, as a sysop would run it.
DEMO = $(BUILD)/demo
KIVRAN_BIN = $(abspath $(BUILD))/kivran
HMB_BIN = $(abspath $(BUILD))/hmb

demo:
	@$(NEED) --install build
	@$(MAKE) --no-print-directory all
	rm -rf $(DEMO)
	$(HMB_BIN) init $(DEMO) --templates $(DEMO)/templates
	@echo; echo "=== kivran, once per board with a template (console output)"
	@cd $(DEMO)/templates && for t in KIVRAN*.Txt; do \
	  b=$${t#KIVRAN}; b=$${b%.Txt}; \
	  echo "--- kivran /D .. /B $$b"; \
	  $(KIVRAN_BIN) /D .. /B $$b || exit 1; \
	done
	@echo; echo "=== KIVRAN.LOG"
	@cat $(DEMO)/templates/KIVRAN.LOG
	@echo; echo "=== hmb list (the replies come last)"
	@$(HMB_BIN) list $(DEMO)
	@echo; echo "=== hmb show of the echomail reply"
	@$(HMB_BIN) show $(DEMO) \
	  $$($(HMB_BIN) list $(DEMO) --board 2 | tail -n 1 | awk '{print $$1}')
	@echo; echo "=== hmb check"
	@$(HMB_BIN) check $(DEMO)

# kivran on two generated bases beside cat of the same files: run times,
# system calls, peak memory (tools/bench.sh). Not a test: nothing fails on a
# time, only on a run that did not do its job.
bench:
	@$(NEED) --install build bench
	@$(MAKE) --no-print-directory all
	tools/bench.sh $(BUILD)

# Another program waiting for the base lock while kivran answers 1,000
# messages on a slow disk: its longest wait (tools/bench_peers.sh).
bench-peers:
	@$(NEED) --install build bench
	@$(MAKE) --no-print-directory all
	tools/bench_peers.sh $(BUILD)

# A Debian package of the programs, their manual pages and the README, in
# $(BUILD) (kivran_VERSION_ARCH.deb).
package:
	@$(NEED) --install build package
	@$(MAKE) --no-print-directory all
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TIDY_BUILD) $(TIDY_BUILD)-fuzz \
	  $(CLANG_BUILD) $(FUZZ_BUILD) $(WIN_BUILD)
