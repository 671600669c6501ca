"""The installed sample site, served by the installed program.

One server runs the copy of <root>/data for all cases of this file, with
its menus pointed at a free loopback port. The cases look at it as a
newcomer would: with curl and lynx, by following every link of every
menu, by searching, and by running the program entry.
"""

import os
import shutil
import unittest

import harness

# What a menu answer ends with: the server adds the closing line itself.
END = b"\r\n.\r\n"
# Item types that lead to something the server answers.
LINK_TYPES = "0179Ig"


class SampleSite(harness.ServerTestCase):
    SERVER_OPTIONS = {"sample": True}

    @classmethod
    def set_up_server(cls):
        """Keeps the sample's invalid answer for the tests."""
        cls.invalid = cls.server.answer_file("invalid.txt")

    def data_file(self, *parts):
        """The bytes of a file of the server's copy of the sample site."""
        with open(os.path.join(self.server.data, *parts), "rb") as f:
            return f.read()

    def assert_not_invalid(self, answer, what):
        """Fails when an answer is the server's invalid.txt."""
        self.assertFalse(answer.startswith(self.invalid.rstrip(b"\r\n")),
                         "%s is answered with invalid.txt" % what)

    def assert_menu(self, answer, what):
        """Checks the form of a menu answer and returns its items."""
        self.assertTrue(answer.endswith(END), "%s does not end with the closing line" % what)
        self.assertFalse(answer.endswith(b"\r\n" + END), "%s has an empty line before its end" % what)
        self.assertNotIn(b"@HOST@", answer)
        self.assertNotIn(b"@PORT@", answer)
        items = harness.parse_menu(answer)
        self.assertTrue(items, "%s is an empty menu" % what)
        for kind, display, selector, host, port in items:
            with self.subTest(menu=what, item=display):
                # The gophermaps' text lines carry the host and port that
                # other servers give them; every link leads here.
                if kind == "i":
                    self.assertEqual((host, port), ("null.host", "1"))
                else:
                    self.assertEqual(host, self.server.host)
                    self.assertEqual(port, str(self.server.port))
        return items

    def test_root_menu_with_curl(self):
        answer = self.server.curl(self.server.url(""))
        items = self.assert_menu(answer, "the root menu")
        shown = " ".join(display for _, display, _, _, _ in items)
        self.assertIn("vardeln", shown)
        self.assertIn("Gopher server", shown)
        links = {(kind, selector) for kind, _, selector, _, _ in items if kind != "i"}
        for link in [("1", "/docs"), ("7", "/find"), ("0", "/uptime"), ("1", "/files"), ("0", "/about"),
                     ("1", "/listed"), ("0", "/cgi-bin/request"), ("0", "/caps.txt")]:
            self.assertIn(link, links)

    @unittest.skipUnless(shutil.which("lynx"), "lynx is not installed")
    def test_root_menu_with_lynx(self):
        text = self.server.lynx_dump(self.server.url(""))
        self.assertIn("vardeln - a Gopher server", text)
        self.assertIn("Documents: Gopher, this server", text)
        self.assertIn("Search the documents", text)
        # lynx lists the links it found; the documents' menu is one.
        self.assertIn("/1/docs", text)

    @unittest.skipUnless(shutil.which("lynx"), "lynx is not installed")
    def test_document_with_lynx(self):
        text = self.server.lynx_dump(self.server.url("docs\\gopher.txt", "0"))
        self.assertIn("What is Gopher?", text)
        self.assertIn("RFC 1436", text)

    def test_every_link_answers(self):
        """Follows every item of every menu from the root on."""
        seen_menus = set()
        pending = [""]
        followed = 0
        while pending:
            selector = pending.pop()
            if selector in seen_menus:
                continue
            seen_menus.add(selector)
            answer = self.server.request(selector)
            self.assert_not_invalid(answer, "menu %r" % selector)
            for kind, display, target, _, _ in self.assert_menu(answer, "menu %r" % selector):
                if kind not in LINK_TYPES:
                    continue
                followed += 1
                with self.subTest(link=display, selector=target):
                    if kind == "1":
                        pending.append(target)
                    elif kind == "7":
                        found = self.server.request(target + "\tgopher")
                        self.assert_not_invalid(found, "search %r" % target)
                        self.assertTrue(found.endswith(b".\r\n"))
                        self.assertTrue(harness.parse_menu(found), "search %r found nothing" % target)
                    elif kind == "0":
                        text = self.server.request(target)
                        self.assert_not_invalid(text, "text %r" % target)
                        self.assertTrue(text.endswith(END), "text %r has no closing line" % target)
                        self.assertFalse(text.endswith(b"\r\n" + END),
                                         "text %r has an empty line before its end" % target)
                    else:
                        body = self.server.request(target)
                        self.assert_not_invalid(body, "file %r" % target)
                        self.assertFalse(body.endswith(END), "binary %r got a closing line" % target)
        self.assertGreaterEqual(len(seen_menus), 4)
        self.assertGreaterEqual(followed, 15)

    def test_picture_is_sent_byte_for_byte(self):
        body = self.server.request("files\\gopher.png")
        self.assertTrue(body.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertEqual(body, self.data_file("files", "gopher.png"))
        self.assertEqual(self.server.curl(self.server.url("files\\gopher.png", "I")), body)

    def test_documents_are_sent_as_text(self):
        for selector, parts in [("docs\\gopher.txt", ("docs", "gopher.txt")),
                                ("about", ("docs", "vardeln.txt")),
                                ("docs\\protocol\\types.txt", ("docs", "protocol", "types.txt")),
                                ("files\\readme.txt", ("files", "readme.txt"))]:
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector), self.data_file(*parts) + END)

    def test_unknown_names_get_invalid(self):
        for selector in ["docs\\nothing.txt", "nothing", "docs\\protocol\\nothing.txt",
                         "..\\bin\\vardeln.ini", "nosuchdir\\x.txt"]:
            with self.subTest(selector=selector):
                self.assertTrue(self.server.request(selector).startswith(self.invalid.rstrip(b"\r\n")))

    def search(self, words, client="raw"):
        """Runs the sample search and returns the selectors it lists."""
        if client == "curl":
            answer = self.server.curl(self.server.url("find\t" + words, "7"))
        else:
            answer = self.server.request("find\t" + words)
        self.assertTrue(answer.endswith(b".\r\n"))
        items = harness.parse_menu(answer)
        for kind, _, _, host, port in items:
            self.assertEqual((kind, host, port), ("0", self.server.host, str(self.server.port)))
        return sorted(selector for _, _, selector, _, _ in items)

    def test_search_finds_documents(self):
        docs = {
            "/docs/gopher.txt": "gopher.txt",
            "/docs/vardeln.txt": "vardeln.txt",
            "/docs/site.txt": "site.txt",
            "/docs/operator.txt": "operator.txt",
            "/docs/query.txt": "query.txt",
        }
        texts = {sel: self.data_file("docs", name).lower() for sel, name in docs.items()}

        def having(word):
            return {sel for sel, text in texts.items() if word.encode() in text}

        cases = [
            ("rfc", having("rfc")),
            ("RFC", having("rfc")),
            ("unlock", having("unlock")),
            ("unlock and backspace", having("unlock") & having("backspace")),
            ("unlock or apostrophe", having("unlock") | having("apostrophe")),
            ("not apostrophe", set(docs) - having("apostrophe")),
            ("xyzzy-not-here", set()),
            ("", set(docs)),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.search(words), sorted(expected))
        # The cases must tell something apart.
        self.assertTrue(0 < len(having("unlock")) < len(docs))
        self.assertTrue(0 < len(having("apostrophe")) < len(docs))

    def test_search_with_curl(self):
        self.assertEqual(self.search("minnesota", client="curl"), ["/docs/gopher.txt"])

    def test_program_entry(self):
        answer = self.server.request("uptime")
        self.assert_not_invalid(answer, "uptime")
        text = answer.decode("utf-8", "replace")
        self.assertIn("Server status", text)
        self.assertIn("Date:", text)
        self.assertIn("Machine up for:", text)
        self.assertIn("Your address:    127.0.0.1", text)
        self.assertTrue(answer.endswith(END))
        # The program's output file was the answer and goes with the connection.
        self.assertEqual(harness.wait_until(lambda: not self.server.temp_files()), True,
                         "left in TMPDIR: %s" % self.server.temp_files())

    def test_server_writes_its_host_name(self):
        ini = self.server.read_ini().lower()
        self.assertIn("host=%s" % self.server.host.lower(), ini.replace(" ", ""))

    def test_lock_answers_with_locked_txt(self):
        locked = self.server.answer_file("locked.txt")
        mark = self.server.mark()
        self.server.type_line("lock")
        self.server.wait_for_output("system is locked", since=mark)
        try:
            self.assertEqual(self.server.request("docs\\gopher.txt"), locked + END)
            self.assertEqual(self.server.request("uptime"), locked + END)
        finally:
            mark = self.server.mark()
            self.server.type_line("unlock")
            self.server.wait_for_output("system is unlocked", since=mark)
        self.assertEqual(self.server.request("docs\\gopher.txt"), self.data_file("docs", "gopher.txt") + END)


if __name__ == "__main__":
    harness.main()
