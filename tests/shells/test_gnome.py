#!/usr/bin/python3
# Harkwell's real binary under a headless GNOME Shell 43: with the AppIndicator extension the tray
# menu opens from the panel, its Vault submenu opens and a row in it does what it says; on stock
# GNOME (no tray) clicking the "harkwell is running" notice brings the menu window back, and a click
# on it in the message list runs it once; the search panel, the menu window and the recorder panel
# buried under another application's window come forward and focused by each route a user has; a
# screen reader over the session's accessibility bus filters the search with a filter button's own
# action and can name every control of the recorder and every focus stop of Settings.
import json
import os
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from gnome import APPINDICATOR, GnomeShell  # noqa: E402
import rig  # noqa: E402
from rig import KEY_ESC, KEY_TAB, KEY_X, OTHER_APP, DesktopCase, Harkwell, artifacts_folder, say, start_other_app, titled, type_until_seen, wait_for  # noqa: E402

RECORDER = "harkwell Recorder"
SETTINGS = "harkwell Settings"
QUESTION = "Unsaved Changes"
ATSPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class ShellCase(DesktopCase):
    extensions = ()

    def setUp(self):
        super().setUp()
        self.shell = GnomeShell(self.desktop, self.extensions)
        self.harkwell = Harkwell(self.desktop, rig.BINARY, self.shell.app_env())


