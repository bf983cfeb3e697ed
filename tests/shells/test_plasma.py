#!/usr/bin/python3
# Harkwell's real binary under a headless Plasma 5.27: its global keys are bound through the
# desktop portal and Plasma's backend (kglobalaccel holds both, with the keys asked for), a press
# reaches Harkwell, neither a second start nor opening the tray menu opens Plasma's shortcut
# settings window again, and the menu's rows carry no keys (the panel passes the menu none); the
# search panel and the recorder panel buried under another application's window come forward and
# focused by their keys and their commands, and the settings window keeps the focus after the quit
# question is cancelled; the tray menu's longest list, opened from the icon with the mouse and the
# keys, is drawn (not a black window) and a note is chosen in it.
import json
import os
import re
import subprocess
import sys
import time

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rig  # noqa: E402
from plasma import Plasma  # noqa: E402
from rig import KEY_ESC, KEY_TAB, KEY_X, OTHER_APP, DesktopCase, Harkwell, artifacts_folder, say, start_other_app, titled, type_until_seen, wait_for  # noqa: E402

# Qt's key codes as kglobalaccel keeps them: Meta+Shift+V (search) and Meta+Ctrl+Alt+R (record).
META, SHIFT, CTRL, ALT = 0x10000000, 0x02000000, 0x04000000, 0x08000000
WANTED = {"harkwell-1": META | SHIFT | ord("V"), "harkwell-2": META | CTRL | ALT | ord("R")}
RECORDER = "harkwell Recorder"
SETTINGS = "harkwell Settings"
QUESTION = "Unsaved Changes"
SETTINGS_WINDOW = "Shortcuts \u2014 System Settings Module"
WATCHER = "org.kde.StatusNotifierWatcher"
# Linux input codes of the keys and the button the user presses.
KEY_T, KEY_V, KEY_ENTER, KEY_UP, KEY_DOWN, BTN_RIGHT = 20, 47, 28, 103, 108, 0x111


def tray_item(bus):
    """Harkwell's StatusNotifierItem as Plasma's tray sees it: (service, path), or None."""
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    for entry in watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE):
        service, _, path = str(entry).partition("/")
        item = bus.get_object(service, "/" + path)
        title = item.Get("org.kde.StatusNotifierItem", "Title", dbus_interface=dbus.PROPERTIES_IFACE)
        if "harkwell" in str(title).lower():
            return service, "/" + path
    return None


