"""cmake/KorvelPlaceBeside.cmake: the copy of a helper beside the programs
that need it follows the helper.

A developer's build that rebuilt the helper but kept an older copy beside the
programs would run the tests against the helper of an earlier source.
"""

import filecmp
import os
import subprocess
import tempfile
import unittest

CMAKE_DIR = os.environ.get("KORVEL_CMAKE_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "cmake"))
PROJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "place_beside")


class PlaceBeside(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="korvel-place-beside-")
        self.source = os.path.join(self.dir.name, "helper.c")
        self.build = os.path.join(self.dir.name, "build")

    def tearDown(self):
        self.dir.cleanup()

    def write_helper(self, status):
        with open(self.source, "w", encoding="utf-8") as f:
            f.write(f"int main(void) {{ return {status}; }}\n")

    def run_build(self):
        done = subprocess.run(["cmake", "--build", self.build], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def assert_copies_are(self, status):
        helper = os.path.join(self.build, "helper")
        self.assertEqual(subprocess.run([helper], timeout=60).returncode, status)
        # One copy serves both programs of the directory.
        copy = os.path.join(self.build, "programs", "helper")
        self.assertTrue(filecmp.cmp(helper, copy, shallow=False), "the copy beside the programs is another helper")

    def test_the_copy_follows_each_change_of_the_helper(self):
        self.write_helper(3)
        configure = subprocess.run(
            ["cmake", "-S", PROJECT, "-B", self.build, "-G", "Ninja", f"-DKORVEL_CMAKE_DIR={CMAKE_DIR}",
             f"-DHELPER_SOURCE={self.source}"], capture_output=True, text=True, timeout=300)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        self.run_build()
        self.assert_copies_are(3)
        # Only the helper changes: the programs that use it are not rebuilt.
        self.write_helper(4)
        self.run_build()
        self.assert_copies_are(4)
        # Nothing changed, nothing done: the copy is no step that runs every time.
        self.assertIn("no work to do", self.run_build())


if __name__ == "__main__":
    unittest.main()
