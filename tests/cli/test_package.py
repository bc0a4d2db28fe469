"""The Debian package built by CPack: its control fields, its files, the
unpacked binary, and what lintian makes of it."""

import gzip
import os
import shutil
import subprocess
import tempfile
import unittest

from test_install import ROOT, check_man_page_and_completion, need, run
from zarntest import UNDO_USAGE, USAGE


class DebianPackageTest(unittest.TestCase):
    """Builds the .deb from a Release build of its own, as `make package` does, and
    unpacks it into a temporary root. The build goes to package-test in the build
    folder named by ZARN_BUILD_DIR (so a second run only rebuilds what changed),
    else to a temporary folder; never among the sources."""

    @classmethod
    def setUpClass(cls):
        need("cmake", "cpack", "dpkg-deb", "dpkg")
        cls.tmp = tempfile.mkdtemp(prefix="zarn-deb-")
        if os.environ.get("ZARN_BUILD_DIR"):
            build_dir = os.path.join(os.environ["ZARN_BUILD_DIR"], "package-test")
        else:
            build_dir = os.path.join(cls.tmp, "build")
        # -Werror here too: -Wnull-dereference, for one, sees only what the optimiser sees.
        configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                     "-DZARN_TESTS=OFF", "-DZARN_WERROR=ON"]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        try:
            for argv in [configure,
                         ["cmake", "--build", build_dir],
                         ["cpack", "-G", "DEB", "--config",
                          os.path.join(build_dir, "CPackConfig.cmake"), "-B", cls.tmp]]:
                proc = run(argv, cwd=build_dir if argv[0] == "cpack" else None)
                if proc.returncode != 0:
                    raise AssertionError(f"{' '.join(argv)} failed:\n{proc.stdout}{proc.stderr}")
            debs = [name for name in os.listdir(cls.tmp) if name.endswith(".deb")]
            if len(debs) != 1:
                raise AssertionError(f"expected one .deb in {cls.tmp}, found {debs}")
            cls.deb = os.path.join(cls.tmp, debs[0])
            cls.root = os.path.join(cls.tmp, "root")
            proc = run(["dpkg", "-x", cls.deb, cls.root])
            if proc.returncode != 0:
                raise AssertionError(f"dpkg -x failed: {proc.stderr}")
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        proc = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout.strip()

    def test_control_declares_run_time_dependencies(self):
        self.assertEqual(self.field("Package"), "zarn")
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        self.assertIn("libimage-exiftool-perl", depends)
        if shutil.which("dpkg-shlibdeps"):
            self.assertIn("libc6", depends)

    def test_ships_binary_man_page_and_completion(self):
        for program in ("zarn", "zarn-undo"):
            self.assertTrue(os.access(os.path.join(self.root, "usr", "bin", program), os.X_OK))
        check_man_page_and_completion(self, os.path.join(self.root, "usr"))

    def test_unpacked_programs_print_usage(self):
        for program, usage in (("zarn", USAGE), ("zarn-undo", UNDO_USAGE)):
            with self.subTest(program=program):
                proc = subprocess.run([os.path.join(self.root, "usr", "bin", program), "-h"],
                                      capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(proc.returncode, 0)
                self.assertTrue(proc.stderr.startswith(f"Usage of {program}:\n".encode()), proc.stderr)
                self.assertEqual(proc.stderr.decode(), usage)
                self.assertEqual(proc.stdout, b"")

    def test_ships_its_terms_and_changelog(self):
        doc = os.path.join(self.root, "usr", "share", "doc", "zarn")
        with open(os.path.join(doc, "copyright")) as f:
            terms = f.read()
        self.assertTrue(terms.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
                        terms)
        self.assertIn("\nFiles: *\n", terms)
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            newest = f.readline()
        self.assertEqual(newest, f"zarn ({self.field('Version')}) unstable; urgency=medium\n")

    def test_lintian_finds_no_error_warning_or_hardening_gap(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps.sh package installs it)")
        proc = run(["lintian", "--display-info", "--fail-on", "error,warning", self.deb])
        tags = [line for line in proc.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "X:", "P:")]
        complaints = [tag for tag in tags if tag[:2] in ("E:", "W:") or " hardening-" in tag]
        self.assertEqual(complaints, [], proc.stdout + proc.stderr)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)



if __name__ == "__main__":
    unittest.main()
