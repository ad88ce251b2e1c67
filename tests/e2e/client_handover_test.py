"""The client hand-over library at the worst moments, seen from outside: a
real sample-client crashes under wine64 in every way a Windows client dies,
with a busy main thread, with two threads crashing at once, with a fault
inside the hand-over, and with Faultpost missing or too slow.

Where the report itself is checked, the real Faultpost runs; where only the
hand-over matters and the crash is repeated, handover_probe.exe stands in
for it: it records the handed-over record in probe-<pid>.txt and exits."""

import glob
import os
import re
import subprocess

import analysis_support
import fptest

from analysis_support import stack_blocks

PROBE = "handover_probe.exe"
ACCESS_VIOLATION = 0xC0000005

# kind, thread, exception code (also the exit code), a function the
# crashing thread's stack must show, whether the fault line names the client.
KINDS = [
    ("read-av", "main", 0xC0000005, "sample_crash_read_av", True),
    ("write-av", "worker", 0xC0000005, "sample_crash_write_av", True),
    # The walk misses the return address on top when the fault address lies
    # in no module, so the caller is the first frame of the client's own.
    ("exec-av", "main", 0xC0000005, "CrashSelected", False),
    ("divide-by-zero", "main", 0xC0000094, "sample_crash_divide", True),
    ("illegal-instruction", "worker", 0xC000001D, "sample_crash_illegal", True),
    ("breakpoint", "main", 0x80000003, "sample_crash_breakpoint", True),
    ("uncaught-exception", "main", 0xE06D7363, "sample_crash_throw", True),
    ("terminate", "worker", 0xE04E0001, "sample_crash_terminate", True),
    ("abort", "main", 0x40000015, "sample_crash_abort", False),
    ("invalid-parameter", "main", 0xC0000417, "sample_crash_invalid_parameter", False),
    ("pure-virtual", "main", 0xE04E0002, "sample_crash_pure_virtual", True),
    ("report-now", "worker", 0xE04E0003, "sample_crash_report_now", True),
    ("stack-overflow", "worker", 0xC00000FD, "sample_crash_stack_overflow", True),
]

FAULT_LINE = re.compile(r"Fault address: ([0-9A-F]{16})  [0-9A-F]{4}:[0-9A-F]{8} (.*?)    Exception code = 0x([0-9A-F]{8})")


class ClientTest(analysis_support.AnalysisTest):
    def setUp(self):
        self.session = fptest.Session(self.id().split(".")[-1],
                                      extra_programs=analysis_support.TOOLS + (PROBE,))

    def probe_records(self):
        records = []
        for name in sorted(glob.glob(self.session.path("probe-*.txt"))):
            with open(name, encoding="latin-1") as probe:
                records.append(dict(line.rstrip("\n").split("=", 1) for line in probe if "=" in line))
        return records

    def crash_with_probe(self, *options, timeout=60):
        s = self.session
        return s.crash("--faultpost=" + s.win(PROBE), *options, timeout=timeout) & 0xFFFFFFFF


class CrashKinds(ClientTest):
    def test_every_crash_kind_reaches_faultpost_with_its_code(self):
        for kind, thread, code, function, names_client in KINDS:
            with self.subTest(kind):
                self.tearDown(); self.setUp(); s = self.session
                block = "Kind_" + kind.replace("-", "_")
                exit_code = s.crash("--crash=" + kind, "--crash-thread=" + thread, "--block=" + block,
                                    "--url=http://127.0.0.1:9/", '"--set-extra-info=texts changed at run time"')
                self.assertEqual(exit_code & 0xFFFFFFFF, code, "exit code 0x%08X" % (exit_code & 0xFFFFFFFF))
                messages = s.wait_for_repair_pass()
                self.assertEqual(messages.count("bug report in report mode"), 1, "Faultpost started once")
                self.assertIn("open share memory[%s] succeed" % block, messages)

                dump = self.dump(s.report_file("Nimbrel.dmp"))
                self.assertEqual(dump["exception"]["code"], code)
                self.assertIn(dump["exception"]["thread_id"], dump["threads"])

                log = self.crash_log()
                fault = FAULT_LINE.search(log)
                self.assertIsNotNone(fault, log[:2000])
                self.assertEqual(int(fault.group(3), 16), code)
                if names_client:
                    self.assertEqual(fault.group(2), s.win("sample-client.exe"))
                # The record's thread is the crashing one, not the hand-over
                # thread: its stack shows the crash, and the main thread's own
                # stack follows exactly when the crash came on a worker.
                blocks = stack_blocks(log)
                functions = [frame.function or "" for frame in blocks[0]]
                self.assertTrue(any(function in name for name in functions), functions)
                self.assertEqual("\r\nMain thread call stack:\r\n" in log, thread == "worker")
                self.assertIn("texts changed at run time", log)


