"""scripts/test_summary.py against the files CTest and GoogleTest leave behind.

The samples below are cut from real runs (CMake 3.25, GoogleTest 1.12): a run
with a failed headless case, a window case that passed on its second try, a
crashed run without results, a test whose program is missing, a filter that
matched nothing, GoogleTest's own XML.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.environ.get("KORVEL_TEST_SUMMARY",
                        os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "test_summary.py"))

# How CI reads a run's closing line.
CLOSING_LINE = re.compile(r"^(\w+: )?\d+ passed, \d+ failed(, \d+ skipped)?$")
CTEST_SUMMARY = re.compile(r"tests passed, \d+ tests? failed out of")


def ctest_junit(*cases):
    body = []
    for name, status, extra in cases:
        body.append(f'\t<testcase name="{name}" classname="{name}" time="0.1" status="{status}">\n'
                    f'{extra}\t\t<system-out></system-out>\n\t</testcase>\n')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="%d" failures="0" '
            'disabled="0" skipped="0" hostname="" time="2" timestamp="2026-12-14T04:08:23">\n%s</testsuite>'
            % (len(cases), "".join(body)))


PASS = ("run", "")
FAIL = ("fail", '\t\t<failure message=""/>\n')
SKIP = ("notrun", '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n')
SKIP_BY_CODE = ("notrun", '\t\t<skipped message="SKIP_RETURN_CODE=77"/>\n')
# What CTest writes for a test it could not start: its program is not there.
NOT_RUN = ("notrun", '\t\t<skipped message="Unable to find executable"/>\n')
# CTest's results of a run in which no test was selected.
NO_TESTS = ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)"\n\ttests="0"\n\tfailures="0"\n'
            '\tdisabled="0"\n\tskipped="0"\n\thostname=""\n\ttime="0"\n\ttimestamp="2026-12-14T15:16:59"/>\n')
NO_TESTS_LOG = "Test project /b\nNo tests were found!!!\n"


def case(name, kind):
    return (name, kind[0], kind[1])


def listing(programs):
    tests = [{"name": name, "command": [f"/b/tests/{program}", f"--gtest_filter={name}"], "properties": []}
             for name, program in programs.items()]
    # A test that runs a script names its interpreter first.
    tests.append({"name": "TestCommand.SummaryOfEveryRun", "properties": [],
                  "command": ["/usr/bin/python3.11", "/src/tests/scripts/test_summary_test.py", "-v"]})
    return json.dumps({"kind": "ctestInfo", "version": {"major": 1, "minor": 0}, "tests": tests})


class Summary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.runs = []

    def tearDown(self):
        self.dir.cleanup()

    def run_dir(self, title, status=None, junit=None, log=None, tests=None, program=None, selection=None):
        d = tempfile.mkdtemp(prefix=f"{title}-", dir=self.dir.name)
        files = {"title": title, "status": None if status is None else str(status),
                 "junit.xml": junit, "output.log": log, "tests.json": tests, "program": program,
                 "selection": selection}
        for name, text in files.items():
            if text is not None:
                with open(os.path.join(d, name), "w", encoding="utf-8") as f:
                    f.write(text)
        self.runs.append(d)

    def summary(self):
        done = subprocess.run([sys.executable, SCRIPT, *self.runs], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.stderr, "")
        return done.returncode, done.stdout.rstrip("\n").split("\n")

    def assert_closing(self, lines, passed, failed, skipped=0):
        expected = f"total: {passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else "")
        self.assertEqual(lines[-1], expected)
        # Nothing else in the summary reads as a closing line or as CTest's own.
        for line in lines[:-1]:
            self.assertIsNone(CLOSING_LINE.match(line), line)
            self.assertIsNone(CTEST_SUMMARY.search(line), line)

    def test_a_failed_headless_case_ends_the_run_though_the_window_suites_passed(self):
        headless_log = (
            "    Start 12: AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory\n"
            " 1/3 Test #11: Json.Decodes .....................   Passed    0.10 sec\n"
            " 2/3 Test #12: AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory ...***Failed   18.02 sec\n"
            "[ RUN      ] AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory\n"
            "attach_or_spawn_test.cpp:346: Failure\n/_health not 2xx within 10s\n"
            " 3/3 Test #40: NoTestLeavesAFakeNodeRunning .....   Passed    0.20 sec\n\n"
            "67% tests passed, 1 tests failed out of 3\n")
        self.run_dir("headless", 8,
                     ctest_junit(case("Json.Decodes", PASS),
                                 case("AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory", FAIL),
                                 case("NoTestLeavesAFakeNodeRunning", PASS)),
                     headless_log,
                     listing({"Json.Decodes": "korvel_common_tests",
                              "AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory":
                                  "korvel_openclaw_runtime_integration_tests",
                              "NoTestLeavesAFakeNodeRunning": "no_fake_node_left.sh"}))
        self.run_dir("window", 0,
                     ctest_junit(case("Window.ScreenshotShowsThePageText", PASS),
                                 case("TestCommand.SummaryOfEveryRun", PASS)),
                     " 1/1 Test #90: Window.ScreenshotShowsThePageText ....   Passed    3.10 sec\n\n"
                     "100% tests passed, 0 tests failed out of 1\n",
                     listing({"Window.ScreenshotShowsThePageText": "korvel_shell_gui_tests"}))
        status, lines = self.summary()
        self.assertEqual(status, 1)
        self.assert_closing(lines, 4, 1)
        self.assertEqual(lines[-2], "verdict: FAILED (1 failed: AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory"
                                    " (Failed))")
        text = "\n".join(lines)
        self.assertRegex(text, r"headless\s+korvel_openclaw_runtime_integration_tests\s+0 passed\s+1 failed\n"
                               r"\s+failed: AttachOrSpawn.KeyedRuntimeBacksUpAndMigratesLegacyHistory \(Failed\)\n")
        self.assertRegex(text, r"headless\s+korvel_common_tests\s+1 passed\s+0 failed\n")
        self.assertRegex(text, r"window\s+korvel_shell_gui_tests\s+1 passed\s+0 failed\n")
        self.assertRegex(text, r"window\s+test_summary_test.py\s+1 passed\s+0 failed\n")

    def test_a_case_that_passed_only_when_run_again_is_named(self):
        log = (" 1/2 Test #3: Looks/PageStates.EveryStatePassesTheAccessibilityEngine/5 ...***Failed   40.00 sec\n"
               "    Start 3: Looks/PageStates.EveryStatePassesTheAccessibilityEngine/5\n"
               "    Test #3: Looks/PageStates.EveryStatePassesTheAccessibilityEngine/5 ...   Passed   20.00 sec\n"
               " 2/2 Test #4: Window.ScreenshotShowsThePageText ......   Passed    3.10 sec\n"
               " 3/3 Test #5: Window.Skipped .........................***Skipped   0.10 sec\n")
        self.run_dir("window", 0,
                     ctest_junit(case("Looks/PageStates.EveryStatePassesTheAccessibilityEngine/5", PASS),
                                 case("Window.ScreenshotShowsThePageText", PASS),
                                 case("Window.Skipped", SKIP)),
                     log)
        status, lines = self.summary()
        self.assertEqual(status, 0)
        self.assert_closing(lines, 2, 0, 1)
        self.assertEqual(lines[-2], "verdict: PASSED (1 passed only on the second run, listed above)")
        self.assertIn("      passed on the second run: Looks/PageStates.EveryStatePassesTheAccessibilityEngine/5",
                      lines)
        # Without a listing of programs the run's own name stands for the suite.
        self.assertRegex("\n".join(lines), r"window\s+window\s+2 passed\s+0 failed\s+1 passed on the second run"
                                           r"\s+1 skipped")

    def test_failures_that_name_no_test_still_fail_the_closing_line(self):
        cases = [
            # (junit, status, what the summary says about the run)
            (None, 139, "ended with status 139 and left no results"),
            (ctest_junit(case("A.B", PASS)), 8, "ended with status 8 though no test failed"),
            ("<testsuite", 0, "left no results"),
            (None, None, "the run did not finish"),
        ]
        for junit, status, problem in cases:
            with self.subTest(problem=problem):
                self.runs = []
                self.run_dir("window", status, junit)
                code, lines = self.summary()
                self.assertEqual(code, 1)
                self.assertEqual(lines[-2], f"verdict: FAILED (1 failed: window: {problem})")
                self.assertEqual(lines[-1].split(", ")[1], "1 failed")

    def test_a_failure_in_the_results_fails_the_run_whatever_its_status(self):
        log = (" 1/5 Test #1: A.Times ...***Timeout 300.01 sec\n"
               " 2/5 Test #2: A.Missing ...***Not Run   0.00 sec\n"
               " 3/5 Test #5: A.Crashes ...***Exception: SegFault  1.20 sec\n"
               " 4/6 Test #6: A.Aborts ...Subprocess aborted***Exception: 152.84 sec\n")
        self.run_dir("headless", 0, ctest_junit(case("A.Times", FAIL), case("A.Missing", NOT_RUN),
                                                case("A.Crashes", FAIL), case("A.Aborts", FAIL),
                                                case("A.Skips", SKIP),
                                                case("A.Passes", PASS)), log)
        status, lines = self.summary()
        self.assertEqual(status, 1)
        self.assert_closing(lines, 1, 4, 1)
        self.assertIn("      failed: A.Times (Timeout)", lines)
        self.assertIn("      failed: A.Missing (Unable to find executable)", lines)
        self.assertIn("      failed: A.Crashes (Exception: SegFault)", lines)
        self.assertIn("      failed: A.Aborts (Subprocess aborted Exception:)", lines)

    def test_a_run_that_runs_nothing_is_no_pass(self):
        gtest_pass = ('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="1" name="AllTests">\n'
                      '  <testsuite name="Json" tests="1">\n'
                      '    <testcase name="Decodes" status="run" result="completed" time="0." classname="Json" />\n'
                      '  </testsuite>\n</testsuites>\n')
        headless = ctest_junit(case("Json.Decodes", PASS), case("NoTestLeavesAFakeNodeRunning", PASS))
        headless_log = (" 1/2 Test #1: Json.Decodes ....   Passed    0.10 sec\n"
                        " 2/2 Test #2: NoTestLeavesAFakeNodeRunning ....   Passed    0.20 sec\n")
        window = ctest_junit(case("Window.ScreenshotShowsThePageText", PASS))
        window_log = " 1/1 Test #90: Window.ScreenshotShowsThePageText ....   Passed    3.10 sec\n"
        missing_log = (" 1/3 Test #1: Json.Decodes ....   Passed    0.10 sec\n"
                       "Unable to find executable: /b/tests/process/korvel_process_tests\n"
                       " 2/3 Test #7: Spawn.Starts ........................***Not Run   0.00 sec\n"
                       "Unable to find executable: korvel_shell_tests_NOT_BUILT\n"
                       " 3/3 Test #8: korvel_shell_tests_NOT_BUILT .........***Not Run   0.00 sec\n")
        release = ("release", dict(status=0, junit=gtest_pass, program="korvel_common_tests"))
        rows = [
            # (what, runs as (title, files), exit status, verdict)
            ("the whole suite", [release, ("headless", dict(status=0, junit=headless, log=headless_log)),
                                 ("window", dict(status=0, junit=window, log=window_log))],
             0, "PASSED"),
            ("a filter that matches only headless tests",
             [release, ("headless", dict(status=0, junit=headless, log=headless_log, selection="-R Json")),
              ("window", dict(status=0, junit=NO_TESTS, log=NO_TESTS_LOG, selection="-R Json"))],
             0, "PASSED"),
            ("a filter that matches nothing",
             [release, ("headless", dict(status=0, junit=NO_TESTS, log=NO_TESTS_LOG, selection="-R Jsn")),
              ("window", dict(status=0, junit=NO_TESTS, log=NO_TESTS_LOG, selection="-R Jsn"))],
             1, "FAILED (1 failed: no test matched -R Jsn)"),
            ("a build without the window suites, CTest told that no test is an error",
             [release, ("headless", dict(status=0, junit=headless, log=headless_log)),
              ("window", dict(status=8, junit=NO_TESTS, log=NO_TESTS_LOG))],
             1, "FAILED (1 failed: window: ran no test (status 8))"),
            ("a build without the window suites, CTest not told",
             [release, ("headless", dict(status=0, junit=headless, log=headless_log)),
              ("window", dict(status=0, junit=NO_TESTS, log=NO_TESTS_LOG))],
             1, "FAILED (1 failed: window: ran no test)"),
            ("a test whose program is missing, and a program never built",
             [release, ("headless", dict(status=8, log=missing_log, junit=ctest_junit(
                 case("Json.Decodes", PASS), case("Spawn.Starts", NOT_RUN),
                 case("korvel_shell_tests_NOT_BUILT", NOT_RUN)))),
              ("window", dict(status=0, junit=window, log=window_log))],
             1, "FAILED (2 failed: Spawn.Starts (Unable to find executable); "
                "korvel_shell_tests_NOT_BUILT (Unable to find executable))"),
            ("tests that skip themselves",
             [release, ("headless", dict(status=0, junit=ctest_junit(
                 case("Json.Decodes", PASS), case("A.SkipsByText", SKIP), case("A.SkipsByCode", SKIP_BY_CODE)))),
              ("window", dict(status=0, junit=window, log=window_log))],
             0, "PASSED"),
        ]
        for what, runs, expected_status, verdict in rows:
            with self.subTest(what):
                self.runs = []
                for title, files in runs:
                    self.run_dir(title, **files)
                status, lines = self.summary()
                self.assertEqual(status, expected_status)
                self.assertEqual(lines[-2], f"verdict: {verdict}")
                if "failed" in verdict:
                    self.assertNotRegex(lines[-1], r" 0 failed")

    def test_googletest_xml_of_the_optimised_build(self):
        gtest_xml = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="4" failures="1" disabled="1" errors="0" time="0.01" timestamp="2026-12-14T04:00:00" name="AllTests">
  <testsuite name="JsonRecord" tests="3" failures="1" disabled="0" skipped="1" errors="0" time="0.01">
    <testcase name="Decodes" file="json_record_test.cpp" line="10" status="run" result="completed" time="0." classname="JsonRecord" />
    <testcase name="RejectsUnknownKeys" file="json_record_test.cpp" line="20" status="run" result="completed" time="0." classname="JsonRecord">
      <failure message="json_record_test.cpp:22&#x0A;Value of: r" type=""><![CDATA[json_record_test.cpp:22
Value of: r]]></failure>
    </testcase>
    <testcase name="Later" file="json_record_test.cpp" line="30" status="run" result="skipped" time="0." classname="JsonRecord">
      <skipped message="json_record_test.cpp:31"><![CDATA[json_record_test.cpp:31]]></skipped>
    </testcase>
  </testsuite>
  <testsuite name="Durations/Compact" tests="1" failures="0" disabled="1" skipped="0" errors="0" time="0.">
    <testcase name="DISABLED_Old/0" value_param="1" status="notrun" result="suppressed" time="0." classname="Durations/Compact" />
  </testsuite>
</testsuites>"""
        self.run_dir("release", 1, gtest_xml, program="korvel_common_tests")
        status, lines = self.summary()
        self.assertEqual(status, 1)
        self.assert_closing(lines, 1, 1, 2)
        self.assertRegex("\n".join(lines), r"release\s+korvel_common_tests\s+1 passed\s+1 failed\s+2 skipped\n"
                                           r"\s+failed: JsonRecord.RejectsUnknownKeys \(json_record_test.cpp:22\n"
                                           r"Value of: r\)")


if __name__ == "__main__":
    unittest.main()
