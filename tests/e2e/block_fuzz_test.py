"""Seeded hand-over blocks against the real Faultpost: the faulty-client
tool (context_block.exe --fuzz=SEED) mutates a valid record the same way
for the same seed (parameter counts, chained records, exception pointers
into unmapped memory, registers, ids of other or ended processes and
threads, texts without terminators or full of format directives, odd
paths), hands it over, and Faultpost is checked from outside: it exits 0 or
-1, starts exactly one repair pass, and writes nothing outside the report
directory and the paths the record names.

CTest runs a fixed set of seeds; tools/fuzz-block.sh runs any range:
    block_fuzz_test.py --bin BIN --source SRC --seeds 1-500 [--keep-going]
"""

import glob
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import fptest

SEEDS = list(range(1, 13))  # without --seeds
KEEP_GOING = False


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds.extend(range(int(first), int(last or first) + 1))
    return seeds


def unix_path(windows_path):
    """Where a Z: path of the record lies here, resolved as Windows does by
    the text alone (".." parts, and the dots and blanks it drops from the
    end of a name); None for any other kind of path."""
    if not re.match(r"^[Zz]:[\\/]", windows_path):
        return None
    parts = [p if p in (".", "..") else p.rstrip(". ") for p in re.split(r"[\\/]", windows_path[3:])]
    return os.path.normpath("/" + "/".join(parts))


def snapshot(roots):
    """Size and modification time of every file under the roots."""
    files = {}
    for root in roots:
        for directory, subdirectories, names in os.walk(root):
            if directory == root and os.path.basename(root) == "drive_c":
                subdirectories[:] = [d for d in subdirectories if d.lower() != "windows"]
            for name in names:
                path = os.path.join(directory, name)
                try:
                    status = os.lstat(path)
                except OSError:
                    continue
                files[path] = (status.st_size, status.st_mtime_ns)
    return files


class BlockFuzz(fptest.SessionTest):
    def run_seed(self, seed):
        """The findings for one seed (empty when Faultpost behaved) and the
        mutations the seed made."""
        s = self.session
        fuzz_dir = os.path.join(s.root, "fuzz")
        os.makedirs(fuzz_dir, exist_ok=True)
        prefix_drive = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")
        roots = [s.root, prefix_drive]
        before = snapshot(roots)

        block = "FuzzBlock%d" % seed
        line = ('"%s" --name=%s --fuzz=%d --fuzz-dir=%s --timeout-ms=90000 --app=%s -- "%s" %s http://127.0.0.1:9/ "%s"'
                % (s.win("context_block.exe"), block, seed, fptest.win_path(fuzz_dir), s.win("Faultpost.exe"),
                   s.win("Faultpost.exe"), block, s.win("sample-client.exe")))
        args = [fptest.WINE, s.path("launch.exe")] + s.environment_options() + [
            "--timeout-ms=120000", "--app=" + s.win("context_block.exe"), "--cmd-hex=" + fptest.hex_text(line)]
        with tempfile.TemporaryFile() as out:
            subprocess.run(args, cwd=s.app, stdout=out, stderr=subprocess.DEVNULL, timeout=180)
            out.seek(0)
            output = out.read().decode("utf-8", "replace")
        mutations = re.findall(r"^mutation: (.*?)\r?$", output, re.M)
        named = [bytes.fromhex(h).decode("utf-8", "replace") for h in re.findall(r"^named: ([0-9a-f]*)\r?$", output, re.M)]
        found = re.search(r"^exit code (-?\d+)", output, re.M)
        findings = []
        code = int(found.group(1)) if found else None
        if code not in (0, -1):
            findings.append("exit code %r" % code)
        try:
            messages = s.wait_for_repair_pass(timeout=60)
            time.sleep(1)  # room for a second repair pass, which must not come
            messages = s.log_messages()
            if messages.count("bug report in repair mode") != 1:
                findings.append("%d repair passes" % messages.count("bug report in repair mode"))
        except AssertionError:
            findings.append("no repair pass")

        allowed = {p for p in (unix_path(n) for n in named) if p}
        after = snapshot(roots)
        for path, stamp in sorted(after.items()):
            if before.get(path) == stamp:
                continue
            inside_report = path.startswith(s.report_dir + os.sep)
            own_log = os.path.dirname(path) == s.app and re.match(r"^Faultpost_\d+\.log$", os.path.basename(path))
            if not (inside_report or own_log or os.path.normpath(path) in allowed):
                findings.append("wrote %s" % path)
        return findings, mutations, named

    def test_seeded_blocks(self):
        failures = []
        started = time.time()
        for number, seed in enumerate(SEEDS):
            if number:
                self.tearDown()
                self.setUp()
            findings, mutations, named = self.run_seed(seed)
            print("seed %d: %s%s" % (seed, "; ".join(mutations) or "no mutation",
                                     (" -> " + "; ".join(findings)) if findings else ""), flush=True)
            if findings:
                failures.append("seed %d (%s; named %r): %s" % (seed, "; ".join(mutations), named, "; ".join(findings)))
                if not KEEP_GOING:
                    break
        print("%d seed(s) tried in %.0f s, %d with findings" % (number + 1, time.time() - started, len(failures)))
        self.assertEqual(failures, [])


if __name__ == "__main__":
    rest = []
    arguments = iter(sys.argv[1:])
    for argument in arguments:
        if argument == "--seeds":
            SEEDS = parse_seeds(next(arguments))
        elif argument == "--keep-going":
            KEEP_GOING = True
        else:
            rest.append(argument)
    sys.argv[1:] = rest
    fptest.main()
