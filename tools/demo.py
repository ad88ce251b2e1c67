"""The main job, shown end to end: the sample client crashes under wine64,
hands the crash over, and Faultpost reports it to the collector
(build/collector/faultpost-collector). Prints what Faultpost did, the
collector's address and the group it filed the crash under.

    demo.py [--keep-running]   (keep the collector serving its pages afterwards)
"""

import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "collector", "tests", "e2e"))
import collector_process  # noqa: E402
import fptest  # noqa: E402

fptest.BIN_DIR = os.path.join(HERE, "..", "build", "x86_64", "bin")
fptest.SOURCE_DIR = os.path.join(HERE, "..")
DATA = os.path.normpath(os.path.join(HERE, "..", "build", "demo-collector"))
TOKEN = "demo-operator-token"


def heading(text):
    print("\n== %s %s" % (text, "=" * max(0, 70 - len(text))))


def main():
    keep = "--keep-running" in sys.argv[1:]
    session = fptest.Session("demo")
    shutil.rmtree(DATA, ignore_errors=True)  # each demo starts on an empty collector
    collector = collector_process.Collector(data=DATA, token=TOKEN)
    try:
        url = collector.http
        session.write_debug_set("[NetWork]\nlog_statistics_path=%sstatistics\n" % url)
        heading("collector listening on %s (data in %s)" % (url, DATA))
        heading("sample client crashes (null-pointer write, 5 calls deep), report sent silently")
        code = session.crash("--crash=null-write", "--depth=5", "--threads=2", "--block=NimbrelDemoCrash",
                             "--url=" + url, "--send=1", "--device-id=DEMO-DEVICE-0001")
        print("sample-client.exe exit code: 0x%08X" % (code & 0xFFFFFFFF))
        messages = session.wait_for_repair_pass()
        heading("Faultpost log (report pass, then the repair pass it started)")
        print(session.log_text().rstrip())
        heading("report directory %s" % fptest.win_path(session.report_dir))
        for name in sorted(os.listdir(session.report_dir)):
            print("  %-20s %10d bytes" % (name, os.path.getsize(session.report_file(name))))
        log = session.report_file("client_info.txt")
        if os.path.exists(log):
            heading("crash log client_info.txt")
            print(open(log, "rb").read().decode("utf-16").replace("\r\n", "\n").rstrip())
        collector.wait_for_log("stored report", timeout=10)
        heading("what the collector logged")
        for line in collector.output().splitlines():
            if re.match(r"\d{4}-\d\d-\d\d ", line):
                print("  " + line)
        stored = re.search(r"stored report ([0-9a-f]{32}) in group (\d+)", collector.output())
        group = [g for g in collector.groups() if stored and g[0] == int(stored.group(2))]
        if group:
            number, count, code_text, module, top = group[0]
            heading("the collector filed the crash under group #%d" % number)
            print("  exception %s in %s, top frame %s, %d report(s)" % (code_text, module, top, count))
            print("  group page: %sgroup/%d" % (url, number))
            print("  sign in:    %slogin?token=%s" % (url, TOKEN))
        ok = code & 0xFFFFFFFF == 0xC0000005 and "report crash return[0]" in messages and bool(group)
        heading("result: %s" % ("Faultpost reported the crash" if ok else "FAILED"))
        if keep:
            print("collector keeps serving %s; Ctrl-C stops it" % url)
            try:
                while collector.process.poll() is None:
                    time.sleep(1)
            except KeyboardInterrupt:
                pass
        else:
            print("to browse it again: %s --data %s --token %s" % (
                os.path.relpath(collector.binary), os.path.relpath(DATA), TOKEN))
        return 0 if ok else 1
    finally:
        collector.stop()
        session.close()


if __name__ == "__main__":
    sys.exit(main())
