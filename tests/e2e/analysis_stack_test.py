"""Stacks that are deep or damaged, from a real sample-client crash under
wine64: a recursion of thousands of frames on a thread with a large stack,
a thread block whose stack bounds the client overwrote before it crashed,
and registers holding garbage at the fault. Every pass ends, lists what the
stack really holds, and nothing from outside it."""

import os
import re

import analysis_support as support
import fptest

DEEP_SOURCE = "sample\\stack_crashes.cpp"


def source_line(marker):
    with open(os.path.join(fptest.SOURCE_DIR, "sample", "stack_crashes.cpp"), encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            if marker in line:
                return number
    raise AssertionError("no %r in the sample" % marker)


class Stacks(support.AnalysisTest):
    def crash_and_read(self, *options):
        s = self.session
        code = s.crash(*options, timeout=600)
        self.assertEqual(code, support.ACCESS_VIOLATION)
        messages = s.wait_for_repair_pass(timeout=300)
        self.assertIn("report crash return[0]", messages)
        text = self.crash_log()
        self.assertRegex(text, r"\r\nAll \d+ thread\(s\) exist\.\r\n")
        self.assertTrue(text.endswith("\r\nsample client log tail"), text[-100:])
        return text

    def assert_recursion(self, frames, levels):
        """The crash frame, then every level of the recursion, named with
        its source line, each frame above the one before."""
        names = [f.function for f in frames]
        self.assertEqual(names[0], "deep_crash_bottom")
        steps = [f for f in frames if f.function == "deep_recursion_step"]
        self.assertEqual(len(steps), levels + 1, names[:8])
        call_line = source_line("return deep_recursion_step(remaining - 1) + marker;")
        bottom_lines = (source_line("    deep_crash_bottom();"), source_line("    return marker;"))
        self.assertIn(steps[0].line, bottom_lines)
        self.assertEqual({f.line for f in steps[1:]}, {call_line} if levels else set())
        self.assertTrue(all(f.source.endswith(DEEP_SOURCE) for f in steps), steps[0].source)
        addresses = [f.frame for f in frames]
        self.assertEqual(addresses, sorted(set(addresses)), "every frame lies above the one before")
        # Beyond the recursion only the thread's start remains.
        self.assertLess(len(frames), levels + 1 + 40, names[-40:])

    def test_deep_recursion_on_a_large_stack(self):
        levels = 3000
        text = self.crash_and_read("--deep=%d" % levels, "--block=StackDeep")
        blocks = support.stack_blocks(text)
        self.assertEqual(len(blocks), 2, "a worker crashed: its block and the main thread's")
        self.assert_recursion(blocks[0], levels)
        self.assertIn("wmain", [f.function for f in blocks[1]])

    def test_overwritten_stack_bounds(self):
        # The client moves its thread block's StackBase 16 MiB up, past
        # whatever lies above its stack ("above"), or near the top of the
        # address space ("wide"), and its StackLimit down to 64 KiB. The
        # pass ends, the minidump written first included; the crash block
        # must read as the same crash with the bounds kept.
        cases = [
            # label, options, levels, stack blocks
            ("main thread", (), 0, 1),
            ("worker thread", ("--deep=40",), 40, 2),
        ]
        for label, options, levels, count in cases:
            tag = re.sub(r"\W", "", label)
            self.forget_logs()
            kept = support.stack_blocks(self.crash_and_read("--stack-bounds=kept", *options,
                                                            "--block=StackKept" + tag))
            for bounds in ("above", "wide"):
                with self.subTest(label, bounds=bounds):
                    self.forget_logs()
                    text = self.crash_and_read("--stack-bounds=" + bounds, *options,
                                               "--block=StackBounds%s%s" % (bounds, tag))
                    blocks = support.stack_blocks(text)
                    self.assertEqual(len(blocks), count)
                    self.assert_recursion(blocks[0], levels)
                    # Stale return addresses between the live frames differ
                    # with the code that ran; the live chain and the stack's
                    # top (where a walk past the real bounds would go on) do
                    # not.
                    live = ("deep_crash_bottom", "deep_recursion_step", "RunStackCrash", "DeepThread", "wmain")
                    chain = lambda frames: [(f.function, f.line) for f in frames if f.function in live]
                    self.assertEqual(chain(blocks[0]), chain(kept[0]))
                    top = lambda frames: [(f.function, f.line, f.frame) for f in frames[-3:]]
                    self.assertEqual(top(blocks[0]), top(kept[0]))
                    self.assertIn("wmain", [f.function for f in blocks[-1]])
                    dump = self.dump(self.session.report_file("Nimbrel.dmp"))
                    self.assertEqual(dump["exception"]["code"], 0xC0000005)
                    self.assertIn(dump["exception"]["thread_id"], dump["threads"])

    def test_garbage_registers(self):
        # On the main thread the client calls a garbage address with
        # garbage in every register but the stack pointer; with a worker
        # crashing, the main thread spins with that garbage instead.
        cases = [
            ("crashing thread", ("--garbage-registers",), 1),
            ("main thread", ("--garbage-registers", "--deep=30"), 2),
        ]
        for label, options, count in cases:
            with self.subTest(label):
                self.forget_logs()
                text = self.crash_and_read(*options, "--block=StackGarbage" + re.sub(r"\W", "", label))
                blocks = support.stack_blocks(text)
                self.assertEqual(len(blocks), count)
                if count == 1:
                    self.assertIn("Fault address: 00000000DEAD0000  0000:00000000     "
                                  "Exception code = 0xC0000005\r\n", text)
                    frames = blocks[0]
                    # The first line pairs the garbage PC with the first
                    # frame found above the stack pointer, and the callers
                    # follow.
                    self.assertEqual(frames[0].pc, 0xDEAD0000)
                    self.assertEqual((frames[0].module, frames[0].function), ("", None))
                    self.assertTrue(fptest.in_order([f.function for f in frames],
                                                    ["deep_recursion_step", "RunStackCrash", "wmain"]))
                else:
                    self.assert_recursion(blocks[0], 30)
                    main = blocks[1]
                    self.assertIn("SpinWithGarbageRegisters", main[0].function or "", main[0].__dict__)
                self.assertIn("wmain", [f.function for f in blocks[-1]])

if __name__ == "__main__":
    fptest.main()
