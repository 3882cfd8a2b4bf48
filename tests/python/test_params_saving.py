"""Saving parameter data: every save either writes files that load back or changes no file."""
import errno
import hashlib
import io
import json
import os
import resource
import shutil
import signal
import struct
import tempfile
import textwrap
import threading
import unittest
from array import array

import orvane.adapt as ad
import orvane.zemi as z
from zemi_testing import GrowthChecks, Scratch, error_of, f32, run_python

FIRST = [0.0, 1.0, 2.0, 3.0]
SECOND = [10.0, 11.0]


def floats(values):
    return struct.pack("%df" % len(values), *values)


def make_network(swap_mode):
    """Input -> HardOp (two parameters: FIRST, then SECOND) -> Output."""
    n = z.Network("n", z.ONNX, "1.0", swap_mode, False)
    i = z.Input(f32(2))
    hard = z.HardOp([i.outputs[0]], [z.Params(array("f", FIRST))], [z.Params(array("f", SECOND))],
                    [1], {})
    hard.inferResults([f32(2)])
    for op in (i, hard, z.Output([hard.outputs[0]])):
        n.addOp(op)
    return n


def random_params_file(json_path, raw_path, sizes):
    """Input -> HardOp holding a parameter of random floats of each size (bytes) -> Output, saved."""
    n = z.Network("n", z.ONNX, "1.0", False, False)
    i = z.Input(f32(2))
    hard = z.HardOp([i.outputs[0]], [], [z.Params(array("f", os.urandom(size))) for size in sizes], [1], {})
    hard.inferResults([f32(2)])
    for op in (i, hard, z.Output([hard.outputs[0]])):
        n.addOp(op)
    n.dumpJsonAndParams(json_path, raw_path)


def md5(data):
    return hashlib.md5(data).hexdigest()


def parameters(net):
    hard = z.HardOp(net.ops[1])
    return hard.instr[0], hard.params[0]


def data_of(net):
    out = io.BytesIO()
    net.dumpParams(out)
    return out.getvalue()


