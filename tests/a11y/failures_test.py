#!/usr/bin/python3
"""The real window against a Gemini stand-in that answers every request "503 The model is
overloaded", read the way a screen reader reads it (AT-SPI only).

The key is typed into the welcome dialog; the API light must not call it a failed key. "Generate
All Text" must end with the status line counting the failures and their reason, every row must
keep "Text failed: The model is overloaded (503)" on its status line and in its description box's
description, and no description may appear.

Usage: failures_test.py --app build/bin/tavelorin --stand-in build/bin/gemini_stand_in
Exit status 0 passed, 1 failed, 77 skipped (a program it needs is not installed).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import (PICTURES, Failure, find_all, log, main, press, sensitive,  # noqa: E402
                     status_line, text_of, wait_for)
import session as shared  # noqa: E402

UNCHECKED = "API key: not checked, the service is unavailable right now"
ROW_SAID = "Text failed: The model is overloaded (503)"


def run(session):
    import pyatspi

    session.start_app()
    one = session.one
    session.save_key_in_welcome_dialog(light=UNCHECKED)
    log("the key was saved; the overloaded service left the light at 'not checked'")

    n = len(PICTURES)
    boxes = [one(pyatspi.ROLE_TEXT, f"Description of picture {k}", 90)
             for k in range(1, n + 1)]
    generate = one(pyatspi.ROLE_PUSH_BUTTON, "Generate All Text")
    wait_for("'Generate All Text' to be enabled", 60, lambda: sensitive(generate))
    press(generate)

    said = (f"Generated text for {n} images; 0 described, {n} failed: "
            "The model is overloaded (503)")
    wait_for("the status line to count the failures", 120,
             lambda: status_line(session.application()) == said)
    log(f"the status line reads '{said}'")

    rows = find_all(session.application(), role=pyatspi.ROLE_LABEL, name=ROW_SAID)
    if len(rows) != n:
        raise Failure(f"{len(rows)} row status lines say '{ROW_SAID}', expected {n}")
    for k, box in enumerate(boxes, start=1):
        if (box.description or "") != ROW_SAID:
            raise Failure(f"picture {k}'s description box is described as '{box.description}'")
        if text_of(box).strip():
            raise Failure(f"picture {k} got a description from a service that failed")
    log(f"each of the {n} rows says '{ROW_SAID}' on its status line and its description box")

    if one(pyatspi.ROLE_PUSH_BUTTON, UNCHECKED, 5) is None:
        raise Failure("the API light changed its word on the key")
    log("the API light still does not blame the key")


if __name__ == "__main__":
    shared.Session.stand_in_options = ["--overloaded"]
    sys.exit(main(__file__, run))
