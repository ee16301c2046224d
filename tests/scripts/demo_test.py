#!/usr/bin/env python3
"""scripts/demo from a clean clone of the source: it builds what it runs, the world gets ready,
the program answers --version through the launcher, the demo's processes end with it, and
the caller's home folder is as it was.

Usage: demo_test.py SOURCE_DIR VERSION. The clone is of SOURCE_DIR's committed HEAD."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
VERSION = sys.argv.pop(1)


def snapshot(folder):
    """Every entry under folder with its type, size, mode and modification time."""
    entries = []
    for parent, folders, files in os.walk(folder):
        for name in sorted(folders + files):
            path = os.path.join(parent, name)
            info = os.lstat(path)
            entries.append((os.path.relpath(path, folder), info.st_mode, info.st_size, info.st_mtime_ns))
    info = os.lstat(folder)
    return sorted(entries) + [(".", info.st_mode, info.st_mtime_ns)]


def processes_under(folder):
    """Process ids whose program, working folder or environment names a path under folder."""
    found = []
    inside = (folder + os.sep).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            names = [os.readlink(f"/proc/{pid}/exe").encode(), os.readlink(f"/proc/{pid}/cwd").encode()]
            with open(f"/proc/{pid}/environ", "rb") as environ:
                names += environ.read().split(b"\0")
        except OSError:
            continue
        if any(inside in name for name in names):
            found.append(int(pid))
    return found


def caller_setting(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


class Demo(unittest.TestCase):
    def test_a_clean_clone_shows_the_program_against_the_world_and_leaves_home_alone(self):
        with tempfile.TemporaryDirectory(prefix="tessaran-demo-") as scratch:
            clone = os.path.join(scratch, "clone")
            home = os.path.join(scratch, "home")
            subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", SOURCE, clone], check=True)
            os.makedirs(os.path.join(home, ".config"))
            with open(os.path.join(home, "notes.txt"), "w") as notes:
                notes.write("the user's own\n")

            env = dict(os.environ)
            # The machine's compile and package caches stay where they are (they are the build's,
            # not the demo's); the clone sets up its own compile-cache paths.
            env["CCACHE_DIR"] = caller_setting(["ccache", "-k", "cache_dir"]) or env.get("CCACHE_DIR", "")
            env["npm_config_cache"] = caller_setting(["npm", "config", "get", "cache"])
            for name in ("CCACHE_BASEDIR", "CMAKE_C_COMPILER_LAUNCHER", "CMAKE_CXX_COMPILER_LAUNCHER",
                         "TESSARAN_DEMO_DIR"):
                env.pop(name, None)
            env = {name: value for name, value in env.items() if value}
            env["HOME"] = home
            env.setdefault("TESSARAN_BUILD_JOBS", "4")

            before = snapshot(home)
            try:
                run = subprocess.run([os.path.join(clone, "scripts", "demo"), "--version"], cwd=scratch, env=env,
                                     capture_output=True, text=True, timeout=1500)
            finally:
                left = processes_under(clone)
                for pid in left:
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
            output = run.stdout + run.stderr
            self.assertEqual(run.returncode, 0, output[-6000:])
            self.assertRegex(run.stdout, r"(?m)^world: .* - state in .*/build/world/demo/world", output[-3000:])
            self.assertRegex(run.stdout, rf"(?m)^Tessaran Desktop {VERSION.replace('.', '[.]')}\b", output[-3000:])
            self.assertEqual(left, [], "processes of the demo were still running")
            # What the launcher runs was built beside it (it starts only against a running world).
            program = os.path.join(clone, "build", "world", "libexec", "tessaran-desktop", "tessaran-desktop")
            self.assertTrue(os.access(program, os.X_OK), program)
            self.assertEqual(snapshot(home), before, "the demo wrote into the home folder")
            # The clone's build folder is large: gone with the scratch folder, also on failure.
            shutil.rmtree(os.path.join(clone, "build"), ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
