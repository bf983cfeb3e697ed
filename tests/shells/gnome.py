# A headless GNOME Shell of the test's own, driven through its D-Bus interfaces: Eval (the shell in
# unsafe mode, as its developers test it) reads the panel, the menus and the windows, and moves a
# virtual pointer and presses keys of a virtual keyboard of the compositor's own, so a click or a
# key goes through the shell's input path as a user's would.
import json
import os

import dbus

from rig import RigError, require, wait_for

SHELL = "org.gnome.Shell"
APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
# GNOME Shell 43 has no command-line switch for unsafe mode (Eval, and the screenshot interface for
# any caller): a user extension of the test home turns it on.
UNSAFE = "unsafe-mode@tests.harkwell.app"
UNSAFE_EXTENSION = """
function init() { return { enable() { global.context.unsafe_mode = true; }, disable() {} }; }
"""

# Helpers the tests call from their Eval snippets, installed once per shell.
PRELUDE = r"""
(() => {
    const Clutter = imports.gi.Clutter;
    const GLib = imports.gi.GLib;
    const Main = imports.ui.main;
    const seat = Clutter.get_default_backend().get_default_seat();
    const pointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    const keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
    const shown = item => (item.label && item.label.text) || '';
    // The desktop as a user sees it after logging in, without the shell's own notice of unsafe mode.
    Main.overview.hide();
    Main.messageTray.getSources().forEach(source => source.destroy());
    globalThis.hw = {
        Main,
        click(actor, button = Clutter.BUTTON_PRIMARY) {
            const [x, y] = actor.get_transformed_position();
            const [w, h] = actor.get_transformed_size();
            const t = GLib.get_monotonic_time();
            pointer.notify_absolute_motion(t, x + w / 2, y + h / 2);
            pointer.notify_button(t + 1000, button, Clutter.ButtonState.PRESSED);
            pointer.notify_button(t + 2000, button, Clutter.ButtonState.RELEASED);
            return [Math.round(x + w / 2), Math.round(y + h / 2)];
        },
        // Keys the user presses in turn, by their Linux input codes (KEY_TAB and the like), as
        // a keyboard's reach the focused window.
        // Stamped now, never ahead: the shell refuses a later activation stamped before the last key.
        // Returns the stamp in the shell's milliseconds, which the window the keys went to takes
        // as its user time once the shell has sent them on (they pass through an input thread).
        type(codes) {
            const t = GLib.get_monotonic_time();
            for (const code of codes) {
                keyboard.notify_key(t, code, Clutter.KeyState.PRESSED);
                keyboard.notify_key(t, code, Clutter.KeyState.RELEASED);
            }
            return Math.floor(t / 1000);
        },
        // On screen as the user sees it: the shell's mapping animation (a fade and a zoom) is over.
        drawn(title) {
            const window = global.display.list_all_windows().find(w => w.get_title() === title);
            const actor = window && window.get_compositor_private();
            return !!actor && actor.visible && actor.opacity === 255 &&
                ['opacity', 'scale-x', 'scale-y'].every(property => !actor.get_transition(property));
        },
        // Keys go on to the focused window, not to the shell itself: no overview, no modal dialog of
        // the shell's, no shell actor holding the keyboard.
        keysReachWindows() {
            const focus = global.stage.get_key_focus();
            return !Main.overview.visible && Main.modalCount === 0 && (focus === null || focus === global.stage);
        },
        // Where the window is on the screen, its frame included: x, y, width, height.
        frame(title) {
            const window = global.display.list_all_windows().find(w => w.get_title() === title);
            if (!window)
                return null;
            const rect = window.get_frame_rect();
            return [rect.x, rect.y, rect.width, rect.height];
        },
        userTime(title) {
            const window = global.display.list_all_windows().find(w => w.get_title() === title);
            return window ? window.get_user_time() : 0;
        },
        // Open and done moving, so a click lands where the row now is.
        settled(menu) {
            return menu.isOpen && ['opacity', 'translation-x', 'translation-y', 'height']
                .every(property => !menu.actor.get_transition(property));
        },
        indicators() {
            return Object.entries(Main.panel.statusArea).filter(([key]) => key.startsWith('appindicator-'))
                .map(([, button]) => button);
        },
        indicator(name) {
            return this.indicators().find(b => b._indicator &&
                [b._indicator.id, b._indicator.title].some(t => (t || '').toLowerCase() === name));
        },
        rows(menu) {
            return menu._getMenuItems().filter(i => i.actor.visible)
                .map(i => ({text: shown(i), submenu: !!i.menu && i.menu !== menu, sensitive: i.sensitive}));
        },
        row(menu, text) {
            return menu._getMenuItems().find(i => i.actor.visible && shown(i).replace(/ \(\d+\)$/, '') === text);
        },
        // The focused window's title and the title of the one nearest the user.
        front() {
            const display = global.display;
            const stacked = display.sort_windows_by_stacking(display.list_all_windows()).filter(w => !w.is_hidden());
            const top = stacked[stacked.length - 1];
            return {focused: display.focus_window ? display.focus_window.get_title() : null,
                    top: top ? top.get_title() : null};
        },
        // The user clicks another window: the shell activates it as a click would.
        activate(title) {
            const window = global.display.list_all_windows().find(w => w.get_title() === title);
            window.activate(global.display.get_current_time_roundtrip());
            return true;
        },
        // The leave the shell gives a program it launches (GLib hands it on as DESKTOP_STARTUP_ID).
        launchToken() {
            const Gio = imports.gi.Gio;
            const info = Gio.AppInfo.create_from_commandline('true', 'harkwell',
                Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION);
            const context = global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1);
            return context.get_startup_notify_id(info, []);
        },
        windows() {
            return global.get_window_actors().map(a => a.meta_window)
                .filter(w => !w.is_skip_taskbar() || w.get_title())
                .map(w => ({title: w.get_title(), focused: w.has_focus(), hidden: w.is_hidden()}));
        },
    };
    return true;
})()
"""


