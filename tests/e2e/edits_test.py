"""Edits between two requests show in the next answer: the server keeps the
bytes of small files (tables, menus, short answers) and compares its
configuration once a pass, and none of that may hide a change. The
operator edits a menu, a directory's table, an answer (rewritten, renamed
over, removed, grown past the size of kept files; also one that a table
names through a symbolic link) and vardeln.ini while the server runs; each
request after an edit gets what the files say now.

The server runs with PLATFORM_FILE_SETTLE=0 (a test hook), so that it keeps
files at once instead of only those unchanged for a second; every edit here
changes a file's size or inode, which even an edit within one tick of the
file system's clock shows. A second server runs with the settle time of a
real run and lets its files stand for it before each row, so that it keeps
their bytes and its lookups of them; its rows edit, rename over, link,
add (also under the name in another case) and remove between two requests.
The generated answers (a filled-in gophermap, a listing) are kept as well,
and are checked both ways: with files kept at once, and with the server's
own rule, under which a file changed less than a second ago is not kept,
against edits that leave every size the same.
"""

import os
import time

import harness

HOST = harness.host_name()
END = b"\r\n.\r\n"
BIG = 70 * 1024  # more than the server keeps in memory
SETTLE = 1.1  # more than the second a file must stand unchanged to be kept


def menu_line(kind, display, selector):
    return "%s%s\t%s\t%s\t70\r\n" % (kind, display, selector, HOST)


SITE = {
    "~gopher.tab": "\tabout\tabout.txt\t0\n",
    "menu.gm": menu_line("0", "About", "about") + ".\r\n",
    "about.txt": "about this site\r\n",
    "news.txt": "fresh news\r\n",
    "sub/~gopher.tab": "\tnote\tsub\\note.txt\t0\n",
    "sub/menu.gm": menu_line("0", "Note", "sub\\note") + ".\r\n",
    "sub/note.txt": "a note\r\n",
}


