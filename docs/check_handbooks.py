#!/usr/bin/python3
"""Checks that each PDF handbook holds the title of every chapter of its
language, read back from the PDF with pdftotext, and at least as many pictures
as its pages show, counted with pdfimages.

    check_handbooks.py --pdftotext PATH --pdfimages PATH <help folder> <manuals folder>
"""

import argparse
import json
import re
import subprocess
import sys
from pathlib import Path


def squeeze(text: str) -> str:
    return re.sub(r"\s+", " ", text)


PICTURE = re.compile(r"!\[[^\]]*\]\(([^)\s]+)\)")


def embedded_images(pdfimages: str, pdf: Path) -> int:
    """The pictures drawn in the PDF (their alpha masks not counted)."""
    out = subprocess.run([pdfimages, "-list", str(pdf)], check=True, capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines()[2:] if line.split()[2:3] == ["image"])


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pdftotext", default="pdftotext")
    parser.add_argument("--pdfimages", default="pdfimages")
    parser.add_argument("help")
    parser.add_argument("manuals")
    a = parser.parse_args()
    help_dir = Path(a.help)
    manifest = json.loads((help_dir / "manifest.json").read_text(encoding="utf-8"))
    failures = []
    for lang, locale in manifest["locales"].items():
        pdf = Path(a.manuals) / f"Quorvane-Manual-{lang}.pdf"
        if not pdf.is_file():
            failures.append(f"{pdf} is missing")
            continue
        text = squeeze(subprocess.run([a.pdftotext, "-enc", "UTF-8", str(pdf), "-"], check=True,
                                      capture_output=True, text=True).stdout)
        folder = help_dir if locale["directory"] == "." else help_dir / locale["directory"]
        pictures = set()
        for chapter in manifest["chapters"]:
            page = (folder / f"{chapter['id']}.md").read_text(encoding="utf-8")
            title = re.search(r"^# (.*?)\r?$", page, re.M).group(1)
            if squeeze(title) not in text:
                failures.append(f"{pdf.name}: chapter title {title!r} not found")
            pictures.update(PICTURE.findall(page))
        drawn = embedded_images(a.pdfimages, pdf)
        if drawn < len(pictures):
            failures.append(f"{pdf.name}: {drawn} pictures drawn, the pages show {len(pictures)}")
    for f in failures:
        print(f)
    print("PASSED" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