class GnomeShell:
    def __init__(self, desktop, extensions=()):
        require("gnome-shell")
        require("gjs")
        self.desktop = desktop
        env = desktop.env
        env["XDG_CURRENT_DESKTOP"] = "GNOME"
        env["XDG_SESSION_TYPE"] = "wayland"
        folder = os.path.join(env["XDG_DATA_HOME"], "gnome-shell", "extensions", UNSAFE)
        desktop.write(os.path.join(folder, "extension.js"), UNSAFE_EXTENSION)
        desktop.write(os.path.join(folder, "metadata.json"), json.dumps(
            {"uuid": UNSAFE, "name": "Unsafe mode", "description": "Eval for tests", "shell-version": ["43"]}))
        enabled = [UNSAFE, *extensions]
        keyfile = ["[org/gnome/shell]", f"enabled-extensions={json.dumps(enabled)}".replace('"', "'"),
                   "welcome-dialog-last-shown-version='999'", "",
                   "[org/gnome/desktop/notifications]", "show-banners=true", ""]
        desktop.write(os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings", "keyfile"), "\n".join(keyfile))
        self.process = desktop.start("gnome-shell", ["gnome-shell", "--wayland", "--headless", "--no-x11",
                                                    "--virtual-monitor", "1280x800"])
        wait_for("GNOME Shell on the session bus", lambda: self.process.poll() is not None or desktop.has_name(SHELL), 60)
        if self.process.poll() is not None:
            raise RigError(f"gnome-shell ended with {self.process.returncode}:\n{desktop.tail('gnome-shell')}")
        self.shell = dbus.Interface(desktop.session.get_object(SHELL, "/org/gnome/Shell"), SHELL)
        # Eval answers only once the extension has turned unsafe mode on.
        wait_for("GNOME Shell to finish starting in unsafe mode",
                 lambda: self.eval("!imports.ui.main.layoutManager._startingUp", quiet=True), 60)
        if not self.eval(PRELUDE):
            raise RigError("the shell refused the test's helpers")
        # The shell shows the overview once started; a user's session goes on to the desktop.
        wait_for("the overview to close", lambda: self.eval("hw.Main.overview.hide(), !hw.Main.overview.visible"), 10)
        # The shell's notification server is a service of its own, which the bus would start on
        # demand; this bus starts nothing, so the rig does.
        notifications = desktop.start("notifications", ["gjs", "/usr/share/gnome-shell/org.gnome.Shell.Notifications"])
        wait_for("the shell's notification server",
                 lambda: notifications.poll() is not None or desktop.has_name("org.freedesktop.Notifications"), 30)
        if notifications.poll() is not None:
            raise RigError(f"the shell's notification server ended:\n{desktop.tail('notifications')}")
        wait_for("the compositor's Wayland socket",
                 lambda: os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "wayland-0")), 10)

    def app_env(self):
        env = dict(self.desktop.env)
        env["WAYLAND_DISPLAY"] = "wayland-0"
        env["QT_QPA_PLATFORM"] = "wayland"
        return env

    def eval(self, code, quiet=False):
        """Runs JavaScript in the shell and returns its value decoded from JSON."""
        ok, result = self.shell.Eval(code, timeout=30)
        if not ok and quiet:
            return None
        if not ok:
            raise AssertionError(f"the shell's Eval failed: {result}\n{code}")
        return json.loads(result) if result else None

    def windows(self):
        return self.eval("hw.windows()")

    def picture_of(self, title):
        """The lower two thirds of a window as they are on the screen now, as PNG bytes: below where
        the shell's notices come down over it."""
        x, y, width, height = self.eval(f"hw.frame({json.dumps(title)})")
        y, height = y + height // 3, height - height // 3
        shot = dbus.Interface(self.desktop.session.get_object(SHELL, "/org/gnome/Shell/Screenshot"),
                              "org.gnome.Shell.Screenshot")
        path = os.path.join(self.desktop.folder, "window.png")
        ok, written = shot.ScreenshotArea(x, y, width, height, False, path)
        if not ok:
            raise AssertionError(f"GNOME Shell took no picture of {title}")
        with open(written, "rb") as file:
            return file.read()

    def screenshot(self, path):
        shot = dbus.Interface(self.desktop.session.get_object(SHELL, "/org/gnome/Shell/Screenshot"),
                              "org.gnome.Shell.Screenshot")
        ok, written = shot.Screenshot(False, False, path)
        if not ok or not os.path.getsize(written):
            raise AssertionError(f"GNOME Shell took no screenshot ({written})")
        return written
