#!/usr/bin/python3
"""The real window, driven from outside the way a screen reader sees it.

Under a private D-Bus session: a virtual X display, the accessibility bus, a private GNOME Keyring
with no key in it, and the Gemini stand-in. `tavelorin --api-base <stand-in> FOLDER` starts on a
folder of generated pictures; then, through AT-SPI only: the welcome dialog gets the key typed in
and saved, "Generate All Text" fills the rows, the export toggle is switched to Sequence and
"Create Videos" renders the sequence video, which ffprobe then checks. With the key dialog, the
rows and the videos shown, and in each of the window's other dialogs (In…, the framing editor,
About, the settings sheet), every interactive or focusable control must have a name and every
enabled one a press action.

Usage: window_a11y_test.py --app build/bin/tavelorin --stand-in build/bin/gemini_stand_in
Exit status 0 passed, 1 failed, 77 skipped (a program it needs is not installed).
"""

import os
import re
import time
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import (PICTURES, Failure, check_video, check_requests, describe_path, find_all,  # noqa: E402
                     find_one, log, main, press, sensitive, states, status_line, stop_stand_in,
                     text_of, wait_for, walk)
import session as shared  # noqa: E402


def check_controls(application, when):
    for attempt in range(3):
        try:
            faults = control_faults(application())
            break
        except Failure:
            raise
        except Exception:  # a control went away during the walk: walk again
            if attempt == 2:
                raise
            time.sleep(0.5)
    if faults:
        raise Failure(f"controls a screen reader cannot use {when}:\n  " + "\n  ".join(faults))


def control_faults(app):
    """Interactive or focusable controls without a name, and enabled ones that cannot be pressed."""
    import pyatspi

    faults = []
    for node, _ in walk(app):
        role = node.getRole()
        s = states(node)
        if role == pyatspi.ROLE_COMBO_BOX and not any(
                r.getRelationType() == pyatspi.RELATION_LABELLED_BY
                for r in node.getRelationSet()):
            faults.append("no label tied to it: " + describe_path(node))
        if role == pyatspi.ROLE_SCROLL_BAR or (
                role == pyatspi.ROLE_LIST and node.parent.getRole() == pyatspi.ROLE_COMBO_BOX):
            continue  # read by orientation and value; a combo box's own pop-up list
        interactive = (
            role in shared.INTERACTIVE_ROLES or s.contains(pyatspi.STATE_FOCUSABLE)
            or (role in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
                and s.contains(pyatspi.STATE_EDITABLE)))
        if interactive and not (node.name or "").strip():
            faults.append("no name: " + describe_path(node))
        if role in shared.PRESSABLE_ROLES and sensitive(node):
            try:
                actions = node.queryAction().nActions
            except NotImplementedError:
                actions = 0
            if actions == 0:
                faults.append("no action: " + describe_path(node))
    return faults


def visit_dialog(application, opener, title, closer):
    """Opens a dialog as a screen reader would, checks its controls and closes it with `closer`
    (or leaves it open when there is none)."""
    import pyatspi

    press(opener)
    dialog = wait_for(f"the dialog '{title}'", 30,
                      lambda: find_one(application(), pyatspi.ROLE_DIALOG, title))
    check_controls(application, f"with '{title}' open")
    if closer is None:
        return
    button = find_one(dialog, pyatspi.ROLE_PUSH_BUTTON, closer)
    if button is None:
        raise Failure(f"'{title}' has no '{closer}' button")
    press(button)
    wait_for(f"'{title}' to close", 30,
             lambda: find_one(application(), pyatspi.ROLE_DIALOG, title) is None)



def run(session):
    import pyatspi

    session.start_app()
    application = session.application
    one = session.one
    # No key is stored yet: the light says so in words, and the welcome dialog asks for one.
    one(pyatspi.ROLE_PUSH_BUTTON, "API key: not set", 30)
    one(pyatspi.ROLE_DIALOG, "Gemini API Key")
    check_controls(application, "while the key dialog is open")
    session.save_key_in_welcome_dialog()
    log("key saved through the dialog into the keyring; the API light went from 'not set' to"
        " 'working'")

    # The folder from the command line is imported: one description box per picture.
    n = len(PICTURES)
    boxes = [one(pyatspi.ROLE_TEXT, f"Description of picture {k}", 90)
             for k in range(1, n + 1)]
    generate = one(pyatspi.ROLE_PUSH_BUTTON, "Generate All Text")
    wait_for("'Generate All Text' to be enabled", 60, lambda: sensitive(generate))
    log(f"{n} rows shown")

    check_controls(application, "with the rows shown")

    press(generate)
    expected = [f"A stand-in description of a {w}x{h} RGB picture."
                for _, w, h in PICTURES]
    create = one(pyatspi.ROLE_PUSH_BUTTON, "Create videos")

    # Each description names the size of the picture it was made from: it is in its own row.
    def described():
        texts = [text_of(box).strip() for box in boxes]
        return texts if texts == expected and sensitive(create) else None

    wait_for("every row's description", 90, described)
    log("descriptions arrived in every row")

    # Sequence, chosen on the export toggle's own option.
    sequence = one(pyatspi.ROLE_RADIO_BUTTON, "Sequence")
    press(sequence)
    wait_for("'Sequence' to be chosen", 10,
             lambda: states(sequence).contains(pyatspi.STATE_CHECKED))

    press(create)
    # The status bar tells the job's course as it goes, not only its end.
    said = []

    def video_listed():
        line = status_line(application())
        if not said or said[-1] != line:
            said.append(line)
        return find_all(application(), role=pyatspi.ROLE_PUSH_BUTTON,
                        pattern=r"Show .+_sequence\.mp4 in the file manager")

    video_button = wait_for("the sequence video in the output strip", 200, video_listed,
                            interval=0.2)[0]
    wait_for("the create pair to return to idle", 30, lambda: sensitive(create))
    status = status_line(application())
    if len(set(said)) < 3:
        raise Failure(f"the status bar said only {said} while the video was made")
    log(f"the status bar said {len(set(said))} different things while the video was made")
    if status.startswith("ERROR"):
        raise Failure("the status line shows an error: " + status)
    name = re.fullmatch(r"Show (.+) in the file manager", video_button.name).group(1)
    log(f"the output strip lists {name}; the status line reads '{status}'")
    check_controls(application, "with the videos listed")
    log("every control had a name and every enabled one a press action, with the key dialog,"
        " the rows and the videos")

    check_video(session.home, name, n)

    # The window's other dialogs, each opened through its own control; the settings sheet
    # last, since only applying it would close it.
    for opener, title, closer in [
        ((pyatspi.ROLE_PUSH_BUTTON, "Create videos in a chosen folder"),
         "Create Videos In…", "Cancel"),
        ((pyatspi.ROLE_PUSH_BUTTON, "Crop / Frame picture 1"),
         "Tavelorin — Adjust Framing", "Cancel framing"),
        ((pyatspi.ROLE_MENU_ITEM, "About Tavelorin"), "About Tavelorin", "OK"),
        ((pyatspi.ROLE_PUSH_BUTTON, "Settings"), "Tavelorin — Settings", None),
    ]:
        visit_dialog(application, one(*opener), title, closer)
    log("every control had a name and every enabled one a press action in the framing"
        " editor, the In… dialog, About and the settings sheet")
    summary = stop_stand_in(session.children, session.stand_in)
    check_requests(summary, n)


if __name__ == "__main__":
    sys.exit(main(__file__, run))
