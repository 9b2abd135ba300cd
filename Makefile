# Front door of the Vexor build.
#   make deps   install what this machine lacks and fetch zlib and LZO sources
#   make        build the kernel and firmware stand-in for both boards
#   make run    boot the emu image in QEMU, console on this terminal (Ctrl-A X quits)
#               INITRAMFS=<directory or newc archive>: boot that user space instead
#   make test   build everything and run every test (host and QEMU) through CTest
#   make bench  boot the benchmark image under instruction counting and print figures
#   make debug  boot the emu image halted, waiting for gdb-multiarch
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CROSS := -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mipsel-none-elf.cmake
APPEND ?=

# Cross builds: the image for `make run`, the test image, the benchmark
# image, and the real SoC's image (compiled so that it keeps building).
RUN_DIR := $(BUILD)/emu
KTEST_DIR := $(BUILD)/emu-ktest
BENCH_DIR := $(BUILD)/emu-bench
SOC_DIR := $(BUILD)/vtrlstb
HOST_DIR := $(BUILD)/host

.PHONY: all deps build run run-image test bench debug clean images

all: build

deps:
	@tools/deps.sh

# Configure (again) with the options each build directory must have.
define configure
	@cmake -S . -B $(1) $(2) >/dev/null
endef

images: deps
	$(call configure,$(RUN_DIR),$(CROSS) -DVEXOR_BOARD=emu -DVEXOR_KTEST=OFF -DVEXOR_BENCH=OFF)
	$(call configure,$(KTEST_DIR),$(CROSS) -DVEXOR_BOARD=emu -DVEXOR_KTEST=ON -DVEXOR_BENCH=OFF)
	$(call configure,$(SOC_DIR),$(CROSS) -DVEXOR_BOARD=vtrlstb -DVEXOR_KTEST=OFF -DVEXOR_BENCH=OFF)
	ninja -C $(RUN_DIR) -j $(JOBS)
	ninja -C $(KTEST_DIR) -j $(JOBS)
	ninja -C $(SOC_DIR) -j $(JOBS)
	@ln -sf $(RUN_DIR)/compile_commands.json compile_commands.json

build: images

RUN_APPEND := $(APPEND)

# A user space of the box maker's choice is built into an image of its own,
# so that the tested run image keeps its own archive.
ifneq ($(INITRAMFS),)
RUN_IMAGE := $(BUILD)/emu-custom
RUN_CPIO := $(CURDIR)/$(RUN_IMAGE)/custom-initramfs.cpio
RUN_OPTS := -DVEXOR_BUILTIN_INITRAMFS=$(RUN_CPIO)
else
RUN_IMAGE := $(RUN_DIR)
RUN_OPTS :=
endif

run-image: deps
ifneq ($(INITRAMFS),)
	@mkdir -p $(RUN_IMAGE)
	@if [ -d "$(INITRAMFS)" ]; then python3 tools/mkinitramfs.py -o $(RUN_CPIO).new --tree "$(INITRAMFS)"=/; \
	elif [ -f "$(INITRAMFS)" ]; then cp "$(INITRAMFS)" $(RUN_CPIO).new; \
	else echo "INITRAMFS=$(INITRAMFS): no such directory or archive" >&2; exit 1; fi
	@cmp -s $(RUN_CPIO).new $(RUN_CPIO) 2>/dev/null && rm $(RUN_CPIO).new || mv $(RUN_CPIO).new $(RUN_CPIO)
endif
	$(call configure,$(RUN_IMAGE),$(CROSS) -DVEXOR_BOARD=emu -DVEXOR_KTEST=OFF -DVEXOR_BENCH=OFF $(RUN_OPTS))
	ninja -C $(RUN_IMAGE) -j $(JOBS)

run: run-image
	tools/qemu-run.py --build $(RUN_IMAGE) --interactive --append "$(RUN_APPEND)"

debug: run-image
	tools/qemu-run.py --build $(RUN_IMAGE) --interactive --gdb --append "$(RUN_APPEND)"

test: images
	$(call configure,$(HOST_DIR),-G Ninja -DVEXOR_KTEST_BUILD=$(CURDIR)/$(KTEST_DIR) -DVEXOR_RUN_BUILD=$(CURDIR)/$(RUN_DIR) -DVEXOR_USERTESTS=ON)
	ninja -C $(HOST_DIR) -j $(JOBS)
	cd $(HOST_DIR) && ctest -j $(JOBS) --output-on-failure

bench: deps
	$(call configure,$(BENCH_DIR),$(CROSS) -DVEXOR_BOARD=emu -DVEXOR_KTEST=OFF -DVEXOR_BENCH=ON)
	ninja -C $(BENCH_DIR) -j $(JOBS)
	tools/bench.py --build $(BENCH_DIR)

clean:
	rm -rf $(BUILD) compile_commands.json
