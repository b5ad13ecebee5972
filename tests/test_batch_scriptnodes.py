"""Script nodes in the batch: read as data, run only when asked."""
import os

import pytest

from vornik_batch.scriptnodes import parse_playback_options


@pytest.mark.parametrize("source, expected", [
    ("playbackOptions -min 1 -max 120 -ast 1 -aet 200 ", {"min": 1, "max": 120, "ast": 1, "aet": 200}),
    ("playbackOptions -minTime 5 -maxTime 48.5;", {"min": 5, "max": 48.5}),
    ("playbackOptions -min 1 -max 24; playbackOptions -max 30;", {"min": 1, "max": 30}),
    # Only numbers are taken: an expression, a command substitution or another command is data.
    ("playbackOptions -min `system \"rm -rf /\"` -max 10", {"max": 10}),
    ("python \"import os\"; playbackOptions -min 2 -max 3", {"min": 2, "max": 3}),
    ("playbackOptions -min nan -max inf", {}),
    ("print \"hello\"", {}),
    ("", {}),
    (None, {}),
])
def test_the_range_is_read_from_the_text_without_running_it(source, expected):
    assert parse_playback_options(source) == expected
