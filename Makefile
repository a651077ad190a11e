# The two everyday commands: `make run` and `make test`. Both install what is missing first.
# `make install` and `make deb` install and package a release build.
BUILD      ?= build
RELEASE_BUILD ?= build-release
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
PREFIX     ?= /usr/local
DESTDIR    ?=
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps build run test bench fuzz tsan install release deb clean

all: build

deps:
	@bash scripts/deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# Flags given on the command line (CMAKE_FLAGS=-DLUMO_WERROR=ON) reach a build directory
# configured earlier too.
build: deps $(BUILD)/build.ninja
	@[ -z "$(CMAKE_FLAGS)" ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Only the program: the tests and benchmarks are built by `make test` and `make bench`.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target lumo
	./$(BUILD)/lumo

# Every test, then the unit tests again under AddressSanitizer and UBSan.
test: build
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DLUMO_SANITIZE=ON -DLUMO_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS) -LE e2e
	cd $(BUILD) && $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS)

# The in-process benchmarks, then the whole-program figures (idle cost, start-up, API).
bench: build
	@bash scripts/deps bench
	@for b in $(BUILD)/bench/*/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true || exit 1; \
	done
	bench/startup.sh $(BUILD)/lumo
	bench/lumo_idle.sh $(BUILD)/lumo
	bench/api.sh $(BUILD)

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DLUMO_TSAN=ON -DLUMO_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

fuzz:
	@bash scripts/deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DLUMO_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@mkdir -p fuzz-corpus; status=0; \
	for f in $(FUZZ_BUILD)/fuzz/*/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); mkdir -p fuzz-corpus/$$name; \
	  dict=$$(dirname $$f | sed 's|^$(FUZZ_BUILD)/||')/$${name#fuzz_}.dict; \
	  [ -f "$$dict" ] && dictarg="-dict=$$dict" || dictarg=""; \
	  echo "== $$name for $(FUZZ_SECONDS) s"; \
	  if "$$f" $$dictarg -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 fuzz-corpus/$$name > fuzz-corpus/$$name.log 2>&1; then \
	    grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' fuzz-corpus/$$name.log; \
	  else \
	    echo "$$name found a problem:"; grep -E -A20 'ERROR|SUMMARY' fuzz-corpus/$$name.log | head -40; status=1; \
	  fi; \
	done; exit $$status

# What is installed and packaged: an optimised build without tests or benchmarks.
release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMO_TESTS=OFF \
	  -DLUMO_BENCH=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Stripped binaries, compressed manual pages and the documentation under PREFIX
# (default /usr/local), below DESTDIR when that is given.
install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix $(PREFIX) --strip

# lumo_VERSION_ARCH.deb in the current directory, then lintian's view of it.
deb: release
	@bash scripts/deps deb
	cd $(RELEASE_BUILD) && cpack -G DEB -B $(CURDIR)/$(RELEASE_BUILD)/package
	mv $(RELEASE_BUILD)/package/lumo_*.deb .
	lintian --info $$(ls -t lumo_*.deb | head -n 1)

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
