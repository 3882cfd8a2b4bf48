"""The main example runs the whole tool chain through to the generated code."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "pipeline.py")


class PipelineExampleTest(unittest.TestCase):
    def test_runs_through(self):
        with tempfile.TemporaryDirectory() as scratch:
            env = dict(os.environ, TMPDIR=scratch, PYTHONPATH=os.pathsep.join(sys.path))
            done = subprocess.run([sys.executable, EXAMPLE], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout)
            out = done.stdout
            optimised = re.search(r"operations: 16 -> (\d+): (.*)", out)
            self.assertIsNotNone(optimised, out)
            self.assertNotIn("BatchNorm2d", optimised.group(2))
            self.assertNotIn("Copy", optimised.group(2))
            self.assertIn("every operation is served", out)
            # Per output channel: the three convolutions (8, 8, 16) and the classifier (10).
            self.assertIn("requantization scales per convolution and matrix product: 8 8 16 10", out)
            summary = re.search(r"family pavo: (\d+) records", out)
            self.assertIsNotNone(summary, out)
            folder = re.search(r"everything is in (\S+)", out).group(1)
            files = sorted(os.listdir(os.path.join(folder, "generated")))
            self.assertEqual(files, ["pipeline.instr", "pipeline.summary.json", "pipeline.weights",
                                     "pipeline_gen.json", "pipeline_gen.raw"])


if __name__ == "__main__":
    unittest.main()