class TrayMenuUnderAppIndicator(ShellCase):
    extensions = (APPINDICATOR,)

    def test_vault_submenu_opens_from_the_panel_and_its_row_works(self):
        shell = self.shell
        process = self.harkwell.start()
        indicator = "hw.indicator('harkwell')"
        # The panel takes a click on the icon only once it has read the menu's rows.
        wait_for("Harkwell's icon in the panel, its menu read",
                 lambda: shell.eval(f"!!{indicator} && {indicator}.menu.numMenuItems > 0"), 60)

        # The user clicks the icon: the menu drops down with its rows.
        shell.eval(f"hw.click({indicator})")
        wait_for("the tray menu to open", lambda: shell.eval(f"hw.settled({indicator}.menu)"), 10)
        def listed():
            rows = shell.eval(f"hw.rows({indicator}.menu)")
            return any(row["text"] == "Vault" for row in rows) and rows
        rows = wait_for("the menu's Vault row", listed, 20)
        vault = next(row for row in rows if row["text"] == "Vault")
        self.assertTrue(vault["submenu"], rows)

        # Then clicks Vault: the shell opens a submenu only when it has rows, so they must be
        # there before it asks for them.
        vault_row = f"hw.row({indicator}.menu, 'Vault')"
        shell.eval(f"hw.click({vault_row})")
        opened = lambda: shell.eval(f"hw.settled({vault_row}.menu)")  # noqa: E731
        try:
            wait_for("the Vault submenu to open", opened, 10)
        finally:
            shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-tray-vault-menu.png"))
            say(f"screenshot: {shot}")
            say(f"menu rows: {shell.eval(f'hw.rows({indicator}.menu)')}")
            say(f"Vault rows: {shell.eval(f'hw.rows({vault_row}.menu)')}")
        vault_rows = [r["text"] for r in shell.eval(f"hw.rows({vault_row}.menu)")]
        self.assertIn("Today (2)", vault_rows)
        self.assertIn("Search Vault\u2026", vault_rows)

        # A row of the submenu: the search panel opens. Clicked as a user does, once the row stays
        # where it is drawn: the shell may still be redrawing the submenu for the counts harkwell's
        # first listing brought.
        search_row = f"hw.row({vault_row}.menu, 'Search Vault\u2026')"
        where = lambda: shell.eval(f"{vault_row}.menu.isOpen && {search_row}.actor.get_transformed_position()")  # noqa: E731

        def still():
            first = shell.eval(f"hw.settled({vault_row}.menu)") and where()
            time.sleep(0.3)
            return bool(first) and shell.eval(f"hw.settled({vault_row}.menu)") and where() == first
        wait_for("the Vault submenu to stay still", still, 10)
        shell.eval(f"hw.click({search_row})")
        wait_for("the search panel's window", lambda: titled([w["title"] for w in shell.windows()], "Search Vault"), 20)

        # A note written now reaches the menu the panel holds, with no opening in between, at the
        # vault's next refresh: within the rig's refresh interval, however soon after the start it
        # was written.
        self.desktop.write(os.path.join(self.harkwell.vault, "standup.md"), "# Standup\n")
        today = lambda: [r["text"] for r in shell.eval(f"hw.rows(hw.row({indicator}.menu, 'Vault').menu)")]  # noqa: E731
        wait_for("\"Today (3)\" in the panel's menu", lambda: "Today (3)" in today(), rig.REFRESH_INTERVAL + 30)
        self.harkwell.quit(process)

    def test_the_menu_is_drawn_in_its_own_order_at_each_opening(self):
        shell = self.shell
        # A folder of recordings watched: a recording dropped there brings the Captures section
        # rows of its own, so the menu's top rows are built anew around the Vault row.
        recordings = os.path.join(self.desktop.home, "Recordings")
        os.makedirs(recordings)
        settings_file = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "harkwell", "settings.json")
        with open(settings_file) as file:
            settings = json.load(file)
        settings["watchedFoldersRaw"] = [{"id": "folder-recordings", "path": recordings, "displayName": "Recordings",
                                          "enabled": True, "extensions": ["m4a", "wav"], "normaliser": "none"}]
        self.desktop.write(settings_file, json.dumps(settings))
        process = self.harkwell.start()
        indicator = "hw.indicator('harkwell')"
        wait_for("Harkwell's icon in the panel, its menu read",
                 lambda: shell.eval(f"!!{indicator} && {indicator}.menu.numMenuItems > 0"), 60)
        service = shell.eval(f"{indicator}._indicator.busName")
        exported = lambda: rig.exported_rows(self.desktop, service)  # noqa: E731
        drawn = lambda: [r["text"] for r in shell.eval(f"hw.rows({indicator}.menu)") if r["text"]]  # noqa: E731

        def open_and_compare(opening):
            # The user opens the menu with a right click (the panel takes two left clicks on one spot
            # for a double click, which activates the icon): its rows top to bottom as the export
            # lists them.
            shell.eval(f"hw.click({indicator}, 3)")
            wait_for("the tray menu to open", lambda: shell.eval(f"hw.settled({indicator}.menu)"), 10)
            try:
                wait_for(f"the menu's rows in its own order at opening {opening}", lambda: drawn() == exported(), 10)
            finally:
                shot = shell.screenshot(os.path.join(artifacts_folder(), f"gnome-tray-menu-order-{opening}.png"))
                say(f"screenshot: {shot}\ndrawn: {drawn()}\nexported: {exported()}")
            shell.eval(f"{indicator}.menu.close(), true")
            # Gone from the screen: a click while it still fades out is taken by the fading menu.
            wait_for("the tray menu to close",
                     lambda: not shell.eval(f"{indicator}.menu.isOpen || {indicator}.menu.actor.visible"), 10)

        open_and_compare(1)
        before = exported()
        with wave.open(os.path.join(recordings, "call.wav"), "wb") as audio:
            audio.setnchannels(1)
            audio.setsampwidth(2)
            audio.setframerate(16000)
            audio.writeframes(b"\0\0" * 16000)
        wait_for("the recording's rows in the menu", lambda: len(exported()) != len(before), 120, interval=1)
        open_and_compare(2)
        open_and_compare(3)
        self.harkwell.quit(process)


class StockGnomeNotice(ShellCase):
    def test_clicking_the_notice_brings_the_menu_window_back(self):
        shell = self.shell
        process = self.harkwell.start()
        menu_window = lambda: titled([w["title"] for w in shell.windows()], "harkwell")  # noqa: E731
        wait_for("the menu window (no tray on stock GNOME)", menu_window, 60)
        notice = ("hw.Main.messageTray.getSources().flatMap(s => s.notifications)"
                  ".find(n => n.title === 'harkwell is running')")
        wait_for("the \"harkwell is running\" notice in the shell", lambda: shell.eval(f"!!({notice})"), 30)

        # The user closes the window, then clicks the notice, as its text tells them.
        shell.eval("global.get_window_actors().map(a => a.meta_window).filter(w => w.get_title().startsWith('harkwell'))"
                   ".forEach(w => w.delete(global.get_current_time()))")
        wait_for("the menu window to close", lambda: not menu_window(), 10)
        shell.eval(f"({notice}).activate()")
        wait_for("the menu window to come back", menu_window, 20)
        self.harkwell.quit(process)