def open_tray_menu(bus, item):
    """What Plasma's tray does when the user opens the icon's menu: it asks for the menu, then says it opened."""
    service, path = item
    menu_path = bus.get_object(service, path).Get("org.kde.StatusNotifierItem", "Menu",
                                                  dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
    menu.AboutToShow(0)
    menu.Event(0, "opened", dbus.String("", variant_level=1), dbus.UInt32(0))


def exported_rows(bus, item):
    """Every row of the icon's menu as Plasma's tray reads it: (label, shortcut), submenus' rows too."""
    service, path = item
    menu_path = bus.get_object(service, path).Get("org.kde.StatusNotifierItem", "Menu",
                                                  dbus_interface=dbus.PROPERTIES_IFACE)
    menu = dbus.Interface(bus.get_object(service, menu_path), "com.canonical.dbusmenu")
    _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    rows = []

    def walk(node):
        for child in node[2]:
            _, props, _ = child
            rows.append((str(props.get("label", "")), [list(map(str, keys)) for keys in props.get("shortcut", [])]))
            walk(child)
    walk(root)
    return rows


def panel_drawn(shot):
    """True once the bottom panel (its last rows) shows anything but black."""
    data, width, height, stride = shot
    bottom = data[(height - 20) * stride:height * stride]
    return any(bottom[i] for i in range(0, len(bottom), 4))


def changed_pixels(before, after, top=0, bottom=None):
    """Where two screenshots of one size differ between rows top and bottom: (pixels that differ and
    are not black, pixels that differ and are black)."""
    data0, width, height, stride = before
    data1 = after[0]
    bottom = height if bottom is None else bottom
    lit, black = 0, 0
    for y in range(top, bottom):
        row0, row1 = data0[y * stride:y * stride + width * 4], data1[y * stride:y * stride + width * 4]
        if row0 == row1:
            continue
        for x in range(0, width * 4, 8):
            pixel = row1[x:x + 3]
            if pixel != row0[x:x + 3]:
                if any(pixel):
                    lit += 2
                else:
                    black += 2
    return lit, black


def drawn_over(before, after, bottom):
    """Whether what came onto the screen above row `bottom` since `before` is drawn: a good part of
    it, and more of it not black than black (a window not drawn shows black)."""
    lit, black = changed_pixels(before, after, 0, bottom)
    return lit > 10000 and lit > 4 * black


def badge(shot, top):
    """The middle of the pixels below row `top` in the colour of Harkwell's badge (today's count on
    its icon), or None."""
    data, width, height, stride = shot
    found = []
    for y in range(top, height):
        for x in range(width):
            b, g, r = data[y * stride + x * 4:y * stride + x * 4 + 3]
            # Purple (142, 60, 196), lightened where the panel scales the icon down.
            if b > 150 and r > 100 and g < 140 and b - g > 60 and r - g > 30:
                found.append((x, y))
    if len(found) < 10:
        return None
    return sum(x for x, _ in found) // len(found), sum(y for _, y in found) // len(found)


class PlasmaTrayMenu(DesktopCase):
    """The tray menu as Plasma's tray draws it from Harkwell's export, opened with the mouse and the
    keyboard as a user does, and read from the screen."""

    NOTES = 5000

    def test_the_longest_list_of_the_menu_is_drawn(self):
        plasma = self.plasma = Plasma(self.desktop)
        self.harkwell = Harkwell(self.desktop, rig.BINARY, self.desktop.env)
        # A day of many notes, all in Today's list: the longest level the menu makes, its rows as
        # many as it lists and the line that says how many more there are.
        for n in range(self.NOTES):
            self.desktop.write(os.path.join(self.harkwell.vault, f"note {n:04}.md"), "# Note\n")
        settings_file = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "harkwell", "settings.json")
        with open(settings_file) as file:
            settings = json.load(file)
        settings["todayGroupThreshold"] = 100000
        self.desktop.write(settings_file, json.dumps(settings))
        picture = os.path.join(self.desktop.folder, "screen.png")
        wait_for("Plasma's panel drawn", lambda: panel_drawn(plasma.screenshot(picture)), 60, interval=1)
        # The desktop as it stays, its wallpaper faded in: what the menu is then seen over.
        shots = [plasma.screenshot(picture)]
        height = shots[0][2]

        def settled():
            shots.append(plasma.screenshot(picture))
            return any(shots[-1][0][(height // 2) * shots[-1][3]:][:4096]) and changed_pixels(shots[-2], shots[-1]) == (0, 0)
        wait_for("the desktop drawn and still", settled, 30, interval=1)
        empty = shots[-1]

        process = self.harkwell.start()
        bus = self.desktop.session
        item = wait_for("Harkwell's icon in Plasma's tray", lambda: tray_item(bus), 60)
        count = f"Today ({self.NOTES + 2})"
        wait_for(f"\"{count}\" in the exported menu",
                 lambda: any(label.replace("_", "").startswith(count) for label, _ in exported_rows(bus, item)), 60, interval=1)
        # The list ends in the line that says how many more Search Vault finds.
        labels = [label.replace("_", "") for label, _ in exported_rows(bus, item)]
        listed = sum(label.startswith("note ") for label in labels)
        self.assertIn(f"{self.NOTES + 2 - listed:,} more, not listed here: Search Vault finds them", labels)
        say(f"Today's list: {listed} notes and the line of the {self.NOTES + 2 - listed:,} more")
        # The icon is where the panel shows the badge of today's count.
        icon = wait_for("Harkwell's icon drawn in the panel", lambda: badge(plasma.screenshot(picture), height - 60), 30,
                        interval=1)
        say(f"Harkwell's icon in the panel: {icon}")
        # The user right-clicks the icon; the menu opens, and they go to Vault and Today by their keys.
        plasma.click(icon[0], icon[1], BTN_RIGHT)
        menu = wait_for("the tray menu drawn", lambda: drawn_over(empty, plasma.screenshot(picture), height - 60) and
                        plasma.screenshot(picture), 10, interval=0.5)
        plasma.type(KEY_V)
        vault = wait_for("the Vault submenu drawn", lambda: drawn_over(menu, plasma.screenshot(picture), height - 60) and
                         plasma.screenshot(picture), 10, interval=0.5)
        plasma.type(KEY_T)
        opened = time.monotonic()
        try:
            # Drawn: where the list opened the screen shows the menu's rows, not black.
            listed = wait_for("Today's list drawn", lambda: drawn_over(vault, plasma.screenshot(picture), height - 60) and
                              plasma.screenshot(picture), 10, interval=0.5)
        finally:
            shot = os.path.join(artifacts_folder(), "plasma-tray-long-list.png")
            say(f"screenshot: {shot}; what came on the screen with the list (lit, black): "
                f"{changed_pixels(vault, plasma.screenshot(shot), 0, height - 60)}")
        say(f"Today's list drawn {time.monotonic() - opened:.1f} s after it opened")
        # Usable: the keys move through the list, and a note chosen closes the menu as a click does
        # (the icon's tool tip may then show where the pointer rests).
        plasma.type(KEY_DOWN, KEY_DOWN, KEY_UP, KEY_ENTER)
        shown = changed_pixels(empty, listed, 0, height - 60)[0]
        # Where the note cannot be opened here, the notice that says so may light the same corner of
        # the screen: harkwell's log naming the note then shows the choice reached its row.
        def acted_on():
            closed = changed_pixels(empty, plasma.screenshot(picture), 0, height - 60)[0] < shown / 3
            return closed or re.search(r"\] open \S*/note \d+\.md failed", self.harkwell.log())
        try:
            wait_for("the note chosen acted on (the menu closed, or its open said to fail)", acted_on, 20, interval=0.5)
        finally:
            chosen = os.path.join(artifacts_folder(), "plasma-tray-note-chosen.png")
            say(f"screenshot: {chosen}; over the desktop with the list open, and now (lit, black): "
                f"{changed_pixels(empty, listed, 0, height - 60)}, {changed_pixels(empty, plasma.screenshot(chosen), 0, height - 60)}")
        self.assertIsNone(process.poll())
        self.harkwell.quit(process)


    def test_the_vault_submenu_opens_on_screen_after_each_capture(self):
        """Plasma sizes a submenu by the rows it holds when it opens it, and one it opens for the
        first time, its rows not read yet, grows past the screen's edge. Its rows are read before
        the first opening after the start, and the Vault row keeps its id (and its rows read) over
        the rebuilds a capture brings, so it opens on the screen at every opening."""
        plasma = self.plasma = Plasma(self.desktop)
        self.harkwell = Harkwell(self.desktop, rig.BINARY, self.desktop.env)
        picture = os.path.join(self.desktop.folder, "screen.png")
        wait_for("Plasma's panel drawn", lambda: panel_drawn(plasma.screenshot(picture)), 60, interval=1)
        _, width, height, _ = plasma.screenshot(picture)
        process = self.harkwell.start()
        bus = self.desktop.session
        item = wait_for("Harkwell's icon in Plasma's tray", lambda: tray_item(bus), 60)
        icon = wait_for("Harkwell's icon drawn in the panel", lambda: badge(plasma.screenshot(picture), height - 60), 30,
                        interval=1)
        inbox = os.path.join(self.harkwell.vault, "_inbox")
        openings = []
        for capture in range(4):
            if capture:
                # A capture's note, as harkwell writes it: the menu's captures rows change below the Vault row.
                created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
                note = f"260304-10000{capture}"
                self.desktop.write(os.path.join(inbox, note + ".md"),
                                   f"---\nid: {note}\ncreated: {created}\nmirelon_job_status: skipped\n"
                                   f"title: Capture {capture}\n---\n")
                wait_for(f"capture {capture} in the exported menu",
                         lambda: any(label.replace("_", "") == f"Latest: Capture {capture}"
                                     for label, _ in exported_rows(bus, item)), 60, interval=1)
            plasma.click(icon[0], icon[1], BTN_RIGHT)
            menu = wait_for("the tray menu open", lambda: len(plasma.popups()) == 1 and plasma.popups()[0], 10, interval=0.3)
            plasma.type(KEY_V)
            popups = wait_for("the Vault submenu open", lambda: len(plasma.popups()) == 2 and plasma.popups(), 10,
                              interval=0.3)
            # Drawn once its rows are in: a submenu opened empty grows as they come.
            time.sleep(1)
            submenu = [p for p in plasma.popups() if p != menu][0]
            openings.append(submenu)
            say(f"opening {capture + 1}: the menu at {menu}, the Vault submenu at {submenu}")
            plasma.type(KEY_ESC, KEY_ESC)
            wait_for("the menu closed", lambda: not plasma.popups(), 10, interval=0.3)
        off = [f"opening {n + 1}: {p}" for n, p in enumerate(openings)
               if p[0] < 0 or p[1] < 0 or p[0] + p[2] > width or p[1] + p[3] > height]
        self.assertEqual(off, [], f"submenus past the edge of a {width}x{height} screen")
        self.assertIsNone(process.poll())
        self.harkwell.quit(process)


class PlasmaGlobalKeys(DesktopCase):
    def bound_keys(self):
        """{shortcut name: (component, keys)} for Harkwell's shortcuts that kglobalaccel holds with keys."""
        found = {}
        for (component, name), keys in self.plasma.shortcuts().items():
            if name in WANTED and any(keys):
                found[name] = (component, keys)
        return found

    def binds(self):
        """How many binds Plasma's portal was asked for, as its log says."""
        return self.desktop.tail("portal-kde", 100000).count("BindShortcuts called")

    def search_panel_after_key(self, bound):
        component, _ = bound["harkwell-1"]
        self.plasma.close_windows("Search Vault")
        wait_for("the search panel to close", lambda: not titled(self.plasma.windows(), "Search Vault"), 10)
        self.plasma.press(component, "harkwell-1")
        wait_for("the search panel, opened by the search key", lambda: titled(self.plasma.windows(), "Search Vault"), 20)

    def test_both_keys_bind_once_and_a_press_reaches_harkwell(self):
        self.plasma = Plasma(self.desktop)
        self.harkwell = Harkwell(self.desktop, rig.BINARY, self.desktop.env)
        bus = self.desktop.session
        first = self.harkwell.start()
        wait_for("Harkwell's icon in Plasma's tray", lambda: tray_item(bus), 60)
        picture = os.path.join(artifacts_folder(), "plasma-tray.png")
        wait_for("Plasma's panel drawn", lambda: panel_drawn(self.plasma.screenshot(picture)), 60, interval=1)

        try:
            bound = wait_for("both keys held by kglobalaccel", lambda: len(self.bound_keys()) == 2 and self.bound_keys(), 30)
        finally:
            say(f"Harkwell's shortcuts in kglobalaccel: {self.bound_keys()}")
            # By now the tray has drawn Harkwell's icon.
            self.plasma.screenshot(picture)
            say(f"screenshot: {picture}")
        self.assertEqual({name: keys[0] for name, (_, keys) in bound.items()}, WANTED)
        self.search_panel_after_key(bound)

        # Whatever the first bind showed the user is closed; from here on nothing may open it again.
        self.plasma.close_windows(SETTINGS_WINDOW)
        wait_for("the shortcut settings window to close", lambda: SETTINGS_WINDOW not in self.plasma.windows(), 10)
        self.harkwell.quit(first)
        binds_before = self.binds()
        second = self.harkwell.start()
        item = wait_for("Harkwell's icon in Plasma's tray again", lambda: tray_item(bus), 60)
        for _ in range(3):
            open_tray_menu(bus, item)
        # Plasma draws a row's keys beside it, but passes the menu no key press: the rows carry
        # none, and no label a tab.
        rows = exported_rows(bus, item)
        self.assertIn("_Quit", [label for label, _ in rows])
        self.assertEqual([row for row in rows if row[1] or "\t" in row[0]], [])
        # A press after the openings: by then each opening's bind has been answered.
        bound = wait_for("both keys still held", lambda: len(self.bound_keys()) == 2 and self.bound_keys(), 30)
        self.search_panel_after_key(bound)
        windows = self.plasma.windows()
        say(f"windows: {windows}")
        self.assertNotIn(SETTINGS_WINDOW, windows)
        # Plasma's portal opens that window for every bind it is asked for, a few seconds later
        # (the settings page loads first): so none may have been asked for.
        self.assertEqual(self.binds() - binds_before, 0, "the portal was asked to bind again")
        # One stable session: kglobalaccel names a component after it, so a new name each time
        # would leave the user's keys behind under the old one.
        components = {component for (component, name) in self.plasma.shortcuts() if name in WANTED}
        self.assertEqual(len(components), 1, components)
        self.harkwell.quit(second)


class PlasmaBuriedPanel(DesktopCase):
    """The search panel and the recorder panel open under another application's window come forward
    and focused, by each route a user has on Plasma: harkwell --search and --record, and the search
    and quick-record keys through kglobalaccel; after Cancel on the quit question the settings
    window keeps the keys."""

    def in_front(self, name):
        front = self.plasma.front()
        return titled([front["focused"] or ""], name) and titled([front["top"] or ""], name) and front

    def bury(self):
        # A click the user repeats when the first did not take: on a loaded machine KWin has been
        # seen to leave the focus on the desktop after one activation, the other app on top.
        for attempt in range(3):
            self.plasma.activate(OTHER_APP)
            try:
                wait_for("the other app in front", lambda: self.in_front(OTHER_APP), 10)
                # KWin's word that it is in front comes before the windows hear it: the user, who
                # acts on what they see, goes on once the other app has heard it.
                wait_for("the other app told it is active", lambda: rig.other_app_active(self.desktop), 10)
                return
            except AssertionError:
                if attempt == 2:
                    raise

    def start_beside_the_other_app(self, picture):
        """Harkwell and the other app on a Plasma that has finished starting; returns Harkwell's
        process and the component that holds its keys in kglobalaccel."""
        self.plasma = Plasma(self.desktop)
        self.harkwell = Harkwell(self.desktop, rig.BINARY, self.desktop.env)
        process = self.harkwell.start()
        def held():
            found = {name: component for (component, name), keys in self.plasma.shortcuts().items()
                     if name in WANTED and any(keys)}
            return len(found) == len(WANTED) and found["harkwell-1"]
        key = wait_for("both keys held by kglobalaccel", held, 60)
        # Under load Plasma's desktop window has been seen to take the focus while the shell is still
        # starting, seconds after KWin lists it: whatever held the focus then, our panel or the other
        # app, lost it to the desktop (KWin's log: the desktop's first ping after it got the focus
        # timed out). A user works on a desktop that has finished starting.
        wait_for("Plasma's panel drawn", lambda: panel_drawn(self.plasma.screenshot(picture)), 60, interval=1)
        start_other_app(self.desktop, self.desktop.env)
        wait_for("the other app's window", lambda: titled(self.plasma.windows(), OTHER_APP), 60)
        return process, key

    def command(self, *arguments):
        return subprocess.run([rig.BINARY, *arguments], env=self.harkwell.env, timeout=60, capture_output=True)

    def test_routes_bring_the_panel_forward(self):
        picture = os.path.join(artifacts_folder(), "plasma-panel-forward.png")
        process, key = self.start_beside_the_other_app(picture)
        run = self.command
        run("--search")
        wait_for("the search panel", lambda: self.in_front("Search Vault"), 20)

        routes = [
            ("harkwell --search", lambda: run("--search")),
            ("the search key", lambda: self.plasma.press(key, "harkwell-1")),
            ("the search key again", lambda: self.plasma.press(key, "harkwell-1")),
        ]
        for name, route in routes:
            self.bury()
            say(f"route: {name}")
            route()
            try:
                wait_for(f"the panel in front and focused after {name}", lambda: self.in_front("Search Vault"), 20)
            finally:
                self.plasma.screenshot(picture)
        say(f"screenshot: {picture}")
        self.harkwell.quit(process)

    def test_a_search_asked_for_while_harkwell_was_busy_brings_the_panel_forward(self):
        """harkwell's main thread held up, as on a loaded machine, while the user goes to another
        window and asks for the search: the request may be handled before harkwell hears that its
        panel lost the focus, and the panel, thought to be in front, must not go away then."""
        picture = os.path.join(artifacts_folder(), "plasma-busy-search.png")
        process, key = self.start_beside_the_other_app(picture)
        self.command("--search")
        wait_for("the search panel", lambda: self.in_front("Search Vault"), 20)
        for attempt in range(1, 5):
            rig.ask_while_held_up(process, ["--search"], self.harkwell.env, self.bury)
            try:
                wait_for(f"the panel in front and focused after search {attempt}", lambda: self.in_front("Search Vault"),
                         20)
            finally:
                self.plasma.screenshot(picture)
        say(f"screenshot: {picture}")
        self.harkwell.quit(process)

    def test_recording_routes_bring_the_recorder_panel_forward(self):
        picture = os.path.join(artifacts_folder(), "plasma-recorder-forward.png")
        process, key = self.start_beside_the_other_app(picture)
        starts = lambda: self.harkwell.log().count("recorder: start from the quick-record key")  # noqa: E731
        # No audio server answers on this desktop: each start fails at once and says why in the
        # panel, which stays up, so the next start finds the panel open under the other app, as it
        # is when left open at idle.
        self.command("--record")
        wait_for("the recorder panel", lambda: self.in_front(RECORDER), 20)

        routes = [
            ("harkwell --record", lambda: self.command("--record")),
            ("the quick-record key", lambda: self.plasma.press(key, "harkwell-2")),
            ("the quick-record key again", lambda: self.plasma.press(key, "harkwell-2")),
        ]
        for name, route in routes:
            self.bury()
            before = starts()
            say(f"route: {name}")
            route()
            wait_for(f"a recording started by {name}", lambda: starts() > before, 20)
            try:
                wait_for(f"the recorder panel in front and focused after {name}", lambda: self.in_front(RECORDER), 20)
            finally:
                self.plasma.screenshot(picture)
        say(f"screenshot: {picture}")
        self.harkwell.quit(process)

    def test_a_recording_asked_for_while_harkwell_was_busy_brings_the_panel_forward(self):
        """harkwell's main thread held up, as on a loaded machine, while the user goes to another
        window and asks for a recording: the request may be handled before harkwell hears that the
        focus left. Which comes first is up to the threads, so the user does it a few times."""
        picture = os.path.join(artifacts_folder(), "plasma-busy-recorder.png")
        process, _ = self.start_beside_the_other_app(picture)
        starts = lambda: self.harkwell.log().count("recorder: start from the quick-record key")  # noqa: E731
        self.command("--record")
        wait_for("the recorder panel", lambda: self.in_front(RECORDER), 20)
        for attempt in range(1, 5):
            before = starts()
            rig.ask_while_held_up(process, ["--record"], self.harkwell.env, self.bury)
            wait_for(f"recording {attempt} asked for", lambda: starts() > before, 20)
            try:
                wait_for(f"the recorder panel in front and focused after recording {attempt}",
                         lambda: self.in_front(RECORDER), 20)
            except AssertionError as error:
                self.plasma.screenshot(picture)
                raise AssertionError(f"{error}; KWin has in front: {self.plasma.front()}") from None
        self.harkwell.quit(process)

    def test_cancel_on_the_quit_question_leaves_settings_focused(self):
        picture = os.path.join(artifacts_folder(), "plasma-settings-after-cancel.png")
        process, _ = self.start_beside_the_other_app(picture)
        self.command("--settings")
        wait_for("the settings window", lambda: self.in_front(SETTINGS), 20)
        # An edit: from the tab bar the user tabs on, typing, until the vault's path takes the key.
        # Seen in the window before the user leaves it; a user who sees nothing typed types again, once.
        unedited = self.plasma.active_window_picture()
        type_until_seen("the settings window", lambda: self.plasma.type(*[KEY_TAB, KEY_X] * 6),
                        lambda: self.in_front(SETTINGS) and self.plasma.active_window_picture() != unedited,
                        self.plasma.front)
        # The user goes back to their work, then quits harkwell from there.
        self.bury()
        quitting = subprocess.Popen([rig.BINARY, "--quit"], env=self.harkwell.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
        try:
            wait_for("the question about the unsaved settings", lambda: self.in_front(QUESTION), 20)
            self.plasma.screenshot(os.path.join(artifacts_folder(), "plasma-quit-question.png"))
            self.plasma.type(KEY_ESC)  # Cancel
            said = quitting.communicate(timeout=60)[0].decode(errors="replace")
        finally:
            if quitting.poll() is None:
                quitting.kill()
                quitting.wait()
        say(f"harkwell --quit said: {said}")
        self.assertNotEqual(quitting.returncode, 0, said)
        try:
            wait_for("the settings window in front and focused after Cancel", lambda: self.in_front(SETTINGS), 20)
        finally:
            self.plasma.screenshot(picture)
            say(f"screenshot: {picture}")
        # A quit would ask again: the session ends harkwell as a logout does.
        process.terminate()
        process.wait(60)


if __name__ == "__main__":
    rig.main()
