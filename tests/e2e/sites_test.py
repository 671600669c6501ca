"""End-to-end: sites in the form other Gopher servers read.

A gophermap answers a folder, a folder without a menu is listed, files of
such folders are served by their paths, scripts take the request from their
environment, caps.txt is generated, and the public name comes from
`hostname=` or `-H`. Each behaviour has its [config] key; without the keys
the folder tables alone decide (the last class). Real clients: curl, and
lynx for a listing and a gophermap.
"""

import os

import harness

HOST = "gopher.example.org"

GOPHERMAP = (
    "Welcome to the map\n"
    "# a comment line\n"
    "1Sub folder\tsub\n"
    "0Absolute\t/plain/a.txt\n"
    "0Elsewhere\tb.txt\tother.example.org\t71\n"
    "0Missing port\tb.txt\tother.example.org\n"
    "hA web page\tURL:http://example.org/\n"
    "0Relative\tb.txt\n"
    "*\n"
    ".\n"
    "0After the end\tnever\n"
)

ENV_SCRIPT = "#!/bin/sh\nenv | sort\necho \"ARGS=$#\"\necho 'to the log' >&2\n"

SITE = {
    "gm/gophermap": GOPHERMAP,
    "gm/b.txt": "bee\n",
    "gm/sub/c.txt": "sea\n",
    "plain/a.txt": "alpha\n",
    "plain/Z.zip": b"PK\x03\x04\x00\xff",
    "plain/k.png": b"\x89PNG\r\n\x1a\n\x00\x01",
    "plain/m.mp3": b"ID3\x00",
    "plain/h.html": "<p>hi</p>\n",
    "plain/noext": b"\x00\x01",
    "plain/odd.xyz": "x",
    "plain/.hidden": "no",
    "plain/gophermap.txt": "listed: only the exact name is the server's",
    "plain/with space.txt": "unreachable",
    "cgi-bin/env": ENV_SCRIPT,
    "cgi-bin/notes.txt": "not executable: a file\n",
    "tools/map.dcgi": "#!/bin/sh\necho 'From the script'\necho '0A file\tb.txt'\n",
    "cgi-bin/menu": "#!/bin/sh\necho 'A menu from a script'\necho '0Its neighbour\tnotes.txt'\n",
    "tools/hello.cgi": "#!/bin/sh\necho hello from cgi\n",
    "tools/plain.sh": "#!/bin/sh\necho never runs\n",
}


def add_folders_and_links(data):
    """Empty folders and symbolic links of the site, which a dict cannot hold."""
    for d in ("plain/sub1", "plain/sub2", "plain/bad+name"):
        os.makedirs(os.path.join(data, d), exist_ok=True)
    os.symlink("/etc", os.path.join(data, "plain", "out"))
    os.symlink("a.txt", os.path.join(data, "plain", "inner.txt"))


def menu(data):
    return harness.parse_menu(data)