class Edits(harness.ServerTestCase):
    SITE = SITE
    SERVER_OPTIONS = {"env": {"PLATFORM_FILE_SETTLE": "0"}}

    def twice(self, selector):
        """Asks twice (the second answer comes from what the server kept) and
        returns the answer, which both must agree on."""
        first = self.server.request(selector)
        self.assertEqual(self.server.request(selector), first)
        return first

    def write(self, rel, content):
        self.server.write_files({rel: content})

    def test_menu_table_and_answer_edits_show_at_once(self):
        cases = [
            # (what, edit, selector, answer after it)
            ("menu rewritten", lambda: self.write("menu.gm", menu_line("0", "News", "news") + ".\r\n"),
             "", (menu_line("0", "News", "news") + ".\r\n").encode()),
            ("table gains an entry", lambda: self.write("~gopher.tab", "\tabout\tabout.txt\t0\n\tnews\tnews.txt\t0\n"),
             "news", b"fresh news\r\n" + END),
            ("answer rewritten", lambda: self.write("about.txt", "about this site, now longer\r\n"),
             "about", b"about this site, now longer\r\n" + END),
            ("answer renamed over", self.rename_over,
             "about", b"ABOUT THIS SITE\r\n" + END),
            ("answer grown past the kept size", lambda: self.write("about.txt", "x" * BIG),
             "about", b"x" * BIG + END),
            ("answer shrunk again", lambda: self.write("about.txt", "short\r\n"),
             "about", b"short\r\n" + END),
            ("subdirectory's table and menu", self.edit_sub,
             "sub\\note", b"another note, longer\r\n" + END),
        ]
        for what, edit, selector, expected in cases:
            with self.subTest(what):
                before = self.twice(selector)
                self.assertNotEqual(before, expected)
                edit()
                self.assertEqual(self.twice(selector), expected)

        # The table names news.txt before it exists, then it goes: the
        # answers follow the file, not what was kept of it.
        self.assertEqual(self.twice("news"), b"fresh news\r\n" + END)
        os.remove(os.path.join(self.server.data, "news.txt"))
        gone = self.twice("news")
        self.assertNotIn(b"fresh news", gone)
        self.write("news.txt", "fresh news again\r\n")
        self.assertEqual(self.twice("news"), b"fresh news again\r\n" + END)

    def rename_over(self):
        path = os.path.join(self.server.data, "about.txt")
        with open(path + ".new", "wb") as f:
            f.write(b"ABOUT THIS SITE\r\n")
        os.replace(path + ".new", path)

    def edit_sub(self):
        self.write("sub/~gopher.tab", "\tnote\tsub\\other.txt\t0\n")
        self.write("sub/other.txt", "another note, longer\r\n")

    def test_table_named_link_follows_what_it_names(self):
        # The table names a path of its own (opened as written, not
        # confined); that path is a symbolic link, which the server judges
        # by the file it names, as opening it does.
        data = self.server.data
        self.write("alpha.txt", "alpha\r\n")
        self.write("bravo.txt", "bravo\r\n")  # the same size as alpha's
        link = os.path.join(data, "linked.txt")
        os.symlink("alpha.txt", link)
        self.write("~gopher.tab", "\tabout\tabout.txt\t0\n\tlinked\tlinked.txt\t0\n")
        self.assertEqual(self.twice("linked"), b"alpha\r\n" + END)

        def retarget():
            os.symlink("bravo.txt", link + ".new")
            os.replace(link + ".new", link)

        cases = [
            ("the file it names edited", lambda: self.write("alpha.txt", "alpha, edited\r\n"),
             b"alpha, edited\r\n" + END),
            ("the link made to name another file", retarget, b"bravo\r\n" + END),
            ("that file removed", lambda: os.remove(os.path.join(data, "bravo.txt")), None),
            ("a file under that name again", lambda: self.write("bravo.txt", "bravo again\r\n"),
             b"bravo again\r\n" + END),
        ]
        for what, edit, expected in cases:
            with self.subTest(what):
                before = self.twice("linked")
                edit()
                after = self.twice("linked")
                if expected is None:
                    self.assertNotIn(b"bravo", after)
                else:
                    self.assertNotEqual(before, expected)
                    self.assertEqual(after, expected)

    def test_configuration_edit_shows_in_the_next_request(self):
        self.write("plain.txt", "some text\r\n")
        self.write("~gopher.tab", "\tabout\tabout.txt\t0\n\tplain\tplain.txt\t0\n")
        self.assertEqual(self.twice("plain"), b"some text\r\n" + END)

        # Without the TEXT-FILES key for .txt the file goes out as bytes:
        # without the end line.
        ini = os.path.join(self.server.home, "vardeln.ini")
        text = self.server.read_ini()
        self.assertIn("*.txt=text\n", text)
        with open(ini, "w", encoding="latin-1") as f:
            f.write(text.replace("*.txt=text\n", ""))
        try:
            self.assertEqual(self.twice("plain"), b"some text\r\n")
        finally:
            with open(ini, "w", encoding="latin-1") as f:
                f.write(text + "; restored\n")
        self.assertEqual(self.twice("plain"), b"some text\r\n" + END)


LINKED_SITE = {
    "~gopher.tab": "\tabout\tabout.txt\t0\n",
    "menu.gm": menu_line("0", "About", "about") + ".\r\n",
    "about.txt": "about this site\r\n",
    "pub/~gopher.tab": "\t*.*\t$B\\$F\t0\n",
    "pub/note.txt": "a note\r\n",
    "real/linked.txt": "linked text\r\n",
}


