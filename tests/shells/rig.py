# What the tests against the real desktop shells share: a temporary home with every XDG folder in
# it, private session and system buses, the processes a desktop runs, and Harkwell's own binary
# started and quit as a user would.
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import dbus

HARKWELL_NAME = "app.harkwell.Harkwell"
# Seconds between harkwell's listings of the vault in the settings every test starts with.
REFRESH_INTERVAL = 60
# Keys as the kernel's input layer numbers them, as both shells take them.
KEY_ESC, KEY_TAB, KEY_X = 1, 15, 45


class RigError(AssertionError):
    """A part of the desktop did not come up: the test fails, it never skips."""


def wait_for(what, check, timeout=30.0, interval=0.1):
    """Polls check() until it returns something true, and returns that; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except dbus.exceptions.DBusException as error:
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


def require(program):
    path = shutil.which(program) or (program if os.access(program, os.X_OK) else None)
    if not path:
        raise RigError(f"{program} is missing; scripts/setup installs it")
    return path


BUS_CONFIG = """<busconfig><type>{kind}</type><listen>unix:dir={folder}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/><allow user="*"/></policy></busconfig>"""


class Desktop:
    """A home, two buses and the processes started on them, all gone at close()."""

    def __init__(self, name):
        # Short: the buses' sockets live in it, and a socket's path holds at most 107 bytes.
        self.folder = tempfile.mkdtemp(prefix=f"hw-{name}-")
        self.home = os.path.join(self.folder, "home")
        self.processes = []
        self.logs = {}
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "QT_", "KDE", "GNOME", "DESKTOP_SESSION"))
               and k not in ("DISPLAY", "XAUTHORITY")}
        env["HOME"] = self.home
        for variable, sub in (("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                              ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.folder, sub)
            os.makedirs(path, mode=0o700)
            env[variable] = path
        os.makedirs(self.home)
        env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share"
        env["XDG_CONFIG_DIRS"] = "/etc/xdg"
        # GSettings in a file of the home, so a test can set keys before the shell reads them.
        env["GSETTINGS_BACKEND"] = "keyfile"
        env["NO_AT_BRIDGE"] = "1"
        self.env = env
        try:
            self.session_address = self._bus("session")
            self.system_address = self._bus("system")
        except BaseException:
            self.close()
            raise
        env["DBUS_SESSION_BUS_ADDRESS"] = self.session_address
        env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_address
        self.session = dbus.bus.BusConnection(self.session_address)

    def _bus(self, kind):
        require("dbus-daemon")
        folder = os.path.join(self.folder, f"{kind}-bus")
        os.makedirs(folder)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as file:
            file.write(BUS_CONFIG.format(kind=kind, folder=folder))
        process = self.start(f"{kind}-bus", ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE)
        address = process.stdout.readline().decode().strip()
        if not address:
            raise RigError(f"the private {kind} bus (dbus-daemon) did not start")
        return address

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)
        return path

    def start(self, name, command, env=None, stdout=None):
        """Starts a process of the desktop, its output in a log file the failure report shows."""
        log = open(self.path(f"{name}.log"), "ab")
        self.logs[name] = log.name
        process = subprocess.Popen(command, env=env or self.env, stdout=stdout or log, stderr=log,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()
        self.processes.append((name, process))
        return process

    def has_name(self, name):
        return bool(self.session.name_has_owner(name))

    def tail(self, name, lines=40):
        try:
            with open(self.logs[name], "rb") as file:
                return b"\n".join(file.read().splitlines()[-lines:]).decode(errors="replace")
        except (KeyError, OSError):
            return ""

    def close(self):
        for name, process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for name, process in reversed(self.processes):
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            if process.stdout:
                process.stdout.close()
        self._end_strays()
        if hasattr(self, "session"):
            self.session.close()
        shutil.rmtree(self.folder, ignore_errors=True)


    def _end_strays(self):
        """Ends what the desktop's processes left running outside their groups (Plasma's KIO
        workers detach), known by this desktop's runtime folder in their environment."""
        marker = f"\0XDG_RUNTIME_DIR={self.env['XDG_RUNTIME_DIR']}\0".encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as file:
                    environ = b"\0" + file.read()
            except OSError:
                continue
            if marker in environ:
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except ProcessLookupError:
                    pass


