# A headless Plasma 5.27 of the test's own: kwin_wayland on a virtual output (which hosts the global
# shortcuts' daemon, kglobalaccel), kded5, plasmashell with its panel and tray, and the desktop
# portal with Plasma's backend behind it. KWin's scripting interface lists the windows, its
# ScreenShot2 interface takes pictures, and its fake input protocol takes the tests' keys.
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

import dbus

from rig import RigError, require, wait_for

KWIN = "org.kde.KWin"
ACCEL = "org.kde.kglobalaccel"
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_KDE = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
PORTAL_FRONTEND = "/usr/libexec/xdg-desktop-portal"
ACTIVITIES = "/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"
KEYBOARD_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_keys.py")

# Runs a body over KWin's windows and prints their captions behind a marker into KWin's log.
SCRIPT = """
const windows = workspace.clientList();
%s
print("harkwell-windows " + JSON.stringify(windows.map(c => c.caption)));
"""


class Plasma:
    def __init__(self, desktop):
        self.desktop = desktop
        env = desktop.env
        env.update({"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true", "KDE_SESSION_VERSION": "5",
                    "XDG_SESSION_TYPE": "wayland", "XDG_SESSION_DESKTOP": "KDE", "QT_QPA_PLATFORM": "wayland",
                    "WAYLAND_DISPLAY": "wayland-0"})
        # KWin lets a client type only when an installed desktop entry names its program alone and
        # asks for the protocol; Python has an entry of its own, so the keyboard is a copy of it.
        self.keyboard = desktop.path("bin", "keyboard")
        os.makedirs(os.path.dirname(self.keyboard))
        shutil.copy(os.path.realpath(sys.executable), self.keyboard)
        desktop.write(os.path.join(env["XDG_DATA_HOME"], "applications", "harkwell-tests-keyboard.desktop"),
                      "[Desktop Entry]\nType=Application\nName=Keyboard of the tests\n"
                      f"Exec={self.keyboard}\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
        # kwin_wayland carries cap_sys_resource, which a container cannot grant, so exec fails; a
        # copy without it runs. KWin takes its own platform plugin only under its own name.
        kwin = desktop.path("bin", "kwin_wayland")
        shutil.copy(require("kwin_wayland"), kwin)
        kwin_env = dict(env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1", QT_LOGGING_RULES="kwin_scripting=true")
        del kwin_env["WAYLAND_DISPLAY"]
        del kwin_env["QT_QPA_PLATFORM"]
        self.kwin = desktop.start("kwin", [kwin, "--virtual", "--no-lockscreen", "--width", "1280", "--height", "800",
                                           "--socket", "wayland-0"], env=kwin_env)
        self._up("KWin", KWIN, self.kwin, "kwin")
        self._up("kglobalaccel (in KWin)", ACCEL, self.kwin, "kwin")
        self.kded = desktop.start("kded5", [require("kded5")])
        self._up("kded5", "org.kde.kded5", self.kded, "kded5")
        # plasmashell will not load its shell without the activity manager.
        self.activities = desktop.start("activities", [require(ACTIVITIES)])
        self._up("kactivitymanagerd", "org.kde.ActivityManager", self.activities, "activities")
        self.shell = desktop.start("plasmashell", [require("plasmashell"), "--no-respawn"])
        self._up("plasmashell's tray", "org.kde.StatusNotifierWatcher", self.shell, "plasmashell")
        for program in (PORTAL_KDE, PORTAL_FRONTEND):
            if not os.access(program, os.X_OK):
                raise RigError(f"{program} is missing; scripts/setup unpacks it")
        # Its log says what it was asked for; the tests count the binds in it.
        self.portal_kde = desktop.start("portal-kde", [PORTAL_KDE], env=dict(env, QT_LOGGING_RULES="xdp-kde-*.debug=true"))
        self._up("xdg-desktop-portal-kde", "org.freedesktop.impl.portal.desktop.kde", self.portal_kde, "portal-kde")
        self.portal = desktop.start("portal", [PORTAL_FRONTEND])
        self._up("xdg-desktop-portal", PORTAL, self.portal, "portal")
        self.scripts = 0

    def _up(self, what, name, process, log):
        wait_for(what, lambda: process.poll() is not None or self.desktop.has_name(name), 60)
        if process.poll() is not None:
            raise RigError(f"{what} ended with {process.returncode}:\n{self.desktop.tail(log)}")

    def windows(self, body=""):
        """The captions of every window KWin manages, through a script KWin runs (body first)."""
        self.scripts += 1
        path = self.desktop.write(self.desktop.path("scripts", f"windows{self.scripts}.js"), SCRIPT % body)
        scripting = dbus.Interface(self.desktop.session.get_object(KWIN, "/Scripting"), "org.kde.kwin.Scripting")
        number = scripting.loadScript(path, f"harkwell-windows-{self.scripts}", signature="ss")
        marker = "harkwell-windows "
        before = self._kwin_log().count(marker)
        if number < 0:
            raise AssertionError("KWin did not load the window-listing script")
        scripting.start()
        line = wait_for("KWin's window list", lambda: self._kwin_log().count(marker) > before and
                        self._kwin_log().split(marker)[-1].splitlines()[0], 10)
        scripting.unloadScript(f"harkwell-windows-{self.scripts}")
        return json.loads(line.strip())

    def front(self):
        """{"focused": the active window's caption, "top": the caption of the one nearest the user}."""
        self.scripts += 1
        marker = "harkwell-front "
        body = """
const active = workspace.activeClient;
const stacked = workspace.clientList().filter(c => !c.desktopWindow && !c.dock && !c.minimized)
    .sort((a, b) => a.stackingOrder - b.stackingOrder);
const top = stacked.length ? stacked[stacked.length - 1] : null;
print("%s" + JSON.stringify({focused: active ? active.caption : null, top: top ? top.caption : null}));
""" % marker
        return json.loads(self._run_script(f"harkwell-front-{self.scripts}", body, marker))

    def popups(self):
        """Where each popup (a menu or submenu open) is on the screen: [x, y, width, height]."""
        self.scripts += 1
        marker = "harkwell-popups "
        body = """
const popups = workspace.clientList().filter(c => c.popupWindow)
    .map(c => [c.frameGeometry.x, c.frameGeometry.y, c.frameGeometry.width, c.frameGeometry.height]);
print("%s" + JSON.stringify(popups));
""" % marker
        return json.loads(self._run_script(f"harkwell-popups-{self.scripts}", body, marker))

    def activate(self, caption):
        """The user clicks a window: KWin activates it."""
        self.windows(f"workspace.activeClient = windows.find(c => c.caption === {json.dumps(caption)});")

    def _run_script(self, name, body, marker):
        path = self.desktop.write(self.desktop.path("scripts", f"{name}.js"), body)
        scripting = dbus.Interface(self.desktop.session.get_object(KWIN, "/Scripting"), "org.kde.kwin.Scripting")
        before = self._kwin_log().count(marker)
        if scripting.loadScript(path, name, signature="ss") < 0:
            raise AssertionError(f"KWin did not load the script {name}")
        scripting.start()
        line = wait_for(f"KWin's answer to {name}", lambda: self._kwin_log().count(marker) > before and
                        self._kwin_log().split(marker)[-1].splitlines()[0], 10)
        scripting.unloadScript(name)
        return line.strip()

    def type(self, *keys):
        """The user presses and lets go of each key (Linux input codes, such as KEY_ESC) in turn, on
        KWin's own input path, as a keyboard would: the focused window gets them. A step may also be
        one of wayland_keys.py's pointer steps."""
        typed = subprocess.run([self.keyboard, KEYBOARD_SCRIPT, os.path.join(self.desktop.env["XDG_RUNTIME_DIR"], "wayland-0"),
                                *map(str, keys)], env=dict(self.desktop.env, PYTHONDONTWRITEBYTECODE="1"),
                               capture_output=True, timeout=30)
        if typed.returncode:
            raise RigError(f"the tests' keyboard could not type: {typed.stderr.decode(errors='replace')}")

    def click(self, x, y, button):
        """The user moves the pointer to (x, y) on the screen and clicks `button` (a Linux input code,
        such as BTN_RIGHT) there."""
        self.type(f"move:{x},{y}", f"click:{button}")

    def close_windows(self, caption):
        self.windows(f"windows.filter(c => c.caption.startsWith({json.dumps(caption)})).forEach(c => c.closeWindow());")

    def _kwin_log(self):
        with open(self.desktop.logs["kwin"], "rb") as file:
            return file.read().decode(errors="replace")

    def shortcuts(self):
        """Every global shortcut kglobalaccel holds: {(component, name): [keys]}."""
        accel = dbus.Interface(self.desktop.session.get_object(ACCEL, "/kglobalaccel"), "org.kde.KGlobalAccel")
        found = {}
        for path in accel.allComponents():
            component = dbus.Interface(self.desktop.session.get_object(ACCEL, path), "org.kde.kglobalaccel.Component")
            # (unique name, friendly name, component's two, context's two, keys, default keys)
            for info in component.allShortcutInfos():
                found[(str(path), str(info[0]))] = [int(key) for key in info[6]]
        return found

    def press(self, component_path, name):
        """The user presses a global shortcut: kglobalaccel tells its owner as a key press would."""
        component = dbus.Interface(self.desktop.session.get_object(ACCEL, component_path), "org.kde.kglobalaccel.Component")
        component.invokeShortcut(name)

    def active_window_picture(self):
        """The pixels of the focused window's inside as they are on the screen now."""
        read, write = os.pipe()
        shot = dbus.Interface(self.desktop.session.get_object(KWIN, "/org/kde/KWin/ScreenShot2"),
                              "org.kde.KWin.ScreenShot2")
        shot.CaptureActiveWindow({"include-decoration": False}, dbus.types.UnixFd(write))
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            return pipe.read()

    def screenshot(self, path):
        """The whole screen through KWin's ScreenShot2, written as a PNG."""
        read, write = os.pipe()
        shot = dbus.Interface(self.desktop.session.get_object(KWIN, "/org/kde/KWin/ScreenShot2"),
                              "org.kde.KWin.ScreenShot2")
        meta = shot.CaptureActiveScreen({"native-resolution": True}, dbus.types.UnixFd(write))
        os.close(write)
        data = b""
        with os.fdopen(read, "rb") as pipe:
            data = pipe.read()
        width, height, stride = int(meta["width"]), int(meta["height"]), int(meta["stride"])
        if not data or len(data) < stride * height:
            raise AssertionError(f"KWin's screenshot gave {len(data)} bytes for {width}x{height}")
        write_png(path, width, height, stride, data)
        return data, width, height, stride


def write_png(path, width, height, stride, argb):
    """Qt's ARGB32 (premultiplied or not: the desktop is opaque) in memory order B G R A, as RGBA."""
    rows = bytearray()
    for y in range(height):
        row = argb[y * stride:y * stride + width * 4]
        pixels = bytearray(row)
        pixels[0::4], pixels[2::4] = row[2::4], row[0::4]
        rows += b"\0" + pixels

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
                   chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
