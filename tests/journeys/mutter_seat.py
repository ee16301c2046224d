#!/usr/bin/python3
"""A person's seat at a headless mutter: pointer and keyboard through mutter's
RemoteDesktop interface, pictures of the monitor through a ScreenCast stream (PipeWire).

    mutter_seat.py WIDTHxHEIGHT SCALE COMMANDS

Counts in the screen's logical pixels, WIDTH by HEIGHT, on a monitor of SCALE times as many
each way: motions are scaled up to the monitor's pixels and pictures down to the screen's.
Reads one command a line from the named pipe COMMANDS and answers each with one line, "ok" or
"error WHAT", on its standard output:

    move X Y          the pointer to a point of the screen (logical pixels)
    button N 1|0      presses or releases a button (evdev code: 272 left, 273 right)
    key KEYSYM 1|0    presses or releases a key (an X keysym, a number)
    capture FILE      writes the newest frame as "WIDTH HEIGHT\\n" and RGB bytes
    capture-cursor FILE  the same from a second stream that draws the pointer in

The first line it writes is "ready WIDTH HEIGHT" once the stream delivers frames, or
"error WHAT" when the session could not start."""

import os
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

REMOTE = "org.gnome.Mutter.RemoteDesktop"
CAST = "org.gnome.Mutter.ScreenCast"


