"""The operators' pages as a browser shows them: headless Chromium signs in
with the token and renders the group list, a group page whose crash log
holds HTML, and the statistics chart."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import collector_process as cp  # noqa: E402
import collector_wire_test as wire  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def rendered_dom(url):
    """The DOM after the page ran, as headless Chromium serializes it."""
    profile = tempfile.mkdtemp(prefix="fp-chromium-")
    try:
        done = subprocess.run([CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                               "--user-data-dir=" + profile, "--virtual-time-budget=3000", "--dump-dom", url],
                              capture_output=True, timeout=120)
        return done.stdout.decode("utf-8", "replace")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class PagesInChromium(wire.CollectorTest):
    def test_crash_log_with_html_shows_as_text(self):
        c = self.start()
        hostile = "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\">"
        status, _, body = wire.post(c.http, *wire.dump_post(wire.report_archive(top="evil<b>x</b>", tail=hostile),
                                                            device="<i>dev</i>"))
        self.assertEqual(status, 200)
        group = json.loads(body)["group"]
        dom = rendered_dom(c.http + "login?token=%s&next=/group/%d" % (c.token, group))
        self.assertIn("<title>Crash group #%d</title>" % group, dom)  # the script did not run
        log = re.search(r'<pre class="log" id="crashlog">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(log, dom[:2000])
        self.assertIn("&lt;script&gt;document.title='pwned'&lt;/script&gt;", log.group(1))
        self.assertNotIn("<img", dom)
        self.assertNotIn("<i>dev</i>", dom)
        self.assertIn("&lt;i&gt;dev&lt;/i&gt;", dom)

    def test_group_list_and_chart_render(self):
        c = self.start()
        for top in ("one", "two", "two"):
            wire.post(c.http, *wire.dump_post(wire.report_archive(top=top)))
        text = "s@#exception_code=0xc0000005@#exception_addr=0x1"
        wire.post(c.http, "/statistics?clienttype=8&devuid=&channel=00000000&version=7.22.0.8",
                  wire.ns.STATISTICS_PART + wire.ns.rc4(wire.ns.STATISTICS_KEY, text.encode()) + wire.ns.CLOSING)
        dom = rendered_dom(c.http + "login?token=" + c.token)
        rows = re.findall(r'<a href="/group/\d+">#\d+</a></td><td class="n">(\d+)</td>', dom)
        self.assertEqual(rows, ["2", "1"])
        dom = rendered_dom(c.http + "login?token=%s&next=/stats" % c.token)
        self.assertIn('<svg xmlns="http://www.w3.org/2000/svg" id="chart"', dom)
        self.assertEqual(len(re.findall(r"<rect [^>]*fill=\"#", dom)), 2)  # one bar, one legend key
        # Without the token Chromium sees the sign-in form only.
        self.assertIn('name="token"', rendered_dom(c.http))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].startswith("--collector="):
        os.environ["FAULTPOST_COLLECTOR"] = sys.argv.pop(1).split("=", 1)[1]
    unittest.main(verbosity=2)
