"""Requests of a site of the test's own: menus, table entries, text and
binary files, the invalid answer, and the locked server.
"""

import os
import socket

import harness

END = b"\r\n.\r\n"
PNG = bytes(range(256)) * 300 + b"\r\n.\r\n\x00end"

SITE = {
    "~gopher.tab": (
        "A comment line, then the entries.\n"
        "\tabout\t#docs\\about.txt\t0\n"
        "\tpicture\tfiles\\picture.bin\t9\n"
        "\tfolder\tfiles\t1\n"
        "\tfixed\tfiles\\fixed.txt\n"
        "\tfixed\tfiles\\later.txt\t0\n"
        "\tfmt%s\tfiles\\%s.txt\t0\n"
    ),
    "menu.gm": "1Files\tfiles\thost\t70\r\n0About\tabout\thost\t70\r\n",
    "docs/~gopher.tab": "",
    "docs/about.txt": "About this site.\r\nSecond line.\r\n",
    "docs/menu.gm": "0About\tabout\thost\t70\r\n",
    "files/~gopher.tab": (
        "\t\t#index.gm\t1\n"
        "\treadme.txt\tfiles\\readme.txt\t0\n"
    ),
    "files/index.gm": "iThe files menu, named by the empty entry\t\thost\t70\r\n",
    "files/readme.txt": "read me\n",
    "files/fixed.txt": "the first entry\r\n",
    "files/later.txt": "the later entry wins\r\n",
    "files/picture.bin": PNG,
    "files/%s.txt": "percent file\r\n",
    "files/sub/~gopher.tab": "\t*.*\t#default.txt\ts\n",
    "files/sub/default.txt": "the default entry\r\n",
    "files/sub/menu.gm": "not used: the default covers the folder\r\n",
}


class Requests(harness.ServerTestCase):
    SITE = SITE

    @classmethod
    def set_up_server(cls):
        """Keeps the server's invalid answer for the tests."""
        cls.invalid = cls.server.answer_file("invalid.txt") + END

    def test_root_menu_with_curl_and_raw_socket(self):
        expected = SITE["menu.gm"].encode() + END
        self.assertEqual(self.server.request(""), expected)
        self.assertEqual(self.server.curl(self.server.url("")), expected)
        # Blanks and control characters around nothing are the root too.
        self.assertEqual(self.server.request(" \t "), expected)

    def test_subdirectory_menu(self):
        self.assertEqual(self.server.request("docs"), SITE["docs/menu.gm"].encode() + END)
        self.assertEqual(self.server.request("DOCS"), SITE["docs/menu.gm"].encode() + END)

    def test_empty_name_entry_answers_for_the_folder(self):
        self.assertEqual(self.server.request("files"), SITE["files/index.gm"].encode() + END)

    def test_default_entry(self):
        expected = SITE["files/sub/default.txt"].encode() + END
        for selector in ["files\\sub\\anything.txt", "files\\sub\\x", "files\\sub"]:
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector), expected)

    def test_table_entries(self):
        self.assertEqual(self.server.request("files\\readme.txt"), b"read me\n" + END)
        self.assertEqual(self.server.request("fixed"), b"the later entry wins\r\n" + END)
        self.assertEqual(self.server.request("fmt%s"), b"percent file\r\n" + END)

    def test_hash_value_and_text_end(self):
        answer = self.server.request("about")
        self.assertEqual(answer, SITE["docs/about.txt"].encode() + END)
        self.assertTrue(answer.endswith(b"line.\r\n\r\n.\r\n"))
        self.assertEqual(self.server.curl(self.server.url("about", "0")), answer)

    def test_binary_file_byte_for_byte(self):
        self.assertEqual(self.server.request("picture"), PNG)
        self.assertEqual(self.server.curl(self.server.url("picture", "9")), PNG)

    def test_invalid_answers(self):
        for selector in ["nothing.txt", "folder", "docs\\nothing.txt", "nodir\\x.txt",
                         "About", "files\\..\\nothing"]:
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector), self.invalid)

    def test_request_in_pieces(self):
        with self.server.connect() as conn:
            for piece in [b"ab", b"ou", b"t\r", b"\n"]:
                conn.sendall(piece)
            answer = harness.read_to_end(conn)
        self.assertEqual(answer, SITE["docs/about.txt"].encode() + END)

    def test_log_lines(self):
        self.server.request("about")
        harness.wait_until(lambda: any("sending" in l and "about.txt" in l
                                       for l in self.server.syslog_lines()))
        lines = self.server.syslog_lines()
        self.assertTrue(any("received about ..." in l for l in lines), lines)
        self.assertTrue(any("sending .\\docs\\about.txt ..." in l for l in lines), lines)


class Locked(harness.TestCase):
    def test_locked_server_answers_locked(self):
        with harness.Server(harness.ROOT, SITE) as server:
            locked = server.answer_file("locked.txt") + END
            mark = server.mark()
            server.type_line("lock")
            server.wait_for_output("* system is locked", since=mark)
            for selector in ["", "about", "nothing"]:
                with self.subTest(selector=selector):
                    self.assertEqual(server.request(selector), locked)
            mark = server.mark()
            server.type_line("unlock")
            server.wait_for_output("* system is unlocked", since=mark)
            self.assertEqual(server.request("about"), SITE["docs/about.txt"].encode() + END)


if __name__ == "__main__":
    harness.main()