class WorstMoments(ClientTest):
    def test_busy_main_thread_never_freezes_the_hand_over(self):
        # The main thread allocates on the process heap and the C runtime's
        # heap without pause while a worker crashes; suspending it inside the
        # heap lock froze the old hand-over in most runs.
        runs = 12
        for run in range(runs):
            with self.subTest(run=run):
                code = self.crash_with_probe("--crash=write-av", "--crash-thread=worker", "--busy-main",
                                             "--sleep=%d" % (20 + 7 * run), "--block=Busy%d" % run)
                self.assertEqual(code, ACCESS_VIOLATION)
        records = self.probe_records()
        self.assertEqual(len(records), runs, "every run reported")
        for record in records:
            self.assertEqual(record["code"], "0x%08X" % ACCESS_VIOLATION)
            self.assertNotEqual(record["thread"], record["main_thread"])

        # And the real Faultpost reports from outside while the main thread
        # stays suspended, perhaps inside a heap call.
        s = self.session
        code = s.crash("--crash=write-av", "--crash-thread=worker", "--busy-main", "--sleep=40", "--block=BusyReal")
        self.assertEqual(code & 0xFFFFFFFF, ACCESS_VIOLATION)
        messages = s.wait_for_repair_pass()
        self.assertIn("report crash return[0]", messages)
        self.assertIn("\r\nMain thread call stack:\r\n", self.crash_log())

    def test_fault_inside_the_hand_over_ends_the_process_with_the_first_code(self):
        for kind, code in (("divide-by-zero", 0xC0000094), ("terminate", 0xE04E0001)):
            with self.subTest(kind):
                self.tearDown(); self.setUp()
                # A freeze would run into the launch time-out (exit code 252).
                exit_code = self.crash_with_probe("--crash=" + kind, "--fault-in-handover", "--block=Faulty",
                                                  timeout=30)
                self.assertEqual(exit_code, code)
                self.assertEqual(self.probe_records(), [], "no Faultpost ran on a half-written record")

    def test_a_thread_ending_without_a_hand_over_never_leaves_the_client_running(self):
        # The main thread ends without a crash and nothing else of the client
        # runs, as when Wine ends a thread whose exception it cannot
        # dispatch: the library's own thread must not keep the process alive.
        self.assertEqual(self.crash_with_probe("--crash=exit-thread", timeout=30), 42)
        self.assertEqual(self.probe_records(), [])

    def test_two_threads_crashing_at_once_give_one_report(self):
        for run in range(4):
            with self.subTest(run=run):
                self.tearDown(); self.setUp()
                code = self.crash_with_probe("--crash=write-av", "--crash-thread=worker", "--crashers=2",
                                             "--block=Twice%d" % run)
                self.assertEqual(code, ACCESS_VIOLATION)
                records = self.probe_records()
                self.assertEqual(len(records), 1, records)
                self.assertEqual(records[0]["code"], "0x%08X" % ACCESS_VIOLATION)

    def test_a_faultpost_not_let_run_in_time_is_not_left_behind(self):
        # The hand-over thread holds a created (still suspended) Faultpost past
        # the time the client waits for it to run: the client ends with its
        # code and takes that Faultpost along, which would otherwise wait
        # suspended for ever.
        code = self.crash_with_probe("--crash=divide-by-zero", "--start-ms=1000", "--handover-delay-ms=5000",
                                     "--block=LateStart", timeout=30)
        self.assertEqual(code, 0xC0000094)

        def gone():
            listing = subprocess.run(["ps", "-eo", "stat=,args="], capture_output=True, text=True).stdout
            return not [line for line in listing.splitlines() if "LateStart" in line and not line.startswith("Z")]
        fptest.wait_for(gone, 15, "the suspended Faultpost to be ended")
        self.assertEqual(self.probe_records(), [])

    def test_faultpost_missing_or_too_slow_still_ends_the_client_with_its_code(self):
        s = self.session
        code = s.crash("--crash=divide-by-zero", "--faultpost=" + s.win("NoSuchFaultpost.exe"), timeout=30)
        self.assertEqual(code & 0xFFFFFFFF, 0xC0000094)

        held = s.path("held.txt")
        open(held, "w").close()
        code = s.crash("--crash=divide-by-zero", "--faultpost=" + s.win("file_holder.exe"), "--wait-ms=2000",
                       "--raw-args=--path=%s" % fptest.win_path(held), timeout=30)
        self.assertEqual(code & 0xFFFFFFFF, 0xC0000094)

    def test_a_replaced_filter_is_rearmed_and_misses_no_runtime_kind(self):
        cases = [
            # (options, exit code, reported): a filter installed after the
            # library's takes the hardware kinds until the client re-arms.
            (["--crash=write-av", "--replace-filter"], 77, False),
            (["--crash=write-av", "--replace-filter", "--rearm"], ACCESS_VIOLATION, True),
            (["--crash=terminate", "--replace-filter"], 0xE04E0001, True),
            (["--crash=report-now", "--replace-filter"], 0xE04E0003, True),
        ]
        for options, code, reported in cases:
            with self.subTest(" ".join(options)):
                self.tearDown(); self.setUp()
                self.assertEqual(self.crash_with_probe(*options), code)
                records = self.probe_records()
                self.assertEqual(len(records), 1 if reported else 0)
                if reported:
                    self.assertEqual(records[0]["code"], "0x%08X" % code)

    def test_bad_arguments_are_refused_at_install(self):
        cases = [
            ("quote in the device id", '"--device-id=a\\"b"'),
            ("backslash in the block name", "--block=A\\B"),
            ("empty upload URL", '"--url="'),
            ("info line longer than its field", "--info-line=" + "x" * 1100),
        ]
        for label, option in cases:
            with self.subTest(label):
                code = self.crash_with_probe("--crash=write-av", option, timeout=30)
                self.assertEqual(code, 4, "the sample's exit code for a refused install")
        self.assertEqual(self.probe_records(), [])


if __name__ == "__main__":
    fptest.main()
