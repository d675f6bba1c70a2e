#!/usr/bin/python3
"""What the window's end-to-end tests share: a private D-Bus session around a virtual display,
the accessibility bus, a private GNOME Keyring, the Gemini stand-in, the app started on a folder
of generated pictures, AT-SPI helpers, and checks of the videos it makes.

A test script calls `main(run)`: the script runs once outside the session (which it starts, and
sweeps when it ends) and once inside it, where `run(args, session)` drives the app.
"""

import argparse
import ctypes
import importlib.util
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

SKIP = 77
# Everything must be over by then; ctest's own time-out is longer, so that this script always
# gets to end what it started.
OVERALL_SECONDS = 330
API_KEY = "a11y-stand-in-key-5f2c9e"
# Sizes differ so that each row's description (which names the uploaded size) is its own.
PICTURES = [("testsrc2", 640, 480), ("smptebars", 480, 640), ("rgbtestsrc", 800, 450)]

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
libc = ctypes.CDLL(None, use_errno=True)


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def die_with_parent():
    """Runs in each child before exec: the child is killed if this script dies first."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def descendants():
    """The processes whose parent is this one (orphans of the session land here too)."""
    me = str(os.getpid())
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses: the fields start after the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 1 and fields[1] == me:
            found.append(int(entry))
    return found


def sweep_descendants():
    """Kills and reaps every process left under this one."""
    for _ in range(50):
        left = descendants()
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in left:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        time.sleep(0.05)


def missing_programs(extra):
    needed = {
        "dbus-run-session": shutil.which("dbus-run-session"),
        "Xvfb": shutil.which("Xvfb"),
        "at-spi-bus-launcher": "/usr/libexec/at-spi-bus-launcher",
        "gnome-keyring-daemon": shutil.which("gnome-keyring-daemon"),
        "ffmpeg": shutil.which("ffmpeg"),
        "ffprobe": shutil.which("ffprobe"),
    }
    needed.update({name: shutil.which(name) for name in extra})
    missing = [name for name, path in needed.items() if not path or not os.access(path, os.X_OK)]
    # Looked for, not imported: importing it here would reach for a bus this process lacks.
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        if importlib.util.find_spec("pyatspi") is None:
            raise ImportError("pyatspi")
    except (ImportError, ValueError):
        missing.append("python3-pyatspi")
    return missing


# ---- The outer process: a private session bus around the inner one, and a clean end. ----


def outer(args, script, needed, overall_seconds):
    missing = missing_programs(needed)
    if missing:
        log("SKIP: not installed: " + ", ".join(missing) + " (scripts/install-deps installs them)")
        return SKIP
    for program in (args.app, args.stand_in):
        if not os.access(program, os.X_OK):
            log(f"FAIL: {program} is not built")
            return 1
    # Whatever the session starts and leaves behind (a daemon that forked away from its parent)
    # is re-parented to this process, which ends it.
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    work = tempfile.mkdtemp(prefix="tavelorin-a11y-")
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"):
        env.pop(name, None)
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "run")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    env.update(
        HOME=home,
        XDG_RUNTIME_DIR=runtime,
        XDG_CONFIG_HOME=os.path.join(home, ".config"),
        XDG_DATA_HOME=os.path.join(home, ".local/share"),
        XDG_CACHE_HOME=os.path.join(home, ".cache"),
    )
    inner = None
    rc = 1

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    # Stopped from outside (ctest, a terminal): the session is still ended and swept.
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_signal)
    try:
        inner = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, script, "--inner",
             "--work", work, "--app", args.app, "--stand-in", args.stand_in],
            env=env, preexec_fn=die_with_parent)
        try:
            rc = inner.wait(timeout=overall_seconds + 30)
        except subprocess.TimeoutExpired:
            log("FAIL: the session did not end in time")
            inner.kill()
            inner.wait()
            rc = 1
    except KeyboardInterrupt:
        log("FAIL: stopped from outside")
        rc = 1
    finally:
        if inner is not None and inner.poll() is None:
            inner.terminate()
            try:
                inner.wait(timeout=15)
            except subprocess.TimeoutExpired:
                pass
        sweep_descendants()
        if not os.environ.get("TAV_KEEP_A11Y_WORK"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("kept " + work)
    return rc


# ---- The inner process, inside the session. ----


class Children:
    """The programs this test started, each in its own process group, ended in reverse order."""

    def __init__(self):
        self.started = []

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, start_new_session=True, preexec_fn=die_with_parent, **kwargs)
        self.started.append(proc)
        return proc

    def stop(self, proc, grace=5.0):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        # The group may hold grandchildren (the accessibility bus's own daemons).
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if proc.poll() is None:
            proc.wait()

    def stop_all(self):
        for proc in reversed(self.started):
            self.stop(proc)


def read_line(stream, seconds, what):
    ready, _, _ = select.select([stream], [], [], seconds)
    if not ready:
        raise Failure(f"{what} did not answer within {seconds} s")
    line = stream.readline()
    if not line:
        raise Failure(f"{what} ended before answering")
    return line.strip()


def wait_for(what, seconds, probe, interval=0.25):
    """Calls probe until it returns something true; fails naming what was awaited."""
    deadline = time.monotonic() + seconds
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Failure:
            raise
        except Exception as e:  # the tree changes under a walk: try again
            last_error = e
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Failure(f"timed out after {seconds} s waiting for {what}{detail}")
        time.sleep(interval)


def start_display(children, work):
    """Xvfb on a display number it chooses itself, so parallel runs never collide."""
    read_fd, write_fd = os.pipe()
    children.start(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1000x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(work, "xvfb.log"), "w"))
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = read_line(pipe, 30, "Xvfb")
    return ":" + number


def dbus_call(bus, name, path, interface, method, args, reply):
    from gi.repository import Gio

    return bus.call_sync(name, path, interface, method, args, reply, Gio.DBusCallFlags.NONE,
                         10000, None)


def start_keyring(children, work):
    """GNOME Keyring on the private bus, holding an unlocked, empty default collection.

    The collection is made with a master password through the keyring's own interface; otherwise
    the first save would show the keyring's password prompt on the display.
    """
    from gi.repository import Gio, GLib

    children.start(["gnome-keyring-daemon", "--foreground", "--components=secrets"],
                   stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "keyring.log"), "w"))
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def owned():
        reply = dbus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                          GLib.VariantType("(b)"))
        return reply.unpack()[0]

    wait_for("the Secret Service on the private bus", 30, owned)
    service = ("org.freedesktop.secrets", "/org/freedesktop/secrets")
    session = dbus_call(bus, *service, "org.freedesktop.Secret.Service", "OpenSession",
                        GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))),
                        GLib.VariantType("(vo)")).unpack()[1]
    properties = {"org.freedesktop.Secret.Collection.Label": GLib.Variant("s", "login")}
    master = (session, b"", b"a11y-test-keyring-password", "text/plain")
    gnome = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"
    collection = dbus_call(bus, *service, gnome, "CreateWithMasterPassword",
                           GLib.Variant("(a{sv}(oayays))", (properties, master)),
                           GLib.VariantType("(o)")).unpack()[0]
    dbus_call(bus, *service, "org.freedesktop.Secret.Service", "SetAlias",
              GLib.Variant("(so)", ("default", collection)), None)


def stored_key_items():
    """How many items the private Secret Service holds under the app's key attributes."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    attributes = {"service": "tavelorin", "account": "gemini_api_key"}
    unlocked, locked = dbus_call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service", "SearchItems",
                                 GLib.Variant("(a{ss})", (attributes,)),
                                 GLib.VariantType("(aoao)")).unpack()
    return len(unlocked) + len(locked)


