"""The hand-over library at a crash, measured from outside (the probe
stands in for Faultpost):
  - busy main thread: runs reported out of runs tried (a run that froze is
    ended by the launcher after --timeout seconds and counts as lost);
  - the crashing thread's stack used after the crash, below the fault's
    stack pointer (the sample paints its stack before it crashes);
  - the time from the crash to the probe's first instruction.
Run it under a Wine session:
  tools/with-wine-session.sh python3 tests/bench/client_handover_bench.py --bin build/x86_64/bin
--sample=PATH measures another build of sample-client.exe (for example one
linked with an older hand-over library)."""

import argparse
import os
import shutil
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fptest  # noqa: E402

PROBE = "handover_probe.exe"


def probe_records(session):
    records = []
    for name in sorted(os.listdir(session.app)):
        if name.startswith("probe-") and name.endswith(".txt"):
            with open(session.path(name), encoding="latin-1") as probe:
                records.append(dict(line.rstrip("\n").split("=", 1) for line in probe if "=" in line))
            os.remove(session.path(name))
    return records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--sample", help="sample-client.exe to measure instead of the one in --bin")
    parser.add_argument("--busy-runs", type=int, default=20)
    parser.add_argument("--calm-runs", type=int, default=10)
    parser.add_argument("--timeout", type=int, default=20)
    args = parser.parse_args()
    fptest.BIN_DIR = args.bin
    session = fptest.Session("client_bench", extra_programs=(PROBE,))
    try:
        if args.sample:
            shutil.copy(args.sample, session.path("sample-client.exe"))
        probe = "--faultpost=" + session.win(PROBE)

        reported = 0
        for run in range(args.busy_runs):
            try:
                code = session.crash(probe, "--crash=write-av", "--crash-thread=worker", "--busy-main",
                                     "--sleep=%d" % (20 + 7 * run), "--block=BenchBusy%d" % run, timeout=args.timeout)
            except AssertionError:  # the launcher ended a frozen client
                code = None
            records = probe_records(session)
            ok = code is not None and (code & 0xFFFFFFFF) == 0xC0000005 and len(records) == 1
            reported += ok
            print("busy run %2d: %s, %d report(s)" % (
                run, "froze" if code is None else "exit 0x%08X" % (code & 0xFFFFFFFF), len(records)), flush=True)
        print("busy main thread: %d of %d runs reported" % (reported, args.busy_runs))

        for thread in ("main", "worker"):
            stack, delay = [], []
            for run in range(args.calm_runs):
                stamp = session.path("stamp-%d.txt" % run)
                try:
                    session.crash(probe, "--crash=write-av", "--crash-thread=" + thread, "--paint-stack",
                                  "--stamp=" + fptest.win_path(stamp), "--block=BenchCalm%d%s" % (run, thread),
                                  timeout=args.timeout)
                except AssertionError:
                    pass
                records = probe_records(session)
                if len(records) != 1 or not os.path.exists(stamp):
                    continue
                stack.append(int(records[0]["stack_used"]))
                with open(stamp) as f:
                    crashed = int(f.read())
                ticks = int(records[0]["start_qpc"]) - crashed
                delay.append(1000.0 * ticks / int(records[0]["qpc_frequency"]))
            if stack:
                print("crash on the %s thread (%d runs): stack used after the crash %d..%d bytes (median %d); "
                      "crash to Faultpost start %.1f..%.1f ms (median %.1f)" % (
                          thread, len(stack), min(stack), max(stack), statistics.median(stack), min(delay),
                          max(delay), statistics.median(delay)))
    finally:
        session.close()


if __name__ == "__main__":
    main()
