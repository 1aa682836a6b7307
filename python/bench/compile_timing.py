"""Compile times from Python against C++, and phases compiled on a thread pool.

Run from a build tree (Release for meaningful figures):

    cmake --build BUILD --target vantor_exchange_python vantor-exchange \\
        vantor-exchange-compile-timing
    PYTHONPATH=BUILD/python python3 python/bench/compile_timing.py BUILD

1. The halo example compiled from Python (vantor_exchange.compile_phase, transfers already
   loaded) against the same compile timed in C++ by vantor-exchange-compile-timing, each the
   median of RUNS runs, interleaved in this one run of the script, each run a fresh process;
   each timed compile follows one untimed compile of the same phase, and its result is
   released after the clock stops.
   The Python time includes taking the transfers in and handing the result out. The ratios
   are Python over C++, of the medians and of the fastest runs (on a shared machine the
   fastest runs are those least disturbed).
2. Four phases of like size (the halo example at 16, 32, 48 and 64 words per transfer)
   compiled one after another and on a ThreadPoolExecutor of two workers (compile_phase releases the GIL), median of RUNS rounds,
   with the process's CPU time over wall time on the pool: above 1 only when both threads
   compile at once, whatever else the machine is running.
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
    parser.add_argument("--runs", type=int, default=41, help="runs per figure (median)")
    parser.add_argument("--order", choices=["given", "optimized"], default="given")
    parser.add_argument("--one-compile", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "python"))
    import vantor_exchange as vx

    if args.one_compile:
        # One sample, as the harness takes it: one untimed compile, then the timed one, whose
        # result is released after the clock stops.
        kelvo = vx.Topology.kelvo()
        order = vx.CompileOrder.Given if args.order == "given" else vx.CompileOrder.Optimized
        transfers = vx.load_phase(args.one_compile)
        vx.compile_phase(kelvo, transfers, order=order)
        start = time.perf_counter()
        compiled = vx.compile_phase(kelvo, transfers, order=order)
        elapsed = time.perf_counter() - start
        del compiled
        print(json.dumps({"seconds": [elapsed]}))
        return

    tool = args.build / "tools/vantor-exchange/vantor-exchange"
    harness = args.build / "python/vantor-exchange-compile-timing"
    order = vx.CompileOrder.Given if args.order == "given" else vx.CompileOrder.Optimized
    kelvo = vx.Topology.kelvo()
    with tempfile.TemporaryDirectory() as directory:
        files = {}
        for pattern in ("halo",):
            path = pathlib.Path(directory) / f"{pattern}.json"
            path.write_text(subprocess.run([str(tool), "example", pattern], check=True,
                                           capture_output=True, text=True).stdout)
            files[pattern] = path

        # 1. Python against C++, interleaved so that a change of load hits both alike. On a
        # shared virtual machine one process may run a third slower than the next for its whole
        # life, so every sample of either side is a fresh process.
        halo = vx.load_phase(files["halo"])
        python_times, cpp_times = [], []
        for _ in range(args.runs):
            result = subprocess.run([sys.executable, __file__, str(args.build), "--one-compile",
                                     str(files["halo"]), "--order", args.order],
                                    check=True, capture_output=True, text=True)
            python_times.append(json.loads(result.stdout)["seconds"][0])
            result = subprocess.run([str(harness), str(files["halo"]), args.order, "1"],
                                    check=True, capture_output=True, text=True)
            cpp_times.append(json.loads(result.stdout)["seconds"][0])
        python_median = statistics.median(python_times)
        cpp_median = statistics.median(cpp_times)
        # The fastest runs are the ones the neighbours disturbed least.
        python_best, cpp_best = min(python_times), min(cpp_times)
        print(f"halo ({len(halo)} transfers, {args.order}): Python {python_median * 1e3:.2f} ms, "
              f"C++ {cpp_median * 1e3:.2f} ms, ratio {python_median / cpp_median:.3f} "
              f"(medians of {args.runs}); fastest runs {python_best * 1e3:.2f} ms and "
              f"{cpp_best * 1e3:.2f} ms, ratio {python_best / cpp_best:.3f}")

        # 2. Four phases of like size (the halo at four transfer sizes, so that neither worker
        # waits for the other) one after another against a pool of two.
        phases = []
        for words in (16, 32, 48, 64):
            path = pathlib.Path(directory) / f"halo-{words}.json"
            path.write_text(subprocess.run([str(tool), "example", "halo", "--words", str(words)],
                                           check=True, capture_output=True, text=True).stdout)
            phases.append(vx.load_phase(path))

        def compile_one(transfers):
            return vx.compile_phase(kelvo, transfers, order=order)

        serial_times, pool_times = [], []
        pool_cpu = pool_wall = 0.0
        with ThreadPoolExecutor(2) as pool:
            for _ in range(args.runs):
                start = time.perf_counter()
                serial = [compile_one(p) for p in phases]
                serial_times.append(time.perf_counter() - start)
                start, cpu = time.perf_counter(), time.process_time()
                together = list(pool.map(compile_one, phases))
                pool_times.append(time.perf_counter() - start)
                pool_cpu += time.process_time() - cpu
                pool_wall += pool_times[-1]
                assert together == serial
        serial_median = statistics.median(serial_times)
        pool_median = statistics.median(pool_times)
        print(f"four halo phases (16, 32, 48, 64 words; {args.order}): one after another "
              f"{serial_median * 1e3:.1f} ms, pool of two {pool_median * 1e3:.1f} ms, "
              f"speed-up {serial_median / pool_median:.2f} (medians of {args.runs}); "
              f"process CPU time over wall time on the pool {pool_cpu / pool_wall:.2f} "
              f"(above 1 only when both threads compile at once)")
        print(f"load average {', '.join(f'{x:.1f}' for x in os.getloadavg())}, "
              f"{os.cpu_count()} cores")


if __name__ == "__main__":
    main()
