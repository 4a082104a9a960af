#!/usr/bin/env python3
"""The closing summary of scripts/test.sh.

A run of the test command is several runs of tests (the decoder's tests in an
optimised build, the headless suites, the window suites); their own summaries
scroll away and the last one speaks only for itself. This reads what each run
left behind and prints, per suite (one test program), how many passed, failed
and passed only on a second run, names every test that failed or needed that
second run, and ends with the verdict and the totals.

Usage: test_summary.py RUN_DIR...

Each RUN_DIR holds what test.sh kept of one run:
  title       the run's name ("headless", "window", ...)
  status      the exit status of the command that ran the tests
  junit.xml   the per-test results: CTest's --output-junit or GoogleTest's
              --gtest_output=xml (either may be missing when the run broke)
  output.log  CTest's output, whose result lines tell the tries of a test
              that was run again (--repeat until-pass); optional
  tests.json  `ctest --show-only=json-v1`, which names each test's program;
              optional: without it every test counts to `program`
  program     the program a run without tests.json ran (default: the title)
  selection   the arguments that chose the run's tests (a -R filter, ...);
              optional: without it the run had to run the whole suite

Exits 0 when every run ended with status 0 and no test failed, else 1. The
last line is "total: P passed, F failed, S skipped"; F counts a run that
failed without naming a failed test as one failure, so that the closing line
never reads as a pass when the run did not pass.

Nothing run is no pass: a run of the whole suite that ran no test failed (its
tests were not built, or the build left them out), and so did a selection
that no test of any of its runs matched; a selection may leave some of its
runs empty. A test CTest could not start (its program is missing, a fixture
it needs failed) failed; only a test that skipped itself is skipped.
"""

from __future__ import annotations

import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field

PASSED, FAILED, SKIPPED = "passed", "failed", "skipped"

# CTest's reasons for a test that did not run because the test said so (a
# SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION of the test); any other reason
# ("Unable to find executable", "Fixture dependency failed", ...) is a fault.
_CTEST_SKIP_REASON = re.compile(r"^SKIP_(RETURN_CODE=|REGULAR_EXPRESSION_MATCHED)")

# "  3/78 Test  #12: Suite.Case ......***Failed    2.01 sec": one try of a test.
# A try that is run again prints the same line without the "3/78".
_RESULT_LINE = re.compile(r"^\s*(?:\d+/\d+\s+)?Test\s+#\d+: (.+?) \.{3,}\s*(\*\*\*)?(\S.*?)\s+[\d.]+ sec\s*$")


@dataclass
class Result:
    name: str
    outcome: str  # PASSED, FAILED or SKIPPED
    detail: str = ""  # why it failed, when the results say


@dataclass
class Suite:
    run: str
    name: str
    passed: int = 0
    skipped: int = 0
    failed: list[str] = field(default_factory=list)
    second_run: list[str] = field(default_factory=list)


def read_results(path: str) -> list[Result] | None:
    """The tests of one JUnit file (CTest's or GoogleTest's), None when unreadable."""
    try:
        root = ElementTree.parse(path).getroot()
    except (OSError, ElementTree.ParseError):
        return None
    results = []
    for case in root.iter("testcase"):
        name = case.get("name", "")
        classname = case.get("classname", "")
        # GoogleTest splits "Suite.Case" in two; CTest repeats the whole name.
        if classname and classname != name:
            name = f"{classname}.{name}"
        status = case.get("status", "")
        # GoogleTest says how each case ended; CTest does not.
        from_googletest = case.get("result") is not None
        failure = case.find("failure")
        if failure is None:
            failure = case.find("error")
        skipped = case.find("skipped")
        if failure is not None:
            results.append(Result(name, FAILED, (failure.get("message") or "").strip()))
        elif skipped is not None and not from_googletest and \
                not _CTEST_SKIP_REASON.match(skipped.get("message") or ""):
            results.append(Result(name, FAILED, (skipped.get("message") or "not run").strip()))
        elif skipped is not None or status == "disabled":
            results.append(Result(name, SKIPPED))
        elif status == "notrun":
            # GoogleTest's "notrun" is a disabled test; CTest's without a
            # skip reason is a test it could not start, which it counts failed.
            if from_googletest:
                results.append(Result(name, SKIPPED))
            else:
                results.append(Result(name, FAILED, "not run"))
        elif status == "run":
            results.append(Result(name, PASSED))
        else:
            results.append(Result(name, FAILED, status))
    return results


def read_tries(path: str) -> dict[str, list[str]]:
    """Test name -> the outcome words of its tries ("Passed", "Failed", "Timeout", ...) in CTest's output."""
    tries: dict[str, list[str]] = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                match = _RESULT_LINE.match(line)
                if match is not None:
                    # "Subprocess aborted***Exception:" reads as two words.
                    word = " ".join(match.group(3).replace("***", " ").split())
                    tries.setdefault(match.group(1), []).append(word)
    except OSError:
        pass
    return tries


def _failed_try(word: str) -> bool:
    return not (word.startswith("Passed") or word.startswith("Skipped"))


