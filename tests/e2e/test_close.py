"""Closing the window mid-sweep ends the program at once, and the tones with it."""

import unittest

import desktop as d
from desktop import Chirpomat, Recorder, check_closes_at_once


class Close(unittest.TestCase):
    def test_wm_delete_window_mid_sweep(self):
        recorder = Recorder(self)
        app = Chirpomat(self)
        app.click(d.BEEP_IT)
        check_closes_at_once(self, app, recorder, lambda: app.screen.delete(app.window))


if __name__ == "__main__":
    unittest.main()