def snapshot(folder):
    """Every file under `folder` with its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


class Saves(Scratch):
    def saved_pair(self, source):
        """A network saved as JSON and parameters, loaded back as `source` says."""
        swap = source == "lazy from directory"
        raw = self.path("src.dir" if swap else "src.raw")
        make_network(swap).dumpJsonAndParams(self.path("src.json"), raw)
        k = z.Network.CreateFromJsonFile(self.path("src.json"))
        {"in memory": k.loadParamsFromFile, "lazy from file": k.lazyLoadParamsFromFile,
         "lazy from directory": k.lazyLoadParamsFromDir}[source](raw)
        return k, raw


class SaveTableTest(Saves):
    # type change of the first parameter: new type, data it has then (None: too little)
    CHANGES = [
        ("unchanged", None, FIRST),
        ("grown", f32(64), None),
        ("shrunk", f32(2), FIRST[:2]),
    ]

    def test_every_save_writes_a_loadable_pair_or_changes_nothing(self):
        for source in ("in memory", "lazy from file", "lazy from directory"):
            for change, new_type, first in self.CHANGES:
                for target in ("another path", "the source"):
                    with self.subTest(source=source, change=change, target=target):
                        self.check_save(source, new_type, first, target)
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)

    def check_save(self, source, new_type, first, target):
        k, raw = self.saved_pair(source)
        if new_type is not None:
            parameters(k)[0].setDType(new_type)
        if target == "the source":
            json_path, raw_path = self.path("src.json"), raw
        else:
            json_path, raw_path = self.path("out.json"), self.path("out" + os.path.splitext(raw)[1])
        before = snapshot(self.dir)
        if first is None:
            with self.assertRaises(z.Error) as caught:
                k.dumpJsonAndParams(json_path, raw_path, validate=False)
            self.assertIn("holds 16 bytes", str(caught.exception))
            self.assertIn("its type takes 256", str(caught.exception))
            self.assertEqual(snapshot(self.dir), before)
            return
        expected = floats(first + SECOND)
        k.dumpJsonAndParams(json_path, raw_path, validate=False)
        self.assertEqual(data_of(k), expected)  # the network's own sources are still valid
        back = z.Network.CreateFromJsonFile(json_path)
        back.autoLoadParams(raw_path)
        self.assertEqual(data_of(back), expected)
        self.assertEqual(back.params_md5, k.params_md5)
        self.assertFalse([name for name in snapshot(self.dir) if name.endswith(".tmp")])


class SourceFilesTest(Saves):
    def test_saving_a_lazy_network_onto_its_source_keeps_the_source_readable(self):
        k, raw = self.saved_pair("lazy from file")
        k.dumpParamsToFile(raw)
        self.assertEqual(os.path.getsize(raw), 24)
        k.dumpJsonAndParams(self.path("src.json"), raw)
        self.assertEqual(data_of(k), floats(FIRST + SECOND))
        d, folder = self.saved_pair("lazy from directory")
        d.dumpSwapParamsToDir(folder, False)
        self.assertEqual(data_of(d), floats(FIRST + SECOND))
        self.assertEqual(sorted(os.listdir(folder)), sorted(str(p.v_id) for p in parameters(d)))

    def test_a_failed_save_leaves_the_old_files(self):
        k, raw = self.saved_pair("in memory")
        k.dumpJsonAndParams(self.path("out.json"), self.path("out.raw"))
        before = snapshot(self.dir)
        parameters(k)[1].setDType(f32(3))  # 8 bytes of data for 12
        for save in (lambda: k.dumpParamsToFile(self.path("out.raw")),
                     lambda: k.dumpSwapParamsToDir(self.path("src.raw")),  # not a directory
                     lambda: k.dumpJsonAndParams(self.path("out.json"), self.path("out.raw"),
                                                 validate=False),
                     lambda: k.dumpJsonAndParams(self.path("none/out.json"), self.path("x.raw"))):
            with self.assertRaises(z.Error):
                save()
            self.assertEqual(snapshot(self.dir), before)

    def test_json_and_parameters_on_one_file_are_refused(self):
        """The JSON and the parameters on one file, also through "./", "..", a symbolic or a hard
        link, and in swap mode a JSON file in the parameter folder: Error, and no file changes."""
        k, _ = self.saved_pair("in memory")  # src.json and src.raw
        swap = make_network(True)
        swap.dumpSwapParamsToDir(self.path("p"))
        os.mkdir(self.path("sub"))
        os.symlink(self.path("src.json"), self.path("link.json"))
        os.link(self.path("src.json"), self.path("hard.json"))
        os.symlink(self.path("p"), self.path("plink"))
        up = os.path.join(self.dir, "sub", "..")
        same, inside = "name the same file", "would lie in the parameter folder"
        cases = [
            ("one path", k, self.path("src.json"), self.path("src.json"), same),
            ("through ./", k, self.path("src.json"), os.path.join(self.dir, ".", "src.json"), same),
            ("through ..", k, os.path.join(up, "src.json"), self.path("src.json"), same),
            ("a symbolic link", k, self.path("src.json"), self.path("link.json"), same),
            ("a hard link", k, self.path("hard.json"), self.path("src.json"), same),
            ("a file not there yet", k, self.path("new.json"), os.path.join(up, "new.json"), same),
            ("swap: in the folder", swap, self.path("p/n.json"), self.path("p"), inside),
            ("swap: the folder itself", swap, self.path("p"), self.path("p"), inside),
            ("swap: through a link", swap, self.path("plink/n.json"), self.path("p"), inside),
            ("swap: through ..", swap, self.path("p/n.json"), os.path.join(up, "p") + "/", inside),
            ("swap: a folder not there yet", swap, self.path("q/n.json"), os.path.join(up, "q"),
             inside),
        ]
        before = snapshot(self.dir)
        for name, net, json_path, raw_path, message in cases:
            with self.subTest(name), self.assertRaisesRegex(z.Error, message):
                net.dumpJsonAndParams(json_path, raw_path)
            self.assertEqual(snapshot(self.dir), before, name)
        self.assertFalse(os.path.exists(self.path("q")))

    def test_moving_a_directory_onto_itself_and_elsewhere(self):
        d, folder = self.saved_pair("lazy from directory")
        d.dumpSwapParamsToDir(folder, True)  # moved onto themselves: the files stay
        self.assertEqual(len(os.listdir(folder)), 2)
        back = z.Network.CreateFromJsonFile(self.path("src.json"))
        back.lazyLoadParamsFromDir(folder)
        back.dumpJsonAndParams(self.path("moved.json"), self.path("moved"), move=True)
        self.assertEqual(os.listdir(folder), [])
        with self.assertRaises(z.Error):
            data_of(back)  # the files have the data now
        again = z.Network.CreateFromJsonFile(self.path("moved.json"))
        again.lazyLoadParamsFromDir(self.path("moved"))
        self.assertEqual(data_of(again), floats(FIRST + SECOND))

    def test_a_folder_moved_onto_another_file_system_is_copied(self):
        """A swap folder loaded lazily and moved into a folder on another file system (one in
        memory), where its files cannot be renamed to: copied there, and the set loads back."""
        other = memory_folder()
        self.addCleanup(shutil.rmtree, other)
        if os.stat(other).st_dev == os.stat(self.dir).st_dev:
            self.skipTest("no second file system: %s and %s are on one" % (self.dir, other))
        moves = [
            ("dumpJsonAndParams", lambda d, target: d.dumpJsonAndParams(target + ".json", target, move=True)),
            ("dumpSwapParamsToDir", lambda d, target: d.dumpSwapParamsToDir(target, True)),
        ]
        for name, move in moves:
            with self.subTest(name):
                d, _ = self.saved_pair("lazy from directory")
                target = os.path.join(other, name)
                move(d, target)
                back = z.Network.CreateFromJsonFile(self.path("src.json"))
                back.lazyLoadParamsFromDir(target)
                self.assertEqual(data_of(back), floats(FIRST + SECOND))

    def test_threads_saving_one_network_onto_its_source(self):
        k, raw = self.saved_pair("lazy from file")
        d, folder = self.saved_pair("lazy from directory")
        failures = []

        def save(i):
            try:
                for _ in range(10):
                    k.dumpJsonAndParams(self.path("src.json"), raw)
                    d.dumpSwapParamsToDir(folder)
                    self.assertEqual(data_of(k), floats(FIRST + SECOND))
            except Exception as error:  # reported below, with the thread's number
                failures.append((i, error))

        threads = [threading.Thread(target=save, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(data_of(d), floats(FIRST + SECOND))
        back = z.Network.CreateFromJsonFile(self.path("src.json"))
        back.loadParamsFromFile(raw)
        self.assertEqual(data_of(back), floats(FIRST + SECOND))


class ChecksTest(Saves):
    def test_a_swap_folder_is_checked_against_the_recorded_md5(self):
        """A swap file replaced by other data of its size: refused where the MD5 is asked for,
        as for a parameter file; the loads that do not ask take it."""
        _, folder = self.saved_pair("lazy from directory")
        good = z.Network.CreateFromJsonFile(self.path("src.json"))
        good.autoLoadParams(folder, calc_md5=True)
        self.assertEqual(data_of(good), floats(FIRST + SECOND))
        first = os.path.join(folder, min(os.listdir(folder), key=int))
        with open(first, "r+b") as f:
            f.write(floats([9.0]))
        changed = floats([9.0] + FIRST[1:] + SECOND)
        rows = [("autoLoadParams", {"calc_md5": True}, "the MD5 of the parameter directory %s is " % folder),
                ("autoLoadParams", {}, "the MD5 of the parameter directory"),  # asked by default
                ("autoLoadParams", {"calc_md5": False}, None),
                ("lazyLoadParamsFromDir", {}, None)]
        for name, kw, refusal in rows:
            with self.subTest(name=name, kw=kw):
                back = z.Network.CreateFromJsonFile(self.path("src.json"))
                recorded = back.params_md5
                if refusal is None:
                    getattr(back, name)(folder, **kw)
                    self.assertEqual(data_of(back), changed)
                    continue
                self.assertIn(refusal, error_of(lambda: getattr(back, name)(folder, **kw)))
                self.assertEqual(back.params_md5, recorded)  # nothing changed
                self.assertFalse(parameters(back)[0].isLazyLoaded())


    def test_a_recorded_md5_speaks_only_for_data_of_its_size(self):
        """A network read from JSON records the MD5 of the data it was saved with. Given larger
        weights, it loads parameters of their new size, MD5 asked or not: the recorded one is of
        other data. What it loaded is then what it records."""
        saved = make_network(True)
        saved.dumpJsonAndParams(self.path("src.json"), self.path("src.dir"))
        grown = [float(v) for v in range(8)]
        with open(self.path("grown.raw"), "wb") as f:
            f.write(floats(grown + SECOND))
        os.mkdir(self.path("grown.dir"))
        for p, values in zip(parameters(saved), (grown, SECOND)):
            with open(os.path.join(self.path("grown.dir"), str(p.v_id)), "wb") as f:
                f.write(floats(values))
        for name, source in [("loadParamsFromFile", "grown.raw"), ("lazyLoadParamsFromFile", "grown.raw"),
                             ("autoLoadParams", "grown.raw"), ("autoLoadParams", "grown.dir")]:
            for calc_md5 in (True, False):
                with self.subTest(name, source=source, calc_md5=calc_md5):
                    k = z.Network.CreateFromJsonFile(self.path("src.json"))
                    recorded = k.params_md5
                    parameters(k)[0].setDType(f32(8))
                    getattr(k, name)(self.path(source), calc_md5=calc_md5)
                    self.assertEqual(data_of(k), floats(grown + SECOND))
                    if calc_md5:
                        self.assertNotEqual(recorded, md5(floats(grown + SECOND)))
                        self.assertEqual(k.params_md5, md5(floats(grown + SECOND)))


class ManyLazySourcesTest(Scratch):
    def test_more_files_than_the_process_may_keep_open(self):
        """A swap folder of more files than half the process's limit of open files loads lazily
        and reads its own data; once another save has put files in their places, what it could not
        keep open is refused, never read from the new files."""
        done = run_python(r"""
            import array, io, json, os, resource
            import orvane.zemi as z
            folder, count = %r, 300

            def network():
                fp32 = z.TensorType(z.FloatType.FP32(), [1, 4], z.Layout.Default(2))
                n = z.Network("n", z.ONNX, "1.0")
                i = z.Input(fp32)
                n.addOp(i)
                v = i.outputs[0]
                for k in range(count):
                    w = z.Params(memoryview(array.array("f", [k] * 4)).cast("B").cast("f", [1, 4]))
                    a = z.Add(v, w)
                    n.addOp(a)
                    v = a.outputs[0]
                n.addOp(z.Output([v]))
                return n

            def data(n):
                out = io.BytesIO()
                n.dumpParams(out)
                return out.getvalue()

            first = network()
            first.dumpJsonAndParams(os.path.join(folder, "n.json"), os.path.join(folder, "n.raw"))
            first.dumpSwapParamsToDir(os.path.join(folder, "swap"))
            second = z.Network.CreateFromJsonFile(os.path.join(folder, "n.json"))  # the same value ids
            second.loadParamsFromFile(os.path.join(folder, "n.raw"))
            for op in second.ops[1:-1]:
                memoryview(z.Params(op.inputs[1])).cast("B").cast("f")[0] = -1.0
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
            lazy = z.Network.CreateFromJsonFile(os.path.join(folder, "n.json"))
            lazy.lazyLoadParamsFromDir(os.path.join(folder, "swap"))
            read = data(lazy) == data(first)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
            second.dumpSwapParamsToDir(os.path.join(folder, "swap"))
            try:
                after = "read %%d bytes" %% len(data(lazy))
            except z.Error as e:
                after = str(e)
            print(json.dumps([read, after]))
        """ % self.dir)
        self.assertEqual(done.returncode, 0, done.stdout)
        read, after = json.loads(done.stdout.splitlines()[-1])
        self.assertTrue(read)
        self.assertIn("is no longer the file that was checked when it was loaded", after)

    # What the roads of the tests below need, after FEW_FILES.
    ROADS = r"""
        def lazy(json_name, raw, md5=False):
            n = z.Network.CreateFromJsonFile(path(json_name))
            if os.path.isdir(path(raw)):
                n.autoLoadParams(path(raw), md5)
            else:
                n.lazyLoadParamsFromFile(path(raw), md5)
            return n

        def outcome(road, expected):
            gc.collect()  # what earlier roads kept open is given back
            try:
                return "read whole" if data(road()) == expected else "other data"
            except z.Error as e:
                return str(e)
    """

    def test_a_swap_folder_renamed_or_replaced_by_a_linked_copy_after_a_lazy_load_is_read(self):
        """A swap folder of more files than the lazy sources may keep open, renamed after a lazy
        load (and after a save of the lazy network onto it), or replaced by a copy of it made with
        hard links (cp -al, as an update of a folder of models makes it; or a symbolic link turned to
        such a copy, the old folder removed): every file is read, whatever its folder's name now.
        A file of the copy that is another file now is refused."""
        found = with_few_files(self, self.dir, self.ROADS, r"""
            import shutil, subprocess
            net = add_chain(200, True)
            expected = data(net)

            def saved(k, md5=False, saved_onto=False):
                net.dumpJsonAndParams(path("s%d.json" % k), path("swap%d" % k))
                n = lazy("s%d.json" % k, "swap%d" % k, md5)
                if saved_onto:
                    n.dumpSwapParamsToDir(path("swap%d" % k))
                return n

            def renamed(k, **how):
                n = saved(k, **how)
                os.rename(path("swap%d" % k), path("moved%d" % k))
                return n

            def copied(k, **how):
                n = saved(k, **how)
                folder = path("swap%d" % k)
                subprocess.run(["cp", "-al", folder, folder + ".new"], check=True)
                shutil.rmtree(folder)
                os.rename(folder + ".new", folder)
                return n

            def link_turned(k, changed=False):
                os.mkdir(path("swap%d.v1" % k))
                os.symlink("swap%d.v1" % k, path("swap%d" % k))
                n = saved(k)
                folder = path("swap%d.v2" % k)
                subprocess.run(["cp", "-al", path("swap%d.v1" % k), folder], check=True)
                if changed:  # the copy's last file written anew: another file, of the same bytes
                    last = os.path.join(folder, max(os.listdir(folder), key=int))
                    with open(last, "rb") as f:
                        content = f.read()
                    os.remove(last)
                    with open(last, "wb") as f:
                        f.write(content)
                os.symlink("swap%d.v2" % k, path("link%d" % k))
                os.rename(path("link%d" % k), path("swap%d" % k))
                shutil.rmtree(path("swap%d.v1" % k))
                return n

            roads = [
                ("renamed", lambda: renamed(0)),
                ("renamed, loaded with the MD5", lambda: renamed(1, md5=True)),
                ("renamed, saved onto its folder first", lambda: renamed(2, saved_onto=True)),
                ("replaced by a linked copy", lambda: copied(3)),
                ("replaced by a linked copy, loaded with the MD5", lambda: copied(4, md5=True)),
                ("replaced by a linked copy, saved onto its folder first", lambda: copied(5, saved_onto=True)),
                ("a link turned to a linked copy", lambda: link_turned(6)),
            ]
            found = [[name, outcome(road, expected)] for name, road in roads]
            found.append(["a link turned to a copy with a file written anew",
                          outcome(lambda: link_turned(7, changed=True), expected)])
            print(json.dumps(found))
        """)
        for name, state in found[:-1]:
            with self.subTest(name):
                self.assertEqual(state, "read whole")
        self.assertIn("is no longer the file that was checked when it was loaded", found[-1][1])

    def test_lazy_loads_give_their_share_of_kept_descriptors_back(self):
        """Under a limit of 64 open files (8 kept for lazy sources): a swap folder loaded lazily 20
        times, each network read and dropped, then once more: the last keeps as many descriptors as
        the first did. Then 56 networks of swap folders of their own, held: they keep no more than
        the share, and the process opens files of its own as before."""
        found = with_few_files(self, self.dir, self.ROADS, r"""
            def kept(folder):
                # descriptors open on the folder or a file in it
                folder, held = os.path.realpath(folder), 0
                for fd in os.listdir("/proc/self/fd"):
                    try:
                        target = os.readlink("/proc/self/fd/" + fd)
                    except OSError:
                        continue
                    held += target == folder or os.path.dirname(target) == folder
                return held

            add_chain(100, True).dumpJsonAndParams(path("s.json"), path("swap"))
            first = lazy("s.json", "swap")
            counts = [kept(path("swap"))]
            del first
            for _ in range(20):
                n = lazy("s.json", "swap")
                data(n)
                del n
            last = lazy("s.json", "swap")
            counts.append(kept(path("swap")))
            del last
            gc.collect()

            small = add_chain(3, True)
            expected = data(small)
            held = []
            for k in range(56):
                small.dumpJsonAndParams(path("t%d.json" % k), path("t%d" % k))
                held.append(lazy("t%d.json" % k, "t%d" % k))
            open_files = len(os.listdir("/proc/self/fd"))
            mine = [open(path("t0.json")) for _ in range(8)]
            for f in mine:
                f.close()
            whole = all(data(n) == expected for n in held)
            print(json.dumps([counts, open_files, whole]))
        """)
        counts, open_files, whole = found
        self.assertGreater(counts[0], 0)
        self.assertEqual(counts[1], counts[0])
        self.assertLessEqual(open_files, 8 + 16)  # the share and what the interpreter holds
        self.assertTrue(whole)

    def test_a_lazy_source_whose_name_now_leads_to_no_regular_file_is_refused_at_once(self):
        """A file read lazily that keeps no descriptor of its own (past the share kept open), its
        name then given to a pipe or a device: the read is refused, never waits for a writer."""
        found = with_few_files(self, self.dir, self.ROADS, r"""
            signal.alarm(60)  # a read that waits ends the child
            swap, plain = add_chain(100, True), add_chain(3, False)

            def replaced(name, by):
                os.remove(name)
                if by == "a pipe":
                    os.mkfifo(name)
                else:
                    os.symlink("/dev/zero", name)

            def in_folder(k, by):
                n = lazy("s%d.json" % k, "swap%d" % k)
                folder = path("swap%d" % k)
                replaced(os.path.join(folder, max(os.listdir(folder), key=int)), by)  # the last one opened
                return n

            def file_past_the_share(k, by):
                held.append(lazy("s%d.json" % k, "swap%d" % k))  # takes the share
                n = lazy("f%d.json" % k, "f%d.raw" % k)
                replaced(path("f%d.raw" % k), by)
                return n

            found = []
            for by in ("a pipe", "a device"):
                for name, road in (("a swap folder's file", in_folder), ("a parameter file", file_past_the_share)):
                    held, k = [], len(found)
                    swap.dumpJsonAndParams(path("s%d.json" % k), path("swap%d" % k))
                    plain.dumpJsonAndParams(path("f%d.json" % k), path("f%d.raw" % k))
                    found.append([name + ", " + by, outcome(lambda: road(k, by), b"")])
            print(json.dumps(found))
        """)
        for name, state in found:
            with self.subTest(name):
                self.assertIn("is no longer the file that was checked when it was loaded", state)


class FullDiskTest(Scratch):
    def test_every_write_failure_says_why(self):
        """Files larger than the process may write fail as on a full disk: the Error says why."""
        n, swap = make_network(False), make_network(True)
        # Data past the buffer of a file reach the disk while a writer still writes them.
        big = make_network(False)
        parameters(big)[1].setDType(f32(20000))
        parameters(big)[1].setData(array("f", [0.5] * 20000))
        options = ad.AdapterOptions()
        options.jr_path = self.path("jr")
        rows = [
            ("adapter", lambda: ad.excutePass(big, [], options, 0, 0), "parameter file"),
            ("dumpJsonToFile", lambda: n.dumpJsonToFile(self.path("n.json")), "network JSON file"),
            ("dumpFlatToFile", lambda: n.dumpFlatToFile(self.path("n.flat")), "flat network file"),
            ("dumpParamsToFile", lambda: n.dumpParamsToFile(self.path("n.raw")), "parameter file"),
            ("dumpSwapParamsToDir", lambda: swap.dumpSwapParamsToDir(self.path("dir")), "parameter file"),
            ("dumpJsonAndParams", lambda: n.dumpJsonAndParams(self.path("n.json"), self.path("n.raw")),
             "parameter file"),
        ]
        why = os.strerror(errno.EFBIG)
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        limit = resource.getrlimit(resource.RLIMIT_FSIZE)
        messages = {}
        try:
            resource.setrlimit(resource.RLIMIT_FSIZE, (10, limit[1]))
            for name, save, _ in rows:
                messages[name] = error_of(save)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, limit)
            signal.signal(signal.SIGXFSZ, handler)
        for name, _, what in rows:
            with self.subTest(name):
                self.assertRegex(messages[name], "cannot write the %s .*: %s" % (what, why))
        self.assertEqual(snapshot(self.dir), {})  # the folder jr is made, empty



class LazySourceChangesTest(Saves):
    # change of the first parameter's file after a lazy load: (name, whether it is refused without
    # the MD5 asked at the load, whether with it); None: the other data is read (out of reach)
    CHANGES = [
        ("written in place", True, True),
        ("written in place, its time put back", None, True),
        ("truncated", True, True),
        ("grown", True, True),
        ("touched (its time changed alone)", True, False),
        ("its mode changed", False, False),
        ("a second hard link made", False, False),
        ("its folder renamed", False, False),
    ]

    def change(self, what, path):
        info = os.stat(path)
        if what.startswith("written in place"):
            with open(path, "r+b") as f:
                f.seek(-4, os.SEEK_END)
                f.write(floats([99.0]))
            if what.endswith("put back"):
                os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))
        elif what == "truncated":
            os.truncate(path, info.st_size - 4)
        elif what == "grown":
            with open(path, "ab") as f:
                f.write(b"\0" * 4)
        elif what.startswith("touched"):
            os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 10 ** 9))
        elif what == "its mode changed":
            os.chmod(path, 0o600)
        elif what == "a second hard link made":
            os.link(path, path + ".link")
        else:
            folder = os.path.dirname(path)
            os.rename(folder, folder + ".moved")

    def test_a_lazy_source_reads_only_the_data_it_checked(self):
        """A file read lazily, written over in place, cut or grown since the load: every read of it
        is refused, also when the write put its time back, where the load read the data (its MD5
        asked). A change of its metadata alone leaves it readable, and so does a change of its time
        alone where the load read the data: the bytes read are those it read then."""
        for source in ("lazy from file", "lazy from directory"):
            for calc_md5 in (False, True):
                for what, refused, refused_with_md5 in self.CHANGES:
                    if what == "its folder renamed" and source == "lazy from file":
                        continue  # the scratch folder itself
                    with self.subTest(source=source, calc_md5=calc_md5, change=what):
                        self.check(source, calc_md5, what, refused_with_md5 if calc_md5 else refused)
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)

    def check(self, source, calc_md5, what, refused):
        swap = source == "lazy from directory"
        raw = self.path("src.dir" if swap else "src.raw")
        make_network(swap).dumpJsonAndParams(self.path("src.json"), raw)
        k = z.Network.CreateFromJsonFile(self.path("src.json"))
        if swap:
            k.autoLoadParams(raw, calc_md5=calc_md5)
        else:
            k.lazyLoadParamsFromFile(raw, calc_md5)
        self.assertTrue(parameters(k)[0].isLazyLoaded())
        path = os.path.join(raw, min(os.listdir(raw), key=int)) if swap else raw
        self.change(what, path)
        if refused is None:
            self.assertNotEqual(data_of(k), floats(FIRST + SECOND))
        elif refused:
            self.assertIn("is no longer the file that was checked when it was loaded", error_of(lambda: data_of(k)))
        else:
            self.assertEqual(data_of(k), floats(FIRST + SECOND))

    def test_a_move_takes_no_file_put_in_a_sources_place_since_the_load(self):
        """A swap folder loaded lazily, one of its files then replaced at its name by another file of
        its size: a move writes the network's own data in its place, and the set moved loads back
        with the network's values."""
        d, folder = self.saved_pair("lazy from directory")
        first = os.path.join(folder, min(os.listdir(folder), key=int))
        with open(first + ".new", "wb") as f:
            f.write(floats([9.0, 9.0, 9.0, 9.0]))
        os.replace(first + ".new", first)
        d.dumpJsonAndParams(self.path("moved.json"), self.path("moved"), move=True)
        back = z.Network.CreateFromJsonFile(self.path("moved.json"))
        back.lazyLoadParamsFromDir(self.path("moved"))
        self.assertEqual(data_of(back), floats(FIRST + SECOND))