class StockGnomeMessageList(ShellCase):
    """A click on the notice in the shell's message list, which GNOME 43 reports twice on the bus."""

    def test_a_click_in_the_message_list_runs_the_notice_once(self):
        shell, desktop = self.shell, self.desktop
        desktop.start("monitor", ["dbus-monitor", "--address", desktop.session_address,
                                  "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked'"])
        process = self.harkwell.start()
        menu_window = lambda: titled([w["title"] for w in shell.windows()], "harkwell")  # noqa: E731
        wait_for("the menu window (no tray on stock GNOME)", menu_window, 60)
        shell.eval("global.get_window_actors().map(a => a.meta_window).filter(w => w.get_title().startsWith('harkwell'))"
                   ".forEach(w => w.delete(global.get_current_time()))")
        wait_for("the menu window to close", lambda: not menu_window(), 10)

        # The user opens the message list under the clock and clicks the notice there.
        section = "hw.Main.panel.statusArea.dateMenu._messageList._notificationSection"
        message = (f"({section}.messages || {section}._messages)"
                   ".find(m => m.notification && m.notification.title === 'harkwell is running')")
        shell.eval("hw.Main.panel.statusArea.dateMenu.menu.open(), true")
        wait_for("the notice in the message list", lambda: shell.eval(
            f"hw.settled(hw.Main.panel.statusArea.dateMenu.menu) && !!({message}) && {message}.visible"), 20)
        # The list as the user sees it just before the click.
        shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-message-list.png"))
        say(f"screenshot: {shot}")
        shell.eval(f"hw.click({message})")
        wait_for("the menu window to come back", menu_window, 20)
        invoked = lambda: desktop.tail("monitor", 10000).count("member=ActionInvoked")  # noqa: E731
        # GNOME Shell broadcasts the click and its notification service passes it on to the sender.
        wait_for("both of the shell's reports of the click", lambda: invoked() >= 2, 10)
        # Asked after the shell's reports: harkwell reads them first, on the same connection.
        subprocess.run([rig.BINARY, "--menu"], env=self.harkwell.env, timeout=60, capture_output=True)
        wait_for("harkwell to take the later request", lambda: self.harkwell.log().count('asked for "menu"') >= 1, 20)
        say(f"the shell reported the click {invoked()} times on the bus")
        self.assertEqual(self.harkwell.log().count('notification: "harkwell.no-tray" clicked'), 1, self.harkwell.log())
        self.harkwell.quit(process)


