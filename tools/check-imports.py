#!/usr/bin/env python3
"""Every shipped program, both editions, imports Windows system DLLs only:
a mingw runtime DLL (libgcc, libstdc++, winpthread, libssp) or a
dependency's DLL would be missing on a bare Windows."""
import argparse
import pathlib
import re
import subprocess
import sys

# What every Windows since 7 carries in System32.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dbghelp.dll", "gdi32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll",
    "psapi.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "version.dll",
    "wininet.dll", "ws2_32.dll", "bcrypt.dll",
}
SHIPPED = ["Faultpost.exe", "sample-client.exe"]
OBJDUMP = {"x86_64": "x86_64-w64-mingw32-objdump", "i686": "i686-w64-mingw32-objdump"}


def imports(objdump, exe):
    out = subprocess.run([objdump, "-p", str(exe)], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"DLL Name: (\S+)", out)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the folder holding x86_64/ and i686/")
    args = parser.parse_args()
    failures = []
    for edition, objdump in OBJDUMP.items():
        for name in SHIPPED:
            exe = pathlib.Path(args.build) / edition / "bin" / name
            if not exe.exists():
                failures.append(f"{edition}/{name}: not built")
                continue
            dlls = imports(objdump, exe)
            foreign = [d for d in dlls if d.lower() not in SYSTEM_DLLS]
            if foreign:
                failures.append(f"{edition}/{name}: imports {', '.join(foreign)}")
            else:
                print(f"{edition}/{name}: {', '.join(sorted(d.lower() for d in dlls))}")
    for line in failures:
        print(line)
    if failures:
        print("check-imports: FAILED: a shipped program needs a DLL a bare Windows does not have")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
