#!/usr/bin/python3
"""A window of another program, such as a user has open beside the one under test: a plain
GTK window titled by the argument, on whatever display the environment names.

    other_window.py TITLE"""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title=sys.argv[1])
window.set_default_size(640, 420)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
