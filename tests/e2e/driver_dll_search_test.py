"""A version.dll planted beside Faultpost.exe is not the one Faultpost
loads: the report pass reads module versions through version.dll by name,
after the search path was restricted to the system directory, and the
planted copy, which leaves a marker file whenever it is loaded, stays
unloaded while the versions are read all the same.

Wine takes its own built-in version.dll for a load by name wherever a
native one lies, unless told to prefer native files; the control run shows
which case this machine is in (a program that keeps the default search
order, started beside the plant)."""

import glob
import os
import re
import shutil
import subprocess

import analysis_support as support
import fptest

MARKERS = "planted-version-loaded-*.txt"


class PlantedVersionDll(support.AnalysisTest):
    def test_the_report_pass_reads_versions_without_the_planted_dll(self):
        s = self.session
        shutil.copy(os.path.join(fptest.BIN_DIR, "planted_version.dll"), s.path("version.dll"))
        shutil.copy(os.path.join(fptest.BIN_DIR, "load_library.exe"), s.app)

        plain = subprocess.run([fptest.WINE, s.path("load_library.exe"), "version.dll"], cwd=s.app,
                               capture_output=True, timeout=120)
        self.assertIn(b"loaded ", plain.stdout)
        planted_taken = bool(glob.glob(s.path(MARKERS)))
        print("a program with the default search order %s the planted copy"
              % ("takes" if planted_taken else "does not take"))
        for marker in glob.glob(s.path(MARKERS)):
            os.remove(marker)

        code = self.context_block("PlantedVersion")
        self.assertEqual(code, 0)
        messages = s.wait_for_repair_pass()
        self.assertIn("report crash return[0]", messages)
        self.assertEqual(glob.glob(s.path(MARKERS)), [], "neither pass loaded the planted version.dll")
        # The module list carries the versions read through the system's
        # version.dll: Wine's own modules have non-zero ones.
        modules = re.findall(r"\r\nmodule name: (\S+) .*?version: (\S+)", self.crash_log())
        self.assertTrue([name for name, version in modules if version not in ("0.0.0.0", "0,0,0,0")], modules)


if __name__ == "__main__":
    fptest.main()
