"""A processor fault inside Faultpost's own report pass, made on purpose at
each step by a build of Faultpost that faults where FAULTPOST_FAULT_STEP
says: one log line names the fault and the step, the repair pass is still
started exactly once (seen through the recorder named as argument 0), and
the exit code is the fault's, never a report's 0 or -1. A C++ exception
leaving the pass ends it with -1, and also with one repair pass."""

import glob
import os
import re
import shutil
import time

import fptest

FAULT_LINE = re.compile(r"^report pass fault\[0x([0-9a-f]{8})\] at\[0x([0-9A-F]+)\] in step\[(.*)\]$")


class FaultInTheReportPass(fptest.SessionTest):
    def run_faulting(self, step, debug_set=None):
        s = self.session
        shutil.copy(os.path.join(fptest.BIN_DIR, "faultpost_fault_injection.exe"), s.path("Faultpost.exe"))
        if debug_set:
            s.write_debug_set(debug_set)
        plain = s.environment_options
        s.environment_options = lambda: plain() + (["--env=FAULTPOST_FAULT_STEP=" + step] if step else [])
        line = '"%s" --name=FaultBlock --app=%s --timeout-ms=200000 -- "%s" FaultBlock http://127.0.0.1:9/ "%s"' % (
            s.win("context_block.exe"), s.win("Faultpost.exe"), s.win("recorder.exe"), s.win("sample-client.exe"))
        return s.launch(s.win("context_block.exe"), line, timeout=240)

    def repair_starts(self):
        """Every repair pass started, once the first has come and a while
        has passed in which a second could have come too."""
        s = self.session
        if s.recorded_command_lines(timeout=30):
            time.sleep(3)
        return [open(f, encoding="utf-8").read() for f in sorted(glob.glob(s.path("recorder-*.txt")))]

    def test_each_step_ends_in_one_line_one_repair_pass_and_the_fault_code(self):
        cases = [
            # step, DebugSet.ini
            ("intake", None),
            ("mini dump", None),
            ("crash log", None),
            ("full dump", "[ComSet]\nCreateFullDump=1\n"),
            ("component check", None),
            ("outcome", None),
            ("repair start", None),
        ]
        for step, debug_set in cases:
            with self.subTest(step):
                self.tearDown(); self.setUp(); s = self.session
                code = self.run_faulting(step, debug_set)
                self.assertEqual(code, fptest.ACCESS_VIOLATION)
                started = self.repair_starts()
                self.assertEqual(len(started), 1, started)
                self.assertTrue(started[0].endswith(' /repair "rp:" ""'), started[0])
                faults = [FAULT_LINE.match(m) for m in s.log_messages() if m.startswith("report pass fault")]
                self.assertEqual(len(faults), 1, s.log_text())
                self.assertEqual(faults[0].group(1), "c0000005")
                self.assertEqual(faults[0].group(3), step)

    def test_a_cpp_exception_ends_the_pass_with_minus_one_and_still_one_repair_pass(self):
        for step in ("mini dump", "outcome"):
            with self.subTest(step):
                self.tearDown(); self.setUp(); s = self.session
                code = self.run_faulting("throw " + step)
                self.assertEqual(code, -1)
                started = self.repair_starts()
                self.assertEqual(len(started), 1, started)
                self.assertTrue(started[0].endswith(' /repair "rp:" ""'), started[0])
                messages = s.log_messages()
                self.assertNotIn("report crash return[0]", messages)
                self.assertFalse([m for m in messages if m.startswith("report pass fault")])

    def test_without_a_fault_the_same_build_reports_as_usual(self):
        s = self.session
        code = self.run_faulting(None)
        self.assertEqual(code, 0)
        self.assertEqual(len(self.repair_starts()), 1)
        messages = s.log_messages()
        self.assertIn("report crash return[0]", messages)
        self.assertFalse([m for m in messages if m.startswith("report pass fault")])


if __name__ == "__main__":
    fptest.main()
