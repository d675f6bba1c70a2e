#!/usr/bin/python3
"""The whole road with the keyboard alone: key events on the virtual display (xdotool), no mouse
and no accessibility actions. The accessibility bus is only read, to know where the focus is.

Started on a folder of three pictures, with no key stored: the key is typed into the welcome
dialog; a fourth picture is added through "Add more images" and its file dialog; the text is
generated; the first picture is moved down a place; the third is rejected; the framing editor of
the moved picture is opened, switched to Fill and applied; the export choice goes to Sequence;
Create Videos makes the video, which must hold the three pictures kept, in their new order.

Usage: keyboard_test.py --app build/bin/tavelorin --stand-in build/bin/gemini_stand_in
Exit status 0 passed, 1 failed, 77 skipped (a program it needs is not installed).
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import (API_KEY, Failure, find_all, log, main, probe, stored_key_items,  # noqa: E402
                     text_of, wait_for, walk)

# How many Tab presses may pass before a control counts as out of the keyboard's reach.
MAX_TABS = 90


def key(*names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names], check=True, timeout=10)
    time.sleep(0.15)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "15", text], check=True, timeout=60)


def give_focus(window):
    """What a window manager does when a dialog closes: the keyboard goes back to the window
    (the display runs no window manager)."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=10)


def focused(root):
    """The focused control: the deepest focused node (a group that passes its focus on to one
    of its options says it is focused too)."""
    import pyatspi

    found = None
    for node, _ in walk(root):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            found = node
    return found


def focus_name(session):
    try:
        node = focused(session.application())
    except Exception:  # the tree changed under the walk
        return None
    return node.name if node is not None else None


def tab_to(session, name):
    """Presses Tab until the control named `name` has the focus."""
    seen = []
    for _ in range(MAX_TABS):
        now = focus_name(session)
        if now == name:
            return
        seen.append(now)
        key("Tab")
    raise Failure(f"Tab never reached '{name}'; it went through {seen}")


def the_document(home):
    found = [os.path.join(folder, f) for folder, _, files in os.walk(home) for f in files
             if f.endswith("_tavelorin.json")]
    if len(found) != 1:
        raise Failure(f"expected one project document under the test home, found {found}")
    with open(found[0]) as f:
        return json.load(f), os.path.dirname(found[0])


def run(session):
    import pyatspi

    more = os.path.join(session.work, "more")
    os.makedirs(more)
    extra = os.path.join(more, "photo04.jpg")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc=size=720x540:rate=1", "-frames:v", "1", extra],
                   check=True, timeout=60)

    session.start_app()
    window = wait_for("the window on the display", 30, lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(session.app.pid)],
        capture_output=True, text=True, timeout=10).stdout.split())
    # No window manager runs on the display: the key dialog is given the keyboard as a desktop
    # gives it to a new window.
    session.one(pyatspi.ROLE_DIALOG, "Gemini API Key")
    dialog_window = wait_for("the key dialog on the display", 30, lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "Gemini API Key"],
        capture_output=True, text=True, timeout=10).stdout.split())
    subprocess.run(["xdotool", "windowfocus", "--sync", dialog_window[-1]], check=True,
                   timeout=10)
    wait_for("the key field to have the focus", 20,
             lambda: focus_name(session) == "Gemini API key")
    type_text(API_KEY)
    key("Return")
    session.one(pyatspi.ROLE_PUSH_BUTTON, "API key: working", 30)
    if stored_key_items() != 1:
        raise Failure("the key typed into the dialog was not stored")
    log("the key was typed and saved with Return")

    for k in range(1, 4):
        session.one(pyatspi.ROLE_TEXT, f"Description of picture {k}", 90)
    give_focus(window[0])

    tab_to(session, "＋  Add more images")
    key("space")
    wait_for("the file dialog", 30, lambda: any(
        node.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_FILE_CHOOSER)
        for node in find_all(session.application())))
    time.sleep(1)
    type_text(extra)
    key("Return")
    session.one(pyatspi.ROLE_TEXT, "Description of picture 4", 90)
    give_focus(window[0])
    log("a fourth picture was added through the file dialog")

    generate = session.one(pyatspi.ROLE_PUSH_BUTTON, "Generate All Text")
    wait_for("'Generate All Text' to be enabled", 60,
             lambda: generate.getState().contains(pyatspi.STATE_SENSITIVE))
    tab_to(session, "Generate All Text")
    key("space")

    def described():
        boxes = [session.one(pyatspi.ROLE_TEXT, f"Description of picture {k}", 10)
                 for k in range(1, 5)]
        texts = [text_of(box) for box in boxes]
        return texts if all(t.startswith("A stand-in description") for t in texts) else None

    before = wait_for("every row's description", 120, described)
    log("the text was generated")

    # The first picture goes down a place: Space selects it on its handle, Down moves it.
    tab_to(session, "Move picture 1")
    key("space")
    key("Down")
    wait_for("the first picture to move down", 20, lambda: described() == [
        before[1], before[0], before[2], before[3]])
    log("the first picture moved down a place")

    tab_to(session, "Reject picture 3")
    key("space")
    session.one(pyatspi.ROLE_PUSH_BUTTON, "Rejected picture 3", 20)
    log("the third picture was rejected")

    tab_to(session, "Crop / Frame picture 2")
    key("space")
    session.one(pyatspi.ROLE_DIALOG, "Tavelorin — Adjust Framing", 30)
    tab_to(session, "Fit (whole image)")
    key("Right")
    tab_to(session, "Apply the framing")
    key("space")
    wait_for("the framing editor to close", 30, lambda: not find_all(
        session.application(), role=pyatspi.ROLE_DIALOG, name="Tavelorin — Adjust Framing"))
    give_focus(window[0])
    log("the moved picture was framed to fill, in the editor, with keys")

    tab_to(session, "Per image")
    key("Right")
    wait_for("Sequence to be chosen", 10, lambda: focus_name(session) == "Sequence")
    tab_to(session, "Create videos")
    key("space")
    wait_for("the sequence video in the output strip", 240, lambda: find_all(
        session.application(), role=pyatspi.ROLE_PUSH_BUTTON,
        pattern=r"Show .+_sequence\.mp4 in the file manager"), interval=0.5)

    document, folder = the_document(session.home)
    images = sorted(document["images"], key=lambda e: e["order_index"])
    names = [os.path.basename(e["source_path"]) for e in images]
    statuses = [e.get("status") for e in images]
    if names != ["photo02.jpg", "photo01.jpg", "photo03.jpg", "photo04.jpg"]:
        raise Failure(f"the pictures are in the order {names}")
    if statuses[2] == "approved" or statuses.count("approved") != 3:
        raise Failure(f"the pictures' states are {statuses}")
    crop = images[1]["crop"]
    if crop["h"] >= 480:
        raise Failure(f"the moved 640x480 picture keeps the whole-picture crop {crop}")
    if document.get("export_mode") != "sequence":
        raise Failure(f"the export mode is {document.get('export_mode')!r}")
    videos = [f for f in os.listdir(folder) if f.endswith("_sequence.mp4")]
    info = probe(os.path.join(folder, videos[0]))
    if len(info.get("chapters", [])) != 3:
        raise Failure(f"the video has {len(info.get('chapters', []))} chapters, not 3")
    log(f"{videos[0]}: the three pictures kept, in their new order, the moved one framed to fill")


if __name__ == "__main__":
    sys.exit(main(__file__, run, needed=("xdotool",)))