def make_pictures(folder):
    os.makedirs(folder)
    for i, (source, width, height) in enumerate(PICTURES, start=1):
        subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             f"{source}=size={width}x{height}:rate=1", "-frames:v", "1", "-q:v", "3",
             os.path.join(folder, f"photo{i:02d}.jpg")],
            check=True, timeout=60)


# ---- AT-SPI helpers. ----

INTERACTIVE_ROLES = None  # both filled once pyatspi is imported
PRESSABLE_ROLES = None


def walk(node, depth=0):
    yield node, depth
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def states(node):
    return node.getState()


def find_all(root, role=None, name=None, pattern=None):
    found = []
    for node, _ in walk(root):
        if role is not None and node.getRole() != role:
            continue
        if name is not None and node.name != name:
            continue
        if pattern is not None and not re.fullmatch(pattern, node.name or ""):
            continue
        found.append(node)
    return found


def find_one(root, role, name):
    nodes = find_all(root, role=role, name=name)
    return nodes[0] if nodes else None


def press(node):
    """Runs the control's own press action, as a screen reader's activate command does."""
    action = node.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    for wanted in ("press", "click", "toggle"):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    raise Failure(f"'{node.name}' ({node.getRoleName()}) offers no press action, only {names}")


def sensitive(node):
    import pyatspi

    s = states(node)
    return s.contains(pyatspi.STATE_SENSITIVE) and s.contains(pyatspi.STATE_ENABLED)


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def describe_path(node):
    parts = []
    while node is not None and len(parts) < 12:
        parts.append(f"{node.getRoleName()} '{node.name}'")
        node = node.parent
    return " < ".join(parts)