def read_programs(path: str) -> dict[str, str]:
    """Test name -> the file name of the program it runs, from CTest's JSON listing."""
    try:
        with open(path, encoding="utf-8") as listing:
            tests = json.load(listing).get("tests", [])
    except (OSError, ValueError):
        return {}
    programs = {}
    for test in tests:
        command = test.get("command") or []
        if test.get("name") and command:
            program = os.path.basename(command[0])
            # A script's interpreter says nothing about the suite: name the script.
            if len(command) > 1 and re.fullmatch(r"(python|perl|ba)?sh|python[\d.]*|perl", program):
                program = os.path.basename(command[1])
            programs[test["name"]] = program
    return programs


def _read_text(path: str) -> str | None:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


@dataclass
class Run:
    title: str
    status: int
    suites: list[Suite]
    problem: str = ""  # a failure no test result names
    selection: str | None = None  # what chose its tests; None: the whole suite
    ran_tests: bool = False


def read_run(directory: str) -> Run:
    title = _read_text(os.path.join(directory, "title")) or os.path.basename(directory)
    status_text = _read_text(os.path.join(directory, "status"))
    try:
        status = int(status_text) if status_text is not None else 1
    except ValueError:
        status = 1
    results = read_results(os.path.join(directory, "junit.xml"))
    tries = read_tries(os.path.join(directory, "output.log"))
    programs = read_programs(os.path.join(directory, "tests.json"))
    default_program = _read_text(os.path.join(directory, "program")) or title
    selection = _read_text(os.path.join(directory, "selection"))

    suites: dict[str, Suite] = {}
    for result in results or []:
        program = programs.get(result.name, default_program)
        suite = suites.setdefault(program, Suite(title, program))
        if result.outcome == PASSED:
            suite.passed += 1
            if any(_failed_try(word) for word in tries.get(result.name, [])):
                suite.second_run.append(result.name)
        elif result.outcome == SKIPPED:
            suite.skipped += 1
        else:
            # CTest leaves the reason out of its results; its output has it.
            detail = result.detail or next((w for w in reversed(tries.get(result.name, [])) if _failed_try(w)), "")
            suite.failed.append(result.name + (f" ({detail})" if detail else ""))

    run = Run(title, status, list(suites.values()), selection=selection, ran_tests=bool(results))
    any_failed = any(s.failed for s in run.suites)
    if status_text is None:
        run.problem = "the run did not finish"
    elif results is None and status != 0:
        run.problem = f"ended with status {status} and left no results"
    elif results is None:
        run.problem = "left no results"
    elif not results and selection is None:
        run.problem = "ran no test" + (f" (status {status})" if status != 0 else "")
    elif status != 0 and not any_failed:
        run.problem = f"ended with status {status} though no test failed"
    return run


def summarize(runs: list[Run]) -> tuple[list[str], bool]:
    """The summary's lines and whether the whole run passed."""
    lines = ["", "Test summary (per suite: passed, failed, passed only on its second run, skipped)"]
    width = max([len(s.name) for r in runs for s in r.suites] + [10])
    run_width = max([len(r.title) for r in runs] + [4])
    passed = skipped = second = 0
    failed_names: list[str] = []
    for run in runs:
        for suite in run.suites:
            passed += suite.passed
            skipped += suite.skipped
            second += len(suite.second_run)
            failed_names += suite.failed
            counts = f"{suite.passed:5d} passed {len(suite.failed):4d} failed"
            if suite.second_run:
                counts += f" {len(suite.second_run):4d} passed on the second run"
            if suite.skipped:
                counts += f" {suite.skipped:4d} skipped"
            lines.append(f"  {run.title:<{run_width}}  {suite.name:<{width}} {counts}")
            lines += [f"      failed: {name}" for name in suite.failed]
            lines += [f"      passed on the second run: {name}" for name in suite.second_run]
        if run.problem:
            lines.append(f"  {run.title:<{run_width}}  {run.problem}")
            failed_names.append(f"{run.title}: {run.problem}")
        elif not run.ran_tests:
            lines.append(f"  {run.title:<{run_width}}  no test matched {run.selection}")
    selected = [run for run in runs if run.selection is not None]
    if selected and not any(run.ran_tests for run in selected):
        problem = f"no test matched {selected[0].selection}"
        lines.append(f"  {problem}")
        failed_names.append(problem)
    ok = not failed_names and all(r.status == 0 for r in runs)
    if not ok and not failed_names:  # cannot happen: a non-zero status without a failure sets a problem
        failed_names.append("a run ended with a non-zero status")
    if ok:
        verdict = "PASSED"
        if second:
            verdict += f" ({second} passed only on the second run, listed above)"
    else:
        shown = failed_names[:5]
        more = f"; and {len(failed_names) - len(shown)} more above" if len(failed_names) > len(shown) else ""
        verdict = f"FAILED ({len(failed_names)} failed: {'; '.join(shown)}{more})"
    lines.append(f"verdict: {verdict}")
    total = f"total: {passed} passed, {len(failed_names)} failed"
    if skipped:
        total += f", {skipped} skipped"
    lines.append(total)
    return lines, ok


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print("usage: test_summary.py RUN_DIR...", file=sys.stderr)
        return 2
    lines, ok = summarize([read_run(d) for d in argv[1:]])
    print("\n".join(lines), flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
