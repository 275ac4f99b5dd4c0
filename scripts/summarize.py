#!/usr/bin/env python3
"""Sums every suite's results into the one closing line CI reads."""
import json
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

results = Path(sys.argv[1])
passed = failed = skipped = 0
missing = []

ctest = results / "ctest.xml"
if ctest.exists():
    for case in ET.parse(ctest).getroot().iter("testcase"):
        status = case.get("status", "")
        if status == "run" and case.find("failure") is None:
            passed += 1
        elif status in ("notrun", "skipped") or case.find("skipped") is not None:
            skipped += 1
        else:
            failed += 1
else:
    missing.append("ctest")

# Vitest writes the unit tests and the browser tests to separate reports.
for name in ("vitest", "browser"):
    report = results / f"{name}.json"
    if not report.exists():
        missing.append(name)
        continue
    data = json.loads(report.read_text())
    passed += data.get("numPassedTests", 0)
    failed += data.get("numFailedTests", 0)
    skipped += data.get("numPendingTests", 0) + data.get("numTodoTests", 0)
    # A suite that failed to load counts as a failure even with no test in it.
    failed += sum(1 for r in data.get("testResults", []) if r.get("status") == "failed" and not r.get("assertionResults"))

# The formatting and lint checks write these files when the tree does not pass them.
for check in ("format", "lint"):
    check_failure = results / f"{check}.failed"
    if check_failure.exists():
        print(check_failure.read_text().strip())
        failed += 1

for name in missing:
    print(f"{name}: no results (the suite did not run)")
    failed += 1

print(f"{passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed else 0)
