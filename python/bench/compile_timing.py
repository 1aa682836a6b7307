"""Compile times from Python against C++, and phases compiled on a thread pool.

Run from a build tree (Release for meaningful figures):

    cmake --build BUILD --target vantor_exchange_python vantor-exchange \\
        vantor-exchange-compile-timing
    PYTHONPATH=BUILD/python python3 python/bench/compile_timing.py BUILD

1. The halo example compiled from Python (vantor_exchange.compile_phase, transfers already
   loaded) against the same compile timed in C++ by vantor-exchange-compile-timing, each the
   median of RUNS runs, interleaved in this one run of the script; each timed compile follows
   one untimed compile of the same phase, and its result is released after the clock stops.
   The Python time includes taking the transfers in and handing the result out. The ratio is
   Python over C++.
2. Four example phases (halo, ring, all-to-all, broadcast) compiled one after another and on a
   ThreadPoolExecutor of two workers (compile_phase releases the GIL), median of RUNS rounds.
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path, help="the CMake build tree")
    parser.add_argument("--runs", type=int, default=9, help="runs per figure (median)")
    parser.add_argument("--order", choices=["given", "optimized"], default="given")
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "python"))
    import vantor_exchange as vx

    tool = args.build / "tools/vantor-exchange/vantor-exchange"
    harness = args.build / "python/vantor-exchange-compile-timing"
    order = vx.CompileOrder.Given if args.order == "given" else vx.CompileOrder.Optimized
    kelvo = vx.Topology.kelvo()
    with tempfile.TemporaryDirectory() as directory:
        files = {}
        for pattern in ("halo", "ring", "all-to-all", "broadcast"):
            path = pathlib.Path(directory) / f"{pattern}.json"
            path.write_text(subprocess.run([str(tool), "example", pattern], check=True,
                                           capture_output=True, text=True).stdout)
            files[pattern] = path

        # 1. Python against C++, interleaved so that a change of load hits both alike.
        halo = vx.load_phase(files["halo"])
        python_times, cpp_times = [], []
        for _ in range(args.runs):
            # As in the harness: one untimed compile, then the timed one, whose result is
            # released after the clock stops.
            vx.compile_phase(kelvo, halo, order=order)
            start = time.perf_counter()
            compiled = vx.compile_phase(kelvo, halo, order=order)
            python_times.append(time.perf_counter() - start)
            del compiled
            result = subprocess.run([str(harness), str(files["halo"]), args.order, "1"],
                                    check=True, capture_output=True, text=True)
            cpp_times.append(json.loads(result.stdout)["seconds"][0])
        python_median = statistics.median(python_times)
        cpp_median = statistics.median(cpp_times)
        print(f"halo ({len(halo)} transfers, {args.order}): Python {python_median * 1e3:.2f} ms, "
              f"C++ {cpp_median * 1e3:.2f} ms, ratio {python_median / cpp_median:.3f} "
              f"(medians of {args.runs})")

        # 2. Four phases one after another against a pool of two.
        phases = [vx.load_phase(path) for path in files.values()]

        def compile_one(transfers):
            return vx.compile_phase(kelvo, transfers, order=order)

        serial_times, pool_times = [], []
        with ThreadPoolExecutor(2) as pool:
            for _ in range(args.runs):
                start = time.perf_counter()
                serial = [compile_one(p) for p in phases]
                serial_times.append(time.perf_counter() - start)
                start = time.perf_counter()
                together = list(pool.map(compile_one, phases))
                pool_times.append(time.perf_counter() - start)
                assert together == serial
        serial_median = statistics.median(serial_times)
        pool_median = statistics.median(pool_times)
        print(f"four phases ({', '.join(files)}; {args.order}): one after another "
              f"{serial_median * 1e3:.1f} ms, pool of two {pool_median * 1e3:.1f} ms, "
              f"speed-up {serial_median / pool_median:.2f} (medians of {args.runs})")
        print(f"load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}, "
              f"{os.cpu_count()} cores")


if __name__ == "__main__":
    main()