class CommonForm(harness.ServerTestCase):
    SITE = SITE
    SERVER_OPTIONS = {"config": {"gophermap": "1", "listing": "1", "scripts": "1", "caps": "1",
                                 "hostname": HOST, "program_timeout": "5"},
                      "text_files": (".txt", ".gm", ".tmp")}

    @classmethod
    def set_up_server(cls):
        add_folders_and_links(cls.server.data)

    def test_gophermap_is_filled_in(self):
        port = str(self.server.port)
        items = menu(self.server.curl(self.server.url("gm")))
        self.assertEqual(items, [
            ("i", "Welcome to the map", "", "null.host", "1"),
            ("1", "Sub folder", "gm\\sub", HOST, port),
            ("0", "Absolute", "/plain/a.txt", HOST, port),
            ("0", "Elsewhere", "b.txt", "other.example.org", "71"),
            ("0", "Missing port", "b.txt", "other.example.org", port),
            ("h", "A web page", "URL:http://example.org/", HOST, port),
            ("0", "Relative", "gm\\b.txt", HOST, port),
            ("1", "sub", "gm\\sub", HOST, port),
            ("0", "b.txt", "gm\\b.txt", HOST, port),
        ])

    def test_gophermap_ends_with_one_end_line(self):
        data = self.server.request("gm")
        self.assertTrue(data.endswith(b"\r\n.\r\n"), data[-20:])
        self.assertEqual(data.count(b"\r\n.\r\n"), 1)

    def test_lynx_follows_a_gophermap_link(self):
        text = self.server.lynx_dump(self.server.url("gm"))
        self.assertIn("Welcome to the map", text)
        self.assertIn("Relative", text)
        self.assertIn("bee", self.server.lynx_dump(self.server.url("gm\\b.txt", "0")))

    def test_listing_orders_types_and_hides(self):
        port = str(self.server.port)
        items = menu(self.server.curl(self.server.url("plain")))
        names = [(t, d, s) for t, d, s, h, p in items]
        self.assertEqual(names, [
            ("1", "sub1", "plain\\sub1"),
            ("1", "sub2", "plain\\sub2"),
            ("5", "Z.zip", "plain\\Z.zip"),
            ("0", "a.txt", "plain\\a.txt"),
            ("0", "gophermap.txt", "plain\\gophermap.txt"),
            ("h", "h.html", "plain\\h.html"),
            ("0", "inner.txt", "plain\\inner.txt"),
            ("I", "k.png", "plain\\k.png"),
            ("s", "m.mp3", "plain\\m.mp3"),
            ("9", "noext", "plain\\noext"),
            ("9", "odd.xyz", "plain\\odd.xyz"),
        ])
        self.assertTrue(all(h == HOST and p == port for _, _, _, h, p in items))

    def test_lynx_shows_a_listing(self):
        text = self.server.lynx_dump(self.server.url("plain"))
        for name in ("sub1", "a.txt", "k.png"):
            self.assertIn(name, text)
        self.assertNotIn(".hidden", text)

    def test_listed_files_are_served_without_a_table(self):
        self.assertEqual(self.server.curl(self.server.url("plain\\a.txt", "0")), b"alpha\n\r\n.\r\n")
        self.assertEqual(self.server.request("plain\\Z.zip"), b"PK\x03\x04\x00\xff")
        self.assertEqual(self.server.request("plain\\inner.txt"), b"alpha\n\r\n.\r\n")

    def test_hidden_and_outside_names_are_not_served(self):
        invalid = self.server.answer_file("invalid.txt")
        for selector in ("plain\\.hidden", "gm\\gophermap", "plain\\out\\passwd", "..\\etc\\passwd",
                         "plain\\missing.txt"):
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector).replace(b"\r\n.\r\n", b""),
                                 invalid.replace(b"\r\n.\r\n", b""))

    def test_script_gets_the_request_in_its_environment_only(self):
        with self.server.connect() as conn:
            conn.sendall(b"cgi-bin\\env\tsome words\r\n")
            client_port = conn.getsockname()[1]
            data = harness.read_to_end(conn).decode()
        env = dict(line.split("=", 1) for line in data.splitlines() if "=" in line)
        self.assertEqual(env["SELECTOR"], "cgi-bin\\env")
        self.assertEqual(env["QUERY_STRING"], "some words")
        self.assertEqual(env["SEARCHREQUEST"], "some words")
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(env["REMOTE_PORT"], str(client_port))
        self.assertEqual(env["SERVER_NAME"], HOST)
        self.assertEqual(env["SERVER_PORT"], str(self.server.port))
        self.assertEqual(env["SCRIPT_NAME"], "cgi-bin\\env")
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["ARGS"], "0")
        self.assertNotIn("TLS", env)
        # Nothing of the server's own environment but PATH.
        for key in ("HOME", "TMPDIR", "SYSLOG_FILE", "PLATFORM_DISPLAY"):
            self.assertNotIn(key, env)
        self.assertTrue(harness.wait_until(
            lambda: any("script cgi-bin\\env: to the log" in l for l in self.server.syslog_lines())))

    def test_script_query_after_question_mark(self):
        data = self.server.request("cgi-bin\\env?a=1&b=2").decode()
        self.assertIn("QUERY_STRING=a=1&b=2\n", data)
        self.assertIn("SCRIPT_NAME=cgi-bin\\env\n", data)

    def test_cgi_and_dcgi_anywhere(self):
        self.assertTrue(self.server.curl(self.server.url("tools\\hello.cgi", "0")).startswith(b"hello from cgi\n"))
        items = menu(self.server.request("tools\\map.dcgi"))
        self.assertEqual(items, [("i", "From the script", "", "null.host", "1"),
                                 ("0", "A file", "tools\\b.txt", HOST, str(self.server.port))])

    def test_files_that_are_no_scripts_are_sent(self):
        self.assertEqual(self.server.request("cgi-bin\\notes.txt"), b"not executable: a file\n\r\n.\r\n")
        self.assertEqual(self.server.request("tools\\plain.sh"), to_bytes(SITE["tools/plain.sh"]))

    def test_no_script_output_file_is_left(self):
        # After the script ends, neither its output nor its errors' file
        # stays: a script that writes to the log, one whose output is read
        # into a menu, a CGI script anywhere, a menu from cgi-bin.
        for selector in ("cgi-bin\\env", "tools\\map.dcgi", "tools\\hello.cgi", "cgi-bin\\menu"):
            with self.subTest(selector=selector):
                self.assertTrue(self.server.request(selector).endswith(b".\r\n"))
                self.assertTrue(harness.wait_until(lambda: self.server.temp_files() == []),
                                self.server.temp_files())

    def test_caps_is_generated(self):
        text = self.server.curl(self.server.url("caps.txt", "0")).decode()
        self.assertTrue(text.startswith("CAPS\r\n"))
        self.assertIn("CapsVersion=1\r\n", text)
        self.assertIn("PathDelimeter=\\\r\n", text)
        self.assertIn("ServerSoftware=vardeln\r\n", text)
        self.assertIn("ServerDefaultEncoding=UTF-8\r\n", text)

    def test_public_name_is_not_written_over(self):
        self.assertNotRegex(self.server.read_ini(), r"(?im)^host=")


