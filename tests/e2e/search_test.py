"""The full-text search over a small site: "and", "or", "not", "*", the
empty query, the result menu's end line, and the menu lines that never
qualify (other hosts, other types, programs, missing documents).
"""

import harness

END = b"\r\n.\r\n"
HOST = harness.host_name()


def menu_line(kind, display, selector, host=HOST, port="70"):
    return "%s%s\t%s\t%s\t%s\r\n" % (kind, display, selector, host, port)


SITE = {
    "~gopher.tab": (
        "\tfind\t#docs.gm\ts\n"
        "\tfindcats\t#docs.gm cat\ts\n"
        "\tcat.txt\tdocs\\cat.txt\t0\n"
        "\tdog.txt\tdocs\\dog.txt\t0\n"
        "\tboth.txt\tdocs\\both.txt\t0\n"
        "\tempty.txt\tdocs\\empty.txt\t0\n"
        "\tprog\tprog.sh $T\t0\n"
        "\tpicture\tdocs\\picture.bin\t9\n"
    ),
    "menu.gm": menu_line("7", "Search", "find"),
    "docs.gm": (
        menu_line("0", "Cat", "cat.txt")
        + menu_line("0", "Dog", "dog.txt")
        + menu_line("0", "Both", "both.txt")
        + menu_line("0", "Empty", "empty.txt")
        + menu_line("0", "Elsewhere", "cat.txt", host="elsewhere.example")
        + menu_line("1", "Menu", "cat.txt")
        + menu_line("9", "Picture", "picture")
        + menu_line("0", "Program", "prog")
        + menu_line("0", "Missing", "missing.txt")
        + menu_line("0", "SearchItself", "find")
        + "0Short\tcat.txt\t%s\r\n" % HOST
        + "iJust information\t\t%s\t70\r\n" % HOST
        + ".\r\n"
    ),
    "prog.sh": "#!/bin/sh\n: > program-ran\necho cat > \"$1\"\n",
    "docs/cat.txt": "The Cat sat on the mat.\r\n",
    "docs/dog.txt": "A dog barked at the postman.\r\n",
    "docs/both.txt": "It was raining cats and dogs.\r\n",
    "docs/empty.txt": "",
    "docs/picture.bin": b"cat\x00dog binary",
}


class FullTextSearch(harness.ServerTestCase):
    SITE = SITE

    def search(self, selector):
        """Runs a search and returns the display strings of its result."""
        answer = self.server.request(selector)
        # The result menu ends with its own "." line, and the server adds no
        # second one although this configuration sends .tmp files as text.
        self.assertTrue(answer == b".\r\n" or answer.endswith(b"\r\n.\r\n"), answer)
        self.assertFalse(answer.endswith(b".\r\n" + END), answer)
        items = harness.parse_menu(answer)
        for kind, _, _, host, port in items:
            self.assertEqual((kind, host, port), ("0", HOST, "70"))
        return [display for _, display, _, _, _ in items]

    def test_queries(self):
        cases = [
            ("find\tcat", ["Cat", "Both"]),
            ("find\tCAT", ["Cat", "Both"]),
            ("find\tcat dog", ["Cat", "Dog", "Both"]),
            ("find\tcat or dog", ["Cat", "Dog", "Both"]),
            ("find\tcat and dog", ["Both"]),
            ("find\tnot cat", ["Dog"]),
            ("find\tdog and not cat", ["Dog"]),
            ("find\tcat and mat or postman", ["Cat", "Dog"]),
            ("find\t*rain*", ["Both"]),
            ("find\t* **", ["Cat", "Dog", "Both", "Empty"]),
            ("find\t", ["Cat", "Dog", "Both", "Empty"]),
            ("find", ["Cat", "Dog", "Both", "Empty"]),
            ("find\tzebra", []),
            ("findcats\tdog", ["Cat", "Dog", "Both"]),
            ("findcats and dog", ["Both"]),
        ]
        for selector, expected in cases:
            with self.subTest(selector=selector):
                self.assertEqual(self.search(selector), expected)

    def test_result_lines_are_copied(self):
        answer = self.server.request("find\tmat")
        self.assertEqual(answer, menu_line("0", "Cat", "cat.txt").encode() + b".\r\n")

    def test_with_curl(self):
        answer = self.server.curl(self.server.url("find\tpostman", "7"))
        self.assertEqual(harness.parse_menu(answer)[0][1], "Dog")

    def test_no_program_runs_for_a_search(self):
        import os
        self.search("find\tcat")
        self.assertFalse(os.path.exists(os.path.join(self.server.data, "program-ran")))

    def test_result_files_go_with_the_connection(self):
        self.search("find\tdog")
        self.assertTrue(harness.wait_until(lambda: not self.server.temp_files()),
                        self.server.temp_files())


class SearchWithoutTextTmp(harness.TestCase):
    def test_result_menu_sent_as_bytes_ends_once(self):
        with harness.Server(harness.ROOT, SITE, text_files=(".txt", ".gm")) as server:
            answer = server.request("find\tcat")
            self.assertEqual(answer, (menu_line("0", "Cat", "cat.txt")
                                      + menu_line("0", "Both", "both.txt") + ".\r\n").encode())


if __name__ == "__main__":
    harness.main()