def status_line(app):
    """What the status line says, as a screen reader reads it (the status bar beside Details)."""
    import pyatspi

    details = find_one(app, pyatspi.ROLE_PUSH_BUTTON, "Show error details")
    line = details.parent.getChildAtIndex(0) if details is not None else None
    if line is None or line.getRole() != pyatspi.ROLE_STATUS_BAR:
        raise Failure("the status line is not a status bar beside 'Show error details'")
    return line.name


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_format", "-show_streams", "-show_chapters", "-of", "json",
         path],
        check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


def check_video(home, name, n):
    """The sequence video: one H.264, one AAC and one caption stream, a chapter per picture, as
    long as its pictures' narrations."""
    found = [os.path.join(folder, name) for folder, _, files in os.walk(home) if name in files]
    if len(found) != 1:
        raise Failure(f"expected one {name} under the test home, found {found}")
    video = found[0]
    project_folder = os.path.dirname(video)
    documents = [f for f in os.listdir(project_folder) if f.endswith("_tavelorin.json")]
    if len(documents) != 1:
        raise Failure(f"expected one project document beside the video, found {documents}")
    with open(os.path.join(project_folder, documents[0])) as f:
        project = json.load(f)
    if project.get("export_mode") != "sequence":
        raise Failure(f"the project's export mode is {project.get('export_mode')!r}")

    clips = sorted(os.path.join(project_folder, "tts_clips", f)
                   for f in os.listdir(os.path.join(project_folder, "tts_clips"))
                   if f.endswith(".wav"))
    if len(clips) != n:
        raise Failure(f"expected {n} narration clips, found {clips}")
    narration = sum(float(probe(c)["format"]["duration"]) for c in clips)
    pre = project.get("pre_silence_ms", 700) / 1000
    post = project.get("post_silence_ms", 1000) / 1000
    gap = project.get("inter_image_gap_ms", 1200) / 1000
    # Each picture holds for its narration between the silences; pictures are joined by cuts.
    planned = narration + n * pre + (n - 1) * gap + post

    info = probe(video)
    # The chapters travel in a data track of their own beside the others.
    kinds = sorted((s["codec_type"], s["codec_name"]) for s in info["streams"]
                   if s["codec_type"] != "data")
    if kinds != [("audio", "aac"), ("subtitle", "mov_text"), ("video", "h264")]:
        raise Failure(f"{name} has the streams {kinds}, not one H.264, one AAC and one caption "
                      "track")
    if len(info.get("chapters", [])) != n:
        raise Failure(f"{name} has {len(info.get('chapters', []))} chapters, not {n}")
    streams = {s["codec_type"]: s for s in info["streams"]}
    size = (streams["video"]["width"], streams["video"]["height"])
    if size != (1920, 1080):
        raise Failure(f"{name} is {size[0]}x{size[1]}, not the 16:9 frame 1920x1080")
    duration = float(info["format"]["duration"])
    # Each join adds about one AAC frame; half a second covers frame rounding as well.
    if abs(duration - planned) > 0.5:
        raise Failure(f"{name} lasts {duration:.3f} s; its pictures' narrations and silences "
                      f"add up to {planned:.3f} s")
    for kind in ("video", "audio"):
        length = float(streams[kind].get("duration", duration))
        if abs(length - duration) > 0.5:
            raise Failure(f"{name}'s {kind} lasts {length:.3f} s of {duration:.3f} s")
    log(f"{name}: H.264 1920x1080 + AAC + captions, {n} chapters, {duration:.3f} s "
        f"(planned {planned:.3f} s)")


def stop_stand_in(children, stand_in):
    stand_in.send_signal(signal.SIGTERM)
    try:
        out, _ = stand_in.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the Gemini stand-in did not stop")
    lines = [line for line in out.splitlines() if line.startswith("{")]
    if not lines:
        raise Failure("the Gemini stand-in reported nothing")
    return json.loads(lines[-1])


def check_requests(summary, n):
    """One description and one narration per picture, every request with the key in its header."""
    if summary["describe"] != n or summary["speech"] != n:
        raise Failure(f"the stand-in saw {summary}, expected {n} descriptions and {n} narrations")
    if summary["wrong_key"] or summary["key_in_url"]:
        raise Failure(f"requests without the saved key or with it in the address: {summary}")
    log(f"the stand-in saw {summary}")