def without_end(data):
    return data.replace(b"\r\n.\r\n", b"")


def to_bytes(text):
    return harness.to_bytes(text)


class UnixSelectors(harness.ServerTestCase):
    SITE = dict(SITE, **{"docs/~gopher.tab": "\tabout\t#about.txt\t0\n", "docs/about.txt": "about us\n"})
    SERVER_OPTIONS = {"config": {"unix_selectors": "1", "gophermap": "1", "listing": "1",
                                 "scripts": "1", "caps": "1", "hostname": HOST}}

    def test_urls_as_every_client_sends_them(self):
        server = self.server
        cases = [
            ("gopher://127.0.0.1:%d/0/plain/a.txt", b"alpha\n\r\n.\r\n"),
            ("gopher://127.0.0.1:%d/0/gm/sub/c.txt", b"sea\n\r\n.\r\n"),
            ("gopher://127.0.0.1:%d/0/docs/about", b"about us\n\r\n.\r\n"),
            ("gopher://127.0.0.1:%d/9/plain/Z.zip", b"PK\x03\x04\x00\xff"),
        ]
        for url, body in cases:
            with self.subTest(url=url):
                self.assertEqual(server.curl(url % server.port), body)
        # The backslash form still works.
        self.assertEqual(server.request("plain\\a.txt"), b"alpha\n\r\n.\r\n")

    def test_root_and_folders_with_a_slash(self):
        root = [i[2] for i in menu(self.server.request("/"))]
        self.assertIn("/plain/", root)
        self.assertIn("/cgi-bin/", root)
        self.assertEqual(menu(self.server.request("/plain/")), menu(self.server.request("/plain")))

    def test_menus_the_server_makes_use_slashes(self):
        listing = [(t, s) for t, _, s, _, _ in menu(self.server.request("/plain"))]
        self.assertIn(("1", "/plain/sub1/"), listing)
        self.assertIn(("0", "/plain/a.txt"), listing)
        items = menu(self.server.request("/gm"))
        self.assertIn(("1", "Sub folder", "/gm/sub", HOST, str(self.server.port)), items)
        self.assertIn(("0", "Relative", "/gm/b.txt", HOST, str(self.server.port)), items)
        # Each of them leads somewhere.
        for t, _, selector, host, _ in items:
            if host == HOST and t in "01":
                with self.subTest(selector=selector):
                    self.assertNotEqual(without_end(self.server.request(selector)),
                                        without_end(self.server.answer_file("invalid.txt")))

    def test_a_cgi_bin_script_asked_as_a_folder_is_a_menu(self):
        items = menu(self.server.curl("gopher://127.0.0.1:%d/1/cgi-bin/menu/" % self.server.port))
        self.assertEqual(items, [("i", "A menu from a script", "", "null.host", "1"),
                                 ("0", "Its neighbour", "/cgi-bin/notes.txt", HOST, str(self.server.port))])
        # Asked for as a file, it is a text.
        self.assertTrue(self.server.request("/cgi-bin/menu").startswith(b"A menu from a script\n"))

    def test_script_query_keeps_its_slashes(self):
        data = self.server.request("/cgi-bin/env?path=/a/b").decode()
        self.assertIn("QUERY_STRING=path=/a/b\n", data)
        self.assertIn("SCRIPT_NAME=/cgi-bin/env\n", data)
        self.assertIn("PathDelimeter=/\r\n", self.server.request("/caps.txt").decode())

    def test_climbing_stays_inside(self):
        invalid = without_end(self.server.answer_file("invalid.txt"))
        for selector in ("/../etc/passwd", "/../../etc/passwd", "/plain/../../etc/passwd", "/plain/out/passwd"):
            with self.subTest(selector=selector):
                self.assertEqual(without_end(self.server.request(selector)), invalid)

    @classmethod
    def set_up_server(cls):
        add_folders_and_links(cls.server.data)