class LeftoversTest(Saves):
    def test_a_save_removes_only_what_saves_of_its_own_files_left(self):
        """Hidden files beside a save of n.json and n.raw: those named after its files as saves name
        their temporary files and second names are removed; every other one stays, whatever its name,
        and so does one named after its files as a record that holds no record."""
        names = {
            ".mydata.1.0.set": b"the user's notes",
            ".mydata.1.0.tmp": b"more notes",
            ".n.raw.1.0.set": b"not a record",
            ".other.12.3.old": b"old other",
            ".n.raw.1.0.tmp": b"cut short",
            ".n.json.7.3.old": b"an old JSON",
        }
        for name, data in names.items():
            with open(self.path(name), "wb") as f:
                f.write(data)
        make_network(False).dumpJsonAndParams(self.path("n.json"), self.path("n.raw"))
        kept = {name: data for name, data in names.items() if name not in (".n.raw.1.0.tmp", ".n.json.7.3.old")}
        self.assertEqual({name: data for name, data in snapshot(self.dir).items() if name.startswith(".")}, kept)


class EagerLoadOpensTest(Scratch):
    def test_an_eager_load_opens_its_file_once_whatever_share_of_kept_descriptors_is_left(self):
        """Under limits of 1,024 and 64 open files, with the share kept for lazy sources free and
        then used up by a lazily read swap folder of 200 files: an eager load of a file of one
        parameter of 8 MiB and of one of eight of 1 MiB opens the file once (the opens the system
        reports, inotify) and installs the file's bytes."""
        found = with_few_files(self, self.dir, r"""
            import ctypes, struct
            libc = ctypes.CDLL(None, use_errno=True)
            IN_CLOSE_NOWRITE, IN_OPEN = 0x10, 0x20

            def opens_of(file, action):
                # opens and closes alternate in the queue, so none is merged with the one before
                watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
                assert watch >= 0, ctypes.get_errno()
                try:
                    assert libc.inotify_add_watch(watch, os.fsencode(file), IN_OPEN | IN_CLOSE_NOWRITE) >= 0
                    action()
                    opens = 0
                    while True:
                        try:
                            events = os.read(watch, 1 << 16)
                        except BlockingIOError:
                            return opens
                        at = 0
                        while at < len(events):
                            _, mask, _, length = struct.unpack_from("iIII", events, at)
                            opens += bool(mask & IN_OPEN)
                            at += 16 + length
                finally:
                    os.close(watch)

            from test_params_saving import random_params_file
            random_params_file(path("one.json"), path("one.raw"), [8 << 20])
            random_params_file(path("eight.json"), path("eight.raw"), [1 << 20] * 8)
            add_chain(200, True).dumpJsonAndParams(path("s.json"), path("swap"))
            found = []
            for limit in (1024, 64):
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
                held = []
                for share in ("free", "used up"):
                    if share == "used up":
                        held.append(z.Network.CreateFromJsonFile(path("s.json")))
                        held[-1].lazyLoadParamsFromDir(path("swap"))
                    for name in ("one", "eight"):
                        n = z.Network.CreateFromJsonFile(path(name + ".json"))
                        opens = opens_of(path(name + ".raw"), lambda: n.loadParamsFromFile(path(name + ".raw"), False))
                        with open(path(name + ".raw"), "rb") as f:
                            whole = data(n) == f.read()
                        found.append(["%s, limit %d, share %s" % (name, limit, share), opens, whole])
            print(json.dumps(found))
        """)
        for name, opens, whole in found:
            with self.subTest(name):
                self.assertEqual(opens, 1)
                self.assertTrue(whole)