def ask_while_held_up(process, arguments, env, meanwhile):
    """Asks the running harkwell for `arguments` while its process is stopped, as a loaded machine
    holds up its main thread, after meanwhile() (the user going to another window): the request
    then waits beside what the desktop said meanwhile, and which harkwell hears first is up to its
    threads. Returns once the request was answered."""
    os.kill(process.pid, signal.SIGSTOP)
    try:
        meanwhile()
        asking = subprocess.Popen([BINARY, *arguments], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
    finally:
        os.kill(process.pid, signal.SIGCONT)
    asking.wait(60)


class Harkwell:
    """The real binary with a small vault, set up so no welcome window opens."""

    def __init__(self, desktop, binary, env):
        self.desktop = desktop
        self.binary = binary
        self.env = dict(env)
        # Leaks are the unit tests' business; here a run may end killed, as a logout would end it.
        self.env["ASAN_OPTIONS"] = "detect_leaks=0"
        self.vault = os.path.join(desktop.home, "Notes")
        desktop.write(os.path.join(self.vault, "meeting notes.md"), "# Meeting\n")
        desktop.write(os.path.join(self.vault, "plan.md"), "# Plan\n")
        settings = {"vaultPath": self.vault, "vaultName": "Notes", "additionalPaths": [], "refreshInterval": REFRESH_INTERVAL,
                    "recentDays": 7, "maxFiles": 1000, "includeExtensions": ["md"], "excludeDirs": [".git"],
                    "captureVoiceMemosEnabled": False, "captureMirelonEnabled": False}
        desktop.write(os.path.join(desktop.env["XDG_CONFIG_HOME"], "harkwell", "settings.json"), json.dumps(settings))
        self.runs = 0

    def start(self, *arguments):
        self.runs += 1
        process = self.desktop.start(f"harkwell-{self.runs}", [self.binary, *arguments], env=self.env)
        wait_for("Harkwell's name on the session bus", lambda: process.poll() is not None or self.desktop.has_name(HARKWELL_NAME),
                 timeout=60)
        if process.poll() is not None:
            raise AssertionError(f"harkwell ended with {process.returncode}:\n{self.log()}")
        return process

    def quit(self, process):
        subprocess.run([self.binary, "--quit"], env=self.env, timeout=60, capture_output=True)
        process.wait(60)
        wait_for("Harkwell's name to go", lambda: not self.desktop.has_name(HARKWELL_NAME), timeout=30)

    def log(self):
        try:
            with open(os.path.join(self.desktop.env["XDG_STATE_HOME"], "harkwell", "harkwell.log")) as file:
                return file.read()
        except OSError:
            return ""


# Another application's window, made with GTK as most of the desktop's are: the user's work, over
# which our windows must come forward when asked.
OTHER_APP = "Other app"
OTHER_APP_SCRIPT = """
imports.gi.versions.Gtk = '4.0';
const {Gtk, GLib} = imports.gi;
Gtk.init();
const window = new Gtk.Window({title: '%s', default_width: 1100, default_height: 700});
const loop = GLib.MainLoop.new(null, false);
window.connect('close-request', () => loop.quit());
// Said as the desktop tells it, so that a test knows when the user's click has reached the app.
window.connect('notify::is-active', () => printerr(`other app active: ${window.is_active}`));
window.present();
loop.run();
""" % OTHER_APP


def other_app_active(desktop):
    """Whether the other application last said the desktop made its window the active one."""
    said = [line for line in desktop.tail("other-app", 400).splitlines() if line.startswith("other app active: ")]
    return bool(said) and said[-1] == "other app active: true"


def start_other_app(desktop, env):
    """Opens the other application's window; the process ends with the desktop."""
    require("gjs")
    script = desktop.write(desktop.path("other-app.js"), OTHER_APP_SCRIPT)
    # Drawn without GL, which a headless compositor may lack.
    return desktop.start("other-app", ["gjs", script], env=dict(env, GDK_BACKEND="wayland", GSK_RENDERER="cairo", GTK_A11Y="none"))


def titled(titles, name):
    """Whether a window of these titles is Harkwell's `name`, with or without the application's name after it."""
    return any(title in (name, f"{name} \u2014 harkwell") for title in titles)


def artifacts_folder():
    folder = os.environ.get("HARKWELL_SHELL_ARTIFACTS") or os.path.join(os.getcwd(), "artifacts", "shells")
    os.makedirs(folder, exist_ok=True)
    return folder


def say(*parts):
    print(*parts, file=sys.stderr, flush=True)


def type_until_seen(what, type_keys, seen, front):
    """Types with type_keys() until seen() says the window shows it. A user who sees nothing typed
    types again, once; each time nothing showed, front() tells where the desktop's focus was."""
    for attempt in (1, 2):
        type_keys()
        try:
            wait_for(f"{what} showing what was typed", seen, 10)
            return
        except AssertionError:
            say(f"typed keys not shown after attempt {attempt}: {front()}")
            if attempt == 2:
                raise


BINARY = None


def exported_rows(desktop, service, path="/MenuBar"):
    """The labels of the visible rows of the top level of the tray menu that `service` exports at
    `path` over dbusmenu, in its order, as a panel draws them: a row's first lone "_" marks its
    access key."""
    menu = desktop.session.get_object(service, path)
    _, (_, _, children) = menu.GetLayout(0, 1, ["label", "type", "visible"], dbus_interface="com.canonical.dbusmenu")
    rows = []
    for _, properties, _ in children:
        if not properties.get("visible", True) or properties.get("type") == "separator":
            continue
        rows.append(re.sub(r"_([^_])", r"\1", str(properties.get("label", "")), count=1))
    return rows


def main():
    """Runs the unittest cases of __main__ against the Harkwell binary given by --binary."""
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    arguments, rest = parser.parse_known_args()
    BINARY = arguments.binary
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)


class DesktopCase(unittest.TestCase):
    """A fresh desktop per test; its processes' last lines and Harkwell's log are shown at the end."""

    def setUp(self):
        self.desktop = Desktop(type(self).__name__.lower()[:12])
        self.addCleanup(self.close_desktop)
        self.harkwell = None

    def close_desktop(self):
        for name in self.desktop.logs:
            if not name.endswith("-bus"):
                say(f"--- {name}, last lines ---\n{self.desktop.tail(name, 15)}")
        if self.harkwell:
            say(f"--- Harkwell's log ---\n{self.harkwell.log()}")
        self.desktop.close()
