"""What a hostile client (or another user of the host) cannot do: block the
temporary files, hold the server with programs or slow request lines, or
reach past the data directory through the file system.
"""

import os
import stat

import harness

END = b"\r\n.\r\n"

HELLO_SH = """#!/bin/sh
echo hello > "$1"
"""


class TemporaryFiles(harness.TestCase):
    """Temporary files live in a directory of the server's own, which no one
    else can write to and which goes when the server ends."""

    SITE = {
        "~gopher.tab": "\thello\thello.sh $T\t0\n\tfind\tmenu.gm\ts\n\tdoc\tdoc.txt\t0\n",
        "menu.gm": "0Doc\tdoc\t{host}\t{port}\r\n",
        "hello.sh": HELLO_SH,
        "doc.txt": "words\r\n",
    }

    def test_names_taken_in_tmpdir_block_nothing(self):
        with harness.Server(harness.ROOT, self.SITE) as server:
            # Another user of the host takes every name of the old numbering
            # in the shared directory.
            for n in range(1, 0x10000):
                with open(os.path.join(server.tmpdir, "gop%x.tmp" % n), "wb"):
                    pass
            for _ in range(3):
                self.assertEqual(server.request("hello"), b"hello\n" + END)
            self.assertTrue(server.request("find\twords").endswith(END))
            dirs = server.private_tmp_dirs()
            self.assertEqual(len(dirs), 1, dirs)
            st = os.stat(dirs[0])
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
            self.assertEqual(st.st_uid, os.getuid())
            # The answers went with their connections.
            self.assertTrue(harness.wait_until(lambda: not os.listdir(dirs[0])), os.listdir(dirs[0]))
            self.assertEqual(server.stop(), 0)
            self.assertEqual(server.private_tmp_dirs(), [])

    def test_the_directory_and_what_is_left_in_it_go_at_the_end(self):
        with harness.Server(harness.ROOT, self.SITE) as server:
            dirs = server.private_tmp_dirs()
            self.assertEqual(len(dirs), 1, dirs)
            # Left there by a program, say.
            with open(os.path.join(dirs[0], "left-over"), "wb"):
                pass
            self.assertEqual(server.stop(), 0)
            self.assertEqual(os.listdir(server.tmpdir), [])


if __name__ == "__main__":
    harness.main()
