# The README's commands: `make` builds build/kivran, `make test` runs every
# test in a plain build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, `make demo` shows the program at work.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: all test test-plain test-asan demo install clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test: test-plain test-asan

test-plain: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIVRAN_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# DESTDIR (for packaging) puts the whole tree under it: make install
# DESTDIR=/tmp/stage PREFIX=/usr gives /tmp/stage/usr/bin/kivran.
install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A sample BBS in $(DEMO), answered board by board from the directory that
# holds the templates, as a sysop would run it.
DEMO = $(BUILD)/demo
KIVRAN_BIN = $(abspath $(BUILD))/kivran
HMB_BIN = $(abspath $(BUILD))/hmb

demo: all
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

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