class LoadMemoryTest(Scratch):
    def test_a_load_takes_the_memory_of_its_data_once(self):
        """An eager load of a parameter file in a fresh process (after a load of a small file, so
        that what a process does once is not counted): the pages of memory it touches first (the
        minor page faults the system counts) are those of the data it installs and a few more,
        never those of a copy of the data or of a buffer filled before it is read into."""
        if "libasan" in os.environ.get("LD_PRELOAD", ""):
            self.skipTest("the address sanitizer's allocator touches pages of its own for every block")
        cases = [("20 x 50 KB", [50000] * 20), ("5 x 200 KB", [200000] * 5), ("8 x 1 MiB", [1 << 20] * 8)]
        files = {"small": [64] * 16}
        files.update(cases)
        for name, sizes in files.items():
            random_params_file(self.path(name + ".json"), self.path(name + ".raw"), sizes)
        for name, sizes in cases:
            for calc_md5 in (False, True):
                with self.subTest(name, calc_md5=calc_md5):
                    done = run_python(r"""
                        import os, resource
                        import orvane.zemi as z
                        folder, name, calc_md5 = %r, %r, %r
                        small = z.Network.CreateFromJsonFile(os.path.join(folder, "small.json"))
                        small.loadParamsFromFile(os.path.join(folder, "small.raw"), True)
                        n = z.Network.CreateFromJsonFile(os.path.join(folder, name + ".json"))
                        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                        n.loadParamsFromFile(os.path.join(folder, name + ".raw"), calc_md5)
                        print(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
                    """ % (self.dir, name, calc_md5))
                    self.assertEqual(done.returncode, 0, done.stdout)
                    pages = -(-sum(sizes) // resource.getpagesize())
                    self.assertLessEqual(int(done.stdout.splitlines()[-1]), pages + 64)


# The start of a child's code under a limit of 64 open files (lazy sources keep 8 open at most):
# the folder `folder` it works in, and `path` and `data` for what it does there.
FEW_FILES = r"""
    import gc, io, json, os, resource, signal, sys
    sys.path.insert(0, %r)
    import orvane.zemi as z
    from test_params_saving import add_chain
    folder = %r
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    def path(name):
        return os.path.join(folder, name)

    def data(n):
        out = io.BytesIO()
        n.dumpParams(out)
        return out.getvalue()
"""


def with_few_files(test, folder, *code):
    """What the pieces of `code` (after FEW_FILES, in a child that `test` checks ends well) print on
    their last line, as JSON."""
    pieces = [FEW_FILES % (os.path.dirname(os.path.abspath(__file__)), folder)] + list(code)
    done = run_python("".join(textwrap.dedent(piece) for piece in pieces))
    test.assertEqual(done.returncode, 0, done.stdout)
    return json.loads(done.stdout.splitlines()[-1])


def memory_folder():
    """A new folder on a file system in memory where there is one (saving many files to a disk
    waits on it)."""
    return tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def add_chain(count, swap):
    """Input -> `count` Adds, each of a parameter of its own -> Output."""
    fp32 = z.TensorType(z.FloatType.FP32(), [1, 4], z.Layout.Default(2))
    n = z.Network("n", z.ONNX, "1.0", swap, False)
    i = z.Input(fp32)
    n.addOp(i)
    v = i.outputs[0]
    for k in range(count):
        a = z.Add(v, z.Params(memoryview(array("f", [k, k + 0.5, -k, 1.0])).cast("B").cast("f", [1, 4])))
        n.addOp(a)
        v = a.outputs[0]
    n.addOp(z.Output([v]))
    return n


class ManyFilesTest(Scratch, GrowthChecks):
    def test_a_network_of_2000_parameters_is_saved_and_read_with_64_open_files(self):
        """Under a limit of 64 open files: a network of 2,000 parameters saved from memory as a swap
        folder and as a parameter file, loaded lazily, saved into another folder, onto its own
        folder and file, moved, and read back whole, every time."""
        folder = memory_folder()
        self.addCleanup(shutil.rmtree, folder)
        found = with_few_files(self, folder, r"""
            def load(json_name, raw, lazily=True, md5=False):
                n = z.Network.CreateFromJsonFile(path(json_name))
                if not lazily:
                    n.loadParamsFromFile(path(raw), md5)
                elif os.path.isdir(path(raw)):
                    n.autoLoadParams(path(raw), md5)
                else:
                    n.lazyLoadParamsFromFile(path(raw), md5)
                return n

            swap, plain = add_chain(2000, True), add_chain(2000, False)
            expected = data(swap)
            nets = {}
            roads = [
                ("a swap folder saved from memory", lambda: swap.dumpJsonAndParams(path("s.json"), path("swap"))),
                ("a parameter file saved from memory", lambda: plain.dumpJsonAndParams(path("f.json"), path("f.raw"))),
                ("the swap folder loaded lazily", lambda: nets.update(swap=load("s.json", "swap"))),
                ("the file loaded lazily", lambda: nets.update(file=load("f.json", "f.raw"))),
                ("saved into another folder", lambda: nets["swap"].dumpSwapParamsToDir(path("other"))),
                ("saved onto its own folder", lambda: nets["swap"].dumpSwapParamsToDir(path("swap"))),
                ("saved with its JSON onto its own folder",
                 lambda: nets["swap"].dumpJsonAndParams(path("s.json"), path("swap"))),
                ("saved onto its own file", lambda: nets["file"].dumpJsonAndParams(path("f.json"), path("f.raw"))),
                ("the other folder moved", lambda: load("s.json", "other").dumpJsonAndParams(
                    path("m.json"), path("moved"), move=True)),
            ]
            found = []
            for name, road in roads:
                try:
                    road()
                    found.append([name, "saved"])
                except Exception as e:
                    found.append([name, str(e)])
            for name, net in [("the lazy swap network", lambda: nets["swap"]),
                              ("the lazy file network", lambda: nets["file"]),
                              ("the swap folder with the MD5", lambda: load("s.json", "swap", md5=True)),
                              ("the moved folder", lambda: load("m.json", "moved")),
                              ("the file", lambda: load("f.json", "f.raw", lazily=False, md5=True))]:
                try:
                    found.append([name, "read whole" if data(net()) == expected else "other data"])
                except Exception as e:
                    found.append([name, str(e)])
            print(json.dumps(found))
        """)
        for name, state in found:
            with self.subTest(name):
                self.assertIn(state, ("saved", "read whole"))

    def test_saving_a_lazy_network_onto_its_own_folder_grows_as_a_fresh_save(self):
        folder = memory_folder()
        self.addCleanup(shutil.rmtree, folder)
        made = [0]

        def lazy_network(n):
            src = os.path.join(folder, "src%d" % n)
            if not os.path.isdir(src):
                add_chain(n, True).dumpJsonAndParams(src + ".json", src)
            k = z.Network.CreateFromJsonFile(src + ".json")
            k.lazyLoadParamsFromDir(src)
            return lambda: k.dumpSwapParamsToDir(src)

        def fresh_save(n):
            net = add_chain(n, True)
            made[0] += 1
            return lambda: net.dumpSwapParamsToDir(os.path.join(folder, "fresh%d" % made[0]))

        self.assertGrowsAsBaseline(lazy_network, fresh_save, 1000, 4000, "saving a lazy network onto its folder")


if __name__ == "__main__":
    unittest.main()
