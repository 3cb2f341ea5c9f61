"""scripts/unit-map --check on the library as it is, and on copies with a planted coupling."""

import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
SCRIPT = os.path.join(ROOT, 'scripts', 'unit-map')


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, '--check', '--root', root],
                          capture_output=True, text=True, timeout=120)


def units_and_pairs(root):
    units, pairs = [], set()
    with open(os.path.join(root, 'vask', 'unit-map.txt')) as f:
        for line in f:
            words = line.split('#', 1)[0].split()
            if words[:1] == ['unit']:
                units.append(words[1])
            elif len(words) >= 3 and words[1] == '->':
                pairs.add((words[0], words[2]))
    return units, pairs


@pytest.fixture
def copy(tmp_path):
    """The library's sources, headers and map in a folder of their own."""
    shutil.copytree(os.path.join(ROOT, 'vask'), tmp_path / 'vask')
    shutil.copytree(os.path.join(ROOT, 'include', 'vask'), tmp_path / 'include' / 'vask')
    return tmp_path


def unlisted_pair(root):
    """An earlier unit, a header of a later one and the pair, where the map holds no such pair."""
    units, pairs = units_and_pairs(root)
    for i, a in enumerate(units):
        for b in units[i + 1:]:
            headers = sorted(h for h in os.listdir(os.path.join(root, 'vask', b)) if h.endswith('.h'))
            if (a, b) not in pairs and headers:
                return a, b, headers[0]
    pytest.fail('every unit pair is in the map')


def test_the_library_keeps_to_its_map():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stderr
    assert re.search(r'^\d+ includes of a later unit in \d+ files, \d+ unit pairs$', result.stdout, re.M)


def plant_include_of_a_later_unit(root):
    a, b, header = unlisted_pair(root)
    (root / 'vask' / a / 'planted.cpp').write_text(f'#include "{b}/{header}"\n')
    return f'vask/{a}/planted.cpp:1: includes vask/{b}/{header}: {a} -> {b} is not in vask/unit-map.txt'


def plant_include_in_a_header_of_the_interface(root):
    a, b, header = unlisted_pair(root)
    # An interface header of unit a: the name of one of its prefixes.
    prefix = next(line.split()[2] for line in open(root / 'vask' / 'unit-map.txt')
                  if line.startswith(f'unit {a} '))
    path = root / 'include' / 'vask' / f'{prefix}_planted.h'
    path.write_text(f'#pragma once\n#include "{b}/{header}"\n')
    return f'include/vask/{prefix}_planted.h:2: includes vask/{b}/{header}: {a} -> {b}'


def plant_a_pair_no_include_makes(root):
    a, b, _ = unlisted_pair(root)
    with open(root / 'vask' / 'unit-map.txt', 'a') as f:
        f.write(f'{a} -> {b}  a coupling that is gone\n')
    return f'vask/unit-map.txt: {a} -> {b} is made by no include any more'


def plant_a_source_outside_the_units(root):
    (root / 'vask' / 'stray.cpp').write_text('int stray;\n')
    return 'vask/stray.cpp: not in the folder of a unit'


def plant_a_header_of_no_unit(root):
    (root / 'include' / 'vask' / 'nobody.h').write_text('#pragma once\n')
    return 'include/vask/nobody.h: no unit has a prefix of this name'


@pytest.mark.parametrize('plant', [plant_include_of_a_later_unit, plant_include_in_a_header_of_the_interface,
                                   plant_a_pair_no_include_makes, plant_a_source_outside_the_units,
                                   plant_a_header_of_no_unit])
def test_a_planted_coupling_fails_the_check_and_is_named(copy, plant):
    assert run_check(str(copy)).returncode == 0
    expected = plant(copy)
    result = run_check(str(copy))
    assert result.returncode == 1
    assert expected in result.stderr


def test_a_map_that_lists_a_pair_against_the_order_is_refused(copy):
    units, _ = units_and_pairs(str(copy))
    with open(copy / 'vask' / 'unit-map.txt', 'a') as f:
        f.write(f'{units[-1]} -> {units[0]}  backwards\n')
    result = run_check(str(copy))
    assert result.returncode == 2
    assert f'{units[0]} is not built after {units[-1]}' in result.stderr