class BuriedWindowsComeForward(ShellCase):
    """Our windows open under another application's come forward and focused, by each route a user
    has on GNOME: the launcher's token handed on, and without one the window shown afresh; the
    recorder panel so with every start of a recording."""

    def in_front(self, name):
        front = self.shell.eval("hw.front()")
        return titled([front["focused"] or ""], name) and titled([front["top"] or ""], name) and front

    def wait_in_front(self, what, name, picture):
        """Waits for `name` in front and focused; a failure says what the shell has in front instead
        and keeps a picture of the screen."""
        try:
            return wait_for(what, lambda: self.in_front(name), 20)
        except AssertionError as error:
            self.shell.screenshot(os.path.join(artifacts_folder(), picture))
            raise AssertionError(f"{error}; the shell has in front: {self.shell.eval('hw.front()')}") from None

    def bury(self):
        self.shell.eval(f"hw.activate({json.dumps(OTHER_APP)})")
        wait_for("the other app in front", lambda: self.in_front(OTHER_APP), 10)

    def setUp(self):
        # Harkwell's desktop entry, its commands pointing at the binary under test, in place before
        # the shell starts, as an installed one is.
        DesktopCase.setUp(self)
        with open(os.path.join(SOURCE, "data", "app.harkwell.Harkwell.desktop")) as file:
            binary = os.path.abspath(rig.BINARY)
            entry = file.read().replace("Exec=harkwell", f"Exec={binary}")
        self.desktop.write(os.path.join(self.desktop.env["XDG_DATA_HOME"], "applications", "app.harkwell.Harkwell.desktop"), entry)
        self.shell = GnomeShell(self.desktop, self.extensions)
        self.harkwell = Harkwell(self.desktop, rig.BINARY, self.shell.app_env())

    def install_desktop_entry(self):
        lookup = "imports.gi.Shell.AppSystem.get_default().lookup_app('app.harkwell.Harkwell.desktop')"
        wait_for("the shell to read Harkwell's desktop entry", lambda: self.shell.eval(f"!!{lookup}"), 30)
        return lookup

    def test_routes_bring_the_panel_and_the_menu_window_forward(self):
        shell = self.shell
        app = self.install_desktop_entry()
        process = self.harkwell.start()
        wait_for("the menu window (no tray on stock GNOME)", lambda: titled([w["title"] for w in shell.windows()], "harkwell"), 60)
        start_other_app(self.desktop, self.shell.app_env())
        wait_for("the other app's window", lambda: titled([w["title"] for w in shell.windows()], OTHER_APP), 60)
        run = lambda *arguments, **extra: subprocess.run(  # noqa: E731
            [rig.BINARY, *arguments], env=dict(self.harkwell.env, **extra), timeout=60, capture_output=True)
        run("--search")
        wait_for("the search panel", lambda: self.in_front("Search Vault"), 20)

        routes = [
            ("harkwell --search from a terminal", lambda: run("--search")),
            ("harkwell --search with the launcher's token",
             lambda: run("--search", DESKTOP_STARTUP_ID=shell.eval("hw.launchToken()"))),
            ("the desktop action \"search\"",
             lambda: shell.eval(f"{app}.launch_action('search', global.display.get_current_time_roundtrip(), -1), true")),
            ("harkwell --search again", lambda: run("--search")),
        ]
        for name, route in routes:
            self.bury()
            say(f"route: {name}")
            route()
            self.wait_in_front(f"the panel in front and focused after {name}", "Search Vault", "gnome-buried-panel.png")
        shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-panel-forward.png"))
        say(f"screenshot: {shot}")

        # A second start brings the menu window forward, as a click on the icon would.
        self.bury()
        run()
        wait_for("the menu window in front and focused after a second start", lambda: self.in_front("harkwell"), 20)
        shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-menu-window-forward.png"))
        say(f"screenshot: {shot}")
        self.harkwell.quit(process)

    def command(self, *arguments, **extra):
        return subprocess.run([rig.BINARY, *arguments], env=dict(self.harkwell.env, **extra), timeout=60, capture_output=True)

    def start_beside_the_other_app(self):
        process = self.harkwell.start()
        wait_for("the menu window (no tray on stock GNOME)", lambda: titled([w["title"] for w in self.shell.windows()], "harkwell"), 60)
        start_other_app(self.desktop, self.shell.app_env())
        wait_for("the other app's window", lambda: titled([w["title"] for w in self.shell.windows()], OTHER_APP), 60)
        return process

    def test_recording_routes_bring_the_recorder_panel_forward(self):
        shell = self.shell
        app = self.install_desktop_entry()
        process = self.start_beside_the_other_app()
        starts = lambda: self.harkwell.log().count("recorder: start from the quick-record key")  # noqa: E731
        # No audio server answers on this desktop: each start fails at once and says why in the
        # panel, which stays up, so the next start finds the panel open under the other app, as it
        # is when left open at idle.
        self.command("--record")
        wait_for("the recorder panel", lambda: self.in_front(RECORDER), 20)

        routes = [
            ("harkwell --record from a terminal", lambda: self.command("--record")),
            ("harkwell --record with the launcher's token",
             lambda: self.command("--record", DESKTOP_STARTUP_ID=shell.eval("hw.launchToken()"))),
            ("the desktop action \"record\"",
             lambda: shell.eval(f"{app}.launch_action('record', global.display.get_current_time_roundtrip(), -1), true")),
        ]
        for name, route in routes:
            self.bury()
            before = starts()
            say(f"route: {name}")
            route()
            wait_for(f"a recording started by {name}", lambda: starts() > before, 20)
            front = self.wait_in_front(f"the recorder panel in front and focused after {name}", RECORDER,
                                       "gnome-buried-recorder.png")
        wait_for("the recorder panel drawn", lambda: shell.eval(f"hw.drawn({json.dumps(front['top'])})"), 10)
        shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-recorder-forward.png"))
        say(f"screenshot: {shot}")
        self.harkwell.quit(process)

    def test_a_recording_asked_for_while_harkwell_was_busy_brings_the_panel_forward(self):
        """harkwell's main thread held up, as on a loaded machine, while the user goes to another
        window and asks for a recording: the request may be handled before harkwell hears that the
        focus left. Which comes first is up to the threads, so the user does it a few times."""
        process = self.start_beside_the_other_app()
        self.command("--record")
        self.wait_in_front("the recorder panel", RECORDER, "gnome-busy-recorder.png")
        starts = lambda: self.harkwell.log().count("recorder: start from the quick-record key")  # noqa: E731
        for attempt in range(1, 5):
            before = starts()
            rig.ask_while_held_up(process, ["--record"], self.harkwell.env, self.bury)
            wait_for(f"recording {attempt} asked for", lambda: starts() > before, 20)
            self.wait_in_front(f"the recorder panel in front and focused after recording {attempt}", RECORDER,
                               "gnome-busy-recorder.png")
        self.harkwell.quit(process)

    def test_cancel_on_the_quit_question_leaves_settings_focused(self):
        shell = self.shell
        process = self.start_beside_the_other_app()
        self.command("--settings")
        wait_for("the settings window", lambda: self.in_front(SETTINGS), 20)
        # The user types into the window they see, once the shell passes keys on to it.
        wait_for("the settings window drawn", lambda: shell.eval(f"hw.drawn({json.dumps(SETTINGS)})"), 10)
        wait_for("the shell passing keys to the focused window", lambda: shell.eval("hw.keysReachWindows()"), 10)
        # An edit: from the tab bar the user tabs on, typing, until the vault's path takes the key.
        # The shell may take the keys before the window has them: a user who sees nothing typed
        # types again, once.
        def type_edit():
            typed = shell.eval(f"hw.type({[KEY_TAB, KEY_X] * 6})")
            wait_for("the keys sent to the settings window",
                     lambda: shell.eval(f"hw.userTime({json.dumps(SETTINGS)})") >= typed, 10)
        unedited = shell.picture_of(SETTINGS)
        type_until_seen("the settings window", type_edit, lambda: shell.picture_of(SETTINGS) != unedited,
                        lambda: shell.eval("hw.front()"))
        say(f"screenshot: {shell.screenshot(os.path.join(artifacts_folder(), 'gnome-settings-edited.png'))}")
        # The user goes back to their work, then quits harkwell from there.
        self.bury()
        quitting = subprocess.Popen([rig.BINARY, "--quit"], env=self.harkwell.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        try:
            wait_for("the question about the unsaved settings", lambda: self.in_front(QUESTION), 20)
            shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-quit-question.png"))
            say(f"screenshot: {shot}")
            # Centred over the window it asks about, as GNOME shows a modal dialog, not where a new
            # window opens.
            x, y, width, height = shell.eval(f"hw.frame({json.dumps(QUESTION)})")
            left, top, settings_width, settings_height = shell.eval(f"hw.frame({json.dumps(SETTINGS)})")
            placed = f"question at {x},{y} {width}x{height}; settings at {left},{top} {settings_width}x{settings_height}"
            say(placed)
            self.assertLessEqual(abs((x + width / 2) - (left + settings_width / 2)), 2, placed)
            self.assertTrue(top <= y and y + height <= top + settings_height, placed)
            shell.eval(f"hw.type({[KEY_ESC]})")  # Cancel
            said = quitting.communicate(timeout=60)[0].decode(errors="replace")
        finally:
            if quitting.poll() is None:
                quitting.kill()
                quitting.wait()
        say(f"harkwell --quit said: {said}")
        self.assertNotEqual(quitting.returncode, 0, said)
        try:
            front = wait_for("the settings window in front and focused after Cancel", lambda: self.in_front(SETTINGS), 20)
            wait_for("the settings window drawn", lambda: shell.eval(f"hw.drawn({json.dumps(front['top'])})"), 10)
        finally:
            shot = shell.screenshot(os.path.join(artifacts_folder(), "gnome-settings-after-cancel.png"))
            say(f"screenshot: {shot}")
        # A quit would ask again: the session ends harkwell as a logout does.
        process.terminate()
        process.wait(60)


class ScreenReaderOnStockGnome(ShellCase):
    """What a screen reader does and hears of harkwell's windows on GNOME, over the accessibility
    bus a GNOME session runs: its action on a filter button filters the search, and every control
    of the recorder and of Settings is heard by a name."""

    def setUp(self):
        super().setUp()
        rig.require(ATSPI_LAUNCHER)
        self.desktop.start("a11y-bus", [ATSPI_LAUNCHER, "--launch-immediately"])
        wait_for("the accessibility bus", lambda: self.desktop.has_name("org.a11y.Bus"), 30)
        self.harkwell.env.pop("NO_AT_BRIDGE", None)
        self.harkwell.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    def over_the_bus(self, script, title, *arguments):
        done = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "support", script), "harkwell", title,
                               *arguments], env=self.desktop.env, timeout=60, capture_output=True)
        return json.loads(done.stdout or b"null")

    def shown(self, title):
        read = self.over_the_bus("atspi_user.py", title, "read")
        return read.get("shown", []) if read else []

    def heard(self, title):
        return wait_for(f"{title} on the accessibility bus", lambda: self.over_the_bus("atspi_tree.py", title), 30)

    def command(self, *arguments):
        return subprocess.run([rig.BINARY, *arguments], env=self.harkwell.env, timeout=60, capture_output=True)

    def quit_cleanly(self, process):
        """Quits, and finds none of Qt's warnings about an object used where no event loop runs
        (a window torn down after the application object, say) in what harkwell printed."""
        self.harkwell.quit(process)
        with open(self.desktop.logs[f"harkwell-{self.harkwell.runs}"], errors="replace") as printed:
            warnings = [line for line in printed if "can only be used with threads started with QThread" in line]
        self.assertEqual(warnings, [])

    def unnamed(self, read):
        """The focus stops of a reading that a screen reader has nothing to call: no name and no
        label, or a drop-down (which Qt names by its value) without a label."""
        return [c for c in read if "focusable" in c["states"] and not c["labelledBy"]
                and (c["role"] == "combo box" or not c["name"].strip())]

    def test_a_screen_readers_action_on_a_filter_button_filters_the_search(self):
        process = self.harkwell.start()
        self.command("--search")
        wait_for("the search panel on the bus", lambda: ["check box", "doc", True] in self.shown("Search Vault"), 30)
        self.assertEqual(self.over_the_bus("atspi_user.py", "Search Vault", "press", "doc"), {"done": True})
        # A filter on shows the button that clears it.
        wait_for("the search filtered (its Clear button shown)",
                 lambda: ["push button", "Clear", True] in self.shown("Search Vault"), 20)
        self.quit_cleanly(process)

    def test_the_recorder_is_heard_by_its_labels(self):
        process = self.harkwell.start()
        self.command("--record")
        self.assertEqual(self.unnamed(self.heard(RECORDER)), [])
        self.quit_cleanly(process)

    def test_settings_has_no_unnamed_focus_stop(self):
        process = self.harkwell.start()
        self.command("--settings")
        self.assertEqual(self.unnamed(self.heard(SETTINGS)), [])
        self.quit_cleanly(process)

if __name__ == "__main__":
    rig.main()
