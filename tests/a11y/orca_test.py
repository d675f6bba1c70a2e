#!/usr/bin/python3
"""The window as a blind user hears it: Orca, tabbing once round a 3-picture project.

Inside the private session of session.py, with no sound card: speech-dispatcher runs with an
output module that writes every utterance to a file instead of speaking it, and Orca runs on the
accessibility bus. After the key is saved and the rows are shown, the window gets the keyboard
focus and Tab is pressed (as a key on the virtual display, through xdotool) until the focus has
gone round the whole window once. What Orca said must hold each row's description box by its
name, the API key's state in words, every combo box with its label and its value, and the export
choice as radio buttons.

Usage: orca_test.py --app build/bin/tavelorin --stand-in build/bin/gemini_stand_in
Exit status 0 passed, 1 failed, 77 skipped (a program it needs is not installed).
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session import Failure, find_all, log, main, text_of, wait_for  # noqa: E402

# Enough presses to go round the window (three rows of nine stops, the bars above and below)
# and arrive where it started.
TAB_PRESSES = 60


def start_speech_capture(session):
    """speech-dispatcher's user configuration: one generic output module that appends each text
    it is given to a file. Orca starts the dispatcher itself, which reads this configuration."""
    spoken = os.path.join(session.work, "spoken.txt")
    config = os.path.join(os.environ["XDG_CONFIG_HOME"], "speech-dispatcher")
    os.makedirs(os.path.join(config, "modules"), exist_ok=True)
    # The same symbol tables as the system's: a glyph reaches the module as its spoken name.
    symbols = "\n".join(f'SymbolsPreprocFile "{name}"' for name in (
        "gender-neutral.dic", "font-variants.dic", "symbols.dic", "emojis.dic", "orca.dic",
        "orca-chars.dic"))
    with open(os.path.join(config, "speechd.conf"), "w") as f:
        f.write(f'''AddModule "capture" "sd_generic" "capture.conf"
DefaultModule capture
LanguageDefaultModule "en" "capture"
SymbolsPreproc "char"
{symbols}
AudioOutputMethod "libao"
LogLevel 3
LogDir "{session.work}"
''')
    with open(os.path.join(config, "modules", "capture.conf"), "w") as f:
        f.write(f'''GenericExecuteSynth "printf '%s\\\\n' \\'$DATA\\' >> {spoken}"
GenericLanguage "en" "en" "utf-8"
AddVoice "en" "MALE1" "capture"
''')
    # Audio is opened even by a module that never plays any: libao's null driver has no device.
    with open(os.path.join(os.environ["HOME"], ".libao"), "w") as f:
        f.write("default_driver=null\n")
    return spoken


def spoken_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line.strip() for line in f if line.strip()]


# Between two words: the spoken names of up to two symbols ("colon", "left paren").
GAP = r"\W+(?:\w+\W+){0,2}"


def said(text):
    """A pattern for text as speech-dispatcher passes it on: its punctuation may come out as
    words ("API key colon: working"), so the words are matched in order, close together."""
    words = re.findall(r"\w+", text)
    return GAP.join(re.escape(word) for word in words)


def window_id(pid):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid),
                          "--name", "Tavelorin"], capture_output=True, text=True, timeout=10)
    ids = out.stdout.split()
    return ids[-1] if ids else None


def run(session):
    import pyatspi

    session.start_app()
    session.save_key_in_welcome_dialog()
    for k in range(1, 4):
        session.one(pyatspi.ROLE_TEXT, f"Description of picture {k}", 90)
    generate = session.one(pyatspi.ROLE_PUSH_BUTTON, "Generate All Text")
    wait_for("the window to be idle", 60,
             lambda: generate.getState().contains(pyatspi.STATE_SENSITIVE))

    spoken = start_speech_capture(session)
    orca_home = os.path.join(session.work, "orca")
    os.makedirs(orca_home)
    # Orca sometimes hangs while it starts, before it has said a word or started the speech
    # server (1 start in 4 here, on an idle machine as on a busy one): a start that stays silent
    # is ended and Orca started again, as a user would.
    for attempt in range(1, 4):
        orca = session.children.start(
            ["orca", "--replace", "--user-prefs", orca_home],
            stdout=open(os.path.join(session.work, f"orca-{attempt}.log"), "w"),
            stderr=subprocess.STDOUT)
        try:
            wait_for("Orca to speak", 60, lambda: spoken_lines(spoken))
            break
        except Failure:
            if attempt == 3:
                raise
            log(f"Orca said nothing within 60 s of its start {attempt}; starting it again")
            session.children.stop(orca)
    log(f"Orca is running; it said {spoken_lines(spoken)}")

    window = wait_for("the window on the display", 30, lambda: window_id(session.app.pid))

    def press_tab_and_listen(seconds):
        """Tab, then wait until Orca has said something more (or `seconds` pass)."""
        before = len(spoken_lines(spoken))
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Tab"], check=True, timeout=10)
        deadline = time.monotonic() + seconds
        while len(spoken_lines(spoken)) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(spoken_lines(spoken)) > before

    # On a machine busy with the whole suite, Orca may still be reading the window's tree when
    # the first key arrives, or the focus may not have reached the window yet: the first stop
    # is awaited at length, giving the window the focus again before each try.
    start = len(spoken_lines(spoken))
    for _ in range(3):
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=10)
        time.sleep(1)
        if press_tab_and_listen(40):
            break
    unheard = 0
    for _ in range(TAB_PRESSES - 1):
        # Each stop is heard before the next Tab: Orca cuts short what it is saying when the
        # focus moves on, so on a busy machine a fixed pace lost announcements.
        unheard = 0 if press_tab_and_listen(4) else unheard + 1
        if unheard == 5:
            break  # Orca has stopped answering: what it said so far is judged
        time.sleep(0.15)
    time.sleep(2)
    heard = spoken_lines(spoken)[start:]
    log("Orca said, tabbing round the window:\n  " + "\n  ".join(heard))
    text = "\n".join(heard)

    faults = []
    for k in range(1, 4):
        if not re.search(said(f"Description of picture {k}") + GAP + "text", text):
            faults.append(f"the description box of picture {k} was never announced")
    if not re.search(said("API key: working"), text):
        faults.append("the API light's state was not said in words")
    if not re.search(said("Per image") + GAP + "radio button", text):
        faults.append("the export choice was not announced as a radio button")
    combos = [node for node in find_all(session.application(), role=pyatspi.ROLE_COMBO_BOX)
              if node.getState().contains(pyatspi.STATE_SHOWING)]
    for combo in combos:
        labels = [r.getTarget(0).name for r in combo.getRelationSet()
                  if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        if not labels:
            faults.append(f"the combo box '{combo.name}' has no label")
            continue
        value = text_of(combo)
        if not re.search(said(labels[0]) + GAP + "combo box" + GAP + said(value), text):
            faults.append(f"the combo box '{labels[0]}' was not announced with its value "
                          f"'{value}'")
    if faults:
        raise Failure("what Orca said lacks:\n  " + "\n  ".join(faults))


if __name__ == "__main__":
    sys.exit(main(__file__, run, needed=("orca", "speech-dispatcher", "xdotool")))
