"""A version.dll planted beside Faultpost.exe is not the one Faultpost
loads: the report pass reads module versions through version.dll, and the
planted copy, which leaves a marker file whenever it is loaded, stays
unloaded. A program that keeps the default search order, started from the
same directory, does get the planted copy, so the plant is a real one."""

import glob
import os
import shutil
import subprocess

import analysis_support as support
import fptest

MARKERS = "planted-version-loaded-*.txt"


class PlantedVersionDll(support.AnalysisTest):
    def test_faultpost_loads_the_system_version_dll(self):
        s = self.session
        shutil.copy(os.path.join(fptest.BIN_DIR, "planted_version.dll"), s.path("version.dll"))
        shutil.copy(os.path.join(fptest.BIN_DIR, "load_library.exe"), s.app)

        plain = subprocess.run([fptest.WINE, s.path("load_library.exe"), "version.dll"], cwd=s.app,
                               capture_output=True, timeout=120)
        self.assertIn(b"loaded " + fptest.win_path(s.path("version.dll")).encode().lower(),
                      plain.stdout.lower(), plain.stdout)
        self.assertTrue(glob.glob(s.path(MARKERS)), "the plant is loaded by a program with the default order")
        for marker in glob.glob(s.path(MARKERS)):
            os.remove(marker)

        code = self.context_block("PlantedVersion")
        self.assertEqual(code, 0)
        messages = s.wait_for_repair_pass()
        self.assertIn("report crash return[0]", messages)
        # The module list carries file versions read through version.dll.
        self.assertIn("\r\nmodule name: context_block.exe ", self.crash_log())
        self.assertEqual(glob.glob(s.path(MARKERS)), [], "neither pass loaded the planted version.dll")


if __name__ == "__main__":
    fptest.main()