class EditsKeptLookups(harness.ServerTestCase):
    """The server keeps what it looked up of the data folder while nothing
    that the lookup passed through changes (the host reports each change);
    here with the settle time of a real run, so that the bytes of a file
    changed within the last second are never kept either. Each row edits
    the site between two requests and asks once more."""

    SITE = LINKED_SITE

    def write(self, rel, content):
        self.server.write_files({rel: content})

    def path(self, rel):
        return os.path.join(self.server.data, rel)

    def test_each_edit_shows_in_the_next_answer(self):
        os.symlink(os.path.join("..", "real", "linked.txt"), self.path("pub/linked.txt"))

        def rename_over():
            with open(self.path("pub/note.txt.new"), "wb") as f:
                f.write(b"the note, replaced\r\n")
            os.replace(self.path("pub/note.txt.new"), self.path("pub/note.txt"))

        def twice_in_one_second():
            # The same size twice in a row: only the file's times (within
            # one tick of the clock, not even those) tell the two apart.
            self.write("pub/note.txt", "version 1\r\n")
            self.assertEqual(self.server.request("pub\\note.txt"), b"version 1\r\n" + END)
            self.write("pub/note.txt", "version 2\r\n")

        invalid = self.server.request("pub\\fresh.txt")
        self.assertNotIn(b"fresh", invalid)
        cases = [
            # (what, edit, selector, answer after it; None: the invalid answer)
            ("edited between two requests", lambda: self.write("pub/note.txt", "a longer note now\r\n"),
             "pub\\note.txt", b"a longer note now\r\n" + END),
            ("edited twice within one second, the same size", twice_in_one_second,
             "pub\\note.txt", b"version 2\r\n" + END),
            ("replaced by a rename", rename_over, "pub\\note.txt", b"the note, replaced\r\n" + END),
            ("edited through a symbolic link", lambda: self.write("real/linked.txt", "LINKED TEXT\r\n"),
             "pub\\linked.txt", b"LINKED TEXT\r\n" + END),
            ("the link made to name another file", self.retarget, "pub\\linked.txt", b"about this site\r\n" + END),
            ("a new file appearing", lambda: self.write("pub/fresh.txt", "fresh\r\n"),
             "pub\\fresh.txt", b"fresh\r\n" + END),
            ("a new file under the name in another case", lambda: self.write("pub/NEW.TXT", "new\r\n"),
             "pub\\new.txt", b"new\r\n" + END),
            ("a removed file", lambda: os.remove(self.path("pub/fresh.txt")), "pub\\fresh.txt", None),
            ("its folder renamed", lambda: os.rename(self.path("pub"), self.path("pub2")), "pub\\note.txt", None),
        ]
        for what, edit, selector, expected in cases:
            with self.subTest(what):
                # Once the files have stood for the settle time, the server
                # keeps their bytes and its lookups: the second answer
                # comes from what it kept.
                time.sleep(SETTLE)
                before = self.server.request(selector)
                self.assertEqual(self.server.request(selector), before)
                edit()
                after = self.server.request(selector)
                if expected is None:
                    self.assertNotEqual(after, before)
                    self.assertEqual(after, invalid)
                else:
                    self.assertNotEqual(before, expected)
                    self.assertEqual(after, expected)

    def retarget(self):
        link = self.path("pub/linked.txt")
        os.symlink(os.path.join("..", "about.txt"), link + ".new")
        os.replace(link + ".new", link)


# A folder answered by its gophermap (with a "*" line: its own files
# listed in it) and a folder without a table that the server lists: both
# answers are filled in by the server and kept while their files and
# folders stay as they were.
MAP = "Top line\n0Note\tnote.txt\n*\n"
GENERATED_SITE = {
    "map/gophermap": MAP,
    "map/note.txt": "a note\n",
    "listed/a.txt": "a\n",
    "listed/b.png": "b",
    "listed/sub/c.txt": "c\n",
    "linked/sub/": "",
    "elsewhere/t": "t\n",
}
GENERATED_OPTIONS = {"config": {"gophermap": "1", "listing": "1"}}