class Seat:
    def __init__(self, screen, scale):
        self.screen = screen
        self.scale = scale
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.node = None
        self.cursor_node = None
        self.frame = None
        self.cursor_frame = None
        self.frame_lock = threading.Lock()
        self.first_frame = threading.Event()
        self.node_added = threading.Event()
        self.cursor_node_added = threading.Event()

    def call(self, name, path, interface, method, args=None, reply=None):
        return self.bus.call_sync(name, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, 10000, None)

    def start(self):
        self.remote = self.call(REMOTE, "/org/gnome/Mutter/RemoteDesktop", REMOTE, "CreateSession",
                                None, "(o)").unpack()[0]
        session_id = self.call(REMOTE, self.remote, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", (REMOTE + ".Session", "SessionId")), "(v)").unpack()[0]
        cast = self.call(CAST, "/org/gnome/Mutter/ScreenCast", CAST, "CreateSession",
                         GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
                         "(o)").unpack()[0]
        # Without the pointer: a window is where the picture differs from the empty desktop's.
        self.stream = self.call(CAST, cast, CAST + ".Session", "RecordMonitor",
                                GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})),
                                "(o)").unpack()[0]
        self.bus.signal_subscribe(CAST, CAST + ".Stream", "PipeWireStreamAdded", self.stream, None,
                                  Gio.DBusSignalFlags.NONE, self.on_stream_added)
        # With the pointer drawn in: which cursor shows where.
        self.cursor_stream = self.call(CAST, cast, CAST + ".Session", "RecordMonitor",
                                       GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 1)})),
                                       "(o)").unpack()[0]
        self.bus.signal_subscribe(CAST, CAST + ".Stream", "PipeWireStreamAdded", self.cursor_stream, None,
                                  Gio.DBusSignalFlags.NONE, self.on_cursor_stream_added)
        self.call(REMOTE, self.remote, REMOTE + ".Session", "Start")

    def on_stream_added(self, _bus, _sender, _path, _interface, _signal, args):
        self.node = args.unpack()[0]
        self.node_added.set()

    def on_cursor_stream_added(self, _bus, _sender, _path, _interface, _signal, args):
        self.cursor_node = args.unpack()[0]
        self.cursor_node_added.set()

    def pipeline_of(self, node, on_sample):
        # The nearest of the monitor's pixels for each of the screen's: a window's edge stays sharp.
        pipeline = Gst.parse_launch(
            "pipewiresrc path=%d always-copy=true ! videoconvert ! videoscale method=nearest-neighbour ! "
            "video/x-raw,format=RGB,width=%d,height=%d,pixel-aspect-ratio=1/1 ! "
            "appsink name=sink emit-signals=true max-buffers=1 drop=true sync=false"
            % (node, self.screen[0], self.screen[1]))
        pipeline.get_by_name("sink").connect("new-sample", on_sample)
        pipeline.set_state(Gst.State.PLAYING)
        return pipeline

    def watch(self):
        Gst.init(None)
        self.pipeline = self.pipeline_of(self.node, self.on_sample)
        self.cursor_pipeline = None
        if self.cursor_node_added.wait(20):
            self.cursor_pipeline = self.pipeline_of(self.cursor_node, self.on_cursor_sample)

    def on_cursor_sample(self, sink):
        frame = self.frame_of(sink)
        if frame:
            with self.frame_lock:
                self.cursor_frame = frame
        return Gst.FlowReturn.OK

    @staticmethod
    def frame_of(sink):
        sample = sink.emit("pull-sample")
        caps = sample.get_caps().get_structure(0)
        width, height = caps.get_value("width"), caps.get_value("height")
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        if not ok:
            return None
        data = bytes(info.data)
        buffer.unmap(info)
        stride = len(data) // height if height else 0
        if stride != width * 3:  # rows padded to 4 bytes
            data = b"".join(data[row * stride:row * stride + width * 3] for row in range(height))
        return (width, height, data)

    def on_sample(self, sink):
        sample = sink.emit("pull-sample")
        caps = sample.get_caps().get_structure(0)
        width, height = caps.get_value("width"), caps.get_value("height")
        buffer = sample.get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        if ok:
            data = bytes(info.data)
            buffer.unmap(info)
            stride = len(data) // height if height else 0
            if stride != width * 3:  # rows padded to 4 bytes
                data = b"".join(data[row * stride:row * stride + width * 3] for row in range(height))
            with self.frame_lock:
                self.frame = (width, height, data)
            self.first_frame.set()
        return Gst.FlowReturn.OK

    def notify(self, method, args):
        self.call(REMOTE, self.remote, REMOTE + ".Session", method, args)

    def command(self, line):
        words = line.split()
        if not words:
            return "error empty"
        if words[0] == "move":
            self.notify("NotifyPointerMotionAbsolute",
                        GLib.Variant("(sdd)", (self.stream, float(words[1]) * self.scale,
                                               float(words[2]) * self.scale)))
        elif words[0] == "button":
            self.notify("NotifyPointerButton", GLib.Variant("(ib)", (int(words[1]), words[2] == "1")))
        elif words[0] == "key":
            self.notify("NotifyKeyboardKeysym", GLib.Variant("(ub)", (int(words[1]), words[2] == "1")))
        elif words[0] in ("capture", "capture-cursor"):
            with self.frame_lock:
                frame = self.frame if words[0] == "capture" else self.cursor_frame
            if frame is None:
                return "error the stream with the pointer delivered no picture"
            width, height, data = frame
            with open(words[1], "wb") as out:
                out.write(b"%d %d\n" % (width, height))
                out.write(data)
        else:
            return "error unknown command " + words[0]
        return "ok"


def main():
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    width, height = (int(side) for side in sys.argv[1].split("x"))
    seat = Seat((width, height), int(sys.argv[2]))
    # Opened for writing too, so that it never reads an end while the journey runs.
    commands = open(os.open(sys.argv[3], os.O_RDWR), "r", buffering=1)
    try:
        seat.start()
        if not seat.node_added.wait(20):
            raise RuntimeError("mutter offered no ScreenCast stream")
        seat.watch()
        if not seat.first_frame.wait(20):
            raise RuntimeError("the ScreenCast stream delivered no picture (is PipeWire running?)")
    except Exception as error:  # noqa: BLE001 - told to the journey, which skips or fails
        print("error " + str(error).replace("\n", " "), flush=True)
        return 1
    with seat.frame_lock:
        print("ready %d %d" % (seat.frame[0], seat.frame[1]), flush=True)
    for line in commands:
        try:
            answer = seat.command(line)
        except Exception as error:  # noqa: BLE001
            answer = "error " + str(error).replace("\n", " ")
        print(answer, flush=True)
    seat.pipeline.set_state(Gst.State.NULL)
    if seat.cursor_pipeline:
        seat.cursor_pipeline.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