class Session:
    """Inside the private bus: the display, the accessibility bus, an empty keyring, the Gemini
    stand-in and a folder of pictures; `start_app` starts the window on that folder."""

    # What a script adds to the stand-in's command line ("--overloaded").
    stand_in_options = []

    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.home = os.environ["HOME"]
        self.children = Children()
        self.app = None
        self.app_log_path = os.path.join(self.work, "tavelorin.log")
        self.display = start_display(self.children, self.work)
        os.environ["DISPLAY"] = self.display
        # The accessibility bus, started now rather than on demand, so the window finds it.
        self.children.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                            stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(self.work, "at-spi.log"), "w"))
        start_keyring(self.children, self.work)
        self.stand_in = self.children.start([args.stand_in, API_KEY] + self.stand_in_options,
                                            stdout=subprocess.PIPE, text=True)
        self.base_url = read_line(self.stand_in.stdout, 30, "the Gemini stand-in")
        self.pictures = os.path.join(self.work, "Holiday pictures")
        make_pictures(self.pictures)

        import gi

        gi.require_version("Atspi", "2.0")
        import pyatspi

        global INTERACTIVE_ROLES, PRESSABLE_ROLES
        PRESSABLE_ROLES = {
            pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
            pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_MENU_ITEM,
            pyatspi.ROLE_CHECK_MENU_ITEM, pyatspi.ROLE_RADIO_MENU_ITEM, pyatspi.ROLE_PAGE_TAB,
            pyatspi.ROLE_LINK,
        }
        INTERACTIVE_ROLES = PRESSABLE_ROLES | {
            pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_SLIDER,
            pyatspi.ROLE_MENU,
        }

    def start_app(self, extra_env=None):
        """The window on the pictures' folder, and its root on the accessibility bus."""
        import pyatspi
        from gi.repository import Atspi

        # Loopback only: the quiet update check meets a closed proxy instead of the real host.
        closed = "http://127.0.0.1:9"
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   http_proxy=closed, https_proxy=closed, HTTPS_PROXY=closed, ALL_PROXY=closed,
                   no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
        env.update(extra_env or {})
        self.app = self.children.start(
            [self.args.app, "--api-base", self.base_url, self.pictures], env=env,
            stdout=open(self.app_log_path, "w"), stderr=subprocess.STDOUT)
        root = wait_for("tavelorin on the accessibility bus", 60, self.application)
        # Names and states are read fresh on every call: this script runs no event loop that
        # would keep a cache current.
        Atspi.Accessible.set_cache_mask(root, Atspi.Cache.NONE)
        return root

    def application(self):
        import pyatspi

        if self.app.poll() is not None:
            raise Failure(f"tavelorin ended early with status {self.app.returncode}")
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(i)
            if candidate is not None and candidate.get_process_id() == self.app.pid:
                return candidate
        return None

    def one(self, role, name, seconds=60):
        return wait_for(f"'{name}' {role}", seconds,
                        lambda: find_one(self.application(), role, name))

    def save_key_in_welcome_dialog(self, light="API key: working"):
        """No key is stored yet: the welcome dialog asks for one, and gets it as a user gives
        it; the API light then says what the probe of the key found (`light`)."""
        import pyatspi

        dialog = self.one(pyatspi.ROLE_DIALOG, "Gemini API Key")
        entry = wait_for("the key field", 10,
                         lambda: find_one(dialog, pyatspi.ROLE_PASSWORD_TEXT, "Gemini API key"))
        entry.queryEditableText().setTextContents(API_KEY)
        save = find_one(dialog, pyatspi.ROLE_PUSH_BUTTON, "Save & Continue")
        if save is None:
            raise Failure("the key dialog has no 'Save & Continue' button")
        press(save)
        wait_for("the key dialog to close", 30,
                 lambda: find_one(self.application(), pyatspi.ROLE_DIALOG,
                                  "Gemini API Key") is None)
        self.one(pyatspi.ROLE_PUSH_BUTTON, light, 30)
        if stored_key_items() != 1:
            raise Failure("the key dialog closed but the keyring holds no key for the app")

    def report_failure(self):
        try:
            if self.app is not None and self.app.poll() is None:
                log("the status line read: " + status_line(self.application()))
        except Exception:
            pass
        if os.path.exists(self.app_log_path):
            with open(self.app_log_path, errors="replace") as f:
                tail = f.read()[-4000:]
            if tail.strip():
                log("--- tavelorin's output (end) ---\n" + tail)


def inner(args, run, overall_seconds):
    def on_signal(signum, frame):
        if signum == signal.SIGALRM:
            raise Failure(f"the whole test ran out of its {overall_seconds} s")
        raise Failure(f"stopped by signal {signum}")

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(signum, on_signal)
    signal.alarm(overall_seconds)
    session = None
    try:
        session = Session(args)
        run(session)
        log("PASS")
        return 0
    except Exception as e:
        if not isinstance(e, Failure):
            traceback.print_exc()
        log(f"FAIL: {e}")
        if session is not None:
            session.report_failure()
        return 1
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        if session is not None:
            session.children.stop_all()


def main(script, run, needed=(), overall_seconds=OVERALL_SECONDS):
    """The script's whole life: outside, it starts the session around itself; inside, `run`."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--work")
    args = parser.parse_args()
    args.app = os.path.abspath(args.app)
    args.stand_in = os.path.abspath(args.stand_in)
    if args.inner:
        return inner(args, run, overall_seconds)
    return outer(args, os.path.abspath(script), needed, overall_seconds)
