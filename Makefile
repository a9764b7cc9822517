# The two commands a newcomer needs: `make run` and `make test`. Both install what is missing:
# `make run` only what building and running the client needs, `make test` the rest as well.
.PHONY: deps run-deps run test unit fuzz bench format clean

FUZZ_SECONDS ?= 20
ARGS ?= start --headless

deps:
	scripts/install-deps

run-deps:
	scripts/install-deps run

# The benchmarks (and the peers they link) stay out of a run's configuration.
run: run-deps
	cmake --preset release -DZELKON_BENCH=OFF >/dev/null
	cmake --build --preset release --target zelkon-client fake-remote
	build/release/client/zelkon-client $(ARGS)

test: deps unit fuzz

unit:
	cmake --preset debug >/dev/null
	cmake --build --preset debug
	ctest --preset debug

fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake --preset release -DZELKON_BENCH=ON >/dev/null
	cmake --build --preset release
	scripts/run-benchmarks build/release

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
