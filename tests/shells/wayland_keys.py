#!/usr/bin/python3
# The tests' keyboard and pointer under KWin: presses and lets go of keys, moves the pointer and
# clicks through KWin's fake input protocol, so they take KWin's own input path to the focused
# window or the one under the pointer, as a keyboard's and a mouse's do. Run as
# `wayland_keys.py SOCKET STEP...` by a program KWin lets use the protocol, a step being a key's
# Linux input code, `move:X,Y` (the pointer to that point of the screen) or `click:BUTTON` (a
# button's Linux input code, pressed and let go).
import socket
import struct
import sys

FAKE_INPUT = "org_kde_kwin_fake_input"


class WaylandClient:
    """Just enough of the Wayland wire protocol to bind a global and send it requests: object 1 is
    the display, 2 the registry, and new objects count up from 3."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
        self.next_id = 3
        self.buffer = b""
        self.globals = {}
        self.send(1, 1, struct.pack("<I", 2))  # wl_display.get_registry
        self.roundtrip()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.socket.close()

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    def send(self, target, opcode, arguments=b""):
        self.socket.sendall(struct.pack("<II", target, (8 + len(arguments)) << 16 | opcode) + arguments)

    def bind(self, name, interface, version):
        new = self.next_id
        self.next_id += 1
        self.send(2, 0, struct.pack("<I", name) + self.string(interface) + struct.pack("<II", version, new))
        return new

    def roundtrip(self):
        """Waits until the compositor has handled every request sent so far; fails on a protocol error."""
        callback = self.next_id
        self.next_id += 1
        self.send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        self.socket.settimeout(10)
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < struct.unpack_from("<I", self.buffer, 4)[0] >> 16:
                data = self.socket.recv(65536)
                if not data:
                    raise AssertionError("KWin closed the tests' Wayland connection")
                self.buffer += data
            target, word = struct.unpack_from("<II", self.buffer)
            size, opcode = word >> 16, word & 0xFFFF
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            if target == 1 and opcode == 0:  # wl_display.error
                length = struct.unpack_from("<I", body, 8)[0]
                raise AssertionError(f"KWin refused a request of the tests: {body[12:12 + length - 1].decode()}")
            if target == 2 and opcode == 0:  # wl_registry.global
                name, length = struct.unpack_from("<II", body)
                interface = body[8:8 + length - 1].decode()
                self.globals[interface] = (name, struct.unpack_from("<I", body, 8 + length + (-length % 4))[0])
            if target == callback and opcode == 0:
                return


def main(path, steps):
    with WaylandClient(path) as client:
        name, version = client.globals.get(FAKE_INPUT, (None, 0))
        if name is None or version < 4:
            sys.exit(f"KWin offers no {FAKE_INPUT} (version 4) to this program: {sorted(client.globals)}")
        fake = client.bind(name, FAKE_INPUT, 4)
        client.send(fake, 0, client.string("harkwell tests") + client.string("types as the user"))  # authenticate
        for step in steps:
            if step.startswith("move:"):
                x, y = (int(float(value) * 256) for value in step[5:].split(","))
                client.send(fake, 9, struct.pack("<ii", x, y))  # pointer_motion_absolute, in wl_fixed
            elif step.startswith("click:"):
                for state in (1, 0):
                    client.send(fake, 2, struct.pack("<II", int(step[6:]), state))  # button
            else:
                for state in (1, 0):
                    client.send(fake, 10, struct.pack("<II", int(step), state))  # keyboard_key
            client.roundtrip()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