class ScriptOverTls(harness.TestCase):
    def test_a_tls_client_gives_tls_1(self):
        import tempfile
        import tls_test
        with tempfile.TemporaryDirectory() as scratch:
            cert, key = tls_test.make_pair(scratch)
            site = {"cgi-bin/env": ENV_SCRIPT}
            config = {"scripts": "1", "tls_cert": cert, "tls_key": key}
            with harness.Server(harness.ROOT, site, config=config) as server:
                secure = environment(tls_test.tls_request(server.port, b"cgi-bin\\env", cert))
                plain = environment(server.request("cgi-bin\\env"))
        self.assertEqual(secure.get("TLS"), "1")
        self.assertNotIn("TLS", plain)
        self.assertEqual(secure["SELECTOR"], plain["SELECTOR"])


def environment(data):
    return dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)


class SlowScripts(harness.ServerTestCase):
    SITE = {"cgi-bin/slow": "#!/bin/sh\nsleep 30\necho late\n"}
    SERVER_OPTIONS = {"config": {"scripts": "1", "program_timeout": "1"}}

    def test_a_script_over_its_time_is_ended(self):
        data = self.server.request("cgi-bin\\slow", timeout=20 * harness.TIME_SCALE)
        self.assertEqual(without_end(data), without_end(self.server.answer_file("error.txt")))
        self.assertTrue(harness.wait_until(lambda: self.server.temp_files() == []))


class SiteOwnFiles(harness.ServerTestCase):
    SITE = {"caps.txt": "my own caps\n", "~gopher.tab": "", "menu.gm": "iroot\t\th\t1\r\n",
            "docs/gophermap": "iThe map\n", "docs/~gopher.tab": "\tx\t#x.txt\t0\n",
            "docs/menu.gm": "iThe menu\t\th\t1\r\n", "docs/x.txt": "x"}
    SERVER_OPTIONS = {"config": {"gophermap": "1", "listing": "1", "caps": "1"}}

    def test_the_sites_own_files_win(self):
        self.assertEqual(self.server.request("caps.txt"), b"my own caps\n\r\n.\r\n")
        # A folder with a table and a menu.gm gets the menu.gm.
        self.assertIn(b"The menu", self.server.request("docs"))
        self.assertIn(b"iroot", self.server.request(""))


class PublicName(harness.TestCase):
    SITE = {"~gopher.tab": "\tfind\tmenu.gm\ts\n\tdoc\tdoc.txt\t0\n",
            "menu.gm": "0Doc\tdoc\t%s\t70\r\n" % HOST, "doc.txt": "gopher words\n"}

    def test_search_uses_the_public_name_of_the_option(self):
        with harness.Server(harness.ROOT, self.SITE, args=("-H", HOST)) as server:
            items = menu(server.request("find\tgopher"))
            self.assertEqual([i[2] for i in items], ["doc"])
            self.assertNotRegex(server.read_ini(), r"(?im)^host=")

    def test_without_it_the_machine_name_is_written(self):
        with harness.Server(harness.ROOT, self.SITE) as server:
            self.assertEqual(menu(server.request("find\tgopher")), [])
            self.assertRegex(server.read_ini(), r"(?im)^host=%s$" % harness.host_name())

    def test_a_bad_option_value_is_refused(self):
        with harness.Server(harness.ROOT, self.SITE, args=("--hostname", "a b"), wait=False) as server:
            self.assertEqual(server.wait_exit(), 2)


class KeysOff(harness.ServerTestCase):
    SITE = SITE

    def test_folders_without_tables_stay_unpublished(self):
        invalid = self.server.answer_file("invalid.txt")
        for selector in ("gm", "plain", "plain\\a.txt", "cgi-bin\\env", "caps.txt"):
            with self.subTest(selector=selector):
                self.assertEqual(self.server.request(selector).replace(b"\r\n.\r\n", b""),
                                 invalid.replace(b"\r\n.\r\n", b""))


if __name__ == "__main__":
    harness.main()
