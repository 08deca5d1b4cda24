# Thin driver for the CMake build: make, make check, make check-long, make demo, make bench,
# make install, make static, make install-static, make fuzz, make soak, make repeat; make setup
# and make setup-all install the Debian packages that they use.
BUILD ?= build
STATIC_BUILD ?= build-static
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
SOAK_SECONDS ?= 600

.PHONY: all check check-long demo bench install static install-static clean fuzz soak repeat setup \
  setup-all

all: $(BUILD)/build.ninja
	cmake --build $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# The Debian packages of tests/packages, installed by tests/setup.sh: make setup installs what
# the build, make demo and make check need (SETUP_USES chooses others), make setup-all what
# every use needs. Run as root, make demo and make check install what they lack first, before
# CMake configures (it needs GoogleTest and bats); run by another user they name what is
# missing and go on with the skips. NO_SETUP=1 leaves the step out.
SETUP_USES ?= build demo check
SETUP = NO_SETUP="$(NO_SETUP)" sh tests/setup.sh -b $(BUILD)

setup:
	@$(SETUP) $(SETUP_USES)

setup-all:
	@$(SETUP) all

# The quick suite; the long runs (label "long": thousands of loggers, repeated stops with the
# real toolkit, the churn soak, the package build, the long model run) are make check-long.
# The tests mostly wait (for a supervise's first second, a logger's deadline), so four at a
# time keep two cores busy.
check:
	@$(SETUP) -a build check
	@$(MAKE) --no-print-directory all
	ctest --test-dir $(BUILD) --output-on-failure -j4 -LE long

# The quick suite RUNS times in a row, with BUSY busy loops beside it: tests/repeat.sh.
RUNS ?= 10
BUSY ?= 0
repeat: all
	sh tests/repeat.sh -b $(BUSY) -B $(BUILD) $(RUNS)

check-long: all
	ctest --test-dir $(BUILD) --output-on-failure -j2 -L long

demo:
	@$(SETUP) -a build demo
	@$(MAKE) --no-print-directory all
	sh demo/demo.sh $(BUILD)/bin

bench: all
	QUICK="$(QUICK)" bash bench/run.sh $(BUILD)/bin

# The fuzz targets need clang and libFuzzer, so they have a build directory of their own.
fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzz_targets
	sh tests/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

$(FUZZ_BUILD)/build.ninja:
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DFUZZ=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# fanrelay's churn soak with the real supervision toolkit, longer than in make check.
soak: all
	SOAK_SECONDS=$(SOAK_SECONDS) BIN=$(CURDIR)/$(BUILD)/bin TESTS=$(CURDIR)/tests \
	  bats --timing -f 'churn soak' tests/fanrelay-long.bats

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# The five programs statically linked and stripped, for images without this C library
# (README: Containers): a release build of their own in $(STATIC_BUILD)/bin, with no tests.
static: $(STATIC_BUILD)/build.ninja
	cmake --build $(STATIC_BUILD)

$(STATIC_BUILD)/build.ninja:
	cmake -S . -B $(STATIC_BUILD) -G Ninja -DSTATIC=ON -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

install-static: static
	cmake --install $(STATIC_BUILD) --prefix $(PREFIX)

# The Debian package, built from a copy of the tree in $(DEB_DIR)/src so that the tree itself
# stays clean; the .deb, .changes and .buildinfo land in $(DEB_DIR). The test suite is left to
# "make check" (nocheck), which runs the package test that calls this target.
DEB_DIR ?= build-deb
.PHONY: deb
deb:
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/src
	tar -c --exclude-vcs --exclude='./build*' --exclude='./$(DEB_DIR)' . | tar -x -C $(DEB_DIR)/src
	cd $(DEB_DIR)/src && DEB_BUILD_OPTIONS="nocheck parallel=2" dpkg-buildpackage -us -uc -b
	ls $(DEB_DIR)/*.deb

clean:
	rm -rf $(BUILD) $(STATIC_BUILD) $(DEB_DIR)
