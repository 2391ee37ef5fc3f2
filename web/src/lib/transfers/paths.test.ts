import { describe, expect, test } from 'vitest';
import {
  baseName,
  hostNameProblem,
  hostRelPathProblem,
  isInsideFolder,
  joinPath,
  joinRelPath,
  localDestination,
  parentPath,
  UnsafePathError
} from './paths';

describe('path rules of either style', () => {
  test.each([
    ['D:\\in', 'data', 'D:\\in\\data'],
    ['D:\\in\\', 'data', 'D:\\in\\data'],
    ['C:', 'data', 'C:\\data'],
    ['/home/u', 'a.txt', '/home/u/a.txt'],
    ['/', 'a.txt', '/a.txt'],
    ['plain', 'a.txt', 'plain/a.txt']
  ])('joinPath(%j, %j) is %j', (base, name, want) => {
    expect(joinPath(base, name)).toBe(want);
  });

  test.each([
    ['D:\\in\\data', 'sub/a.txt', 'D:\\in\\data\\sub\\a.txt'],
    ['C:', 'sub/a.txt', 'C:\\sub\\a.txt'],
    ['/srv/in/data', 'sub/deeper/a.txt', '/srv/in/data/sub/deeper/a.txt'],
    ['/srv/in/data', '', '/srv/in/data']
  ])('joinRelPath(%j, %j) is %j', (base, rel, want) => {
    expect(joinRelPath(base, rel)).toBe(want);
  });

  test.each([
    ['/a/b/', 'b'],
    ['C:\\data', 'data'],
    ['C:\\data\\\\', 'data'],
    ['name', 'name'],
    ['/', '']
  ])('baseName(%j) is %j', (path, want) => {
    expect(baseName(path)).toBe(want);
  });

  test.each([
    ['C:\\', 'C:\\'],
    ['C:\\a', 'C:\\'],
    ['/a', '/'],
    ['/a/b/', '/a'],
    ['D:\\x\\y', 'D:\\x'],
    ['', ''],
    ['alone', 'alone']
  ])('parentPath(%j) is %j', (path, want) => {
    expect(parentPath(path)).toBe(want);
  });
});

describe('names and relative paths from a host', () => {
  test.each([
    ['report.pdf', null],
    ['..hidden', null],
    ['a..b', null],
    ['', 'empty'],
    ['.', '"."'],
    ['..', '".."'],
    ['../x', 'separator'],
    ['a/b', 'separator'],
    ['a\\b', 'separator'],
    ['/etc', 'separator'],
    ['C:evil', 'drive'],
    ['a\0b', 'NUL']
  ])('the name %j: %s', (name, problem) => {
    const got = hostNameProblem(name);
    if (problem === null) expect(got).toBeNull();
    else expect(got).toContain(problem);
  });

  test.each([
    ['sub/a.txt', null],
    ['a..b/c', null],
    ['', 'empty'],
    ['/etc/passwd', 'absolute'],
    ['\\share\\x', 'absolute'],
    ['C:\\Windows', 'absolute'],
    ['..', 'leaves'],
    ['a/../../b', 'leaves'],
    ['a\\..\\..\\b', 'leaves'],
    ['a/..', 'leaves'],
    ['a//b', 'empty'],
    ['./a', '"."'],
    ['a/b\0', 'NUL']
  ])('the relative path %j: %s', (rel, problem) => {
    const got = hostRelPathProblem(rel);
    if (problem === null) expect(got).toBeNull();
    else expect(got).toContain(problem);
  });

  test('a local destination stays inside the chosen folder or is refused', () => {
    expect(localDestination('/home/t/dl/data', 'sub/a.txt')).toBe('/home/t/dl/data/sub/a.txt');
    for (const bad of ['../x', '../../etc/passwd', '/etc/passwd', 'sub/../../x', '']) {
      expect(() => localDestination('/home/t/dl/data', bad)).toThrow(UnsafePathError);
    }
  });

  test.each([
    ['/home/t/dl', '/home/t/dl/a', true],
    ['/home/t/dl', '/home/t/dl', true],
    ['/home/t/dl/', '/home/t/dl/sub/a', true],
    ['/home/t/dl', '/home/t/dlx/a', false],
    ['/home/t/dl', '/home/t/dl/../x', false],
    ['/home/t/dl', 'home/t/dl/a', false],
    ['D:\\in', 'D:\\in\\sub\\a', true]
  ])('isInsideFolder(%j, %j) is %s', (folder, path, want) => {
    expect(isInsideFolder(folder, path)).toBe(want);
  });
});