class GeneratedAnswerEdits(harness.ServerTestCase):
    """The filled-in gophermap and the listing follow every edit of what they
    are made of: the gophermap, the folder it lists, the listed folder's
    entries (also a link's new target), the item types of vardeln.ini."""

    SITE = GENERATED_SITE
    SERVER_OPTIONS = dict(GENERATED_OPTIONS, env={"PLATFORM_FILE_SETTLE": "0"})

    @classmethod
    def set_up_server(cls):
        # A folder with a link, which a listing looks up each time.
        os.symlink("../elsewhere/t", os.path.join(cls.server.data, "linked", "ln"))

    twice = Edits.twice
    write = Edits.write

    def path(self, rel):
        return os.path.join(self.server.data, *rel.split("/"))

    def rename_map_over(self):
        with open(self.path("map/gophermap.new"), "w") as f:
            f.write(MAP.replace("Top line", "Top LINE"))  # the same size, another inode
        os.replace(self.path("map/gophermap.new"), self.path("map/gophermap"))

    def retarget_link(self):
        # What the link names becomes a folder; the link's own folder
        # stays as it was.
        os.remove(self.path("elsewhere/t"))
        os.mkdir(self.path("elsewhere/t"))

    def replace_by_folder(self):
        os.remove(self.path("listed/d.txt"))
        os.mkdir(self.path("listed/d.txt"))

    def edit_types(self):
        ini = os.path.join(self.server.home, "vardeln.ini")
        with open(ini, "a", encoding="latin-1") as f:
            f.write("\n[TYPES]\npng=p\n")

    def test_generated_answers_follow_each_edit(self):
        cases = [
            # (what, edit, selector, bytes that the answer holds after it, bytes it lost)
            ("gophermap rewritten", lambda: self.write("map/gophermap", MAP + "0News\tnews.txt\n"),
             "map", b"0News\t", None),
            ("gophermap renamed over", self.rename_map_over, "map", b"iTop LINE\t", b"iTop line\t"),
            ("a file in the gophermap's folder", lambda: self.write("map/new.txt", "new\n"),
             "map", b"0new.txt\t", None),
            ("a file added to the listed folder", lambda: self.write("listed/d.txt", "d\n"),
             "listed", b"0d.txt\t", None),
            ("a file removed", lambda: os.remove(self.path("listed/a.txt")), "listed", None, b"0a.txt\t"),
            ("a file renamed", lambda: os.rename(self.path("listed/b.png"), self.path("listed/e.png")),
             "listed", b"Ie.png\t", b"b.png"),
            ("a file replaced by a folder of its name", self.replace_by_folder, "listed", b"1d.txt\t", b"0d.txt"),
            ("what a link names made a folder", self.retarget_link, "linked", b"1ln\t", b"9ln\t"),
            ("an item type of vardeln.ini", self.edit_types, "listed", b"pe.png\t", b"Ie.png\t"),
        ]
        for what, edit, selector, gained, lost in cases:
            with self.subTest(what):
                before = self.twice(selector)
                self.assertTrue(before.endswith(b".\r\n"), before)
                edit()
                after = self.twice(selector)
                if gained is not None:
                    self.assertNotIn(gained, before)
                    self.assertIn(gained, after)
                if lost is not None:
                    self.assertIn(lost, before)
                    self.assertNotIn(lost, after)


class GeneratedAnswerEditsWithinASecond(harness.ServerTestCase):
    """Edits that leave a file's size as it was, made in the very second of
    the request before: a file that changed less than a second ago is not
    kept, and one kept since tells its edit by its times."""

    SITE = GENERATED_SITE
    SERVER_OPTIONS = GENERATED_OPTIONS

    twice = Edits.twice
    write = Edits.write

    def test_same_size_edits_show_in_the_next_answer(self):
        data = self.server.data
        cases = [
            # (what, edit, selector, bytes that the answer holds after it)
            ("gophermap", lambda: self.write("map/gophermap", MAP.replace("Top line", "Top LINE")),
             "map", b"iTop LINE\t"),
            ("gophermap again", lambda: self.write("map/gophermap", MAP.replace("Top line", "TOP line")),
             "map", b"iTOP line\t"),
            ("listed file renamed", lambda: os.rename(os.path.join(data, "listed", "a.txt"),
                                                      os.path.join(data, "listed", "z.txt")),
             "listed", b"0z.txt\t"),
        ]
        for settled in (False, True):
            for what, edit, selector, gained in cases:
                with self.subTest(what, settled=settled):
                    if settled:
                        # Long enough unchanged to be kept: its times must tell.
                        time.sleep(SETTLE)
                    before = self.twice(selector)
                    edit()
                    after = self.server.request(selector)
                    self.assertNotIn(gained, before)
                    self.assertIn(gained, after)
                    self.write("map/gophermap", MAP)
                    if os.path.exists(os.path.join(data, "listed", "z.txt")):
                        os.rename(os.path.join(data, "listed", "z.txt"), os.path.join(data, "listed", "a.txt"))


if __name__ == "__main__":
    harness.main()
